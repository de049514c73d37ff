/*
 * Records publish and unpublish requests as state bits on file and version rows and forms the
 * download links that go with them. publishFile, unpublishFile and getPublishLinks begin alike:
 * they load the box's credentials, refuse an unusable file part, then select matching rows,
 * leaving out folders and deleted files. The first two copy the rows out before they update states
 * and push a change event for each row handled. publishFile derives link ids from file paths,
 * while getPublishLinks takes them from stored events; both use makePublishLink.
 */
#include "box/publish.h"
#include "box/boxrows.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/result.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"

namespace {

const std::string kPublishStates = std::to_string(VERSION_MASK_PUBLISH);  // 1792
// This text goes into statements on files.state as well as versions.state, so the request bit
// needs the same value in both tables: unpublishFile tests the file's bit as FILE_PUBLISH_REQUEST
// and clears it with this.
const std::string kRequest = std::to_string(VERSION_PUBLISH_REQUEST);     // 256
const std::string kHandedOrPublished = std::to_string(VERSION_PUBLISH_HANDED | VERSION_PUBLISHED);

// One candidate row of publishFile and unpublishFile.
struct PublishRow {
  // unpublishFile fills just the two ids, the two states and the name; there the other fields keep
  // their defaults.
  int64_t fileId = 0;
  std::string objectName;
  std::string chkSum;
  int64_t fileState = 0;
  int64_t versionState = 0;
  int64_t versionServerId = 0;
  int64_t versionId = 0;
  int64_t nodeId = 0;
  int64_t fileServerId = 0;
  std::string name;
};

// The setting's leading decimal digits; 0 when it has none.
int64_t publishLimit() {
  std::string text = getSetting("publishLimit");
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Stops before value * 10 + 9 could pass INT64_MAX and keeps the digits read so far. "50 MB"
    // gives 50; an empty setting gives 0, and publishFile then refuses files of one byte or more.
    if (value > (INT64_MAX - 9) / 10) break;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string lastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string sha1Hex(const std::string& text) { return HashOfString(text, "sha-1").substr(0, 20); }

std::string makePublishLink(const std::string& providerUrl, const std::string& boxObjectName, int64_t nodeId,
                            int64_t fileServerId, const std::string& nameOrLinkId, uint8_t hashed) {
  // With hashed 1, "docs/a.txt" becomes 20 hex characters taken from the hash of the whole path,
  // then "/a.txt". Files of the same name in different folders therefore differ in the hash part.
  std::string linkId = hashed == 1 ? sha1Hex(nameOrLinkId) + "/" + lastComponent(nameOrLinkId) : nameOrLinkId;
  // No slash is put after providerUrl, so it has to end in one.
  return providerUrl + "pb/" + boxObjectName + "/" + std::to_string(nodeId) + "/" + std::to_string(fileServerId) +
         "/" + linkId;
}

std::string publishLinkForDisplay(const std::string& link) {
  // makePublishLink puts the file name last, so the last slash parts it from the rest, which stays
  // untouched: "x/a b.txt" becomes "x/a%20b.txt".
  size_t slash = link.rfind('/');
  if (slash == std::string::npos) return link;
  return link.substr(0, slash + 1) + percentEscaped(std::string_view(link).substr(slash + 1));
}

std::string publishFile(int64_t boxId, const std::string& boxName, const std::string& filePart,
                        const std::string& objectName) {
  VLOG(LL_VERB, "boxId:" + std::to_string(boxId) + " boxName:[" + boxName + "] filePart:[" + filePart +
                    "] objectName:" + objectName);
  BoxCredentials creds;
  creds.boxId = boxId;
  if (loadBoxCredentials(creds) != 0) return "";
  if (!usableFilePart(filePart)) {
    VLOG(LL_CRIT, "refusing file part [" + filePart + "]");
    return "";
  }

  std::string versionCondition;
  SqlCondition nameCondition;
  SqlArgs args;
  if (objectName.empty()) {
    versionCondition = "f.objectName = v.objectName";
    nameCondition = sqlPathSelection(filePart, "f.name");
  } else {
    versionCondition = "v.objectName = ?";
    args.emplace_back(objectName);
    // An object name asks for one version of one file, so the name is compared exactly and nothing
    // below it is selected.
    nameCondition = {"f.name = ?", {filePart}};
  }
  // The arguments follow the placeholders in the statement: the object name if given, the box id,
  // then those of the name condition.
  args.emplace_back(boxId);
  args.insert(args.end(), nameCondition.args.begin(), nameCondition.args.end());
  if (sqlQuery("select f.id, f.objectName, v.chkSum, f.state, v.serverId, v.id, f.serverId, f.name, v.size, "
               "f.nodeId, v.state from files f, versions v where " +
                   versionCondition + " and f.id = v.fileId and f.boxId = ? and f.perms & " + kFolderOrDeleted +
                   " = 0 and " + nameCondition.sql,
               args, 0, 0) != 0)
    return "";
  struct Candidate {
    PublishRow row;
    int64_t size = 0;
  };
  std::vector<Candidate> candidates;
  // The rows are copied out and the select is finished first, because the loops below update the
  // same tables and may show a message.
  while (sqlNext()) {
    Candidate c;
    c.row.fileId = sqlInt64(0);
    c.row.objectName = sqlText(1);
    c.row.chkSum = sqlText(2);
    c.row.fileState = sqlInt64(3);
    c.row.versionServerId = sqlInt64(4);
    c.row.versionId = sqlInt64(5);
    c.row.fileServerId = sqlInt64(6);
    c.row.name = sqlText(7);
    c.size = sqlInt64(8);
    c.row.nodeId = sqlInt64(9);
    c.row.versionState = sqlInt64(10);
    candidates.push_back(std::move(c));
  }
  (void)sqlFinish();

  const int64_t limit = publishLimit();
  std::vector<PublishRow> records;
  for (Candidate& c : candidates) {
    if (!isValidBoxPath(c.row.name)) {
      VLOG(LL_CRIT, "refusing file [" + c.row.name + "]");
      continue;
    }
    // A version of exactly the limit passes. A refused one gets neither a link nor a request, and
    // the other candidates go on.
    if (c.size > limit) {
      (void)showErrorBox(appTextFmt(
          176, {{"FILE", getSetting("boxRoot") + boxName + "/" + c.row.name}, {"LIMIT", FormatSize1024(limit)}}));
      continue;
    }
    records.push_back(std::move(c.row));
  }

  std::string links;
  for (const PublishRow& r : records) {
    VLOG(LL_VERB, "fileId:" + std::to_string(r.fileId) + " filePart: " + r.name + " objName: " + r.objectName +
                      " chkSum: " + r.chkSum + " fState: " + hexText(r.fileState) + " vState: " + hexText(r.versionState));
    links += makePublishLink(creds.providerUrl, creds.objectName, r.nodeId, r.fileServerId, r.name, 1) + "\n";

    std::string fsChkSum, cacheChkSum;
    // Without an object name there is no cache file to compare with, so both checksums stay empty
    // and the request goes to the file row.
    if (!r.objectName.empty()) {
      fsChkSum = getFileChkSum(boxName + "/" + r.name, false);
      std::string cachePath = getCachePath(creds.uid, r.objectName);
      cacheChkSum = cachePath.empty() ? "" : getFileChkSum(cachePath, true);
      VLOG(LL_VERB, "fsChkSum: " + fsChkSum + " cacheSum:" + cacheChkSum + " cachePath:" + cachePath);
      // When the cache file yields no checksum, a version still flagged as cached loses that flag.
      // The empty checksum also sends this row to the else branch below.
      if (cacheChkSum.empty() && (r.versionState & VERSION_CACHED)) {
        VLOG(LL_CRIT, boxName + "/" + r.name + " lacks the cache file " + cachePath +
                          ". Will reset version download state");
        (void)sqlExec("update versions set state = state & ~ " + std::to_string(VERSION_CACHED) + " where id = ?",
                      {r.versionId}, 0);
      }
    }
    // The version row takes the request only if it has a server id and the file in the box folder
    // matches the cached object; a file edited since then has another checksum and goes the other
    // way. The tests for empty are needed because two failed checksums would compare equal.
    if (r.versionServerId != 0 && !r.objectName.empty() && !fsChkSum.empty() && !cacheChkSum.empty() &&
        fsChkSum == cacheChkSum) {
      VLOG(LL_VERB, "setting publish request on the versionId " + std::to_string(r.versionId));
      (void)sqlExec("Update versions set state = state | " + kRequest + " where id = ?", {r.versionId}, 0);
    } else {
      // The file itself has to reach the provider first: its next version
      // starts with the request. The other files go on as usual.
      VLOG(LL_VERB, "setting publish request on the fileId " + std::to_string(r.fileId));
      (void)sqlExec("Update files set state = state | " + kRequest + " where id = ?", {r.fileId}, 0);
    }
    aevPush(AEV_MODIFIED, aevNewFileInfo(boxId, boxName, r.name, 0), "");
  }
  return links;
}

int64_t unpublishFile(int64_t boxId, const std::string& boxName, const std::string& filePart) {
  VLOG(LL_VERB, "boxId:" + std::to_string(boxId) + " boxName:" + boxName + " filePart:" + filePart);
  BoxCredentials creds;
  creds.boxId = boxId;
  if (int64_t rc = loadBoxCredentials(creds); rc != 0) return rc;
  if (!usableFilePart(filePart)) {
    VLOG(LL_CRIT, "refusing file part [" + filePart + "]");
    return RC_INVALID;
  }
  SqlCondition cond = sqlPathSelection(filePart, "f.name");
  SqlArgs args{boxId};
  args.insert(args.end(), cond.args.begin(), cond.args.end());
  // The join gives one row per version, so a file can turn up several times; clearing or setting
  // its bits again changes nothing.
  if (sqlQuery("select f.id, f.state, v.id, v.state, f.name from files f, versions v where f.id = v.fileId and "
               "f.boxId = ? and (f.state & " +
                   kRequest + " != 0 or v.state & " + kPublishStates + " != 0) and f.perms & " + kFolderOrDeleted +
                   " = 0  and " + cond.sql,
               args, 0, 0) != 0)
    return 0;
  std::vector<PublishRow> records;
  while (sqlNext()) {
    PublishRow r;
    r.fileId = sqlInt64(0);
    r.fileState = sqlInt64(1);
    r.versionId = sqlInt64(2);
    r.versionState = sqlInt64(3);
    r.name = sqlText(4);
    records.push_back(std::move(r));
  }
  (void)sqlFinish();

  for (const PublishRow& r : records) {
    if (!isValidBoxPath(r.name)) {
      VLOG(LL_CRIT, "refusing file [" + r.name + "]");
      continue;
    }
    VLOG(LL_VERB, "fileId:" + std::to_string(r.fileId) + " versionId:" + std::to_string(r.versionId) +
                      " fState: " + hexText(r.fileState) + " vState: " + hexText(r.versionState));
    if (r.fileState & FILE_PUBLISH_REQUEST) {
      VLOG(LL_VERB, "just resetting publish request on the fileId " + std::to_string(r.fileId));
      (void)sqlExec("update files set state = state & ~ " + kRequest + " where id = ?", {r.fileId}, 0);
    }
    // The masked value equals the request bit only while no other publish bit is set. Nothing has
    // been handed on then, so dropping the request is enough.
    if ((r.versionState & VERSION_MASK_PUBLISH) == VERSION_PUBLISH_REQUEST) {
      VLOG(LL_VERB, "just resetting publish request on the versionId " + std::to_string(r.versionId));
      (void)sqlExec("update versions set state = state & ~ " + kRequest + " where id = ?", {r.versionId}, 0);
    }
    // The version loses all the publish bits at once, so the file row has to carry the unpublish
    // request from here on.
    if (r.versionState & (VERSION_PUBLISH_HANDED | VERSION_PUBLISHED)) {
      VLOG(LL_VERB, "resetting publish request on the versionId " + std::to_string(r.versionId));
      (void)sqlExec("update versions set state = state & ~ " + kPublishStates + " where id = ?", {r.versionId}, 0);
      (void)sqlExec("update files set state = state | " + std::to_string(FILE_UNPUBLISH_REQUEST) + " where id = ?",
                    {r.fileId}, 0);
    }
    aevPush(AEV_MODIFIED, aevNewFileInfo(boxId, boxName, r.name, 0), "");
  }
  return 0;
}

std::string getPublishLinks(int64_t boxId, const std::string& boxName, const std::string& filePart) {
  VLOG(LL_VERB, "boxId:" + std::to_string(boxId) + " boxName:" + boxName + " filePart:" + filePart);
  BoxCredentials creds;
  creds.boxId = boxId;
  if (loadBoxCredentials(creds) != 0) return "";
  if (!usableFilePart(filePart)) {
    VLOG(LL_CRIT, "refusing file part [" + filePart + "]");
    return "";
  }
  SqlCondition cond = sqlPathSelection(filePart, "f.name");
  // The box id is given twice because the statement below tests f.boxId in two places.
  SqlArgs args{boxId, boxId};
  args.insert(args.end(), cond.args.begin(), cond.args.end());
  // The join with events leaves out requests that have no publish event yet, and distinct folds
  // rows whose ids and link id are the same.
  if (sqlQuery("select distinct f.serverId, e.detail1, f.nodeId from files f, versions v, events e where f.id = "
               "v.fileId and e.subjectId = v.id and e.type = " +
                   std::to_string(EVENT_PUBLISHED) + " and f.boxId = ? and (v.state & " + kPublishStates +
                   " != 0 or f.state & " + kRequest + " != 0) and f.boxId = ? and f.perms & " + kFolderOrDeleted +
                   " = 0  and " + cond.sql,
               args, 0, 0) != 0)
    return "";
  std::string links;
  // detail1 is already a link id, so it is passed with hashed 0 and not hashed again.
  while (sqlNext())
    links += makePublishLink(creds.providerUrl, creds.objectName, sqlInt64(2), sqlInt64(0), sqlText(1), 0) + "\n";
  (void)sqlFinish();
  return links;
}

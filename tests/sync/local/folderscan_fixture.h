// Folder-pass tests: a box with folders and rows on a real database and disk, postings replaced by recorders.
#pragma once
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box/box_fixture.h"
#include "core/appstate.h"
#include "core/dates.h"
#include "core/queue.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "support/folderthread.h"
#include "sync/local/fev.h"
#include "sync/local/folderscan.h"
#include "sync/local/syncactions.h"
#include "sync/local/tFolder.h"

namespace vt {

// What the postings were asked to do, in order ("file B/d/x", "remove B/d/y", ...).
struct PostLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<syncEntry> entries;  // the entries handed in, in the same order
  std::function<void(const std::string&)> onCall;  // runs after each call is noted
};

inline PostLog& postLog() {
  static PostLog log;
  return log;
}

inline void notePost(const std::string& what, const syncEntry& e) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(postLog().mutex);
    postLog().calls.push_back(what);
    postLog().entries.push_back(e);
    hook = postLog().onCall;
  }
  if (hook) hook(what);
}

// Recorders with the database effects the real postings have, so a later
// pass sees what it would see after them (no provider involved).
inline int64_t recordPostFile(syncEntry& e, const BoxCredentials&) {
  notePost("file " + e.fs.name, e);
  bool folder = e.fs.perms & FILE_PERM_FOLDER;
  std::string name = pathInBox(e.fs.name);
  if (sqlExec("insert into files (boxId, serverId, nodeId, name, perms, objectName, state) values (?, -1, 1, ?, ?, ?, ?)",
              {e.boxId, name, e.fs.perms, name, folder ? FILE_NEW_LOCAL : (FILE_NEW_LOCAL | FILE_SUBSCRIBED)}) != 0)
    return 99;
  e.id = getLastInsertId();
  if (!folder)
    (void)sqlExec("insert into versions (fileId, size, modDate, chkSum, userId, objectName, state) values (?, ?, ?, ?, "
                  "1, ?, ?)",
                  {e.id, e.fs.size, e.fs.date, e.fs.chkSum, name, VERSION_NEW_LOCAL});
  return 0;
}
inline int64_t recordPostVersion(syncEntry& e) {
  notePost("version " + e.fs.name, e);
  return 0;
}
inline int64_t recordPostRename(syncEntry& s, syncEntry& t) {
  notePost("rename " + s.db.name + " " + t.fs.name, s);
  return 0;
}
inline int64_t recordPostRemove(syncEntry& e, int64_t nested) {
  notePost("remove " + e.db.name, e);
  if (nested) return 0;
  std::string name = pathInBox(e.db.name);
  SqlCondition below = sqlPathSelection(name);
  SqlArgs args = below.args;
  args.push_back(e.boxId);
  return sqlExec("update files set perms = perms | " + std::to_string(FILE_PERM_DELETED) + " where (" + below.sql +
                     ") and boxId = ?",
                 args);
}
inline int64_t recordPostPerm(syncEntry& e) {
  notePost("perm " + e.db.name, e);
  return 0;
}
inline int64_t recordSubscribe(uint8_t, int64_t boxId, const std::string& boxName, const std::string& filePart,
                               int64_t isOn, const std::string&, int64_t) {
  syncEntry e;
  e.boxId = boxId;
  e.boxName = boxName;
  notePost(std::string(isOn ? "subscribe " : "unsubscribe ") + filePart, e);
  return sqlExec("update files set state = state | " + std::to_string(FILE_SUBSCRIBED) +
                     " where boxId = ? and name = ?",
                 {boxId, filePart}) == 0
             ? 1
             : 0;
}

class FolderHome : public BoxHome {
 protected:
  void SetUp() override {
    BoxHome::SetUp();
    oldIgnore_ = appState.ignorePattern;
    appState.ignorePattern = std::make_shared<RegexPattern>(
        compileRegex("^(~.*|.*~|\\..*|.*\\.|desktop\\.ini|thumbs\\.db)$", RX_CASELESS));
    std::string invalid = "[/\\\\\\?<>:\\*\\|\"";
    for (char c = 1; c < 0x20; ++c) invalid += c;
    invalid += "]|^((lpt|com)[1-9]|con|nul|prn)$|.*[\\. ]$|^ .*";
    appState.invalidNamePattern = std::make_shared<RegexPattern>(compileRegex(invalid, RX_CASELESS));
    setSetting("enableNetworkMode", "0");
    setSetting("chkSum", "0");
    appState.quitFlag = false;
    (void)lockedValueSet(&appState.folderThreadCount, 0);
    (void)lockedValueSet(&appState.activityHoldOff, 20);
    oldFam_ = std::move(appState.famQueue);
    appState.famQueue = queueNew(0, fevFreeQueued);
    clearPosts();
    resetSyncActions();
    SyncActions& a = syncActions();
    a.postFile = recordPostFile;
    a.postVersion = recordPostVersion;
    a.postRename = recordPostRename;
    a.postRemove = recordPostRemove;
    a.postPerm = recordPostPerm;
    a.setSubscribe = recordSubscribe;
  }
  void TearDown() override {
    appState.quitFlag = false;
    // Later tests (the file-alteration thread's) read these.
    (void)lockedValueSet(&appState.folderThreadCount, 0);
    (void)lockedValueSet(&appState.activityHoldOff, 20);
    appState.activitiesPending = false;
    resetSyncActions();
    clearPosts();
    (void)queueFree(std::move(appState.famQueue));
    appState.famQueue = std::move(oldFam_);
    appState.ignorePattern = oldIgnore_;
    for (const char* key : {"enableNetworkMode", "chkSum"}) setSetting(key, "");
    BoxHome::TearDown();
  }

  static void clearPosts() {
    std::lock_guard<std::mutex> lock(postLog().mutex);
    postLog().calls.clear();
    postLog().entries.clear();
    postLog().onCall = nullptr;
  }
  static std::vector<std::string> posts() {
    std::lock_guard<std::mutex> lock(postLog().mutex);
    return postLog().calls;
  }

  // A box with its folder and top folder row; returns the box id.
  int64_t box(const std::string& name, int64_t role = ROLE_OWNER) {
    int64_t id = addBox(name, "", 0, "ann@example.com", "0123456789abcdef", role);
    std::filesystem::create_directories(boxRoot() + name);
    top_[id] = folder(id, "");
    return id;
  }
  int64_t topRow(int64_t boxId) { return top_[boxId]; }

  // A folder row (made on disk too unless `onDisk` is false).
  int64_t folder(int64_t boxId, const std::string& name, bool onDisk = true) {
    if (onDisk) std::filesystem::create_directories(boxRoot() + boxName(boxId) + (name.empty() ? "" : "/" + name));
    return insertRow(boxId, name, PERM_EXEC_KNOWN_FOLDER, 0, {});
  }
  // A file written to disk with a row whose current version matches it.
  int64_t file(int64_t boxId, const std::string& name, const std::string& content, int64_t fileState = FILE_SUBSCRIBED,
               int64_t versionState = VERSION_CACHED) {
    std::string rel = boxName(boxId) + "/" + name;
    writeFile(boxRoot() + rel, content);
    // One time for both: read twice, the clock may pass a second between them
    // and leave the file's date apart from its row's.
    const int64_t when = fakeNow() - 120;
    setTimes(rel, when);
    int64_t id = rowFor(boxId, name, fileState, versionState);
    setTimes(rel, when);  // hashing it may have moved the access time
    return id;
  }
  // A row whose version matches what is on disk now (or an empty version
  // when nothing is there).
  int64_t rowFor(int64_t boxId, const std::string& name, int64_t fileState = FILE_SUBSCRIBED,
                 int64_t versionState = VERSION_CACHED, int64_t perms = PERM_EXEC_KNOWN_FILE) {
    std::string rel = boxName(boxId) + "/" + name;
    struct Version v;
    v.size = boxFileSize(rel) >= 0 ? boxFileSize(rel) : 5;
    v.date = fileDateText(rel, 0);
    if (v.date.empty()) v.date = "2025-01-01 00:00:00";
    v.chkSum = getFileChkSum(rel, false);
    v.state = versionState;
    return insertRow(boxId, name, perms, fileState, v);
  }

  // The thread's block as a folder thread for `folderRow` has it, with both
  // claim bits on the row.
  void claim(int64_t folderRow) {
    Raw(dbFile()).exec("update files set state = state | " + std::to_string(FILE_MASK_FOLDER_CLAIM) +
                       " where id = " + std::to_string(folderRow));
    ThreadBlock& tb = threadBlock();
    tb.folderId = folderRow;
    tb.folderState = 0;
    tb.folderStateDue = 0;
    tb.digestStorable = 1;
    tb.runAgain = 0;
  }

  // Runs a folder thread for the row to its end (claimed first, as the
  // activity thread does); negative ids check the digest first.
  void runFolderThread(int64_t folderId) {
    int64_t id = folderId < 0 ? -folderId : folderId;
    Raw(dbFile()).exec("update files set lastActivity = null, folderActivity = null, state = state | " +
                       std::to_string(FILE_MASK_FOLDER_CLAIM) + " where id = " + std::to_string(id));
    runFolderThreadToEnd(folderId);
  }

  // Folder names in 1-, 2-, 3- and 4-byte characters (U+1F600 last but one),
  // and one below another such folder.
  static std::vector<std::string> scriptFolderNames() {
    return {"d", "Bücher", "文档", "\xf0\x9f\x98\x80", "Документы/Bü"};
  }
  // A folder (with its parents) holding files with short and long names and a
  // sub-folder with a file of its own; returns the folder's row.
  int64_t filledFolder(int64_t boxId, const std::string& name) {
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      folder(boxId, name.substr(0, slash));
    int64_t id = folder(boxId, name);
    file(boxId, name + "/a", "a");
    file(boxId, name + "/e", "edit me");
    file(boxId, name + "/gone", "g");
    file(boxId, name + "/long-enough-name.txt", "l");
    folder(boxId, name + "/s");
    file(boxId, name + "/s/deeper-than-this-level-by-far.txt", "z");
    return id;
  }

  // Sets the modification and access times of a box path (local seconds of the fake clock).
  void setTimes(const std::string& rel, int64_t localSeconds) {
    int64_t utc = LocalToUTC(localSeconds);
    struct timeval tv[2] = {{static_cast<time_t>(utc), 0}, {static_cast<time_t>(utc), 0}};
    ASSERT_EQ(lutimes((boxRoot() + rel).c_str(), tv), 0) << rel;
  }
  static int64_t fakeNow() { return UTCToLocal(0); }

  std::string boxName(int64_t boxId) { return one("select name from boxes where id = " + std::to_string(boxId)); }
  std::string state(int64_t row) { return one("select state from files where id = " + std::to_string(row)); }

  static constexpr int64_t PERM_EXEC_KNOWN_FILE = 0x2002000;
  static constexpr int64_t PERM_EXEC_KNOWN_FOLDER = 0x2004000;

 private:
  struct Version {
    int64_t size = 0;
    std::string date;
    std::string chkSum;
    int64_t state = 0;
    bool present = true;
  };
  int64_t insertRow(int64_t boxId, const std::string& name, int64_t perms, int64_t fileState,
                    const Version& v) {
    Raw raw(dbFile());
    std::string obj = "obj" + std::to_string(++objects_);
    raw.exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, state, objectName) values (1, " +
             std::to_string(boxId) + ", 1, 5, '" + name + "', " + std::to_string(perms) + ", " +
             std::to_string(fileState) + ", '" + (perms & FILE_PERM_FOLDER ? std::string() : obj) + "')");
    int64_t id = std::stoll(raw.one("select max(id) from files"));
    if (!(perms & FILE_PERM_FOLDER))
      raw.exec("insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, objectName, "
               "state) values (1, " + std::to_string(id) + ", 1, 9, " + std::to_string(v.size) + ", '" + v.date +
               "', '" + v.chkSum + "', 1, '" + obj + "', " + std::to_string(v.state) + ")");
    return id;
  }

  std::map<int64_t, int64_t> top_;
  int64_t objects_ = 0;
  std::shared_ptr<RegexPattern> oldIgnore_;
  std::unique_ptr<WorkQueue> oldFam_;
};

}  // namespace vt

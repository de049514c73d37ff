/*
 * Turns one pulled JSON record into a PulledRecord, whose kind, subject and paths describe the
 * change without the raw JSON. readPulledRecord ties the steps together: it checks the numbers,
 * builds the subject text, picks the kind and, on request, collects paths. The subject is built
 * first because the path lookup parses that same text to find the file's row. Names come from
 * decrypting record fields under the box key, current paths from the database. No state is kept
 * between calls here.
 */
#include "sync/pull/pulledform.h"

#include <algorithm>
#include <string_view>

#include "core/strings.h"
#include "crypto/kelvox.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/recordfields.h"

namespace {

// Splits a recipe "<algorithm>|<iv>".
void recipeParts(const std::string& recipe, std::string& algorithm, std::string& iv) {
  // Without a bar the whole recipe is the algorithm and the IV stays empty. Anything after a
  // second bar is dropped, so "a|b|c" gives "a" and "b".
  const size_t bar = recipe.find('|');
  algorithm = recipe.substr(0, bar);
  iv = bar == std::string::npos ? "" : recipe.substr(bar + 1);
  const size_t next = iv.find('|');
  if (next != std::string::npos) iv.resize(next);
}

std::string numbered(const char* kind, const Json& record, const char* node, const char* id) {
  return std::string(kind) + "|" + numText(recordNumber(record, node)) + "|" + numText(recordNumber(record, id));
}

ChangeKind eventKind(int64_t type) {
  switch (type) {
    case EVENT_DELETED:
      return ChangeKind::Deletion;
    case EVENT_RENAMED:
      return ChangeKind::Rename;
    case EVENT_ATTRIBUTES:
      return ChangeKind::Permissions;
    case EVENT_SERVER_DELETED:
      return ChangeKind::Purge;
    case EVENT_PUBLISHED:
    case EVENT_UNPUBLISHED:
      return ChangeKind::FileState;
    default:
      // A type counts as a member event when it has no bit outside the mask. Zero would pass that
      // test too, hence the check for a positive type.
      return type > 0 && (type & EVENT_MASK_MEMBER) == type ? ChangeKind::Member : ChangeKind::Other;
  }
}

}  // namespace

// A file's record, its versions and the events about it give the same text, such as "f|3|17" for
// node 3 and number 17, so they can be matched by comparing strings. The tests on type run in
// order: the first that fits decides the prefix.
std::string recordSubject(const std::string& table, const Json& record) {
  if (table == "users") return "u|" + Trim(recordField(record, "email"));
  if (table == "files") return numbered("f", record, "nodeId", "id");
  if (table == "versions") return numbered("f", record, "fileNodeId", "fileId");
  if (table != "events") return "";
  const int64_t type = recordNumber(record, "type");
  if (type > 0 && (type & EVENT_MASK_FILE_NAME_SUBJECT) == type) return numbered("f", record, "subjectNodeId", "subject");
  if (type == EVENT_PUBLISHED) return numbered("v", record, "subjectNodeId", "subject");
  if (type > 0 && (type & EVENT_MASK_MEMBER) == type) return "u|" + Trim(recordField(record, "subject"));
  return "";
}

// Reads back the text recordSubject builds. Member subjects and empty ones give "", as does a file
// or version with no row here.
std::string subjectPath(int64_t boxId, const std::string& subject) {
  const std::vector<std::string> parts = splitOn(subject, '|');
  if (parts.size() != 3 || (parts[0] != "f" && parts[0] != "v")) return "";
  const int64_t node = std::atoll(parts[1].c_str()), id = std::atoll(parts[2].c_str());
  std::string path;
  // Sorting by the deleted bit puts a row without it first, so a live file wins over a deleted one
  // with the same numbers. A version leads to its file's name through the join.
  const int64_t rc =
      parts[0] == "f"
          ? sqlQuery("select name from files where boxId = ? and nodeId = ? and serverId = ? order by perms & " +
                         numText(FILE_PERM_DELETED) + " limit 1",
                     {boxId, node, id}, 1, 1)
          : sqlQuery("select f.name from versions v join files f on f.id = v.fileId where f.boxId = ? and v.nodeId = "
                     "? and v.serverId = ? limit 1",
                     {boxId, node, id}, 1, 1);
  if (rc == 0) path = sqlText(0);
  (void)sqlFinish();
  return path;
}

// An empty name counts as success with an empty result, so callers must test for that themselves.
// After false, `out` may hold the bytes decoded so far and must not be used.
bool decryptRecordName(const std::string& recipe, const std::string& cipherHex, const std::string& key,
                       std::string& out) {
  out.clear();
  if (cipherHex.empty()) return true;
  std::string algorithm, iv;
  recipeParts(recipe, algorithm, iv);
  // Hex in, hex out: the plain bytes come back as hex, NULs included.
  std::string plainHex;
  int64_t length = 0;
  const int64_t rc = kelvox_CipherBytes(0, algorithm, cipherHex.data(), static_cast<int64_t>(cipherHex.size()), key,
                                        &plainHex, &length, iv, 1, ENC_HEX);
  if (rc != 0) return false;
  // Cuts the buffer at its first real NUL character. A NUL byte in the name is the two digits "00"
  // at this point, so it survives the cut.
  plainHex.resize(std::string_view(plainHex.c_str()).size());
  if (plainHex.size() % 2 != 0) return false;
  // Every byte, NULs too (the common hex helper stops at the first NUL).
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < plainHex.size(); i += 2) {
    const int hi = digit(plainHex[i]), lo = digit(plainHex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Two digits make one byte: "4a" gives 4 * 16 + 10 = 74, the letter J.
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

bool decryptRenameDetails(const Json& record, const std::string& boxKey, std::string& from, std::string& to) {
  const std::string recipe = recordField(record, "cipher");
  if (!isValidCipherRecipe(recipe)) return false;
  std::string algorithm, iv;
  recipeParts(recipe, algorithm, iv);
  // Each decryption has its own error variable, so that a good second one cannot hide a failed
  // first one.
  int64_t error1 = 0, error2 = 0;
  from = DecryptString(algorithm, recordField(record, "detail1"), boxKey, &error1, iv);
  to = DecryptString(algorithm, recordField(record, "detail2"), boxKey, &error2, iv);
  return error1 == 0 && error2 == 0;
}

// Records without usable numbers get zeros here, so within one box and table they all share one
// key, such as "5|events|0|0".
std::string pulledRecordKey(int64_t boxId, const PulledRecord& r) {
  return numText(boxId) + "|" + r.table + "|" + numText(r.node) + "|" + numText(r.id);
}

PulledRecord readPulledRecord(int64_t boxId, const std::string& boxKey, const std::string& table, const Json& record,
                              bool withPaths) {
  PulledRecord r;
  r.table = table;
  const int64_t node = recordNumberIn(record, "nodeId", 1, PULL_MAX_NODE);
  const int64_t id = recordNumberIn(record, "id", 1, INT64_MAX);
  // Both numbers are taken or neither, so a record with one bad number never shows half a pair.
  if (node > 0 && id > 0) {
    r.node = node;
    r.id = id;
  }
  r.microTime = recordNumber(record, "microTime");
  r.subject = recordSubject(table, record);
  if (table == "users") {
    r.kind = ChangeKind::MemberRecord;
  } else if (table == "files") {
    r.kind = recordNumber(record, "perms") & FILE_PERM_FOLDER ? ChangeKind::FolderRecord : ChangeKind::FileRecord;
  } else if (table == "versions") {
    r.kind = ChangeKind::Version;
    r.author = Trim(recordField(record, "email"));
  } else if (table == "events") {
    r.kind = eventKind(recordNumber(record, "type"));
    r.author = Trim(recordField(record, "email"));
  }
  if (!withPaths) return r;
  if (table == "files") {
    std::string name;
    // A name that fails to decrypt, is empty or is no usable path just leaves `paths` empty; the
    // record is still returned.
    if (decryptRecordName(recordField(record, "cipher"), recordField(record, "name"), boxKey, name) && !name.empty() &&
        pulledNameProblem(name, false).empty())
      r.paths.push_back(name);
    return r;
  }
  const std::string here = subjectPath(boxId, r.subject);
  r.here = here;
  if (!here.empty()) r.paths.push_back(here);
  if (r.kind == ChangeKind::Rename && decryptRenameDetails(record, boxKey, r.from, r.to)) {
    // A name that is no usable path is refused with its record: none is kept.
    if (r.from.empty() || r.to.empty() || !pulledNameProblem(r.from, true).empty() ||
        !pulledNameProblem(r.to, true).empty())
      r.from.clear(), r.to.clear();
    // A path equal to the current one is already listed. For a rename from "a" to "b" of a file
    // that lies at "b" here, `paths` becomes "b", "a".
    for (const std::string* p : {&r.from, &r.to})
      if (!p->empty() && *p != here) r.paths.push_back(*p);
  }
  return r;
}

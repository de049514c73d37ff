/*
 * Keeps answers to look-ups repeated within one write transaction. A mark of connection, epoch and
 * SQLite's data version tells whether a kept answer still applies; without a write transaction the
 * mark is empty and the look-ups answer true unasked.
 */
#include "store/writemark.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/datapaths.h"
#include "core/threadblock.h"

WriteMark dbWriteMark() {
  sqlite3* db = threadBlock().db;
  if (db == nullptr || sqlite3_txn_state(db, "main") != SQLITE_TXN_WRITE) return {};
  unsigned version = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return {};
  return {db, dbConnectionEpoch(), version};
}

// Changes made inside the open transaction do not move the data version, so the caller's writes
// count must. The statement is not compared: each KeptBoxFact must serve one question only. A
// failed query counts as true.
bool keptBoxFact(KeptBoxFact& kept, int64_t boxId, uint64_t writes, const std::string& sql, const SqlArgs& args) {
  const WriteMark mark = dbWriteMark();
  if (mark.db == nullptr) return true;
  if (kept.mark == mark && kept.boxId == boxId && kept.writes == writes) return kept.value;
  bool value = true;
  if (sqlQuery(sql, args, 1, 1) == 0) value = sqlInt64(0) != 0;
  (void)sqlFinish();
  kept = {mark, boxId, writes, value};
  return value;
}

bool keptBoxHasKeysIn(KeptBoxFact& kept, int64_t boxId, uint64_t writes, const std::string& section) {
  // The closing "|" keeps box 1 from matching the keys of box 12.
  const std::string prefix = std::to_string(boxId) + "|";
  return keptBoxFact(kept, boxId, writes,
                     "select exists (select 1 from settings where section = ? and substr(key, 1, length(?)) = ?)",
                     {section, prefix, prefix});
}

namespace {

struct StoreFolderSeen {
  WriteMark mark;
  std::string uid;
  uint64_t made = 0;
  bool exists = true;
};
thread_local StoreFolderSeen storeFolderSeen;

std::atomic<uint64_t> ownEventCount{0};
std::atomic<uint64_t> keptRecordsCount{0};

}  // namespace

bool storeMayHoldObjects(const std::string& uid) {
  const WriteMark mark = dbWriteMark();
  if (mark.db == nullptr) return true;
  // Read before the folder is looked at, so that a folder counted during the look makes the kept
  // answer outdated.
  const uint64_t made = storeFoldersMadeCount();
  StoreFolderSeen& seen = storeFolderSeen;
  if (seen.mark == mark && seen.uid == uid && seen.made == made) return seen.exists;
  const std::string folder = storeFolderOf(uid);
  struct stat st {};
  // Anything at that name, or a failed look other than "missing", keeps the look-ups.
  const bool exists = folder.empty() || lstat(folder.c_str(), &st) == 0 || errno != ENOENT;
  seen = {mark, uid, made, exists};
  return exists;
}

void noteOwnEventMade() { ownEventCount.fetch_add(1); }

uint64_t ownEventsMade() { return ownEventCount.load(); }

void noteKeptRecordsChanged() { keptRecordsCount.fetch_add(1); }

uint64_t keptRecordsChanges() { return keptRecordsCount.load(); }

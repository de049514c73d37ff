#include "sync/pull/stepjournal.h"

#include <sqlite3.h>
#include <unistd.h>

#include <mutex>

#include "core/datapaths.h"
#include "core/log.h"

namespace {

// One connection for the process, used under its lock: a note is a row
// written and read in microseconds, and the folder threads that ask for
// notes come and go.
struct Journal {
  std::mutex lock;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  std::string path;
  pid_t pid = 0;
};

Journal& journal() {
  static Journal* j = new Journal;  // used until the process ends
  return *j;
}

void closeJournal(Journal& j) {
  // A connection a parent process opened is not this process's to close.
  if (j.pid == ::getpid()) {
    sqlite3_finalize(j.insert);
    sqlite3_close(j.db);
  }
  j.insert = nullptr;
  j.db = nullptr;
}

// The journal of the database file in use, opened (and made) when needed.
sqlite3* openJournal(Journal& j) {
  const std::string path = dbPath() + ".steps";
  if (j.db && j.path == path && j.pid == ::getpid()) return j.db;
  if (j.db) closeJournal(j);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    VLOG(LL_CRIT, "Cannot open the journal of the pull's steps " + path);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 20000);
  // As the database: a commit is not synced, a checkpoint is.
  (void)sqlite3_exec(db,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; create table if not exists steps (id "
                     "integer primary key autoincrement, boxId integer not null, key text not null, value text not "
                     "null); create index if not exists iStepsBox on steps (boxId, id)",
                     nullptr, nullptr, nullptr);
  if (sqlite3_prepare_v2(db, "insert into steps (boxId, key, value) values (?, ?, ?)", -1, &j.insert, nullptr) !=
      SQLITE_OK) {
    VLOG(LL_CRIT, "Cannot write to the journal of the pull's steps " + path);
    sqlite3_close(db);
    return nullptr;
  }
  j.db = db;
  j.path = path;
  j.pid = ::getpid();
  return db;
}

}  // namespace

int64_t journalWrite(int64_t boxId, const std::string& key, const std::string& value) {
  Journal& j = journal();
  std::lock_guard<std::mutex> held(j.lock);
  sqlite3* db = openJournal(j);
  if (!db) return 0;
  sqlite3_bind_int64(j.insert, 1, boxId);
  sqlite3_bind_text(j.insert, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_text(j.insert, 3, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  const bool written = sqlite3_step(j.insert) == SQLITE_DONE;
  sqlite3_reset(j.insert);
  sqlite3_clear_bindings(j.insert);
  if (!written) VLOG(LL_CRIT, std::string("Cannot write a step of the pull down: ") + sqlite3_errmsg(db));
  return written ? sqlite3_last_insert_rowid(db) : 0;
}

std::vector<JournalNote> journalNotes(int64_t boxId) {
  std::vector<JournalNote> notes;
  Journal& j = journal();
  std::lock_guard<std::mutex> held(j.lock);
  sqlite3* db = openJournal(j);
  sqlite3_stmt* st = nullptr;
  if (!db || sqlite3_prepare_v2(db,
                                boxId != 0 ? "select id, boxId, key, value from steps where boxId = ? order by id"
                                           : "select id, boxId, key, value from steps order by id",
                                -1, &st, nullptr) != SQLITE_OK)
    return notes;
  if (boxId != 0) sqlite3_bind_int64(st, 1, boxId);
  while (sqlite3_step(st) == SQLITE_ROW) {
    JournalNote n;
    n.id = sqlite3_column_int64(st, 0);
    n.boxId = sqlite3_column_int64(st, 1);
    n.key = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    n.value = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    notes.push_back(std::move(n));
  }
  sqlite3_finalize(st);
  return notes;
}

void journalDelete(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  Journal& j = journal();
  std::lock_guard<std::mutex> held(j.lock);
  sqlite3* db = openJournal(j);
  sqlite3_stmt* st = nullptr;
  if (!db || sqlite3_prepare_v2(db, "delete from steps where id = ?", -1, &st, nullptr) != SQLITE_OK) return;
  (void)sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr);
  for (const int64_t id : ids) {
    sqlite3_bind_int64(st, 1, id);
    (void)sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  (void)sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
}

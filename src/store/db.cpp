#include "store/db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "store/dbconst.h"
#include "store/dberrors.h"
#include "store/dbupdates.h"
#include "store/memtempvfs.h"
#include "store/schema.h"

namespace {

std::atomic<int64_t> busyTimeoutMs{20000};
std::atomic<int64_t> lockStepMs{50};
std::atomic<int64_t> cacheSize{64};

// Prepared statements of one connection that wait for their next use, by
// text, most recently used first. Preparing costs as much as running a small
// statement; the program runs the same few hundred texts all day.
struct StatementCache {
  std::list<std::pair<std::string, sqlite3_stmt*>> order;
  std::unordered_map<std::string, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> byText;
};

// The open query of each connection. Connections never cross threads, but a
// thread may hold more than one (the diagnostics copy), so they are kept by
// connection. `opened` marks the connections that openDb made; only they
// cache statements (closeDb finalizes them).
struct ConnState {
  sqlite3_stmt* query = nullptr;
  std::string queryText;  // the cache key of `query`; "" when it is not to be cached
  bool opened = false;
  StatementCache cache;
};
std::mutex connMutex;
std::unordered_map<sqlite3*, ConnState>& conns() {
  static std::unordered_map<sqlite3*, ConnState> map;
  return map;
}

// The open query of the connection this thread last ran a query on. A query's
// rows and columns are read by the thread that ran it, several reads a row (a
// list of a hundred thousand rows reads ten columns a row); looked up under
// the map's mutex each time, the folder threads of a rescan spent most of
// their time queued on that one mutex. Only this thread's own query starts
// and ends change its copy, so other threads' queries leave it valid. Every close of a
// connection moves the epoch on, so that a copy never outlives its statement
// (a new connection may reuse a closed one's address).
struct OpenQuery {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  int64_t epoch = 0;
};
thread_local OpenQuery openQuery;
std::atomic<int64_t> connEpoch{1};

sqlite3_stmt* currentQuery(sqlite3* db) {
  if (db && openQuery.db == db && openQuery.epoch == connEpoch.load(std::memory_order_acquire)) return openQuery.st;
  std::lock_guard<std::mutex> lock(connMutex);
  auto it = conns().find(db);
  return it == conns().end() ? nullptr : it->second.query;
}

// A cached statement for `sql`, taken out of the cache (the caller owns it
// until it gives it back), or null.
sqlite3_stmt* takeCached(sqlite3* db, const std::string& sql) {
  std::lock_guard<std::mutex> lock(connMutex);
  auto it = conns().find(db);
  if (it == conns().end()) return nullptr;
  StatementCache& c = it->second.cache;
  auto found = c.byText.find(sql);
  if (found == c.byText.end()) return nullptr;
  sqlite3_stmt* st = found->second->second;
  c.order.erase(found->second);
  c.byText.erase(found);
  return st;
}

// Resets a statement and keeps it for the next use of its text; finalizes it
// when the connection does not cache, the text is there already, or it failed.
void giveBack(sqlite3* db, const std::string& sql, sqlite3_stmt* st, bool failed) {
  if (!st) return;
  std::vector<sqlite3_stmt*> drop;
  {
    std::lock_guard<std::mutex> lock(connMutex);
    auto it = conns().find(db);
    int64_t limit = cacheSize.load();
    if (failed || sql.empty() || limit <= 0 || it == conns().end() || !it->second.opened ||
        it->second.cache.byText.count(sql)) {
      drop.push_back(st);
    } else {
      // A reset statement holds no lock and no read transaction.
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      StatementCache& c = it->second.cache;
      c.order.emplace_front(sql, st);
      c.byText[sql] = c.order.begin();
      while (static_cast<int64_t>(c.order.size()) > limit) {
        drop.push_back(c.order.back().second);
        c.byText.erase(c.order.back().first);
        c.order.pop_back();
      }
    }
  }
  for (sqlite3_stmt* s : drop) sqlite3_finalize(s);
}

// Finalizes the connection's open query, if any (or keeps it in the cache).
void finishQuery(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(connMutex);
    auto it = conns().find(db);
    if (it == conns().end()) return;
    st = it->second.query;
    text.swap(it->second.queryText);
    it->second.query = nullptr;
    if (!it->second.opened) conns().erase(it);
  }
  if (openQuery.db == db) openQuery = OpenQuery{};
  giveBack(db, text, st, false);
}

void setQuery(sqlite3* db, sqlite3_stmt* st, const std::string& text) {
  std::lock_guard<std::mutex> lock(connMutex);
  ConnState& c = conns()[db];
  c.query = st;
  c.queryText = text;
  openQuery = OpenQuery{db, st, connEpoch.load(std::memory_order_acquire)};
}

bool mentionsLocked(const char* msg) {
  if (!msg) return false;
  std::string l(msg);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l.find("locked") != std::string::npos;
}

// One line per attempt at VERB; every hundredth at WARN, so that a writer
// stuck behind a lock that never goes away shows in an ordinary log.
void logLockWait(int64_t attempt) {
  int64_t level = attempt % 100 == 0 ? LL_WARN : LL_VERB;
  VLOG(level, "Waiting for db lock iteration:" + std::to_string(attempt));
}

// The wait between tries. Quit does not end the retry (the statement must
// still run), so then the pause is kept as plain sleep rather than spinning.
void sleepForLock() {
  int64_t ms = lockStepMs.load();
  if (!waitSleepMs(ms)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int bindArgs(sqlite3_stmt* st, const SqlArgs& args, bool copyTexts) {
  int count = sqlite3_bind_parameter_count(st);
  if (count != static_cast<int>(args.size())) return SQLITE_RANGE;
  for (int k = 0; k < count; ++k) {
    const SqlValue& v = args[static_cast<size_t>(k)];
    int rc = SQLITE_OK;
    switch (v.kind) {
      case SqlValue::Null: rc = sqlite3_bind_null(st, k + 1); break;
      case SqlValue::Int: rc = sqlite3_bind_int64(st, k + 1, v.i); break;
      case SqlValue::Real: rc = sqlite3_bind_double(st, k + 1, v.d); break;
      case SqlValue::Text:
        rc = sqlite3_bind_text64(st, k + 1, v.s.data(), v.s.size(), copyTexts ? SQLITE_TRANSIENT : SQLITE_STATIC,
                                 SQLITE_UTF8);
        break;
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Prepares exactly one statement. A text holding a second statement is
// refused: the program never sends two in one call, and refusing keeps a
// value spliced into the text from ever starting one of its own.
int prepareOne(sqlite3* db, const std::string& sql, sqlite3_stmt** out, std::string& err) {
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), out, &tail);
  if (rc != SQLITE_OK) {
    err = sqlite3_errmsg(db);
    *out = nullptr;
    return rc;
  }
  if (tail && *tail) {
    sqlite3_stmt* second = nullptr;
    const char* rest = nullptr;
    int rc2 = sqlite3_prepare_v2(db, tail, -1, &second, &rest);
    if (second || rc2 != SQLITE_OK) {
      if (second) sqlite3_finalize(second);
      sqlite3_finalize(*out);
      *out = nullptr;
      err = "more than one statement in one call";
      return SQLITE_ERROR;
    }
  }
  return SQLITE_OK;
}

// The error path shared by dbquery and dbexecute: language text 14 naming
// the statement (secrets masked) and SQLite's message.
std::string sqlErrorText(const std::string& sql, const SqlArgs* args, const std::string& msg) {
  std::string detail = "SQL [" + sqlForLog(sql, args ? *args : SqlArgs{}) + "]. Error:" + msg;
  return dbErrorText(14, "ERROR", detail);
}

// Only statements with bound values are cached: their text repeats, while a
// text with its values spliced in (the text API) seldom comes again and would
// only push the useful ones out. Savepoints are the exception: the pull
// opens and releases one for every record it applies.
const std::string& cacheKey(const std::string& sql, const SqlArgs* args) {
  static const std::string none;
  if (args && !args->empty()) return sql;
  const bool savepoint = sql.rfind("savepoint ", 0) == 0 || sql.rfind("release ", 0) == 0 ||
                         sql.rfind("rollback to ", 0) == 0;
  return savepoint ? sql : none;
}

// A statement for `sql`: from the cache, or prepared (and checked to be one).
int prepareCached(sqlite3* db, const std::string& key, const std::string& sql, sqlite3_stmt** out,
                  std::string& err) {
  *out = key.empty() ? nullptr : takeCached(db, key);
  if (*out) return SQLITE_OK;
  return prepareOne(db, sql, out, err);
}

// The thread's write batch (see DbBatch): the connection it holds a
// transaction on, how many DbBatch scopes are open, whether its transaction
// is open now.
struct BatchState {
  sqlite3* db = nullptr;
  int depth = 0;
  bool open = false;
  int64_t commits = 0;
};
thread_local BatchState batch;

// BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT, RELEASE: a statement that manages
// a transaction itself.
bool isTransactionControl(const std::string& sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(sql[i++]))));
  return word == "begin" || word == "commit" || word == "end" || word == "rollback" || word == "savepoint" ||
         word == "release";
}

int commitBatch() {
  if (!batch.open) return SQLITE_OK;
  batch.open = false;
  sqlite3* db = batch.db;
  if (!db) return SQLITE_OK;
  if (sqlite3_get_autocommit(db) != 0) {
    // An error that SQLite answers by rolling the whole transaction back
    // (a full disk, an I/O error) took the batch's earlier writes with it.
    VLOG(LL_WARN, "The batch of writes was rolled back by an error before its commit");
    return SQLITE_OK;
  }
  int rc = SQLITE_BUSY;
  // A commit in WAL mode waits for no reader; a lock here is a checkpoint
  // that holds the file for a moment.
  for (int attempt = 0; attempt < 200 && (rc == SQLITE_BUSY || rc == SQLITE_LOCKED); ++attempt) {
    rc = sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sleepForLock();
  }
  if (rc != SQLITE_OK) {
    VLOG(LL_CRIT, std::string("The batch of writes could not be committed: ") + sqlite3_errmsg(db));
    (void)sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
    return rc;
  }
  ++batch.commits;
  return SQLITE_OK;
}

// Before a statement runs on `db`: inside the thread's batch, a writing
// statement begins the batch's transaction, and a statement that begins its
// own transaction first commits the batch's.
void batchBefore(sqlite3* db, sqlite3_stmt* st, const std::string& sql) {
  if (batch.depth == 0 || db != batch.db) return;
  if (isTransactionControl(sql)) {
    (void)commitBatch();
    return;
  }
  if (batch.open || sqlite3_get_autocommit(db) == 0 || sqlite3_stmt_readonly(st)) return;
  // IMMEDIATE: the write lock is taken now, so no statement of the batch
  // meets a lock half way. When it cannot be had, the statement runs on its
  // own as outside a batch (with the layer's lock retry).
  batch.open = sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The thread's deferred savepoint (see dbDeferSavepoint).
struct DeferredSavepoint {
  sqlite3* db = nullptr;
  std::string open;  // "savepoint <name>" while armed
  bool armed = false;
  bool opened = false;
};
thread_local DeferredSavepoint deferred;

int64_t runExecute(sqlite3* db, const std::string& sql, const SqlArgs* args, int64_t quiet);

// Opens the armed savepoint before a statement of its connection that writes.
void openDeferredBefore(sqlite3* db, sqlite3_stmt* st) {
  if (!deferred.armed || db != deferred.db || sqlite3_stmt_readonly(st)) return;
  deferred.armed = false;
  deferred.opened = runExecute(db, deferred.open, nullptr, 0) == 0;
}

// One attempt of dbexecute: 0 or SQLite's code with its message in `err`
// and the extended code in `extended`.
int executeOnce(sqlite3* db, const std::string& sql, const SqlArgs* args, std::string& err, int& extended) {
  extended = SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  const std::string& key = cacheKey(sql, args);
  int rc = prepareCached(db, key, sql, &st, err);
  if (rc != SQLITE_OK) return rc;
  if (!st) return SQLITE_OK;  // only blanks or comments
  batchBefore(db, st, sql);
  openDeferredBefore(db, st);
  if (args) {
    rc = bindArgs(st, *args, false);
    if (rc != SQLITE_OK) {
      err = rc == SQLITE_RANGE ? "wrong number of bound values" : sqlite3_errmsg(db);
      giveBack(db, key, st, true);
      return rc;
    }
  }
  do {
    rc = sqlite3_step(st);
  } while (rc == SQLITE_ROW);
  if (rc != SQLITE_DONE) {
    err = sqlite3_errmsg(db);
    extended = sqlite3_extended_errcode(db);
  }
  giveBack(db, key, st, rc != SQLITE_DONE);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int64_t runExecute(sqlite3* db, const std::string& sql, const SqlArgs* args, int64_t quiet) {
  if (!db) {
    VLOG(LL_CRIT, "Database access is not initialized!");
    return DB_NOT_OPEN;
  }
  int64_t attempt = 0;
  bool finishedOpenQuery = false;
  for (;;) {
    std::string err;
    int extended = SQLITE_OK;
    int rc = executeOnce(db, sql, args, err, extended);
    if (rc == SQLITE_OK) return 0;
    ++attempt;
    if (extended == SQLITE_BUSY_SNAPSHOT) {
      // This connection reads an older state of the database than the one
      // another connection has committed since, so it may not write: waiting
      // cannot help while that read lasts. Outside a transaction the read is
      // a query left open on this connection; finishing it lets the write go
      // on. Inside one, only its end can help, so the statement fails here
      // rather than waiting for ever.
      if (sqlite3_get_autocommit(db) != 0 && !finishedOpenQuery) {
        VLOG(LL_WARN, "A query left open held an old snapshot; finishing it before writing");
        finishQuery(db);
        finishedOpenQuery = true;
        continue;
      }
      err += " (a read on this connection holds an older snapshot than another connection's commit)";
    } else if (mentionsLocked(err.c_str())) {
      logLockWait(attempt);
      sleepForLock();
      continue;
    }
    std::string text = sqlErrorText(sql, args, err);
    if (quiet == 1) {
      VLOG(LL_VERB, text);
    } else {
      VLOG(LL_CRIT, text);
      postDbErrorEvent(text);
    }
    return DB_ERROR;
  }
}

int64_t runQuery(sqlite3* db, const std::string& sql, const SqlArgs* args, int64_t firstRow, int64_t quiet) {
  if (!db) {
    VLOG(LL_CRIT, "Database access is not initialized!");
    return DB_NOT_OPEN;
  }
  int64_t attempt = 0;
  for (;;) {
    finishQuery(db);
    std::string err;
    sqlite3_stmt* st = nullptr;
    const std::string& key = cacheKey(sql, args);
    int rc = prepareCached(db, key, sql, &st, err);
    if (rc == SQLITE_OK && st && args) {
      rc = bindArgs(st, *args, true);
      if (rc != SQLITE_OK) {
        err = rc == SQLITE_RANGE ? "wrong number of bound values" : sqlite3_errmsg(db);
        giveBack(db, key, st, true);
        st = nullptr;
      }
    }
    if (rc == SQLITE_OK && st) openDeferredBefore(db, st);
    if (rc == SQLITE_OK && st && firstRow == 1) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        rc = SQLITE_OK;
      } else if (rc == SQLITE_DONE) {
        giveBack(db, key, st, false);
        VLOG(LL_VERB, "Query [" + sqlForLog(sql, args ? *args : SqlArgs{}) + "] did not return any records");
        return DB_NO_ROW;
      } else {
        // A first row that fails to come is an error, not an empty result:
        // callers take 98 to mean the row does not exist.
        err = sqlite3_errmsg(db);
        giveBack(db, key, st, true);
        st = nullptr;
      }
    }
    if (rc == SQLITE_OK) {
      if (!st && firstRow == 1) {
        VLOG(LL_VERB, "Query [" + sqlForLog(sql, args ? *args : SqlArgs{}) + "] did not return any records");
        return DB_NO_ROW;
      }
      setQuery(db, st, key);
      return 0;
    }
    ++attempt;
    if (mentionsLocked(err.c_str())) {
      logLockWait(attempt);
      sleepForLock();
      continue;
    }
    std::string text = sqlErrorText(sql, args, err);
    VLOG(LL_CRIT, text);
    if (quiet != 1) postDbErrorEvent(text);
    return DB_ERROR;
  }
}

// The caller's bare function name, as __func__ would give it.
std::string bareFunctionName(const char* full) {
  std::string_view s(full);
  size_t paren = s.find('(');
  if (paren != std::string_view::npos) s = s.substr(0, paren);
  size_t cut = s.find_last_of(" :*&");
  if (cut != std::string_view::npos) s = s.substr(cut + 1);
  return std::string(s);
}

void logTiming(int64_t ret, int64_t ms, const std::string& sql, const SqlArgs& args,
               const CallSite& where) {
  bool slow = ms > 100;
  int64_t level = slow ? LL_WARN : LL_VERB;
  if (!isLogLevel(level)) return;
  std::string line = logPrefix(bareFunctionName(where.function_name()).c_str(), where.file_name(),
                               static_cast<int>(where.line()));
  line += "ret:" + std::to_string(ret) + (slow ? " SLOW " : " ") + std::to_string(ms) + "ms SQL " +
          sqlForLog(sql, args);
  logMsg(level, line);
}

void closeConnection(sqlite3* db) {
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(connMutex);
    auto it = conns().find(db);
    if (it != conns().end() && it->second.opened) {
      known = true;
      conns().erase(it);
    }
    connEpoch.fetch_add(1, std::memory_order_acq_rel);
  }
  if (openQuery.db == db) openQuery = OpenQuery{};
  if (!known) return;
  while (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(st);
  sqlite3_close(db);
}

// SQLite's own busy timeout sleeps 1, 2, 5, 10 ms and longer between its
// tries. The folder threads and the activity thread each hold the write lock
// for a few hundred microseconds (a claim, a release, a batch), so a writer
// that slept 10 ms for a lock gone after 0.2 ms left its slot idle: the waits
// here start short and grow, up to the same limit in all.
int busyWait(void* arg, int count) {
  thread_local int64_t startedUs = 0;
  const int64_t limitUs = static_cast<int64_t>(reinterpret_cast<intptr_t>(arg)) * 1000;
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (count == 0) startedUs = now;
  const int64_t waited = now - startedUs;
  if (waited >= limitUs) return 0;
  const int64_t stepUs = count < 20 ? 50 : count < 100 ? 250 : 2000;
  std::this_thread::sleep_for(std::chrono::microseconds(std::min(stepUs, limitUs - waited)));
  return 1;
}

void registerThreadCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    addThreadBlockCleanup([](ThreadBlock& tb) {
      if (tb.db) closeConnection(tb.db);
      tb.db = nullptr;
    });
  });
}

// A zero-byte file is what an interrupted creation of older versions left
// behind; it holds nothing and is created anew like a missing one.
bool dbFileMissing(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return true;
  return S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace

// ---- configuration ------------------------------------------------------------

void setDbBusyTimeoutMs(int64_t ms) { busyTimeoutMs.store(ms); }
void setDbLockStepMs(int64_t ms) { lockStepMs.store(ms > 0 ? ms : 50); }
void setDbStatementCacheSize(int64_t count) { cacheSize.store(count < 0 ? 0 : count); }

int64_t dbCachedStatements(sqlite3* db) {
  std::lock_guard<std::mutex> lock(connMutex);
  auto it = conns().find(db);
  return it == conns().end() ? 0 : static_cast<int64_t>(it->second.cache.order.size());
}
int64_t dbBusyTimeoutMs() { return busyTimeoutMs.load(); }
int64_t dbConnectionEpoch() { return connEpoch.load(std::memory_order_acquire); }

// ---- connections --------------------------------------------------------------

int64_t dbOpenConnection(sqlite3*& handle, const std::string& path, const char* vfs) {
  registerThreadCleanup();
  // Before the library's first use: no memory statistics. Kept, they put one
  // process-wide mutex around every allocation of every connection, and the
  // folder threads of a rescan queued on it. Nothing reads them.
  static const bool noMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)noMemoryStatistics;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, vfs);
  if (rc != SQLITE_OK) {
    if (db) sqlite3_close(db);
    return DB_CANNOT_OPEN;
  }
  sqlite3_busy_handler(db, busyWait, reinterpret_cast<void*>(static_cast<intptr_t>(dbBusyTimeoutMs())));
  // SQLite reads the file only when it must; a file that is no database shows
  // up here rather than in every later statement.
  rc = sqlite3_exec(db, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
  if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT || rc == SQLITE_CANTOPEN) {
    sqlite3_close(db);
    return DB_CANNOT_OPEN;
  }
  {
    std::lock_guard<std::mutex> lock(connMutex);
    conns()[db].opened = true;
  }
  handle = db;
  return 0;
}

int64_t dbApplyPragmas(sqlite3* db) {
  // WAL with NORMAL: a commit is not synced, a checkpoint is. A power cut may
  // lose the last commits but cannot corrupt the file (with 0 it could, and
  // with it the record of what was synchronised).
  (void)sqlExecOn(db, "PRAGMA journal_mode = WAL");
  (void)sqlExecOn(db, "PRAGMA synchronous = NORMAL");
  // Temporary data (sorts, temporary B-trees, statement journals) never goes
  // to disk: the rows it holds may be decrypted names. Through the VFS that
  // keeps temporary files in memory SQLite may use its file store, whose
  // sorter packs records into blocks; its memory store allocates each
  // record on its own, which costs a third more on a long-running heap.
  sqlite3_vfs* vfs = nullptr;
  const bool memoryTempFiles = sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) == SQLITE_OK && vfs &&
                               std::strcmp(vfs->zName, memoryTempVfsName()) == 0;
  (void)sqlExecOn(db, memoryTempFiles ? "PRAGMA temp_store = 1" : "PRAGMA temp_store = 2");
  // LIKE compares ASCII letters without regard to case unless told otherwise;
  // paths are case-sensitive, so every selection by path must be too.
  (void)sqlExecOn(db, "PRAGMA case_sensitive_like = ON");
  return 0;
}

namespace {

// Indexes that only speed lookups up are made when the program opens the
// database on its main thread, outside the numbered update steps: the
// database format stays what it is, and an older program ignores them.
void ensureLookupIndexes(sqlite3* db) {
  // A pull looks for this client's own unconfirmed events (serverId -1 or 0)
  // once per pulled event; without an index each look read every event.
  (void)sqlExecOn(db, "create index if not exists `iEventsServerId` on events (serverId)");
  // A pulled rename or permission change asks whether a later one of the
  // same file was made here already, and a folder record whether its folder
  // was deleted later: in the provider's order per file and kind a single
  // seek, where a file with a hundred thousand events made each look a walk.
  (void)sqlExecOn(db, "create index if not exists `iEventsOrder` on events (subjectId, type, microTime, nodeId, serverId)");
  // Every request of a pull asks for the records above the highest numbers
  // the box has per node: in this order those come off the index alone,
  // where each request sorted every event of the box again.
  (void)sqlExecOn(db, "create index if not exists `iEventsNode` on events (boxId, nodeId, serverId)");
  // The same for files and versions: the nodes by a skip over the index, the
  // highest number of each off its end, not a read of every row of the box.
  // The node leads, so that no lookup of a box's files by what it names takes
  // this index for a walk over the box.
  (void)sqlExecOn(db, "create index if not exists `iFilesNode` on files (nodeId, boxId, serverId)");
  (void)sqlExecOn(db, "create index if not exists `iVersionsNode` on versions (nodeId, serverId)");
  // A pulled path whose folder is missing is followed through the box's
  // later folder renames: those alone, not every event of the box.
  (void)sqlExecOn(db, "create index if not exists `iEventsRenames` on events (boxId, microTime, nodeId, serverId) where "
                      "type = " + std::to_string(EVENT_RENAMED));
  // Whether a later version of the same file exists is asked of every
  // candidate row wherever a file's newest version is picked (the download
  // selectors after every pull that wrote, for all files): in the versions'
  // order a single seek, where the file's rows alone made it a walk over all
  // its versions for each of them.
  (void)sqlExecOn(db, "create index if not exists `iVersionOrder` on versions (fileId, microTime, nodeId, serverId)");
  // The activity passes and the rescan select the live folder rows by this
  // very condition, once a second while changes are pending: without it each
  // selection read every row of the box, files included (a hundred times
  // more rows than folders in a large box).
  (void)sqlExecOn(db, "create index if not exists `iLiveFolders` on files (id) where perms & " +
                          std::to_string(FILE_PERM_MASK_LIVE) + " = " + std::to_string(FILE_PERM_FOLDER));
  // The push thread looks for unpublish and publish requests once a minute,
  // and almost always finds none: without these each look read every file
  // or version row (at rest, most of what the program does in a minute).
  (void)sqlExecOn(db, "create index if not exists `iUnpublishRequests` on files (id) where state & " +
                          std::to_string(FILE_UNPUBLISH_REQUEST) + " != 0");
  // The pull follows a path that a late record names through the renames
  // after it: by the path each rename left or took, one seek per folder on
  // the way.
  (void)sqlExecOn(db, "create index if not exists `iEventsRenameFrom` on events (boxId, detail1, microTime, nodeId, "
                      "serverId) where type = " + std::to_string(EVENT_RENAMED));
  (void)sqlExecOn(db, "create index if not exists `iEventsRenameTo` on events (boxId, detail2, microTime, nodeId, "
                      "serverId) where type = " + std::to_string(EVENT_RENAMED));
  // A pulled file deletion asks whether a rename after it was kept as no
  // member's: almost never one, so this index holds only those few.
  (void)sqlExecOn(db, "create index if not exists `iEventsNoClientMakes` on events (boxId, microTime, nodeId, serverId) "
                      "where type = " + std::to_string(EVENT_RENAMED) + " and state & " +
                      std::to_string(EVENT_STATE_NO_CLIENT_MAKES) + " != 0");
  // An earlier program's index of a section the pull no longer keeps.
  (void)sqlExecOn(db, "drop index if exists `iRenameTargets`");
  (void)sqlExecOn(db, "create index if not exists `iPublishRequests` on versions (fileId) where state & " +
                          std::to_string(VERSION_PUBLISH_REQUEST) + " != 0 and state & " +
                          std::to_string(VERSION_PUBLISH_HANDED) + " = 0");
}

}  // namespace

void dbEnsureLookupIndexes(sqlite3* db) { ensureLookupIndexes(db); }

namespace {
thread_local uint64_t opensOnThisThread = 0;
}  // namespace

uint64_t dbOpensOnThisThread() { return opensOnThisThread; }

int64_t openDb(sqlite3*& handle, const std::string& pathIn) {
  std::string path = pathIn.empty() ? dbPath() : pathIn;
  if (handle) return 0;
  ++opensOnThisThread;
  if (dbFileMissing(path)) {
    int64_t rc = initDb(handle);
    if (rc == 0 && threadBlock().threadName == "main") ensureLookupIndexes(handle);
    return rc;
  }
  // The GUI thread's connection fills the windows' lists from sorted
  // statements: its temporary files stay in memory (dbApplyPragmas).
  const bool guiThread = threadBlock().threadName == "main";
  if (dbOpenConnection(handle, path, guiThread ? memoryTempVfsName() : nullptr) != 0) {
    VLOG(LL_CRIT, "Failed to open db " + path);
    postDbErrorEvent(dbErrorText(13));
    return DB_CANNOT_OPEN;
  }
  dbApplyPragmas(handle);
  if (guiThread) {
    // The trash and file lists read a few thousand pages per fill; in
    // SQLite's default 2 MiB cache every refill read most of them again
    // from the file. 8 MiB, filled only as pages are read, keeps them.
    (void)sqlExecOn(handle, "PRAGMA cache_size = -8192");
    VLOG(LL_VERB, "Checking for updates on db " + path);
    if (doDbUpdates() != 0) return DB_UPDATE_FAILED;
    ensureLookupIndexes(handle);
  }
  return 0;
}

int64_t closeDb(sqlite3* db) {
  if (!db) return 0;
  closeConnection(db);
  ThreadBlock& tb = threadBlock();
  if (tb.db == db) tb.db = nullptr;
  return 0;
}

// ---- read snapshots ---------------------------------------------------------------

DbReadSnapshot::DbReadSnapshot() {
  sqlite3* db = threadBlock().db;
  if (!db || sqlite3_get_autocommit(db) == 0) return;
  if (sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) == SQLITE_OK) db_ = db;
}

DbReadSnapshot::~DbReadSnapshot() {
  if (!db_) return;
  finishQuery(db_);
  // A read transaction ends without a write: "commit" cannot meet a lock.
  if (sqlite3_get_autocommit(db_) == 0) (void)sqlite3_exec(db_, "commit", nullptr, nullptr, nullptr);
}

// ---- write batches --------------------------------------------------------------

DbBatch::DbBatch() {
  sqlite3* db = threadBlock().db;
  if (batch.depth == 0) {
    batch.db = db;
    batch.open = false;
  }
  ++batch.depth;
}

DbBatch::~DbBatch() {
  if (--batch.depth > 0) return;
  (void)commitBatch();
  batch.db = nullptr;
}

int64_t dbBatchCommit() { return commitBatch() == SQLITE_OK ? 0 : DB_ERROR; }

int64_t dbBatchCommits() { return batch.commits; }

// ---- pooled connections -------------------------------------------------------

namespace {

struct PooledConn {
  sqlite3* db = nullptr;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};
constexpr size_t DB_POOL_SIZE = 5;  // one per folder-thread slot
std::mutex poolMutex;
std::unordered_map<sqlite3*, PooledConn>& poolOrigin();
void closeIdleAtExit();
std::vector<PooledConn>& pool() {
  static std::vector<PooledConn> idle;
  // The idle connections are closed at exit, before the tables that closing
  // uses go (they are made before the exit handler is registered, so they
  // end after it).
  static const bool closedAtExit = (poolOrigin(), conns(), std::atexit(closeIdleAtExit) == 0);
  (void)closedAtExit;
  return idle;
}
// Which connection was opened on which file: a database deleted and made
// again under the same name (a test's fresh home, a rebuilt file) must not
// be reached through a connection to the old one.
std::unordered_map<sqlite3*, PooledConn>& poolOrigin() {
  static std::unordered_map<sqlite3*, PooledConn> origin;
  return origin;
}
void closeIdleAtExit() { dropPooledDbs(); }

bool fileIdentity(const std::string& path, dev_t& dev, ino_t& ino) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

}  // namespace

int64_t takePooledDb(sqlite3*& handle) {
  if (handle) return 0;
  const std::string path = dbPath();
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = fileIdentity(path, dev, ino);
  std::vector<sqlite3*> stale;
  {
    std::lock_guard<std::mutex> lock(poolMutex);
    std::vector<PooledConn>& idle = pool();
    while (!idle.empty()) {
      PooledConn c = idle.back();
      idle.pop_back();
      if (known && c.path == path && c.dev == dev && c.ino == ino && dbIsOpen(c.db)) {
        handle = c.db;
        break;
      }
      poolOrigin().erase(c.db);
      stale.push_back(c.db);
    }
  }
  for (sqlite3* db : stale) closeConnection(db);
  if (handle) return 0;
  int64_t rc = openDb(handle, path);
  if (rc != 0) return rc;
  // The identity of the file this connection reads, taken after the open (a
  // missing database was created by it).
  PooledConn origin{handle, path, 0, 0};
  if (fileIdentity(path, origin.dev, origin.ino)) {
    std::lock_guard<std::mutex> lock(poolMutex);
    poolOrigin()[handle] = origin;
  }
  return 0;
}

void givePooledDb(sqlite3*& handle) {
  sqlite3* db = handle;
  handle = nullptr;
  ThreadBlock& tb = threadBlock();
  if (tb.db == db) tb.db = nullptr;
  if (!db) return;
  finishQuery(db);
  // A pass that ended inside a transaction (an early return) must not hand
  // its half to the next thread.
  if (dbIsOpen(db) && sqlite3_get_autocommit(db) == 0) (void)sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(poolMutex);
    auto it = poolOrigin().find(db);
    if (it != poolOrigin().end() && pool().size() < DB_POOL_SIZE && dbIsOpen(db)) {
      pool().push_back(it->second);
      kept = true;
    } else if (it != poolOrigin().end()) {
      poolOrigin().erase(it);
    }
  }
  if (!kept) closeConnection(db);
}

void dropPooledDbs() {
  std::vector<PooledConn> idle;
  {
    std::lock_guard<std::mutex> lock(poolMutex);
    idle.swap(pool());
    for (const PooledConn& c : idle) poolOrigin().erase(c.db);
  }
  for (const PooledConn& c : idle) closeConnection(c.db);
}

int64_t pooledDbCount() {
  std::lock_guard<std::mutex> lock(poolMutex);
  return static_cast<int64_t>(pool().size());
}

bool dbIsOpen(sqlite3* db) {
  std::lock_guard<std::mutex> lock(connMutex);
  auto it = conns().find(db);
  return it != conns().end() && it->second.opened;
}

// ---- statements ---------------------------------------------------------------

int64_t dbquery(sqlite3* db, const std::string& sql, int64_t firstRow, int64_t quiet) {
  return runQuery(db, sql, nullptr, firstRow, quiet);
}

int64_t dbquery(sqlite3* db, const std::string& sql, const SqlArgs& args, int64_t firstRow, int64_t quiet) {
  return runQuery(db, sql, &args, firstRow, quiet);
}

int64_t dbexecute(sqlite3* db, const std::string& sql, int64_t quiet) { return runExecute(db, sql, nullptr, quiet); }

int64_t dbexecute(sqlite3* db, const std::string& sql, const SqlArgs& args, int64_t quiet) {
  return runExecute(db, sql, &args, quiet);
}

int64_t dbFinish(sqlite3* db) {
  if (db) finishQuery(db);
  return 0;
}

bool dbNextRow(sqlite3* db) {
  sqlite3_stmt* st = currentQuery(db);
  if (!st) return false;
  if (sqlite3_step(st) == SQLITE_ROW) return true;
  // Stepping a finished statement again would start it over; the rows end here.
  finishQuery(db);
  return false;
}

std::string_view dbColumnTextView(sqlite3* db, int col) {
  sqlite3_stmt* st = currentQuery(db);
  if (!st) return {};
  const unsigned char* t = sqlite3_column_text(st, col);
  if (!t) return {};
  return {reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, col))};
}

std::string dbColumnText(sqlite3* db, int col) { return std::string(dbColumnTextView(db, col)); }

int32_t dbColumnInt(sqlite3* db, int col) {
  sqlite3_stmt* st = currentQuery(db);
  return st ? sqlite3_column_int(st, col) : 0;
}

int64_t dbColumnInt64(sqlite3* db, int col) {
  sqlite3_stmt* st = currentQuery(db);
  return st ? sqlite3_column_int64(st, col) : 0;
}

bool dbColumnIsNull(sqlite3* db, int col) {
  sqlite3_stmt* st = currentQuery(db);
  return !st || sqlite3_column_type(st, col) == SQLITE_NULL;
}

int64_t dbChanges(sqlite3* db) { return db ? sqlite3_changes64(db) : 0; }

int64_t getLastInsertId() {
  // Asked after nearly every pulled record: the connection knows it without a statement.
  sqlite3* db = threadBlock().db;
  return db ? sqlite3_last_insert_rowid(db) : 0;
}

bool dbDeferSavepoint(const std::string& name) {
  sqlite3* db = threadBlock().db;
  deferred = DeferredSavepoint{};
  if (!db || sqlite3_get_autocommit(db) != 0) return false;
  deferred.db = db;
  deferred.open = "savepoint " + name;
  deferred.armed = true;
  return true;
}

bool dbOpenDeferredSavepoint() {
  if (deferred.armed) {
    deferred.armed = false;
    deferred.opened = runExecute(deferred.db, deferred.open, nullptr, 0) == 0;
  }
  return deferred.opened;
}

bool dbDropDeferredSavepoint() {
  if (!deferred.armed) return false;
  deferred.armed = false;
  return true;
}

bool dbEndDeferredSavepoint() {
  const bool opened = deferred.opened;
  deferred = DeferredSavepoint{};
  return opened;
}

int64_t dbStatementHook() { return 0; }

// ---- the timing convention ------------------------------------------------------

int64_t sqlQueryOn(sqlite3* db, const std::string& sql, const SqlArgs& args, int64_t firstRow, int64_t quiet,
                   const CallSite& where) {
  ThreadBlock& tb = threadBlock();
  int64_t ret = dbStatementHook();
  tb.sqlStart = timerMs();
  ret = runQuery(db, sql, &args, firstRow, quiet);
  tb.sqlStart = timerMs() - tb.sqlStart;
  logTiming(ret, tb.sqlStart, sql, args, where);
  return ret;
}

int64_t sqlExecOn(sqlite3* db, const std::string& sql, const SqlArgs& args, int64_t quiet,
                  const CallSite& where) {
  ThreadBlock& tb = threadBlock();
  int64_t ret = dbStatementHook();
  tb.sqlStart = timerMs();
  ret = runExecute(db, sql, &args, quiet);
  tb.sqlStart = timerMs() - tb.sqlStart;
  logTiming(ret, tb.sqlStart, sql, args, where);
  return ret;
}

int64_t sqlQuery(const std::string& sql, const SqlArgs& args, int64_t firstRow, int64_t quiet,
                 const CallSite& where) {
  return sqlQueryOn(threadBlock().db, sql, args, firstRow, quiet, where);
}

int64_t sqlExec(const std::string& sql, const SqlArgs& args, int64_t quiet, const CallSite& where) {
  return sqlExecOn(threadBlock().db, sql, args, quiet, where);
}

bool sqlNext() { return dbNextRow(threadBlock().db); }
std::string sqlText(int col) { return dbColumnText(threadBlock().db, col); }
std::string_view sqlTextView(int col) { return dbColumnTextView(threadBlock().db, col); }
int32_t sqlInt(int col) { return dbColumnInt(threadBlock().db, col); }
int64_t sqlInt64(int col) { return dbColumnInt64(threadBlock().db, col); }
int64_t sqlFinish() { return dbFinish(threadBlock().db); }
int64_t sqlFinishList(int64_t rc) {
  (void)sqlFinish();
  return rc == DB_NO_ROW ? 0 : rc;
}
int64_t sqlChanges() { return dbChanges(threadBlock().db); }

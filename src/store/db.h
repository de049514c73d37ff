// The layer every SQL statement goes through: one connection per thread, endless lock retry, statement timing and its log line.
#pragma once
#include <cstdint>
#include "core/callsite.h"
#include <string>
#include <string_view>
#include <vector>

#include "core/datapaths.h"
#include "core/result.h"
#include "store/sqltext.h"

struct sqlite3;

// Result codes of this layer.
inline constexpr int64_t DB_CANNOT_OPEN = 69;    // the database file exists but cannot be opened
inline constexpr int64_t DB_CANNOT_CREATE = 70;  // the database file cannot be created
inline constexpr int64_t DB_NOT_OPEN = RC_INVALID;       // no connection was given
inline constexpr int64_t DB_NO_ROW = RC_NO_ROW;         // a row was asked for and there is none
inline constexpr int64_t DB_ERROR = RC_FAILURE;          // SQL error other than a lock
// A schema update step failed (openDb on the thread "main" hands it on); the
// program then ends with exit code 69.
inline constexpr int64_t DB_UPDATE_FAILED = 71;

// ---- configuration ----------------------------------------------------------
// The full path of vantoro.sqlite: setDbPath and dbPath of core/datapaths.h.
// How long SQLite itself waits for a lock before the layer's own retry loop
// takes over (20000 ms; tests make it short).
void setDbBusyTimeoutMs(int64_t ms);
int64_t dbBusyTimeoutMs();
// The pause between two tries of the layer's own lock retry (50 ms; tests
// make it short so that a hundred waits take a fraction of a second).
void setDbLockStepMs(int64_t ms);
// Prepared statements kept per connection, by their text (least recently used
// ones are finalized beyond this; 0 turns the cache off). 64 by default.
void setDbStatementCacheSize(int64_t count);
// Statements of `db` that wait in its cache now (tests).
int64_t dbCachedStatements(sqlite3* db);
// Moves on with every close of a connection: an address seen with the same
// value names the same connection (a new one may reuse a closed one's address).
int64_t dbConnectionEpoch();
// Counts the connections this thread opened: what a thread keeps in memory of
// the database between its passes holds while the count stays the same.
uint64_t dbOpensOnThisThread();

// ---- connections ------------------------------------------------------------
// Opens `path` ("" = dbPath()) into `handle` unless it holds an open connection
// already. A missing (or zero-byte) database is created first. On the thread
// named "main" the schema updates run. 0, DB_CANNOT_OPEN, DB_CANNOT_CREATE or
// DB_UPDATE_FAILED.
[[nodiscard]] int64_t openDb(sqlite3*& handle, const std::string& path);
// Finalizes the open query and the cached statements and closes the connection; a connection that is not
// open is ignored. When it is the calling thread's own one, its ThreadBlock
// field is cleared too. Always 0.
int64_t closeDb(sqlite3* db);
// Connections for short-lived worker threads (a folder thread per folder):
// opening one reads the schema and every statement is prepared afresh, which
// at thousands of folders a rescan costs more than the folders' own work.
// takePooledDb hands out an idle connection to the current database file (or
// opens one as openDb does); givePooledDb finishes its query, rolls back a
// transaction left open, and keeps it for the next thread (at most
// `dbPoolSize` idle, the rest are closed). Both set `handle`; the handle is
// the calling thread's only until it gives it back. 0 or openDb's code.
[[nodiscard]] int64_t takePooledDb(sqlite3*& handle);
void givePooledDb(sqlite3*& handle);
// Closes the idle pooled connections (shutdown, a database that is replaced).
void dropPooledDbs();
// Idle pooled connections now (tests).
int64_t pooledDbCount();
// Whether `db` is a connection opened by openDb and not closed yet.
bool dbIsOpen(sqlite3* db);
// The two halves of openDb that database creation shares: opening an existing
// file read-write with the busy timeout (0 or DB_CANNOT_OPEN, nothing logged),
// and the pragmas every connection gets. Always 0. `vfs`: a SQLite VFS by
// name (memoryTempVfsName), the default one when null.
[[nodiscard]] int64_t dbOpenConnection(sqlite3*& handle, const std::string& path, const char* vfs = nullptr);
int64_t dbApplyPragmas(sqlite3* db);
// The lookup indexes that the program's first connection makes at open,
// outside the numbered update steps (an older program ignores them); for a
// tool or benchmark that opens the database on another thread.
void dbEnsureLookupIndexes(sqlite3* db);

// ---- statements -------------------------------------------------------------
// Prepares a query (finalizing the previous one of the connection); with
// firstRow 1 the first row is made current. 0, DB_NO_ROW, DB_ERROR, DB_NOT_OPEN.
[[nodiscard]] int64_t dbquery(sqlite3* db, const std::string& sql, int64_t firstRow, int64_t quiet);
[[nodiscard]] int64_t dbquery(sqlite3* db, const std::string& sql, const SqlArgs& args, int64_t firstRow,
                              int64_t quiet);
// Runs a statement to completion. 0, DB_NOT_OPEN, DB_ERROR.
[[nodiscard]] int64_t dbexecute(sqlite3* db, const std::string& sql, int64_t quiet);
[[nodiscard]] int64_t dbexecute(sqlite3* db, const std::string& sql, const SqlArgs& args, int64_t quiet);
// Finalizes the connection's open query. Always 0.
int64_t dbFinish(sqlite3* db);
// Row access of the connection's open query (columns count from 0).
bool dbNextRow(sqlite3* db);
std::string dbColumnText(sqlite3* db, int col);
std::string_view dbColumnTextView(sqlite3* db, int col);
int32_t dbColumnInt(sqlite3* db, int col);  // the low 32 bits, as SQLite's 32-bit read gives them
int64_t dbColumnInt64(sqlite3* db, int col);
bool dbColumnIsNull(sqlite3* db, int col);
// Rows inserted, changed or deleted by the connection's last statement.
int64_t dbChanges(sqlite3* db);

// ---- read snapshots ---------------------------------------------------------------
// Statements outside a transaction each take and drop a read lock and look
// again whether the database changed (emptying the connection's page cache
// when another connection committed). While a DbReadSnapshot lives, the
// reads on the thread's connection share one read transaction. Within a
// transaction already open it does nothing. It must end before the thread
// writes or waits for another connection's write.
class DbReadSnapshot {
 public:
  DbReadSnapshot();
  ~DbReadSnapshot();
  DbReadSnapshot(const DbReadSnapshot&) = delete;
  DbReadSnapshot& operator=(const DbReadSnapshot&) = delete;

 private:
  sqlite3* db_ = nullptr;  // the connection it began a transaction on
};

// ---- write batches --------------------------------------------------------------
// Each commit appends every page it changed (the row and each of its indexes)
// to the log; a folder pass over a new folder of a hundred files made a
// hundred such commits. While a DbBatch lives on a thread, the writes on that
// thread's connection share one transaction, begun by the first write that
// comes. It is committed when the batch ends, by dbBatchCommit, and before a
// statement that begins a transaction of its own; the next write begins the
// next one. Whoever does something slow inside a batch (a provider request, a
// file's content read or encrypted) commits first, so that the write lock is
// never held across it: the request layer does so before every request.
class DbBatch {
 public:
  DbBatch();
  ~DbBatch();
  DbBatch(const DbBatch&) = delete;
  DbBatch& operator=(const DbBatch&) = delete;
};
// Commits what the thread's batch holds so far (no-op outside a batch or with
// nothing written). 0, or DB_ERROR when the commit failed (the batch's writes
// are then rolled back, logged).
int64_t dbBatchCommit();
// Transactions a batch has committed on this thread so far (benchmarks, tests).
int64_t dbBatchCommits();

// ---- deferred savepoints -------------------------------------------------------
// A savepoint copies every page of the database that a write inside it
// touches first, so that it can be rolled back to: a step that writes nothing,
// or whose writes are never to be undone, is cheaper without one. Armed on the
// thread's connection inside its open transaction, the savepoint `name` is
// opened right before the first statement that writes (one armed at a time
// per thread; arming outside a transaction does nothing and returns false).
bool dbDeferSavepoint(const std::string& name);
// Opens the armed savepoint now, when it is not open yet (a savepoint of its
// own to come inside it). Whether one is open.
bool dbOpenDeferredSavepoint();
// Disarms a savepoint that is armed and not open yet: the writes to come go
// without one. Whether it was so.
bool dbDropDeferredSavepoint();
// Ends the arming: whether the savepoint was opened (the caller releases or
// rolls back to it then).
bool dbEndDeferredSavepoint();

// The row id of the thread's last insert; 0 on failure.
int64_t getLastInsertId();

// Passed by every statement before it runs; returns 0.
int64_t dbStatementHook();

// ---- the timing convention ------------------------------------------------------
// Every statement of the program runs through these: they time the statement
// and log "ret:<code> <ms>ms SQL <statement>" (" SLOW " and WARN above 100 ms,
// VERB otherwise) with the caller's own name and position as the prefix.
// sqlQuery/sqlExec use the thread's connection; the ...On forms a given one.
[[nodiscard]] int64_t sqlQuery(const std::string& sql, const SqlArgs& args = {}, int64_t firstRow = 1,
                               int64_t quiet = 0,
                               const CallSite& where = CallSite::current());
[[nodiscard]] int64_t sqlExec(const std::string& sql, const SqlArgs& args = {}, int64_t quiet = 0,
                              const CallSite& where = CallSite::current());
[[nodiscard]] int64_t sqlQueryOn(sqlite3* db, const std::string& sql, const SqlArgs& args = {},
                                 int64_t firstRow = 1, int64_t quiet = 0,
                                 const CallSite& where = CallSite::current());
[[nodiscard]] int64_t sqlExecOn(sqlite3* db, const std::string& sql, const SqlArgs& args = {}, int64_t quiet = 0,
                                const CallSite& where = CallSite::current());

// Row access on the thread's connection.
bool sqlNext();
std::string sqlText(int col);
// The same text without a copy: valid until the next row, the query's end or
// the next statement on the connection ("" for NULL).
std::string_view sqlTextView(int col);
int32_t sqlInt(int col);
int64_t sqlInt64(int col);
int64_t sqlFinish();
// Finishes the thread's query once its rows were read as a list: a query
// without rows is an empty list (0); any other code is handed back.
int64_t sqlFinishList(int64_t rc);
int64_t sqlChanges();

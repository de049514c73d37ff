// Write batches, read snapshots and pooled connections against real SQLite files: what another connection sees, and when.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/appevents.h"
#include "store/dbtestutil.h"

namespace fs = std::filesystem;

namespace {

using Raw = vt::DbHome::Raw;

class DbBatchTest : public vt::DbHome {
 protected:
  void SetUp() override {
    vt::DbHome::SetUp();
    openMain();
    ASSERT_EQ(sqlExec("create table t (a integer)"), 0);
  }
  void TearDown() override {
    dropPooledDbs();
    vt::DbHome::TearDown();
  }
  std::string seen() { return Raw(dbFile()).one("select count(*) from t"); }
};

// The writes of a batch reach other connections together, at its end; a
// failing statement inside does not undo the ones before it.
TEST_F(DbBatchTest, WritesOfABatchAreSeenTogetherWhenItEnds) {
  int64_t before = dbBatchCommits();
  {
    DbBatch batch;
    for (int i = 0; i < 50; ++i) ASSERT_EQ(sqlExec("insert into t values (?)", {int64_t{i}}), 0);
    EXPECT_EQ(sqlExec("insert into nowhere values (1)", {}, 1), DB_ERROR);
    ASSERT_EQ(sqlQuery("select count(*) from t"), 0);
    EXPECT_EQ(sqlInt64(0), 50) << "the batch reads its own writes";
    (void)sqlFinish();
    EXPECT_EQ(seen(), "0") << "nothing is committed before the batch ends";
  }
  EXPECT_EQ(seen(), "50");
  EXPECT_EQ(dbBatchCommits() - before, 1);
}

// Before something slow the holder commits: another writer is never kept
// waiting behind it, and what came before is there.
TEST_F(DbBatchTest, ACommitInsideTheBatchFreesTheWriteLock) {
  DbBatch batch;
  ASSERT_EQ(sqlExec("insert into t values (1)"), 0);
  ASSERT_EQ(dbBatchCommit(), 0);
  EXPECT_EQ(seen(), "1");
  Raw other(dbFile());
  other.exec("begin immediate");  // would wait for the batch's lock if it were still held
  other.exec("insert into t values (2)");
  other.exec("commit");
  ASSERT_EQ(sqlExec("insert into t values (3)"), 0);  // the next write opens the next transaction
  EXPECT_EQ(seen(), "2");
}

// Code that runs its own transaction inside a batch (a removal) gets it: the
// batch commits first, and no error is reported.
TEST_F(DbBatchTest, AnOwnTransactionInsideABatchCommitsTheBatchFirst) {
  {
    DbBatch batch;
    ASSERT_EQ(sqlExec("insert into t values (1)"), 0);
    ASSERT_EQ(sqlExec("begin immediate"), 0);
    EXPECT_EQ(seen(), "1");
    ASSERT_EQ(sqlExec("insert into t values (2)"), 0);
    ASSERT_EQ(sqlExec("rollback"), 0);
    ASSERT_EQ(sqlExec("insert into t values (3)"), 0);
  }
  EXPECT_EQ(Raw(dbFile()).rows("select a from t order by a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(logLines("ERROR").empty()) << log();
  EXPECT_TRUE(recorder().events(AEV_ERROR).empty());
}

// Only the batch's own connection joins it.
TEST_F(DbBatchTest, OtherConnectionsOfTheThreadStayOutsideTheBatch) {
  sqlite3* second = nullptr;
  ASSERT_EQ(openDb(second, ""), 0);
  {
    DbBatch batch;
    ASSERT_EQ(sqlExecOn(second, "insert into t values (1)"), 0);
    EXPECT_EQ(seen(), "1");
  }
  (void)closeDb(second);
}

// A pooled connection is handed to the next thread as it was left: open,
// with its statements, and without the transaction or query of the thread
// before.
TEST_F(DbBatchTest, APooledConnectionGoesToTheNextThreadCleanAndStillOpen) {
  sqlite3* first = nullptr;
  onThread("tFolder-id-1", [&] {
    ThreadBlock& tb = threadBlock();
    ASSERT_EQ(takePooledDb(tb.db), 0);
    first = tb.db;
    ASSERT_EQ(sqlExec("insert into t values (?)", {int64_t{1}}), 0);
    ASSERT_EQ(sqlExec("begin immediate"), 0);  // left open: an early return
    ASSERT_EQ(sqlExec("insert into t values (?)", {int64_t{2}}), 0);
    ASSERT_EQ(sqlQuery("select a from t"), 0);  // a query left open too
    givePooledDb(tb.db);
    EXPECT_EQ(tb.db, nullptr);
  });
  EXPECT_EQ(pooledDbCount(), 1);
  EXPECT_EQ(seen(), "1") << "the transaction left open was rolled back";
  Raw(dbFile()).exec("insert into t values (5)");  // no lock is held
  onThread("tFolder-id-2", [&] {
    ThreadBlock& tb = threadBlock();
    ASSERT_EQ(takePooledDb(tb.db), 0);
    EXPECT_EQ(tb.db, first);
    EXPECT_GT(dbCachedStatements(tb.db), 0);
    ASSERT_EQ(sqlQuery("select count(*) from t"), 0);
    EXPECT_EQ(sqlInt64(0), 2);
    (void)sqlFinish();
    givePooledDb(tb.db);
  });
  EXPECT_EQ(pooledDbCount(), 1);
}

// The count of t as the thread's connection reads it now.
int64_t snapshotCountOfT() {
  int64_t n = -1;
  if (sqlQuery("select count(*) from t") == 0) n = sqlInt64(0);
  (void)sqlFinish();
  return n;
}

// The reads under a snapshot see the database as it was at the first of
// them: another connection's commit in between shows once it ends, and a
// write after it needs no retry. Inside a transaction already open (a batch
// that has written) it begins none and ends none: the batch goes on.
TEST_F(DbBatchTest, AReadSnapshotKeepsOneStateUntilItEnds) {
  Raw other(dbFile());
  {
    DbReadSnapshot reads;
    EXPECT_EQ(snapshotCountOfT(), 0);
    other.exec("insert into t values (1)");
    EXPECT_EQ(snapshotCountOfT(), 0) << "the second read sees the first one's state";
  }
  EXPECT_EQ(snapshotCountOfT(), 1);
  ASSERT_EQ(sqlExec("insert into t values (2)"), 0);
  {
    DbBatch batch;
    ASSERT_EQ(sqlExec("insert into t values (3)"), 0);
    {
      DbReadSnapshot inner;
      EXPECT_EQ(snapshotCountOfT(), 3) << "the batch's own write is read";
    }
    ASSERT_EQ(sqlExec("insert into t values (4)"), 0);
    EXPECT_EQ(seen(), "2") << "the snapshot's end did not commit the batch";
  }
  EXPECT_EQ(seen(), "4");
  EXPECT_TRUE(logLines("ERROR").empty()) << log();
}

// A database deleted and made again under the same name is never reached
// through a connection to the old file.
TEST_F(DbBatchTest, APooledConnectionToAReplacedDatabaseIsClosedNotReused) {
  onThread("tFolder-id-1", [&] {
    ThreadBlock& tb = threadBlock();
    ASSERT_EQ(takePooledDb(tb.db), 0);
    givePooledDb(tb.db);
  });
  ASSERT_EQ(pooledDbCount(), 1);
  (void)closeDb(threadBlock().db);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dbFile() + suffix);
  openMain();  // a new database with the schema, and a table of this test
  ASSERT_EQ(sqlExec("create table fresh (a integer)"), 0);
  ASSERT_EQ(sqlExec("insert into fresh values (7)"), 0);
  onThread("tFolder-id-2", [&] {
    ThreadBlock& tb = threadBlock();
    ASSERT_EQ(takePooledDb(tb.db), 0);
    ASSERT_EQ(sqlQuery("select a from fresh"), 0);
    EXPECT_EQ(sqlInt64(0), 7);
    (void)sqlFinish();
    givePooledDb(tb.db);
  });
}

}  // namespace

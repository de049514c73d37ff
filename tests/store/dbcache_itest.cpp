// Cached prepared statements: reused by their text, re-prepared when the schema changed, finalized at close.
#include "store/dbtestutil.h"

namespace {

class DbCache : public vt::DbHome {};

TEST_F(DbCache, ChangedSchemaIsPreparedAnewAndCloseFinalizesAll) {
  openMain();
  sqlite3* db = threadBlock().db;
  ASSERT_EQ(sqlExec("create table t (a integer, b text)"), 0);
  const std::string insert = "insert into t (a, b) values (?, ?)";
  const std::string select = "select b from t where a = ?";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sqlExec(insert, {SqlValue(i), SqlValue("v" + std::to_string(i))}), 0);
  ASSERT_EQ(sqlQuery(select, {SqlValue(2)}), 0);
  EXPECT_EQ(sqlText(0), "v2");
  (void)sqlFinish();
  int64_t cached = dbCachedStatements(db);
  EXPECT_GE(cached, 2);
  // The same texts again take the cached statements rather than adding new ones.
  ASSERT_EQ(sqlExec(insert, {SqlValue(7), SqlValue("v7")}), 0);
  ASSERT_EQ(sqlQuery(select, {SqlValue(7)}), 0);
  (void)sqlFinish();
  EXPECT_EQ(dbCachedStatements(db), cached);

  // The table dropped and made again with other columns: the cached texts
  // still work, against the new table.
  ASSERT_EQ(sqlExec("drop table t"), 0);
  ASSERT_EQ(sqlExec("create table t (b text, x real, a integer)"), 0);
  ASSERT_EQ(sqlExec(insert, {SqlValue(5), SqlValue("new")}), 0);
  ASSERT_EQ(sqlQuery(select, {SqlValue(5)}), 0);
  EXPECT_EQ(sqlText(0), "new");
  (void)sqlFinish();
  // Gone for good: an error, not a stale answer, and no broken statement kept.
  ASSERT_EQ(sqlExec("drop table t"), 0);
  EXPECT_EQ(sqlQuery(select, {SqlValue(5)}, 1, 1), DB_ERROR);

  (void)closeDb(db);
  EXPECT_EQ(dbCachedStatements(db), 0);
}

TEST_F(DbCache, CacheIsBoundedAndConnectionsAreDurable) {
  setDbStatementCacheSize(4);
  openMain();
  sqlite3* db = threadBlock().db;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(sqlExec("select ? + " + std::to_string(i), {SqlValue(1)}), 0);
  ASSERT_EQ(sqlExec("select 1 + 99"), 0);  // a text without bound values is not kept
  EXPECT_EQ(dbCachedStatements(db), 4);
  ASSERT_EQ(sqlQuery("PRAGMA synchronous"), 0);
  EXPECT_EQ(sqlInt(0), 1) << "NORMAL";
  (void)sqlFinish();
  ASSERT_EQ(sqlQuery("PRAGMA journal_mode"), 0);
  EXPECT_EQ(sqlText(0), "wal");
  (void)sqlFinish();
  setDbStatementCacheSize(64);
}

// The open query is kept per thread beside the connection map, so that rows are
// read without the map's lock: two connections of one thread each keep their
// own rows, and a connection closed under a thread's open query (another thread
// closing it) leaves nothing that a later read could reach.
TEST_F(DbCache, OpenQueriesStayWithTheirConnectionAndDieWithIt) {
  openMain();
  sqlite3* a = threadBlock().db;
  ASSERT_EQ(sqlExec("create table t (a integer, b text)"), 0);
  ASSERT_EQ(sqlExec("insert into t (a, b) values (1, 'one'), (2, 'two')"), 0);
  sqlite3* b = nullptr;
  ASSERT_EQ(openDb(b, dbFile()), 0);
  ASSERT_EQ(sqlQueryOn(a, "select b from t order by a", {}, 1), 0);
  ASSERT_EQ(sqlQueryOn(b, "select b from t order by a desc", {}, 1), 0);
  EXPECT_EQ(dbColumnText(a, 0), "one");
  EXPECT_EQ(dbColumnText(b, 0), "two");
  ASSERT_TRUE(dbNextRow(a));
  EXPECT_EQ(dbColumnText(a, 0), "two");
  EXPECT_EQ(dbColumnText(b, 0), "two");
  (void)dbFinish(a);
  EXPECT_EQ(dbColumnText(a, 0), "") << "finished";
  EXPECT_EQ(dbColumnText(b, 0), "two");

  std::thread([b] { (void)closeDb(b); }).join();
  EXPECT_EQ(dbColumnText(b, 0), "") << "closed elsewhere: its statement is gone";
  EXPECT_FALSE(dbNextRow(b));
  ASSERT_EQ(sqlQuery("select count(*) from t"), 0);
  EXPECT_EQ(sqlInt(0), 2);
  (void)sqlFinish();
}

}  // namespace

// A writer stuck behind a lock shows in an ordinary log: every hundredth wait is a WARN line.
#include <atomic>
#include <thread>

#include "store/dbtestutil.h"

namespace {

class DbLock : public vt::DbHome {};

TEST_F(DbLock, EveryHundredthWaitIsLoggedAtWarn) {
  openMain();
  ASSERT_EQ(sqlExec("create table t (a integer)"), 0);
  (void)closeDb(threadBlock().db);
  setDbBusyTimeoutMs(1);
  setDbLockStepMs(1);  // a hundred waits in a fraction of a second
  openMain();

  Raw other(dbFile());
  other.exec("begin immediate");
  std::atomic<bool> sawWarn{false};
  std::thread holder([&] {
    // Let go once the hundredth attempt was reported (or after the deadline).
    sawWarn = vt::waitUntil([&] { return !logLines("WARN: logLockWait").empty(); }, 30000, 20);
    other.exec("commit");
  });
  EXPECT_EQ(sqlExec("insert into t values (1)"), 0);
  holder.join();
  EXPECT_TRUE(sawWarn.load());
  auto warns = logLines("WARN: logLockWait");
  ASSERT_FALSE(warns.empty());
  EXPECT_NE(warns[0].find("Waiting for db lock iteration:100"), std::string::npos) << warns[0];
  EXPECT_FALSE(logLines("VERB: logLockWait(db.cpp:").empty());
  setDbLockStepMs(50);
}

}  // namespace

// The account requests' thread work names the thread only while it runs: the
// provider-call thread it borrows goes on under its own name.
#include <gtest/gtest.h>
#include <string>

#include "core/keptthread.h"
#include "core/threadblock.h"
#include "setup/accountrequests.h"

namespace {

TEST(PlsThread, TheBorrowedThreadKeepsItsName) {
  KeptThread kept("tCall");
  std::string logName, systemName;
  PlsRequest request;
  request.op = PLS_RESET;  // without an address: refused before any request goes out
  const uint64_t job = kept.tryRun([&] {
    (void)getConfig_plsThread(request);
    logName = threadBlock().threadName;
    systemName = systemThreadName();
  });
  ASSERT_NE(job, 0u);
  kept.waitFor(job);
  EXPECT_EQ(request.result, "done");
  EXPECT_NE(request.errorCode, 0);
  EXPECT_EQ(logName, "tCall");
  EXPECT_EQ(systemName, "tCall");
}

}  // namespace

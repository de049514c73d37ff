// The connection handle pool: reuse per thread and settings, idle sweeps, clock changes, release and unknown handles.
#include <gtest/gtest.h>

#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "net/pool.h"
#include "support/testsupport.h"

namespace {

// Every test starts from an empty pool and a clock that only moves when told.
struct PoolFixture : ::testing::Test {
  void SetUp() override {
    // The pool outlives a single test, so whatever an earlier one left idle is dropped before the
    // clock is replaced.
    ASSERT_EQ(CURL_Pool_ReleaseAllHandles(), 0);
    clock = std::make_unique<vt::FakeClock>();
    // The pool records this name as the holder of a handle. Tests compare it with lockedBy and
    // delete by it.
    setThreadName("pooltest");
  }
  void TearDown() override {
    (void)CURL_Pool_ReleaseAllHandles();
    clock.reset();
  }
  // Counts busy entries as well as idle ones.
  static size_t count() { return curlPoolSnapshot().size(); }
  std::unique_ptr<vt::FakeClock> clock;
};

TEST_F(PoolFixture, OneThreadReusesItsHandle) {
  CURL* first = CURL_Pool_GetHandle("http://127.0.0.1:9/a", nullptr, 1, 0);
  ASSERT_NE(first, nullptr);
  CURL_Pool_ReleaseHandle(first);
  CURL* second = CURL_Pool_GetHandle("http://127.0.0.1:9/b", nullptr, 1, 0);
  // The two URLs differ only in their path, which plays no part in choosing a handle.
  EXPECT_EQ(second, first);
  // A second take while the first is held gets a handle of its own.
  CURL* third = CURL_Pool_GetHandle("http://127.0.0.1:9/c", nullptr, 1, 0);
  EXPECT_NE(third, first);
  CURL_Pool_ReleaseHandle(second);
  CURL_Pool_ReleaseHandle(third);
  EXPECT_EQ(count(), 2u);
}

TEST_F(PoolFixture, SettingsThatDifferGetOtherHandles) {
  CurlContext proxied{"127.0.0.1:3128", "", "", 0};
  CURL* plain = CURL_Pool_GetHandle("http://127.0.0.1:9/a", nullptr, 1, 0);
  CURL_Pool_ReleaseHandle(plain);
  for (const char* url : {"http://127.0.0.1:10/a", "https://127.0.0.1:9/a", "http://localhost:9/a"}) {
    CURL* other = CURL_Pool_GetHandle(url, nullptr, 1, 0);
    EXPECT_NE(other, plain) << url;
    CURL_Pool_ReleaseHandle(other);
  }
  CURL* viaProxy = CURL_Pool_GetHandle("http://127.0.0.1:9/a", &proxied, 1, 0);
  EXPECT_NE(viaProxy, plain);
  CURL_Pool_ReleaseHandle(viaProxy);
  // One plain entry, three for the other URLs and one for the proxy.
  EXPECT_EQ(count(), 5u);
}

TEST_F(PoolFixture, TwoThreadsGetTwoHandles) {
  CURL* mine = CURL_Pool_GetHandle("http://127.0.0.1:9/a", nullptr, 1, 0);
  CURL_Pool_ReleaseHandle(mine);
  CURL* theirs = nullptr;
  std::thread([&] {
    setThreadName("other");
    theirs = CURL_Pool_GetHandle("http://127.0.0.1:9/a", nullptr, 1, 0);
    // Joining at once makes theirs readable below and fixes the order of the two entries.
    CURL_Pool_ReleaseHandle(theirs);
  }).join();
  EXPECT_NE(theirs, mine);
  auto entries = curlPoolSnapshot();
  ASSERT_EQ(entries.size(), 2u);
  // The part of the key after the last | differs between threads; everything before it describes
  // the connection and must be equal.
  EXPECT_EQ(entries[0].key.substr(0, entries[0].key.rfind('|')), entries[1].key.substr(0, entries[1].key.rfind('|')));
  // Both handles have been given back, yet lockedBy still names the last holder.
  EXPECT_EQ(entries[0].lockedBy, "pooltest");
  EXPECT_EQ(entries[1].lockedBy, "other");
}

TEST_F(PoolFixture, IdleSweepAfterMoreThanSixMinutes) {
  CURL* h = CURL_Pool_GetHandle("http://127.0.0.1:9/a", nullptr, 1, 0);
  CURL_Pool_ReleaseHandle(h);
  clock->advanceMs(360000);
  CURL_Pool_ReleaseHandle(nullptr);  // a give-back of any thread sweeps
  EXPECT_EQ(count(), 1u) << "exactly 360000 ms idle stays";
  clock->advanceMs(1);
  CURL_Pool_ReleaseHandle(nullptr);
  EXPECT_EQ(count(), 0u);
}

TEST_F(PoolFixture, SweepTakesOneEntryPerGiveBackAndNeverABusyOne) {
  std::vector<CURL*> idle;
  for (int port = 1; port <= 3; ++port) idle.push_back(CURL_Pool_GetHandle("http://127.0.0.1:" + std::to_string(port) + "/", nullptr, 1, 0));
  CURL* busy = CURL_Pool_GetHandle("http://127.0.0.1:4/", nullptr, 1, 0);
  for (CURL* h : idle) CURL_Pool_ReleaseHandle(h);
  clock->advanceMs(400000);
  // Four entries exist at first. Three give-backs remove one idle entry each, and the fourth finds
  // only the busy one and leaves it.
  for (size_t expected : {3u, 2u, 1u, 1u}) {
    CURL_Pool_ReleaseHandle(nullptr);
    EXPECT_EQ(count(), expected);
  }
  // The busy entry went unused for as long, but a transfer may run for hours.
  ASSERT_EQ(curlPoolSnapshot()[0].handle, busy);
  CURL_Pool_ReleaseHandle(busy);
  // Giving the handle back counts as a use, so the entry stays although it was taken 400000 ms
  // ago.
  EXPECT_EQ(count(), 1u);
}

TEST_F(PoolFixture, ClockSetBackDropsIdleEntries) {
  CURL* h = CURL_Pool_GetHandle("http://127.0.0.1:9/a", nullptr, 1, 0);
  CURL_Pool_ReleaseHandle(h);
  clock->advanceMs(5000);
  CURL* g = CURL_Pool_GetHandle("http://127.0.0.1:10/a", nullptr, 1, 0);
  clock->advanceMs(-6000);     // the system time was set back before h's last use
  // If h was last used at time T, g was taken at T+5000 and the clock now shows T-1000. Both
  // stamps lie ahead, but only the idle h is dropped; g is just being returned.
  CURL_Pool_ReleaseHandle(g);  // h was last used "in the future"
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(curlPoolSnapshot()[0].handle, g);
}

TEST_F(PoolFixture, DeleteByThreadNameKeepsBusyEntries) {
  CURL* idle = CURL_Pool_GetHandle("http://127.0.0.1:9/a", nullptr, 1, 0);
  // The first handle is still held here, so the same thread and URL yield a second entry. That
  // leaves one idle and one busy entry under the same name.
  CURL* busy = CURL_Pool_GetHandle("http://127.0.0.1:9/a", nullptr, 1, 0);
  CURL_Pool_ReleaseHandle(idle);
  std::thread([] {
    setThreadName("bystander");
    CURL_Pool_ReleaseHandle(CURL_Pool_GetHandle("http://127.0.0.1:9/a", nullptr, 1, 0));
  }).join();
  EXPECT_EQ(CURL_Pool_DeleteHandleByThreadName("pooltest"), 0);
  auto entries = curlPoolSnapshot();
  // Of three entries only the idle one of pooltest goes. The busy one is skipped without an error,
  // and the idle one of another thread is not touched.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].handle, busy);
  EXPECT_EQ(entries[1].lockedBy, "bystander");
  CURL_Pool_ReleaseHandle(busy);
}

TEST_F(PoolFixture, ReleaseAllRetiresBusyHandlesOnGiveBack) {
  CURL* busy = CURL_Pool_GetHandle("http://127.0.0.1:9/a", nullptr, 1, 0);
  CURL_Pool_ReleaseHandle(CURL_Pool_GetHandle("http://127.0.0.1:10/a", nullptr, 1, 0));
  EXPECT_EQ(CURL_Pool_ReleaseAllHandles(), 0);
  // The idle entry for port 10 is gone at once, while the busy one stays listed until its holder
  // returns it.
  EXPECT_EQ(count(), 1u);
  // A retired handle is never handed out again ...
  CURL* fresh = CURL_Pool_GetHandle("http://127.0.0.1:9/a", nullptr, 1, 0);
  EXPECT_NE(fresh, busy);
  CURL_Pool_ReleaseHandle(fresh);
  // ... and is freed when its holder gives it back.
  CURL_Pool_ReleaseHandle(busy);
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(curlPoolSnapshot()[0].handle, fresh);
}

TEST_F(PoolFixture, UnknownHandlesAreOnlyLogged) {
  std::string log;
  int dummy = 0;
  {
    vt::LogCapture capture;
    // The address of a local int cannot be a pool handle. The pool may only compare it with its
    // entries; passing it on to libcurl would be undefined behaviour.
    CURL_Pool_ReleaseHandle(reinterpret_cast<CURL*>(&dummy));
    CURL_Pool_DeleteHandle(reinterpret_cast<CURL*>(&dummy));
    // The text is copied out because the capture ends with this block.
    log = capture.text();
  }
  // The log shows the handle as a decimal number, so the expected text is built from the same
  // address.
  EXPECT_NE(log.find("Unable to release curl pool handle " + std::to_string(reinterpret_cast<uintptr_t>(&dummy)) + " (not found)"), std::string::npos) << log;
  EXPECT_NE(log.find("Unable to delete curl pool handle "), std::string::npos);
}

}  // namespace

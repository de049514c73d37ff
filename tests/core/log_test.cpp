// The log file: threshold, line format, level change lines, a removed file being made again and the file-name prefix.
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "support/testsupport.h"

namespace {

struct LogFixture : ::testing::Test {
  vt::TempDir dir{"log"};
  Logger logger;
  std::string path() const { return dir / "log.txt"; }
};

TEST_F(LogFixture, NothingIsWrittenAtThresholdZero) {
  ASSERT_EQ(loggerInit(&logger, 0, path(), true), 0);
  for (int level = 1; level <= 5; ++level) EXPECT_EQ(loggerWrite(&logger, level, "x"), 0);
  struct stat st {};
  EXPECT_NE(stat(path().c_str(), &st), 0);
}

TEST_F(LogFixture, LineFormatAndThreshold) {
  vt::FakeClock clock(1767225600000000LL + 7000);  // 7 ms into a second
  ASSERT_EQ(loggerInit(&logger, 2, path(), true), 0);
  EXPECT_EQ(loggerWrite(&logger, LL_INFO, "skipped"), 0);
  setThreadName("");
  EXPECT_EQ(loggerWrite(&logger, LL_WARN, "f(a.cpp:1): hello"), 0);
  std::string text = vt::readFile(path());
  std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d-(\d{4}) \[\d+\]: WARN: f\(a\.cpp:1\): hello\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  EXPECT_EQ(m[1].str(), "0007");  // the timer counts from the start of its first second
  clock.advanceMs(2041);         // 2048 % 2048 == 0
  std::thread([&] {
    setThreadName("tPull");
    loggerWrite(&logger, LL_CRIT, "m");
  }).join();
  text = vt::readFile(path());
  EXPECT_NE(text.find("-0000 ["), std::string::npos) << text;
  EXPECT_NE(text.find("]:[tPull]: CRIT: m\n"), std::string::npos) << text;
}

TEST_F(LogFixture, SetLevelWritesChangeLineOnlyWhenOldThresholdShowsInfo) {
  ASSERT_EQ(loggerInit(&logger, 2, path(), true), 0);
  EXPECT_EQ(loggerSetLevel(&logger, 5), 0);
  EXPECT_EQ(vt::readFile(path()), "");
  EXPECT_EQ(loggerSetLevel(&logger, 3), 0);
  EXPECT_EQ(loggerSetLevel(&logger, 5), 0);
  EXPECT_NE(vt::readFile(path()).find(": INFO: loggerSetLevel(log.cpp:"), std::string::npos);
  EXPECT_NE(vt::readFile(path()).find("Changing log level to VERB"), std::string::npos);
  EXPECT_EQ(loggerSetLevel(&logger, 6), 77);
  EXPECT_TRUE(loggerWouldLog(&logger, 5));
  EXPECT_EQ(loggerInit(&logger, 1, path(), true), 99);
}

TEST_F(LogFixture, RemovedFileIsCreatedAgainAndFolderPathFails) {
  ASSERT_EQ(loggerInit(&logger, 5, path(), true), 0);
  EXPECT_EQ(loggerWrite(&logger, LL_VERB, "one"), 0);
  ASSERT_EQ(unlink(path().c_str()), 0);
  EXPECT_EQ(loggerWrite(&logger, LL_VERB, "two"), 0);
  EXPECT_NE(vt::readFile(path()).find("two"), std::string::npos);
  EXPECT_EQ(loggerSetPath(&logger, dir.path()), 0);
  EXPECT_EQ(loggerWrite(&logger, LL_VERB, "three"), 69);
}

TEST(LogUninitialised, RefusesEverything) {
  Logger logger;
  EXPECT_EQ(loggerWrite(&logger, 1, "x"), 99);
  EXPECT_EQ(loggerSetLevel(&logger, 1), 99);
  EXPECT_EQ(loggerSetPath(&logger, "x"), 99);
  EXPECT_FALSE(loggerWouldLog(&logger, 1));
  EXPECT_EQ(loggerWrite(nullptr, 1, "x"), 99);
  Logger other;
  EXPECT_EQ(loggerInit(&other, 6, "x", true), 77);
}

TEST(LogPrefix, StripsFolders) {
  EXPECT_EQ(logPrefix("dbquery", "/a/b/src/store/db.cpp", 12), "dbquery(db.cpp:12): ");
}

}  // namespace

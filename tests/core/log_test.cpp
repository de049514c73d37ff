// The log file: threshold, line format, level change lines, a removed or replaced file being made again, escaped control characters, refused links and foreign files, and the file-name prefix.
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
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

// The file stays open; a removed or replaced log is noticed by its inode at
// most once a second, so a line written a second later makes it again.
TEST_F(LogFixture, RemovedFileIsCreatedAgainAndFolderPathFails) {
  vt::FakeClock clock;
  ASSERT_EQ(loggerInit(&logger, 5, path(), true), 0);
  EXPECT_EQ(loggerWrite(&logger, LL_VERB, "one"), 0);
  ASSERT_EQ(unlink(path().c_str()), 0);
  clock.advanceMs(1000);
  EXPECT_EQ(loggerWrite(&logger, LL_VERB, "two"), 0);
  EXPECT_NE(vt::readFile(path()).find("two"), std::string::npos);
  // Replaced by another file (a log rotation): the new one gets the lines.
  ASSERT_EQ(rename(path().c_str(), (path() + ".1").c_str()), 0);
  vt::writeFile(path(), "");
  clock.advanceMs(1000);
  EXPECT_EQ(loggerWrite(&logger, LL_VERB, "three"), 0);
  EXPECT_NE(vt::readFile(path()).find("three"), std::string::npos);
  EXPECT_EQ(vt::readFile(path() + ".1").find("three"), std::string::npos);
  EXPECT_EQ(loggerSetPath(&logger, dir.path()), 0);
  EXPECT_EQ(loggerWrite(&logger, LL_VERB, "four"), 69);
}

// One message is one line: a text from outside cannot start a line of its own.
TEST_F(LogFixture, ControlCharactersAreWrittenEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a refused name with \"\n2026-01-01 00:00:00-0000 [1]: CRIT: x\"",
       "a refused name with \"\\n2026-01-01 00:00:00-0000 [1]: CRIT: x\""},
      {"create table a (\r\n  x integer,\ty text\x01\x7f)", "create table a (\\r\\n  x integer,\\x09y text\\x01\\x7F)"},
      {"plain \xc3\xa9 stays", "plain \xc3\xa9 stays"},
      // Characters that show nothing of themselves, each by its code: the
      // bidirectional controls, C1 controls, zero-width and joining marks, the
      // byte order mark, the soft hyphen, the separators and a tag character.
      {"report\u202Efdp.exe", "report\\u202Efdp.exe"},
      {"\u202A\u202B\u202C\u202D|\u2066\u2067\u2068\u2069|\u061C\u200E\u200F",
       "\\u202A\\u202B\\u202C\\u202D|\\u2066\\u2067\\u2068\\u2069|\\u061C\\u200E\\u200F"},
      {"a\u0085b\u009Bc", "a\\u0085b\\u009Bc"},
      {"z\u200Bw\u200Cj\u200Dn\u2060\uFEFF\u00AD", "z\\u200Bw\\u200Cj\\u200Dn\\u2060\\uFEFF\\u00AD"},
      {"l\u2028p\u2029", "l\\u2028p\\u2029"},
      {"flag\U000E0067", "flag\\U000E0067"},
      // Bytes that start no character, and letters of any script as they are.
      {"a\x80" "b\xE2\x82", "a\\x80b\\xE2\\x82"},
      {"\u05E9\u05DC\u05D5\u05DD \u4E2D \U0001F600", "\u05E9\u05DC\u05D5\u05DD \u4E2D \U0001F600"},
      // F5-FF lead nothing: 9B after them (CSI on an 8-bit terminal) is escaped too.
      {"a\xF5\x9B\x9B" "b", "a\\xF5\\x9B\\x9Bb"},
      {"\xF8\x88\x80|\xFF\xBF\xBF|\xFE", "\\xF8\\x88\\x80|\\xFF\\xBF\\xBF|\\xFE"},
      // C0 and C1 (overlong only), overlong three and four byte forms,
      // surrogates, a value past U+10FFFF and a cut four byte sequence.
      {"\xC0\xAF\xC1\xBF", "\\xC0\\xAF\\xC1\\xBF"},
      {"\xE0\x80\xAF\xF0\x8F\xBF\xBF", "\\xE0\\x80\\xAF\\xF0\\x8F\\xBF\\xBF"},
      {"\xED\xA0\x80\xED\xBF\xBF", "\\xED\\xA0\\x80\\xED\\xBF\\xBF"},
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"\xF0\x9F\x98" "x", "\\xF0\\x9F\\x98x"},
      // Their neighbours are characters: U+10FFFF, U+D7FF, U+E000, U+0800.
      {"\U0010FFFF\uD7FF\uE000\u0800", "\U0010FFFF\uD7FF\uE000\u0800"},
  };
  for (const Case& c : cases) EXPECT_EQ(logEscape(c.in), c.out);
  ASSERT_EQ(loggerInit(&logger, 5, path(), true), 0);
  EXPECT_EQ(loggerWrite(&logger, LL_WARN, cases[0].in), 0);
  std::string text = vt::readFile(path());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(cases[0].out + "\n"), std::string::npos) << text;
  // An INFO line too: what a member named reaches the file escaped.
  EXPECT_EQ(loggerWrite(&logger, LL_INFO, "placed " + cases[3].in), 0);
  text = vt::readFile(path());
  EXPECT_NE(text.find("placed " + cases[3].out + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\u202E"), std::string::npos) << text;
}

// The log is written with this user's rights: it must not follow a link or
// append to another user's file.
TEST_F(LogFixture, LinkOrForeignFileIsRefused) {
  ASSERT_EQ(loggerInit(&logger, 5, path(), true), 0);
  std::string target = dir / "target.txt";
  vt::writeFile(target, "keep\n");
  std::string link = dir / "link.txt";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(loggerSetPath(&logger, link), 77);
  EXPECT_EQ(loggerWrite(&logger, LL_WARN, "still here"), 0);
  EXPECT_NE(vt::readFile(path()).find("still here"), std::string::npos) << "the old path stays in use";

  // A link put in place after the path was accepted is not followed either.
  std::string later = dir / "later.txt";
  ASSERT_EQ(loggerSetPath(&logger, later), 0);
  ASSERT_EQ(symlink(target.c_str(), later.c_str()), 0);
  EXPECT_EQ(loggerWrite(&logger, LL_WARN, "x"), 69);
  EXPECT_EQ(vt::readFile(target), "keep\n");

  if (geteuid() == 0) {
    std::string foreign = dir / "foreign.txt";
    vt::writeFile(foreign, "");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(loggerSetPath(&logger, foreign), 77);
  } else {
    EXPECT_EQ(loggerSetPath(&logger, "/etc/passwd"), 77);
  }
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

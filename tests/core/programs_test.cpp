// Running programs: parameter splitting, captured output, working folder, detached starts, disk space, opening the browser and the computer and user name.
#include "core/programs.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <dirent.h>
#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "support/testsupport.h"

namespace {

using vt::LogCapture;

using Args = std::vector<std::string>;

// Blanks, tabs and line feeds separate arguments, and a run of them counts as one separator. A
// quote opens a quoted argument only at the argument's start, so a"b c" splits at the blank into
// a"b and c". An unclosed quote ends at the line end or the text end. Empty text gives no argument
// at all, while a pair of quotes gives one empty argument.
TEST(SplitParameters, Table) {
  struct Case {
    std::string text;
    Args args;
  } cases[] = {
      {"", {}},
      {"a b", {"a", "b"}},
      {"  a\t\tb\nc  ", {"a", "b", "c"}},
      {"\"/tmp/a b\"", {"/tmp/a b"}},
      {"-Bk --output=avail,size \"/my folder\"", {"-Bk", "--output=avail,size", "/my folder"}},
      {"\"\"", {""}},
      {"\"open end", {"open end"}},
      {"\"to line end\nnext", {"to line end", "next"}},
      {"a\"b c\"", {"a\"b", "c\""}},  // a quote inside an argument is an ordinary character
      {"back\\slash", {"back\\slash"}},  // no escape character
  };
  for (const auto& c : cases) EXPECT_EQ(splitParameters(c.text), c.args) << c.text;
}

struct ProgramsTest : ::testing::Test {
  vt::FakePrograms fakes;
  vt::TempDir dir{"prog"};
};

// run() splits its text into arguments, while runArgv() takes a ready list. The fourth argument 1
// waits for the program, so the recorded calls can be read right after each run.
TEST_F(ProgramsTest, QuotedParameterReachesTheProgramAsOneArgument) {
  fakes.add("show");
  run("show", "\"/tmp/a b\"", "", 1, "\n");
  EXPECT_EQ(fakes.calls("show"), (std::vector<Args>{{"/tmp/a b"}}));
  run("show", "x \"y z\" w", "", 1, "\n");
  EXPECT_EQ(fakes.calls("show").at(1), (Args{"x", "y z", "w"}));
  // Nothing in the arguments is ever seen by a shell.
  runArgv("show", {"$(touch " + (dir / "pwned") + ")", "a;b", "`id`"}, "", 1, "\n");
  EXPECT_EQ(fakes.calls("show").at(2), (Args{"$(touch " + (dir / "pwned") + ")", "a;b", "`id`"}));
  // Had a shell expanded the first argument, touch would have created this file.
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST_F(ProgramsTest, WaitingRunCapturesLinesAndLogsStandardError) {
  LogCapture log;
  fakes.addScript("twolines", "printf 'a\\nb\\n'\nprintf 'oops\\n' >&2\n");
  // Only standard output is returned, with the last argument put in place of each line feed:
  // "a\nb\n" with "|" becomes "a|b|". Standard error goes to the log alone.
  EXPECT_EQ(run("twolines", "", "", 1, "|"), "a|b|");
  EXPECT_NE(log.text().find("running program:twolines params: wd: waiting for result: yes"), std::string::npos);
  EXPECT_NE(log.text().find("result stdout: [a|b|]"), std::string::npos);
  EXPECT_NE(log.text().find("result stderr: [oops]"), std::string::npos);
  fakes.addScript("nolf", "printf 'x\\ny'\n");
  // A last line without a line feed gets the separator too.
  EXPECT_EQ(run("nolf", "", "", 1, "\n"), "x\ny\n");
  fakes.addScript("silent", "exit 3\n");
  // An exit code other than zero does not show in the result: a program that printed nothing gives
  // an empty text either way.
  EXPECT_EQ(run("silent", "", "", 1, "\n"), "");
}

// A program that cannot be started returns the same empty text as a silent one, so only the log
// tells the two apart.
TEST_F(ProgramsTest, MissingProgramIsLogged) {
  LogCapture log;
  EXPECT_EQ(run("no-such-program-here", "a", "", 1, "\n"), "");
  std::string text = log.text();
  // The log entry carries the function and file name, so renaming or moving runArgv breaks this
  // check. The text stops before the line number to stay independent of it.
  EXPECT_NE(text.find("CRIT: runArgv(programs.cpp:"), std::string::npos);
  EXPECT_NE(text.find("execution of program failed!"), std::string::npos);
  EXPECT_NE(text.find("result stdout: []"), std::string::npos);
  EXPECT_NE(text.find("result stderr: []"), std::string::npos);
  EXPECT_EQ(run("/no/such/path/prog", "", "", 0, "\n"), "");
  EXPECT_EQ(RunProgramOutput("no-such-program-here", "", "", "\n", true), "");
}

TEST_F(ProgramsTest, WorkingFolder) {
  fakes.addScript("where", "pwd\n");
  // With an empty separator run() drops the line feed that pwd prints, while RunProgramOutput in
  // the next check keeps the output as it came.
  EXPECT_EQ(run("where", "", dir.path(), 1, ""), dir.path());
  EXPECT_EQ(RunProgramOutput("where", "", dir.path(), "", true), dir.path() + "\n");
  LogCapture log;
  // A missing working folder makes the start fail; the program is not run in the current folder
  // instead.
  EXPECT_EQ(run("where", "", dir / "missing", 1, ""), "");
  EXPECT_NE(log.text().find("execution of program failed!"), std::string::npos);
}

TEST_F(ProgramsTest, LargeOutputAndLeftoverChildren) {
  // 300000 bytes are more than a pipe holds by default on Linux, so a caller that waited for the
  // exit before reading would block together with the program.
  fakes.addScript("big", "head -c 300000 /dev/zero | tr '\\0' a\n");
  std::string out = RunProgramOutput("big", "", "", "", false);
  EXPECT_EQ(out, std::string(300000, 'a'));
  EXPECT_EQ(run("big", "", "", 1, "\n"), std::string(300000, 'a') + "\n");
  // A program that leaves a child holding its output open: the call returns
  // once the program itself ended and its output was read.
  fakes.addScript("bg", "sleep 3 &\necho done\n");
  // The background sleep inherits the output and keeps it open for three seconds, so end of file
  // cannot serve as the sign that the program has ended.
  EXPECT_EQ(run("bg", "", "", 1, "\n"), "done\n");
  // RunProgramOutput adds its separator once after the whole output, hence the second line feed.
  EXPECT_EQ(RunProgramOutput("bg", "", "", "\n", false), "done\n\n");
}

// Counts the direct children of this process that have ended but were not yet waited for, by
// reading the stat file of each process under /proc. Entries without such a file are skipped, and
// if /proc cannot be opened the result is 0.
int zombieChildren() {
  int count = 0;
  std::string me = std::to_string(getpid());
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may itself hold blanks or a closing one, so the
    // fields are read from behind the last. "42 (a) b) Z 7" leaves "Z 7": state Z, parent 7.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state == "Z") ++count;
  }
  if (d) closedir(d);
  return count;
}

TEST_F(ProgramsTest, DetachedStartReturnsAtOnceAndLeavesNoZombie) {
  fakes.add("quick");
  EXPECT_EQ(run("quick", "\"one arg\" two", "", 0, "\n"), "");
  // A detached start returns before the program has necessarily run, so the call is polled for.
  // ASSERT guards the access to element 0 below.
  ASSERT_TRUE(vt::waitUntil([&] { return fakes.calls("quick").size() == 1; }));
  EXPECT_EQ(fakes.calls("quick")[0], (Args{"one arg", "two"}));
  EXPECT_TRUE(vt::waitUntil([] { return zombieChildren() == 0; }));
}

TEST(DiskSpace, FiguresFromTheFileSystem) {
  vt::TempDir dir("df");
  // The start values of -1 would fail the checks below if a figure were left unwritten.
  int64_t freeBytes = -1, total = -1;
  ASSERT_EQ(getDiskSpace(dir.path(), &freeBytes, &total), 0);
  EXPECT_GT(total, 0);
  EXPECT_GE(freeBytes, 0);
  EXPECT_LE(freeBytes, total);
  // The total agrees with df's size for the same path (the free figure moves
  // with other writers, the total does not).
  {
    vt::TempDir outDir("dfout");
    std::string cmd = "df -B1 --output=size '" + dir.path() + "' > '" + (outDir / "out") + "' 2>/dev/null";
    // Where df is missing or does not know the options, the comparison is skipped.
    if (std::system(cmd.c_str()) == 0) {
      std::string text = vt::readFile(outDir / "out");
      // The first line is df's column heading; the number of bytes follows on the second.
      std::string second = text.substr(text.find('\n') + 1);
      EXPECT_EQ(std::stoll(second), total) << text;
    }
  }
  int64_t only = -1;
  // Either figure may be left out by passing null, and the empty path is accepted as well.
  EXPECT_EQ(getDiskSpace(dir.path(), nullptr, &only), 0);
  EXPECT_EQ(only, total);
  EXPECT_EQ(getDiskSpace("", nullptr, nullptr), 0);
}

TEST(DiskSpace, FailureIsAnErrorNotZeroFree) {
  LogCapture log;
  int64_t freeBytes = 123, total = 456;
  // On failure both figures keep their old values, so a caller must look at the return value
  // before using them.
  EXPECT_EQ(getDiskSpace("/no/such/folder/anywhere", &freeBytes, &total), 77);
  EXPECT_EQ(freeBytes, 123);
  EXPECT_EQ(total, 456);
  EXPECT_NE(log.text().find("/no/such/folder/anywhere"), std::string::npos);
}

struct BrowserTest : vt::TempHome {
  vt::FakePrograms fakes;
  // Writes the desktop file below the test's home and makes the fake find print its path, so the
  // lookup ends at this file whatever is installed. Adding a fake again replaces its earlier
  // answer.
  void desktopFile(const std::string& name, const std::string& content) {
    std::string path = homePath(".local/share/applications/" + name);
    vt::writeFile(path, content);
    fakes.add("find", path + "\n");
  }
};

TEST_F(BrowserTest, NothingFoundFallsBackWithoutFind) {
  LogCapture log;
  fakes.add("xdg-settings", "");
  // An answer of blanks alone counts as no answer. Without a desktop file name there is nothing to
  // search for, so find must not run.
  fakes.add("xdg-mime", "  \n");
  fakes.add("find", "");
  EXPECT_EQ(FindDefaultBrowser(), "xdg-open");
  EXPECT_EQ(fakes.calls("xdg-settings"), (std::vector<Args>{{"get", "default-web-browser"}}));
  EXPECT_EQ(fakes.calls("xdg-mime"), (std::vector<Args>{{"query", "default", "text/html"}}));
  EXPECT_TRUE(fakes.calls("find").empty());
  EXPECT_NE(log.text().find("xdg-settings and xdg-mime did not find some desktop file for web! Fallback"),
            std::string::npos);
}

// The command is the first word after the first "exec=" in any letter case; arguments and
// placeholders such as %u are dropped.
TEST_F(BrowserTest, ExecLineGivesTheCommand) {
  struct Case {
    std::string desktop, command;
  } cases[] = {
      {"[Desktop Entry]\nName=Web\nExec=webview --new-window %u\n", "webview"},
      {"[Desktop Entry]\nexec=/opt/b/browser\nExec=other\n", "/opt/b/browser"},
      {"[Desktop Entry]\nTryExec=first\nExec=second %u\n", "first"},  // a longer key matches too
      {"[Desktop Entry]\nName=none\n", "xdg-open"},
  };
  for (const auto& c : cases) {
    // The line ending must be cut off, or the name passed to find would not match; the check after
    // the loop shows it bare.
    fakes.add("xdg-settings", "web.desktop\r\n");
    desktopFile("web.desktop", c.desktop);
    EXPECT_EQ(FindDefaultBrowser(), c.command) << c.desktop;
  }
  auto calls = fakes.calls("find");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (Args{home() + "/.local", "/usr/share/applications/", "-name", "web.desktop"}));
}

// Two failures end in the same fallback but log different texts: find prints no path, or it prints
// the path of a file that cannot be loaded.
TEST_F(BrowserTest, MissingOrEmptyDesktopFileFallsBack) {
  LogCapture log;
  fakes.add("xdg-settings", "web.desktop\n");
  fakes.add("find", "");
  EXPECT_EQ(FindDefaultBrowser(), "xdg-open");
  EXPECT_NE(log.text().find("Was not able to locate the desktop file. Fallback to xdg-open."), std::string::npos);
  fakes.add("find", homePath("nothing.desktop") + "\n");
  EXPECT_EQ(FindDefaultBrowser(), "xdg-open");
  EXPECT_NE(log.text().find("Was not able to load [" + homePath("nothing.desktop") + "] to parse."), std::string::npos);
}

TEST_F(BrowserTest, OpenUrlOrFilePassesTheTargetAsOneArgument) {
  fakes.add("xdg-open");
  fakes.add("xdg-settings", "web.desktop\n");
  fakes.add("fakebrowser");
  desktopFile("web.desktop", "[Desktop Entry]\nExec=fakebrowser %u\n");

  // The quotes, the double blank and the tab would be changed or split if the target went through
  // splitParameters.
  const std::string file = home() + "/my \"quoted\" file  with\tblanks.txt";
  openUrlOrFile(file);
  ASSERT_TRUE(vt::waitUntil([&] { return fakes.calls("xdg-open").size() == 1; }));
  EXPECT_EQ(fakes.calls("xdg-open")[0], (Args{file}));
  EXPECT_TRUE(fakes.calls("xdg-settings").empty());  // a local path never looks for the browser

  const std::string url = "https://example.invalid/a b?\"q\"";
  openUrlOrFile(url);
  ASSERT_TRUE(vt::waitUntil([&] { return fakes.calls("fakebrowser").size() == 1; }));
  EXPECT_EQ(fakes.calls("fakebrowser")[0], (Args{url}));
  EXPECT_EQ(fakes.calls("xdg-open").size(), 1u);  // an http target never runs xdg-open
}

TEST(Identity, ComputerAndUserName) {
  char buf[256] = {};
  // The buffer is zeroed and its last byte is never offered, so the name stays terminated even if
  // it is cut.
  ASSERT_EQ(gethostname(buf, 255), 0);
  std::string name = GetComputerName();
  EXPECT_EQ(name, std::string(buf));
  EXPECT_EQ(GetComputerName(), name);
  EXPECT_FALSE(name.empty());
  // No blank or zero byte from a fixed-size buffer may remain in the name.
  EXPECT_NE(name.back(), ' ');
  EXPECT_EQ(name.find('\0'), std::string::npos);
  std::string user = GetUserName();
  EXPECT_FALSE(user.empty());
  EXPECT_EQ(GetUserName(), user);
}

}  // namespace

// The program as a process: help, autostart without settings, invitation hand-over, two starts at once, signals, folder modes and a failed schema update.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "app/appprocess.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunning = "Launched thread: tDrops";

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (!fs::is_directory(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Program : public vt::AppProcessTest {
 protected:
  std::string logPath(const std::string& tag = "log") const { return home() + "/" + tag + ".txt"; }
  // Plain arguments come first: an option without a value takes the plain
  // argument that follows it as its value.
  pid_t startLogged(std::vector<std::string> plain = {}, const std::string& tag = "log",
                    std::vector<std::string> options = {}) {
    plain.insert(plain.end(), options.begin(), options.end());
    for (const std::string& a : {std::string("-l"), logPath(tag), std::string("-v")}) plain.push_back(a);
    return start(plain);
  }
  void stop(pid_t pid) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid), 0);
  }
  // Runs statements on the program's database file (made when missing),
  // beside the program.
  void execOnDatabase(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dataFolder() + "vantoro.sqlite").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
};

TEST_F(Program, HelpShowsTheUsageAndTouchesNothing) {
  pid_t pid = start({"-h", "-m", "-d"});
  ASSERT_EQ(waitExit(pid), 0);
  std::string out = outputOf(pid);
  EXPECT_NE(out.find("Usage:\n  " + exeName() + " <OPTIONS>"), std::string::npos) << out;
  EXPECT_NE(out.find("    -h This output.\n"), std::string::npos);
  EXPECT_TRUE(entries(home()).empty());
}

TEST_F(Program, AnUnknownOptionShowsTheUsageAndEndsWithTwo) {
  pid_t pid = start({"--two", "-l", logPath()});
  ASSERT_EQ(waitExit(pid), 2);
  std::string out = outputOf(pid);
  EXPECT_EQ(out.rfind("Unknown option: --two\n", 0), 0u) << out;
  EXPECT_NE(out.find("Usage:\n"), std::string::npos) << out;
  EXPECT_TRUE(entries(home()).empty());
}

// The desktop's autostart of a user who never set the program up: it ends
// and the home folder stays as it was (no ~/.vantix/ either).
TEST_F(Program, AutostartWithoutSettingsEndsAndMakesNothing) {
  pid_t pid = start({"-m"});
  ASSERT_EQ(waitExit(pid), 0);
  EXPECT_TRUE(entries(home()).empty());
}

// Without windows there is nobody to ask or to save the archive: -D is
// refused with a warning and the program runs on in its usual mode.
TEST_F(Program, DiagnosticsWithoutADisplayWarnsAndRunsOn) {
  pid_t pid = startLogged({}, "log", {"-D"});
  ASSERT_TRUE(waitForLog(logPath(), kRunning)) << vt::readFile(logPath());
  EXPECT_NE(vt::readFile(logPath()).find("Diagnostics mode is not available without a display"), std::string::npos);
  EXPECT_FALSE(fs::exists(dataFolder() + "tmp/vantoro-log"));
  stop(pid);
}

struct InvitationCase {
  std::string label;
  int size;              // bytes of the invitation file; -1 none, -2 a folder
  bool dropsIsAFile;     // nothing can be copied into drops/
  int exitCode;          // -1: the program runs
};

class Invitation : public Program, public ::testing::WithParamInterface<InvitationCase> {};

TEST_P(Invitation, IsCheckedAndCopiedUnderAFreshName) {
  const InvitationCase& c = GetParam();
  std::string inv = home() + "/shared/box.vnxo";
  if (c.size >= 0) vt::writeFile(inv, std::string(static_cast<size_t>(c.size), 'i'));
  if (c.size == -2) fs::create_directories(inv);
  if (c.dropsIsAFile) vt::writeFile(dataFolder() + "drops", "in the way");

  pid_t pid = startLogged({inv});
  if (c.exitCode >= 0) {
    EXPECT_EQ(waitExit(pid), c.exitCode);
    if (!c.dropsIsAFile) {
      EXPECT_TRUE(entries(dataFolder() + "drops").empty());
    }
    EXPECT_EQ(vt::readFile(logPath()).find("*** Ending"), std::string::npos) << "no end line for an early exit";
    return;
  }
  ASSERT_TRUE(waitForLog(logPath(), kRunning));
  // The program's own drops thread takes it up (this one is no invitation
  // it can read) and empties the folder.
  EXPECT_TRUE(waitForLog(logPath(), "Handling new invitation " + dataFolder() + "drops/invitation-"));
  std::string handled = vt::readFile(logPath());
  size_t at = handled.find("Handling new invitation " + dataFolder() + "drops/invitation-");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(handled.substr(handled.find('\n', at) - 5, 5), ".vnxo");
  EXPECT_TRUE(vt::waitUntil([&] { return entries(dataFolder() + "drops").empty(); }, 10000));
  stop(pid);
}

INSTANTIATE_TEST_SUITE_P(Cases, Invitation,
                         ::testing::Values(InvitationCase{"missing", -1, false, 77},
                                           InvitationCase{"folder", -2, false, 77},
                                           InvitationCase{"fiveBytes", 5, false, 77},
                                           InvitationCase{"nineBytes", 9, false, 77},
                                           InvitationCase{"tenBytes", 10, false, -1},
                                           InvitationCase{"cannotBeCopied", 10, true, 70}),
                         [](const auto& info) { return info.param.label; });

TEST_F(Program, ASecondStartHandsOverAndLeavesTheFirstAlone) {
  pid_t first = startLogged();
  ASSERT_TRUE(waitForLog(logPath(), kRunning));
  vt::writeFile(dataFolder() + "tmp/in-use", "the running instance's file");
  std::string inv = home() + "/invite.vnx";
  vt::writeFile(inv, "an invitation of some length");

  pid_t second = startLogged({inv}, "second", {"-d"});
  ASSERT_EQ(waitExit(second), 0);
  // The running instance's drops thread shows the window and reads the invitation.
  EXPECT_TRUE(waitForLog(logPath(), "Handling restore trigger"));
  EXPECT_TRUE(waitForLog(logPath(), "Event [restore]"));
  EXPECT_TRUE(waitForLog(logPath(), "Handling new invitation " + dataFolder() + "drops/"));
  EXPECT_TRUE(vt::waitUntil([&] { return entries(dataFolder() + "drops").empty(); }, 10000));
  EXPECT_EQ(vt::readFile(dataFolder() + "tmp/in-use"), "the running instance's file");
  EXPECT_NE(vt::readFile(logPath("second")).find("is already running. Exiting in favor of the other instance."),
            std::string::npos);
  EXPECT_EQ(outputOf(second), exeName() + ": another instance holds the data folder " + dataFolder() + "; this one ends\n");
  EXPECT_TRUE(running(first));
  stop(first);
}

TEST_F(Program, OfTwoStartsAtOnceExactlyOneKeepsRunning) {
  pid_t a = startLogged({}, "a");
  pid_t b = startLogged({}, "b");
  pid_t ended = -1;
  ASSERT_TRUE(vt::waitUntil(
      [&] {
        for (pid_t p : {a, b})
          if (!running(p)) ended = p;
        return ended != -1;
      },
      30000, 20));
  EXPECT_EQ(waitExit(ended), 0);
  pid_t other = ended == a ? b : a;
  ASSERT_TRUE(waitForLog(logPath(other == a ? "a" : "b"), kRunning));
  EXPECT_TRUE(running(other));
  // The trigger of the one that ended is taken up by the drops thread, or by
  // the start-up's look at drops/ when it came before the monitor.
  std::string survivorLog = logPath(other == a ? "a" : "b");
  EXPECT_TRUE(vt::waitUntil(
      [&] {
        std::string t = vt::readFile(survivorLog);
        return t.find("Handling restore trigger") != std::string::npos || t.find("deleting restore") != std::string::npos;
      },
      10000, 20));
  stop(other);
}

class Signal : public Program, public ::testing::WithParamInterface<int> {};

TEST_P(Signal, EndsTheProgramThroughItsShutdown) {
  pid_t pid = startLogged();
  ASSERT_TRUE(waitForLog(logPath(), kRunning));
  ASSERT_EQ(kill(pid, GetParam()), 0);
  ASSERT_EQ(waitExit(pid), 0);
  std::string log = vt::readFile(logPath());
  EXPECT_NE(log.find(":[main]: INFO: vantoroMain(startup.cpp:"), std::string::npos);
  EXPECT_NE(log.find("*** Starting " + exeName() + "-"), std::string::npos);
  EXPECT_NE(log.find(" returncode:0 ***"), std::string::npos);
  EXPECT_NE(log.find("*** Ending " + exeName() + "-"), std::string::npos);
  EXPECT_NE(log.find(":[tActivity]: VERB: activityThread(tActivity.cpp:"), std::string::npos) << "tActivity";
  EXPECT_NE(log.find(":[tPush]: VERB: pushThread(tPush.cpp:"), std::string::npos) << "tPush";
  EXPECT_NE(log.find(":[tUpload]: VERB: ulThread(tUpload.cpp:"), std::string::npos) << "tUpload";
  EXPECT_NE(log.find(":[tDownload]: VERB: dlThread(tDownload.cpp:"), std::string::npos) << "tDownload";
  EXPECT_NE(log.find("Closed db handle"), std::string::npos) << "the download thread ended in time";
  EXPECT_NE(log.find(":[tWs]: VERB: wsThread"), std::string::npos) << "tWs";
  EXPECT_NE(log.find(":[tPull]: VERB: pullThread(tPull.cpp:"), std::string::npos) << "tPull";
  EXPECT_FALSE(fs::exists(dataFolder() + "tmp")) << "tmp/ is removed at the end";

  struct stat st {};
  ASSERT_EQ(stat(dataFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dataFolder() + "vantoro.ini").c_str(), &st), 0) << "the settings are saved at the end";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, Signal, ::testing::Values(SIGTERM, SIGINT),
    [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

TEST_F(Program, AnExistingDataFolderIsNarrowed) {
  fs::create_directories(dataFolder());
  fs::permissions(dataFolder(), fs::perms(0755));
  pid_t pid = startLogged();
  ASSERT_TRUE(waitForLog(logPath(), kRunning));
  struct stat st {};
  ASSERT_EQ(stat(dataFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  stop(pid);
}

// A box folder's old copy that an earlier run had moved away to delete but
// had not finished deleting: the start deletes it; a folder of the user's
// with a name alike (no marker of ours) stays.
TEST_F(Program, AFolderMovedAwayByAnEarlierRunIsDeletedAtStart) {
  const std::string root = home() + "/vantoro/";
  const std::string ours = root + ".Team.gone-AbC123", theirs = root + ".Mine.gone-XyZ789";
  vt::writeFile(ours + "/.vantoro-aside", "");
  vt::writeFile(ours + "/tree/d/f.txt", "old");
  vt::writeFile(theirs + "/tree/keep.txt", "keep");
  pid_t pid = startLogged();
  ASSERT_TRUE(waitForLog(logPath(), kRunning));
  EXPECT_TRUE(vt::waitUntil([&] { return !fs::exists(ours); }, 20000, 20));
  stop(pid);
  EXPECT_EQ(vt::readFile(theirs + "/tree/keep.txt"), "keep");
}

// A copy of a box folder cut short by the end of an earlier run (its source
// is whole): the start deletes it, a read-only folder in it included, and
// only the link inside, not what it points to. A folder of the user's with a
// name alike, a box's folder of such a name and the box folders stay.
TEST_F(Program, ACopyAnEarlierRunLeftUnfinishedIsDeletedAtStart) {
  const std::string root = home() + "/vantoro/";
  // A first run makes the database, where a box then gets a folder name
  // that looks like one of ours.
  pid_t pid = startLogged({}, "first");
  ASSERT_TRUE(waitForLog(logPath("first"), kRunning));
  stop(pid);
  execOnDatabase(
      "insert into boxes (providerUrl, uid, name, boxKey, email, accessCode) values "
      "('https://127.0.0.1:9/', 'uidOdd', '.Odd.tmp-BoX123', '', 'ann@example.com', '')");

  const std::string ours = root + ".Team2.tmp-AbC123", theirs = root + ".Mine.tmp-XyZ789";
  const std::string boxLike = root + ".Odd.tmp-BoX123", outside = home() + "/outside.txt";
  vt::writeFile(outside, "outside");
  for (const std::string& folder : {ours, boxLike}) {
    vt::writeFile(folder + "/.vantoro-aside", "");
    vt::writeFile(folder + "/tree/d/f.txt", "copied");
    fs::create_symlink(outside, folder + "/tree/out");
  }
  vt::writeFile(ours + "/tree/ro/g.txt", "copied");
  fs::permissions(ours + "/tree/ro", fs::perms(0555));
  vt::writeFile(theirs + "/tree/keep.txt", "keep");
  vt::writeFile(root + "Team/doc.txt", "document");
  const std::vector<std::string> boxFolder = entries(boxLike + "/tree");

  pid = startLogged();
  ASSERT_TRUE(waitForLog(logPath(), kRunning));
  EXPECT_TRUE(vt::waitUntil([&] { return !fs::exists(ours); }, 20000, 20));
  stop(pid);
  EXPECT_EQ(vt::readFile(outside), "outside");
  EXPECT_EQ(vt::readFile(theirs + "/tree/keep.txt"), "keep");
  EXPECT_EQ(entries(boxLike + "/tree"), boxFolder);
  EXPECT_EQ(vt::readFile(boxLike + "/tree/d/f.txt"), "copied");
  EXPECT_EQ(vt::readFile(root + "Team/doc.txt"), "document");
  EXPECT_EQ(entries(root + "Team"), std::vector<std::string>{"doc.txt"});
}

TEST_F(Program, AFailedSchemaUpdateEndsWithCode69) {
  // A database of schema version 1 whose tables are missing: the updates fail.
  fs::create_directories(dataFolder());
  execOnDatabase(
      "create table settings (section text, key text, value text);"
      "insert into settings values ('db', 'version', '1');");
  pid_t pid = startLogged();
  EXPECT_EQ(waitExit(pid), 69);
  EXPECT_EQ(vt::readFile(logPath()).find("Launched thread"), std::string::npos) << "no worker starts";
}

}  // namespace

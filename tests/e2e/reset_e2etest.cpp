// The client reset from the settings window of the real program, clicked
// from outside: two boxes with files, the button "Reset vantoro
// configuration", then the two questions. No at the first changes nothing
// and leaves the window open. Yes, Yes: the program stops without saving its
// settings, resets once its workers have ended and starts again: no boxes,
// the folders kept, cache/, uploads/ and downloads/ empty, the account
// forgotten (the account setup comes up). Yes, No with a worker that never
// ends: the reset waits for the next start, which does it before any worker
// runs, and the box folders are gone.
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/strings.h"
#include "gui/appwindows.h"
#include "support/e2eclient.h"
#include "support/testsupport.h"
#include "support/xdisplay.h"

namespace {

using ResetJson = vt::E2eClient::Json;

constexpr const char* kResetConfigTitle = "vantoro Manager Configuration";
constexpr const char* kResetButton = "Reset vantoro configuration";
constexpr const char* kResetSureTitle = "Are you sure?";
constexpr const char* kResetKeepTitle = "Please confirm";
constexpr const char* kResetWizardTitle = "vantix Configuration";
constexpr const char* kResetDone = "Resetting the client (keep local copies: ";

// Whether a window with exactly that title is on the screen, seen from outside.
bool resetWindowShown(const std::string& title) {
  std::string pattern = "^";
  for (char c : title) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return !vt::xdotool({"search", "--onlyvisible", "--name", pattern + "$"}).empty();
}

// Asks the program where its shown buttons are (tests/e2e/vantoro_e2e.cpp)
// and clicks the one with that label in the window with that title through
// XTest, again while `done` does not come true (a click that reached a
// window not yet taking input); false when it never did within the deadline.
bool resetClick(const vt::E2eClient& client, const std::string& window, const std::string& label,
                const std::function<bool()>& done) {
  return vt::waitFor(
      [&] {
        const ResetJson shown = client.probe("buttons");
        if (!shown.is_array()) return false;
        for (const ResetJson& b : shown) {
          if (b.value("window", "") != window || b.value("label", "") != label) continue;
          (void)vt::xdotool({"mousemove", std::to_string(b.value("x", 0)), std::to_string(b.value("y", 0))});
          (void)vt::xdotool({"click", "1"});
          return vt::waitUntil(done, 5000, 20);
        }
        return done();
      },
      0, 30000);
}

// Writes into the settings file, seen through inotify on the data folder: the
// settings are written to a temporary name and renamed into place.
class SettingsFileWrites {
 public:
  explicit SettingsFileWrites(const std::string& folder) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) watch_ = inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~SettingsFileWrites() {
    if (fd_ >= 0) close(fd_);
  }
  SettingsFileWrites(const SettingsFileWrites&) = delete;
  SettingsFileWrites& operator=(const SettingsFileWrites&) = delete;
  bool ok() const { return fd_ >= 0 && watch_ >= 0; }
  // The writes so far (the queue is read without waiting).
  int count() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0 && std::string(e->name) == "vantoro.ini") ++writes_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return writes_;
  }

 private:
  int fd_ = -1;
  int watch_ = -1;
  int writes_ = 0;
};

// The runs of the program in one log, each from its "*** Starting" line on.
std::vector<std::string> resetRunsOf(const std::string& log) {
  std::vector<std::string> runs;
  const std::string mark = "*** Starting ";
  for (size_t at = log.find(mark); at != std::string::npos;) {
    const size_t next = log.find(mark, at + mark.size());
    runs.push_back(log.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return runs;
}

bool resetEmptyFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && std::filesystem::is_empty(path, ec);
}

class ResetE2e : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_FALSE(vt::privateDisplay().empty());
    ASSERT_TRUE(standin_.ok()) << standin_.output();
  }

  // Starts the client on the display with two boxes, a file in each, and
  // something in each of cache/, uploads/ and downloads/.
  void startWithTwoBoxes(vt::E2eClient& client) {
    ASSERT_TRUE(client.writeSettings());
    ASSERT_TRUE(client.startOnDisplay(vt::privateDisplay()));
    ASSERT_TRUE(vt::waitFor(
        [&] { return client.log().find(vt::kThreadsStarted) != std::string::npos || !client.running(); }, 0));
    ASSERT_TRUE(client.running()) << client.output() << client.log();
    for (const char* box : {"Alpha", "Beta"}) {
      ResetJson made = client.action({{"action", "newBox"}, {"name", box}, {"description", "reset test"}});
      ASSERT_EQ(made.value("rc", -1), 0) << made.dump() << client.log();
    }
    vt::writeFile(client.boxFile("Alpha", "plan.txt"), "alpha plan\n");
    vt::writeFile(client.boxFile("Beta", "notes/beta.txt"), vt::patternBytes(3000, 5));
    for (const char* leftover : {"cache/c.bin", "uploads/0123456789abcdef/chunk", "downloads/d.part"})
      vt::writeFile(client.dataFolder() + leftover, "leftover");
  }

  // Opens the settings window through the action channel; the answer comes
  // when the window closes.
  std::future<ResetJson> openSettings(vt::E2eClient& client) {
    return std::async(std::launch::async, [&client] { return client.action({{"action", "settings"}}, 120000); });
  }

  // Waits for the account setup of a restarted run and leaves it with Escape
  // (that run then ends at once); true when it came and every copy of the
  // program is gone afterwards.
  bool accountSetupComesAndGoes(vt::E2eClient& client) {
    std::string wizard;
    if (!vt::waitFor([&] { return !(wizard = vt::xidOf(kResetWizardTitle)).empty(); }, 0)) return false;
    // Without a window manager the keyboard follows the pointer.
    (void)vt::xdotool({"mousemove", "--window", wizard, "155", "40"});
    (void)vt::xdotool({"key", "Escape"});
    return vt::waitFor([&] { return client.programPids().empty(); }, 0, 30000);
  }

  static bool sureAsked() { return resetWindowShown(kResetSureTitle); }
  static bool keepAsked() { return resetWindowShown(kResetKeepTitle); }

  vt::Standin standin_;
};

TEST_F(ResetE2e, NoKeepsEverythingThenYesYesRestartsWithoutBoxesAndWithoutTheAccount) {
  vt::E2eClient client("r", standin_, standin_.demo());
  startWithTwoBoxes(client);
  if (HasFatalFailure()) return;
  // Both files known to the client (rows and versions) before the reset.
  ASSERT_TRUE(vt::waitFor(
      [&] {
        return client.one("select count(distinct f.boxId) from files f join versions v on v.fileId = f.id") == "2";
      },
      vt::kClaimFloorMs))
      << client.log();
  const std::string marker = client.dataFolder() + "reset.pending";
  SettingsFileWrites writes(client.dataFolder());
  ASSERT_TRUE(writes.ok());

  std::future<ResetJson> settings = openSettings(client);
  ASSERT_TRUE(resetClick(client, kResetConfigTitle, kResetButton, sureAsked)) << client.log();
  ASSERT_TRUE(resetClick(client, kResetSureTitle, "No", [&] { return !sureAsked(); })) << client.log();
  // No: the window stays, nothing is asked for and nothing has gone.
  EXPECT_TRUE(resetWindowShown(kResetConfigTitle));
  EXPECT_FALSE(resetWindowShown(kResetKeepTitle));
  EXPECT_NE(settings.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(client.one("select count(*) from boxes"), "2");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(client.running());
  EXPECT_TRUE(vt::sameFile(client.boxFile("Alpha", "plan.txt"), "alpha plan\n"));
  EXPECT_TRUE(vt::sameFile(client.dataFolder() + "cache/c.bin", "leftover"));

  ASSERT_TRUE(resetClick(client, kResetConfigTitle, kResetButton, sureAsked)) << client.log();
  ASSERT_TRUE(resetClick(client, kResetSureTitle, "Yes", keepAsked)) << client.log();
  ASSERT_TRUE(resetClick(client, kResetKeepTitle, "Yes", [&] { return !keepAsked(); })) << client.log();
  const ResetJson left = settings.get();
  EXPECT_EQ(left.value("rc", -1), 0) << left.dump();
  EXPECT_EQ(left.value("text", "?"), "") << "the window was not left with OK";
  EXPECT_EQ(client.waitExit(60000), 0) << client.output();

  // Started again, without the account: its setup comes up.
  ASSERT_TRUE(accountSetupComesAndGoes(client)) << client.log();
  const std::vector<std::string> runs = resetRunsOf(client.log());
  ASSERT_EQ(runs.size(), 2u) << client.log();
  EXPECT_NE(runs[0].find(std::string(kResetDone) + "1)"), std::string::npos) << "reset by the shutdown";
  EXPECT_NE(runs[1].find("Triggered PLS dialogue"), std::string::npos);
  EXPECT_EQ(runs[1].find(kResetDone), std::string::npos) << "once";

  EXPECT_EQ(client.one("select count(*) from boxes"), "0");
  EXPECT_EQ(client.one("select count(*) from files"), "0");
  EXPECT_TRUE(vt::sameFile(client.boxFile("Alpha", "plan.txt"), "alpha plan\n")) << "the local copies are kept";
  EXPECT_TRUE(vt::sameFile(client.boxFile("Beta", "notes/beta.txt"), vt::patternBytes(3000, 5)));
  for (const char* folder : {"cache", "uploads", "downloads"})
    EXPECT_TRUE(resetEmptyFolder(client.dataFolder() + folder)) << folder;
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The account keys are back at their defaults; the rest stays.
  const std::string ini = vt::readFile(client.dataFolder() + "vantoro.ini");
  for (const char* key : {"providerUrl", "providerName", "providerData", "email", "vantixUser", "vantixPass"})
    EXPECT_NE(ini.find(std::string("\n") + key + " = \n"), std::string::npos) << key << "\n" << ini;
  EXPECT_NE(ini.find("boxRoot = " + client.boxRoot() + "\n"), std::string::npos) << ini;
  // Written once, by the reset: the shutdown did not save the settings first.
  EXPECT_EQ(writes.count(), 1);
  EXPECT_TRUE(standin_.violations().empty()) << standin_.violations().front().dump();
}

TEST_F(ResetE2e, AWorkerThatDoesNotEndLeavesTheResetToTheNextStartBeforeAnyWorker) {
  vt::E2eClient client("k", standin_, standin_.demo());
  client.addEnv("VANTORO_HOLD_AT=activity.ending");
  startWithTwoBoxes(client);
  if (HasFatalFailure()) return;
  SettingsFileWrites writes(client.dataFolder());
  ASSERT_TRUE(writes.ok());

  std::future<ResetJson> settings = openSettings(client);
  ASSERT_TRUE(resetClick(client, kResetConfigTitle, kResetButton, sureAsked)) << client.log();
  ASSERT_TRUE(resetClick(client, kResetSureTitle, "Yes", keepAsked)) << client.log();
  ASSERT_TRUE(resetClick(client, kResetKeepTitle, "No", [&] { return !keepAsked(); })) << client.log();
  const ResetJson left = settings.get();
  EXPECT_EQ(left.value("rc", -1), 0) << left.dump();
  EXPECT_EQ(client.waitExit(60000), 0) << client.output();

  // The next start resets and starts again; the one after that has no settings.
  ASSERT_TRUE(accountSetupComesAndGoes(client)) << client.log();
  const std::vector<std::string> runs = resetRunsOf(client.log());
  ASSERT_EQ(runs.size(), 3u) << client.log();
  EXPECT_NE(runs[0].find("Held for good at the test point activity.ending"), std::string::npos) << runs[0];
  EXPECT_EQ(runs[0].find(kResetDone), std::string::npos) << "not under a worker that still runs";
  const size_t reset = runs[1].find(std::string(kResetDone) + "0)");
  EXPECT_NE(reset, std::string::npos) << runs[1];
  EXPECT_EQ(runs[1].find("Launched thread"), std::string::npos) << "no worker in the run that resets";
  EXPECT_NE(runs[2].find("Triggered PLS dialogue"), std::string::npos);

  EXPECT_EQ(client.one("select count(*) from boxes"), "0");
  EXPECT_FALSE(std::filesystem::exists(client.boxRoot() + "Alpha")) << "the local copies went with the boxes";
  EXPECT_FALSE(std::filesystem::exists(client.boxRoot() + "Beta"));
  for (const char* folder : {"cache", "uploads", "downloads"})
    EXPECT_TRUE(resetEmptyFolder(client.dataFolder() + folder)) << folder;
  EXPECT_FALSE(std::filesystem::exists(client.dataFolder() + "vantoro.ini"));
  EXPECT_FALSE(std::filesystem::exists(client.dataFolder() + "reset.pending"));
  // Never written: not at the shutdown, and the reset deletes the file.
  EXPECT_EQ(writes.count(), 0);
}

}  // namespace

// The whole way a new user goes, on the private desktop (openbox and a tray),
// driven only by X input on the shipped program against the provider
// stand-in: A sets up the demo account in the wizard, makes the box "Team",
// puts two files in it and invites B from the toolbar; B sets up the second
// account, opens the mailed invitation with the program as a mail client
// would and accepts it; B's edit, rename and delete reach A, whose activity
// history lists them and B's acceptance, and whose members window shows B as
// accepted; A makes a second box, whose lists show nothing of Team's, and
// invites B to it with the address typed key by key; "Exit" from each
// tray menu ends each program; A started again has no wizard and the box.
// Every step leaves a screenshot: kept beside the test log when the test
// fails (with the screen as the failure left it), and in the folder
// VANTORO_SCREENSHOTS names when that is set, together with A's main window
// (main-window.png) and its activity history (history.png) framed as the
// desktop shows them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/e2eclient.h"
#include "support/netservers.h"
#include "support/testsupport.h"
#include "support/xdisplay.h"

namespace wholeflow {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Titles of the program's windows.
constexpr const char* kWizard = "vantix Configuration";
constexpr const char* kStartInfo = "Start with Vantoro...";  // also the help window's
constexpr const char* kNewBox = "New Vantoro";
constexpr const char* kInvite = "Invite user";
constexpr const char* kAccept = "Vantoro Invitation";
constexpr const char* kHistory = "Activity history";
constexpr const char* kMembers = "Vantoro members";
constexpr const char* kNotifier = "Notifier list";
constexpr const char* kMainPrefix = "vantoro Manager ";

// Places in the windows, in pixels from the top left corner of a window's own
// area, as the windows lay themselves out at scale 1 (the private desktop's
// 96 dpi); a negative value counts from the right or bottom edge.
struct Spot {
  int x, y;
};
// The wizard's pages (design units: 310 wide).
constexpr Spot kLookupEmail{155, 121};
constexpr Spot kProviderUrl{155, 183}, kProviderUser{155, 235}, kProviderPassword{155, 287}, kProviderLogin{155, 379};
// The start information's "New Vantoro..." (140 x 110, 15 from the left and the bottom).
constexpr Spot kStartNewBox{85, -70};
// A dialog frame's right button (140 x 36, 15 from the edges): "OK",
// "Invite now", "Accept".
constexpr Spot kFrameRightButton{-85, -33};
// A message box's button row (its one button spans the width).
constexpr Spot kMessageButton{0, -16};
// The main window: the first row of the box tree and the tool-bar buttons
// (160 x 36 each, 5 apart, below the 83 pixel header).
constexpr Spot kTreeFirstRow{70, 140};
constexpr Spot kToolInvite{95, 105}, kToolNewBox{260, 105}, kToolHistory{590, 105};
// The main window's file list and versions: the bands of their first rows
// (below their column headers), across the lists' width.
constexpr int kListsLeft = 290, kListsRight = -40;
constexpr int kFilesFirstRowY = 162, kFilesSecondRowY = 186, kVersionsFirstRowY = 334;
// The members window: the first and second rows of the member list, the name
// field and "Close" (160 wide); the band of the invitation status line (from
// its caption to well past the longer of its two texts, between the role
// selector and the notes' caption).
constexpr Spot kMembersFirstRow{300, 62}, kMembersSecondRow{300, 85}, kMembersName{394, 198}, kMembersClose{-95, -33};
// The activity history: "Refresh" (right, beside the search field), "Export
// CSV" (left) and "Close" (right), 140 wide; the grid's place, and the middle
// of its first row.
constexpr Spot kHistoryRefresh{-85, 142}, kHistoryExport{85, -33}, kHistoryClose{-85, -33};
constexpr Spot kGridTopLeft{20, 210}, kGridBottomRight{-40, 440}, kGridFirstRow{20, 227};
// The notifier list's "Close".
constexpr Spot kNotifierClose{-85, -33};
// Popup menus: the first item's middle and the pitch of the items (a
// separator is 6 pixels high).
constexpr int kMenuFirstItem = 16, kMenuPitch = 24;

std::string display() { return vt::privateDisplay(); }

// The newest viewable window of the client's process with exactly that title
// (or, with `prefix`, a title that begins with it); window 0 when none.
vt::XShown shownWindow(vt::E2eClient& client, const std::string& title, bool prefix = false) {
  vt::XShown found;
  for (const vt::XShown& w : vt::xShownWindowsOf(client.pid()))
    if (!w.popup && !w.docked && (prefix ? w.title.rfind(title, 0) == 0 : w.title == title)) found = w;
  return found;
}

// Waits (bounded) for that window of the client on screen and for its
// layout: its size stays the same for a moment. Window 0 when it did not
// come or the client ended.
vt::XShown waitWindow(vt::E2eClient& client, const std::string& title, bool prefix = false, int64_t marginMs = 60000) {
  vt::XShown w;
  int steady = 0;
  vt::XArea last;
  (void)vt::waitFor(
      [&] {
        w = shownWindow(client, title, prefix);
        if (!client.running()) return true;
        if (!w.window) return false;
        steady = w.area.width == last.width && w.area.height == last.height && w.area.x == last.x ? steady + 1 : 0;
        last = w.area;
        return steady >= 6;  // 300 ms alike
      },
      0, marginMs);
  return client.running() ? w : vt::XShown{};
}

bool gone(vt::E2eClient& client, const std::string& title, int64_t ms = 30000) {
  return vt::waitUntil([&] { return shownWindow(client, title).window == 0; }, ms, 50);
}

// The root point of a spot in a window's area.
void pointOf(const vt::XShown& w, Spot s, int* x, int* y) {
  *x = w.area.x + (s.x < 0 ? w.area.width + s.x : s.x == 0 ? w.area.width / 2 : s.x);
  *y = w.area.y + (s.y < 0 ? w.area.height + s.y : s.y);
}

bool click(const vt::XShown& w, Spot s, int button = 1) {
  if (!w.window) return false;
  int x = 0, y = 0;
  pointOf(w, s, &x, &y);
  const bool ok = vt::xtestClick(x, y, button);
  vt::waitUntil([] { return false; }, 150, 50);  // the click reaches the program
  return ok;
}

bool typeText(const std::string& text) {
  const bool ok = vt::xtestType(text);
  vt::waitUntil([] { return false; }, 150, 50);
  return ok;
}

// Types one key at a time, `everyMs` apart, as a person does.
bool typeKeys(const std::string& text, int everyMs) {
  bool ok = true;
  for (char c : text) {
    ok = vt::xtestType(std::string(1, c)) && ok;
    vt::waitUntil([] { return false; }, everyMs, everyMs);
  }
  vt::waitUntil([] { return false; }, 150, 50);
  return ok;
}

// The popup menu the client shows now (the newest); window 0 when none comes.
vt::XShown waitMenu(vt::E2eClient& client) {
  vt::XShown menu;
  (void)vt::waitUntil(
      [&] {
        for (const vt::XShown& w : vt::xShownWindowsOf(client.pid()))
          if (w.popup && w.area.width > 20 && w.area.height > 20) menu = w;
        return menu.window != 0;
      },
      10000, 50);
  // The menu stays up on its own: a plain right click has been released.
  vt::waitUntil([] { return false; }, 300, 50);
  return menu;
}

// The item of a popup menu at `index`, after `separators` separators.
Spot menuItem(int index, int separators = 0) { return {0, kMenuFirstItem + index * kMenuPitch + separators * 6}; }

vt::XShown trayIcon(vt::E2eClient& client) {
  vt::XShown icon;
  (void)vt::waitUntil(
      [&] {
        for (const vt::XShown& w : vt::xShownWindowsOf(client.pid()))
          if (w.docked) icon = w;
        return icon.window != 0;
      },
      30000, 100);
  return icon;
}

// How many screen pixels along a row differ clearly from the colour just left
// of it: a button drawn with its picture has its border, icon and text there.
int drawnAlong(int x0, int x1, int y) {
  const long behind = vt::xScreenPixel(x0 - 3, y);
  int drawn = 0;
  for (int x = x0; x < x1; ++x) {
    const long c = vt::xScreenPixel(x, y);
    const int d = std::abs(static_cast<int>((c >> 16) & 0xff) - static_cast<int>((behind >> 16) & 0xff)) +
                  std::abs(static_cast<int>((c >> 8) & 0xff) - static_cast<int>((behind >> 8) & 0xff)) +
                  std::abs(static_cast<int>(c & 0xff) - static_cast<int>(behind & 0xff));
    if (d > 40) ++drawn;
  }
  return drawn;
}

// Screenshots of the whole screen, one per step, numbered in order.
class StepScreens {
 public:
  void take(const std::string& step) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d-", ++count_);
    const std::string file = dir_ / (name + step + ".png");
    std::string out;
    (void)vt::runProgram({"env", "DISPLAY=" + display(), "import", "-window", "root", "png:" + file}, &out, 30000);
  }
  // One window with its frame, kept under its own name (no number): the
  // pictures that show the program.
  void takeWindow(const std::string& name, unsigned long window) {
    std::string out;
    (void)vt::runProgram({"env", "DISPLAY=" + display(), "import", "-window", std::to_string(window),
                          "png:" + (dir_ / (name + ".png"))},
                         &out, 30000);
  }
  // Copies every screenshot into `folder` (made when missing).
  void keep(const std::string& folder) const {
    std::error_code ec;
    fs::create_directories(folder, ec);
    for (const auto& entry : fs::directory_iterator(dir_.path(), ec))
      fs::copy_file(entry.path(), fs::path(folder) / entry.path().filename(), fs::copy_options::overwrite_existing,
                    ec);
  }

 private:
  vt::TempDir dir_{"screens"};
  int count_ = 0;
};

class WholeFlow : public vt::TempHome {
 protected:
  void TearDown() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (HasFailure()) {
      screens_.take("at-the-failure");
      const std::string folder = vt::binaryDir() + "/e2e-screens/" + name;
      screens_.keep(folder);
      std::printf("The screen at every step: %s\n", folder.c_str());
    }
    if (const char* asked = std::getenv("VANTORO_SCREENSHOTS"); asked && *asked) screens_.keep(asked);
    vt::TempHome::TearDown();
  }

  // A step of the flow: its screenshot and how long it took since the last.
  void step(const std::string& name) {
    screens_.take(name);
    const auto now = Clock::now();
    std::printf("step %-32s %6.1f s\n", name.c_str(), std::chrono::duration<double>(now - last_).count());
    std::fflush(stdout);
    last_ = now;
  }

  // The wizard of a fresh installation, as a user without the provider
  // lookup goes through it: the lookup page, Ctrl+M to the provider page, the
  // provider's URL typed in with the account's name and password, "Login".
  void setUpAccount(vt::E2eClient& client, const std::string& who, const vt::E2eClient::Json& account) {
    vt::XShown wizard = waitWindow(client, kWizard);
    ASSERT_NE(wizard.window, 0u) << client.output() << client.log();
    EXPECT_EQ(vt::xSettledScreenState(wizard.window), "normal viewable");
    step(who + "-lookup-page");
    ASSERT_TRUE(click(wizard, kLookupEmail));
    ASSERT_TRUE(vt::xtestKey("m", "Control_L"));
    // The provider page lists the providers from the maker's site, which is
    // out of reach here: the user is told so and types the URL.
    vt::XShown error;
    ASSERT_TRUE(vt::waitFor(
        [&] {
          error = shownWindow(client, "Error");
          return error.window != 0 || !client.running();
        },
        0))
        << client.log();
    error = waitWindow(client, "Error");
    step(who + "-provider-list-offline");
    ASSERT_TRUE(click(error, kMessageButton));
    wizard = waitWindow(client, kWizard);
    ASSERT_NE(wizard.window, 0u) << client.log();
    ASSERT_TRUE(click(wizard, kProviderUrl));
    ASSERT_TRUE(typeText(standin_.providerUrl()));
    ASSERT_TRUE(click(wizard, kProviderUser));
    ASSERT_TRUE(typeText(account.value("userName", "")));
    ASSERT_TRUE(click(wizard, kProviderPassword));
    ASSERT_TRUE(typeText(account.value("password", "")));
    step(who + "-provider-page");
    ASSERT_TRUE(click(wizard, kProviderLogin));
    ASSERT_TRUE(gone(client, kWizard, 60000)) << client.log();
  }

  // After the first box of an installation the help window opens over the
  // main window (or, without the page, the log says why not); the user closes
  // it with the window manager's Alt+F4. With `lookAtPage` the page is seen
  // drawn first.
  void closeHelp(vt::E2eClient& client, const std::string& who, size_t logFrom, bool lookAtPage) {
    vt::XShown help;
    ASSERT_TRUE(vt::waitFor(
        [&] {
          help = shownWindow(client, kStartInfo);
          const std::string log = client.log().substr(std::min(logFrom, client.log().size()));
          return help.window != 0 || log.find("Can not access the help file(s)") != std::string::npos ||
                 log.find("The help page can not be shown") != std::string::npos;
        },
        0))
        << client.log();
    if (!help.window) return;
    help = waitWindow(client, kStartInfo);
    // The page comes up over the main window and keeps the keyboard.
    ASSERT_TRUE(vt::waitUntil([&] { return vt::xActiveWindow() == help.window; }, 10000, 50));
    std::string state;
    EXPECT_TRUE(vt::waitUntil([&] { return (state = vt::xScreenState(help.window)) == "normal viewable ABOVE"; },
                              10000, 50))
        << state;
    if (lookAtPage) {
      // The web view takes a few seconds to start; then the page is there
      // from its title band down.
      int drawnRows = 0;
      EXPECT_TRUE(vt::waitUntil(
          [&] {
            drawnRows = 0;
            for (int y = 20; y < help.area.height - 20; y += 20)
              if (drawnAlong(help.area.x + 20, help.area.x + help.area.width - 20, help.area.y + y) > 5) ++drawnRows;
            return drawnRows > help.area.height / 80;
          },
          30000, 200))
          << drawnRows << " rows of the help page drawn";
    }
    step(who + "-help");
    ASSERT_TRUE(vt::xtestKey("F4", "Alt_L"));
    ASSERT_TRUE(gone(client, kStartInfo)) << client.log();
  }

  // "Exit" chosen from the client's tray menu (a real right click on its
  // icon, then a plain click on the item) ends it with 0 (within 15 s: a
  // sanitizer build on a loaded machine has taken 5 s).
  void exitFromTray(vt::E2eClient& client, const std::string& who) {
    const vt::XShown icon = trayIcon(client);
    ASSERT_NE(icon.window, 0u) << who << ": no tray icon";
    ASSERT_TRUE(click(icon, {icon.area.width / 2, icon.area.height / 2}, 3));
    const vt::XShown menu = waitMenu(client);
    ASSERT_NE(menu.window, 0u) << who << ": the tray menu did not open";
    step(who + "-tray-menu");
    ASSERT_TRUE(click(menu, menuItem(1, 1)));
    const auto chosen = Clock::now();
    EXPECT_EQ(client.waitExit(15000), 0) << who << client.output();
    std::printf("%s ended %.1f s after Exit\n", who.c_str(),
                std::chrono::duration<double>(Clock::now() - chosen).count());
  }

  // A's second box, made from the tool bar while Team is selected: a click
  // on it in the tree shows its own file list and versions (empty, not
  // Team's). Then B is invited to it from the tool bar, B's address typed
  // key by key (the invite window completes it from Team's members), and
  // the message that the invitation was sent is closed with Escape.
  void secondBoxAndInvite(vt::E2eClient& a, vt::E2eClient& b) {
    vt::XShown aMain = waitWindow(a, kMainPrefix, true);
    ASSERT_TRUE(click(aMain, kTreeFirstRow));  // Team
    ASSERT_TRUE(vt::waitUntil([&] { return listRowDrawn(aMain, kFilesFirstRowY) > 0; }, 20000, 100))
        << "Team's file list shows no row";
    ASSERT_TRUE(click(aMain, {kListsLeft + 100, kFilesFirstRowY}));  // its first file: its versions show
    EXPECT_TRUE(vt::waitUntil([&] { return listRowDrawn(aMain, kVersionsFirstRowY) > 0; }, 5000, 100))
        << "the versions of Team's first file show no row";
    ASSERT_TRUE(click(aMain, kToolNewBox));
    vt::XShown newBox = waitWindow(a, kNewBox);
    ASSERT_NE(newBox.window, 0u) << a.log();
    ASSERT_TRUE(click(newBox, {newBox.area.width * 2 / 3, 43}));  // the name field
    ASSERT_TRUE(typeKeys("Alpha", 150));  // before Team in the tree
    step("a-second-box");
    ASSERT_TRUE(click(newBox, kFrameRightButton));
    ASSERT_TRUE(gone(a, kNewBox)) << a.log();
    ASSERT_TRUE(vt::waitFor([&] { return fs::is_directory(a.boxRoot() + "Alpha"); }, 0)) << a.log();
    // Its folder posted: the tree shows it (above Team) once the window has
    // taken the folder's event.
    ASSERT_TRUE(vt::waitFor(
        [&] {
          return a.one("select count(*) from files f join boxes b on b.id = f.boxId where b.name = 'Alpha' and "
                       "f.name = ''") == "1";
        },
        vt::kClaimFloorMs))
        << a.log();
    // The tree may take the folder's event late on a loaded machine, and a
    // click before that selects Team again: clicked anew until the lists are
    // empty. With a window that keeps the last box's rows they never are.
    bool empty = false;
    for (int i = 0; i < 12 && !empty; ++i) {
      aMain = waitWindow(a, kMainPrefix, true);
      ASSERT_TRUE(click(aMain, kTreeFirstRow));  // Alpha
      empty = vt::waitUntil(
          [&] {
            return listRowDrawn(aMain, kFilesFirstRowY) == 0 && listRowDrawn(aMain, kFilesSecondRowY) == 0 &&
                   listRowDrawn(aMain, kVersionsFirstRowY) == 0;
          },
          5000, 100);
    }
    EXPECT_TRUE(empty) << "the new box's file list or versions show rows";
    step("a-second-box-selected");

    ASSERT_TRUE(click(aMain, kToolInvite));
    vt::XShown invite = waitWindow(a, kInvite);
    ASSERT_NE(invite.window, 0u) << a.log();
    ASSERT_TRUE(click(invite, {305, 80}));  // the e-mail field
    ASSERT_TRUE(typeKeys(b.email(), 120));
    ASSERT_TRUE(vt::xtestKey("Tab"));
    ASSERT_TRUE(typeKeys("Friend", 120));
    step("a-invite-to-second-box");
    ASSERT_TRUE(click(invite, kFrameRightButton));
    vt::XShown sent = waitWindow(a, "Info");
    ASSERT_NE(sent.window, 0u) << a.log();
    ASSERT_TRUE(vt::xtestKey("Escape"));
    ASSERT_TRUE(gone(a, "Info")) << a.log();
    ASSERT_TRUE(gone(a, kInvite)) << a.log();
    EXPECT_EQ(a.one("select u.name from users u join boxes b on b.id = u.boxId where b.name = 'Alpha' and u.email = '" +
                    b.email() + "'"),
              "Friend");
  }

  // How many points of a list row's band, across the main window's lists,
  // differ clearly from the list's background: 0 where the list shows no row.
  static int listRowDrawn(const vt::XShown& main, int y) {
    int x0 = 0, x1 = 0, py = 0;
    pointOf(main, {kListsLeft, y}, &x0, &py);
    pointOf(main, {kListsRight, y}, &x1, &py);
    return drawnAlong(x0, x1, py);
  }

  vt::Standin standin_;
  // Held by the fixture, not the test's body, so that a failure's screenshot
  // (TearDown) still shows their windows.
  std::optional<vt::E2eClient> clientA_, clientB_;
  StepScreens screens_;
  Clock::time_point last_ = Clock::now();
};

TEST_F(WholeFlow, ANewUserSharesABoxByXInputAlone) {
  ASSERT_FALSE(display().empty());
  ASSERT_TRUE(vt::trayPresent());
  ASSERT_TRUE(standin_.ok()) << standin_.output();
  const auto& accounts = standin_.info()["accounts"];
  ASSERT_GE(accounts.size(), 2u);
  vt::E2eClient& a = clientA_.emplace("a", standin_, accounts[0], "vantoro");
  vt::E2eClient& b = clientB_.emplace("b", standin_, accounts[1], "vantoro");
  const auto started = Clock::now();

  // A: the wizard, then the start information offers a new box.
  ASSERT_TRUE(a.startWithMainWindow(display()));
  setUpAccount(a, "a", accounts[0]);
  vt::XShown startInfo = waitWindow(a, kStartInfo);
  ASSERT_NE(startInfo.window, 0u) << a.log();
  const vt::XShown aMainFirst = waitWindow(a, kMainPrefix, true);
  ASSERT_NE(aMainFirst.window, 0u);
  EXPECT_EQ(vt::xScreenState(aMainFirst.window), "normal viewable");
  step("a-start-information");
  ASSERT_TRUE(click(startInfo, kStartNewBox));
  vt::XShown newBox = waitWindow(a, kNewBox);
  ASSERT_NE(newBox.window, 0u) << a.log();
  ASSERT_TRUE(click(newBox, {newBox.area.width * 2 / 3, 43}));  // the name field
  ASSERT_TRUE(typeText("Team"));
  step("a-new-box");
  size_t logFrom = a.log().size();
  ASSERT_TRUE(click(newBox, kFrameRightButton));
  ASSERT_TRUE(vt::waitFor([&] { return fs::is_directory(a.boxRoot() + "Team"); }, 0)) << a.log();
  // Two files put into A's box folder (while the help is up: the folder is
  // there) reach the provider.
  const std::string plan = vt::patternBytes(70000, 7), notes = "Minutes of the first meeting.\n";
  vt::writeFile(a.boxFile("Team", "plan.txt"), plan);
  vt::writeFile(a.boxFile("Team", "notes.txt"), notes);
  closeHelp(a, "a", logFrom, true);
  ASSERT_TRUE(vt::waitFor(
      [&] { return a.one("select count(*) from versions where serverId > 0") == "2"; }, vt::kClaimFloorMs))
      << a.log();

  // The box selected in the tree, "Invite user" from the tool bar.
  vt::XShown aMain = waitWindow(a, kMainPrefix, true);
  ASSERT_TRUE(click(aMain, kTreeFirstRow));
  vt::waitUntil([] { return false; }, 1000, 100);  // the file list refilled for the selection
  EXPECT_EQ(vt::xScreenState(aMain.window), "normal viewable");
  step("a-main-window-box-and-files");
  screens_.takeWindow("main-window", vt::xFrameOf(aMain.window).frame);
  ASSERT_TRUE(click(aMain, kToolInvite));
  vt::XShown invite = waitWindow(a, kInvite);
  ASSERT_NE(invite.window, 0u) << a.log();
  EXPECT_EQ(vt::xActiveWindow(), invite.window) << "the invite window has no keyboard focus";
  ASSERT_TRUE(click(invite, {305, 80}));  // the e-mail field
  ASSERT_TRUE(typeText(b.email()));
  ASSERT_TRUE(vt::xtestKey("Tab"));
  ASSERT_TRUE(typeText("Friend"));
  ASSERT_TRUE(vt::xtestKey("Tab"));
  ASSERT_TRUE(vt::xtestKey("Down"));  // "Read/Write", after "Read"
  step("a-invite");
  ASSERT_TRUE(click(invite, kFrameRightButton));
  vt::XShown sent = waitWindow(a, "Info");
  ASSERT_NE(sent.window, 0u) << a.log();
  step("a-invitation-sent");
  ASSERT_TRUE(click(sent, kMessageButton));
  ASSERT_TRUE(gone(a, kInvite)) << a.log();
  std::string attachmentName;
  std::string container;
  ASSERT_TRUE(vt::waitFor(
      [&] { return !(container = vt::invitationFromMails(standin_, b.email(), &attachmentName)).empty(); }, 0));
  EXPECT_EQ(a.one("select roleId from users where email = '" + b.email() + "'"), "4");

  // B: the wizard; the start information closed as a member-to-be does.
  ASSERT_TRUE(b.startWithMainWindow(display()));
  setUpAccount(b, "b", accounts[1]);
  startInfo = waitWindow(b, kStartInfo);
  ASSERT_NE(startInfo.window, 0u) << b.log();
  step("b-start-information");
  ASSERT_TRUE(click(startInfo, {startInfo.area.width / 2, 40}));
  ASSERT_TRUE(vt::xtestKey("F4", "Alt_L"));
  ASSERT_TRUE(gone(b, kStartInfo)) << b.log();

  // B saves the mail's attachment and opens it with the program; the running
  // program shows the invitation.
  ASSERT_FALSE(attachmentName.empty());
  const std::string saved = b.home() + "/Downloads/" + attachmentName;
  vt::writeFile(saved, container);
  EXPECT_EQ(b.openWith(display(), {saved}), 0) << b.output();
  vt::XShown accept = waitWindow(b, kAccept);
  ASSERT_NE(accept.window, 0u) << b.log();
  // An invitation keeps its window, and the main window under it, above the
  // others until it is answered.
  EXPECT_EQ(vt::xScreenState(accept.window), "normal viewable ABOVE");
  step("b-accept");
  logFrom = b.log().size();
  ASSERT_TRUE(click(accept, kFrameRightButton));
  closeHelp(b, "b", logFrom, false);
  const vt::XShown bMain = waitWindow(b, kMainPrefix, true);
  EXPECT_EQ(vt::xScreenState(bMain.window), "normal viewable");
  EXPECT_TRUE(vt::waitFor(
      [&] { return vt::sameFile(b.boxFile("Team", "plan.txt"), plan) && vt::sameFile(b.boxFile("Team", "notes.txt"), notes); },
      vt::kDownloadFloorMs))
      << b.log();
  step("b-box-accepted");

  // B edits one file and renames the other, then deletes the first; each
  // change reaches A's disk.
  const std::string edited = vt::patternBytes(90000, 8);
  vt::writeFile(b.boxFile("Team", "plan.txt"), edited);
  fs::rename(b.boxFile("Team", "notes.txt"), b.boxFile("Team", "minutes.txt"));
  EXPECT_TRUE(vt::waitFor(
      [&] {
        return vt::sameFile(a.boxFile("Team", "plan.txt"), edited) &&
               vt::sameFile(a.boxFile("Team", "minutes.txt"), notes) && !fs::exists(a.boxFile("Team", "notes.txt"));
      },
      vt::kClaimFloorMs + vt::kDownloadFloorMs))
      << a.log();
  fs::remove(b.boxFile("Team", "plan.txt"));
  EXPECT_TRUE(vt::waitFor([&] { return !fs::exists(a.boxFile("Team", "plan.txt")); },
                          vt::kClaimFloorMs + vt::kDownloadFloorMs))
      << a.log();

  // A's tray icon brings A's window to the front, with the notices of B's
  // changes.
  const vt::XShown aIcon = trayIcon(a);
  ASSERT_NE(aIcon.window, 0u);
  ASSERT_TRUE(click(aIcon, {aIcon.area.width / 2, aIcon.area.height / 2}));
  vt::XShown notifier = waitWindow(a, kNotifier);
  ASSERT_NE(notifier.window, 0u) << a.log();
  step("a-notices");
  ASSERT_TRUE(click(notifier, kNotifierClose));
  ASSERT_TRUE(gone(a, kNotifier));

  // A's activity history, from its tool-bar button: normal, its buttons
  // drawn, its grid painted, and B's changes in its list (exported to the
  // clipboard, as a user hands it to a spreadsheet).
  aMain = waitWindow(a, kMainPrefix, true);
  ASSERT_TRUE(click(aMain, kToolHistory));
  vt::XShown history = waitWindow(a, kHistory);
  ASSERT_NE(history.window, 0u) << a.log();
  EXPECT_EQ(vt::xSettledScreenState(history.window), "normal viewable");
  int x = 0, y = 0;
  for (Spot button : {kHistoryRefresh, kHistoryExport, kHistoryClose}) {
    pointOf(history, button, &x, &y);
    EXPECT_GT(drawnAlong(x - 60, x + 60, y), 20) << "the button at " << x << "," << y << " is not drawn";
  }
  // The list leaves out what happened in its last 10 seconds: the user looks
  // again with "Refresh" once B's changes are older.
  const int64_t newest = std::stoll("0" + a.one("select max(microTime) from events"));
  ASSERT_TRUE(vt::waitUntil(
      [&] {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::microseconds>(now).count() > newest + 11000000;
      },
      15000, 100));
  ASSERT_TRUE(click(history, kHistoryRefresh));
  vt::waitUntil([] { return false; }, 500, 100);
  // The grid painted over its whole place (no black of an unpainted canvas),
  // its first row drawn.
  int black = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
  pointOf(history, kGridTopLeft, &left, &top);
  pointOf(history, kGridBottomRight, &right, &bottom);
  for (int py = top; py <= bottom; py += (bottom - top) / 10)
    for (int px = left; px <= right; px += (right - left) / 20)
      if (vt::xScreenPixel(px, py) == 0) ++black;
  EXPECT_EQ(black, 0) << "black points in the history's grid";
  pointOf(history, kGridFirstRow, &x, &y);
  EXPECT_GT(drawnAlong(x, x + 400, y), 20) << "the grid's first row is not drawn";
  step("a-history-window");
  screens_.takeWindow("history", vt::xFrameOf(history.window).frame);
  ASSERT_TRUE(click(history, kHistoryExport));
  vt::XShown exported = waitWindow(a, "Info");
  ASSERT_NE(exported.window, 0u) << a.log();
  const std::string csv = vt::xClipboardText();
  step("a-history-exported");
  ASSERT_TRUE(click(exported, kMessageButton));
  for (const std::string& line : {std::string("New File Version\t\"") , std::string("File Renamed\t\""),
                                  std::string("File Deleted\t\""), std::string("User Activated\t\"")})
    EXPECT_NE(csv.find(line), std::string::npos) << line << " in\n" << csv;
  EXPECT_NE(csv.find("\"minutes.txt\"\t\"" + b.email() + "\"\t\"Team\""), std::string::npos) << csv;
  EXPECT_NE(csv.find("\"plan.txt\"\t\"" + b.email() + "\"\t\"Team\""), std::string::npos) << csv;
  // B's acceptance: the member's name, B as the one who acted.
  const size_t activated = csv.find("\nUser Activated\t\"");
  const std::string activatedLine =
      activated == std::string::npos ? "" : csv.substr(activated + 1, csv.find('\n', activated + 1) - activated - 1);
  EXPECT_NE(activatedLine.find("\"\t\"Friend\"\t\"" + b.email() + "\"\t\"Team\""), std::string::npos) << csv;
  ASSERT_TRUE(click(history, kHistoryClose));
  ASSERT_TRUE(gone(a, kHistory));

  // A's members window from the tree's menu (a right click, then "Vantoro
  // members..."): B is listed, as accepted.
  aMain = waitWindow(a, kMainPrefix, true);
  ASSERT_TRUE(click(aMain, kTreeFirstRow, 3));
  const vt::XShown menu = waitMenu(a);
  ASSERT_NE(menu.window, 0u) << "the tree's menu did not open";
  step("a-tree-menu");
  ASSERT_TRUE(click(menu, menuItem(1)));
  vt::XShown members = waitWindow(a, kMembers);
  ASSERT_NE(members.window, 0u) << a.log();
  EXPECT_EQ(vt::xScreenState(members.window), "normal viewable");
  // B accepted: with B's row picked the window reads B's name and the status
  // "Accepted", read from its widgets in the program. A click that reached a
  // window still being laid out on a loaded machine is made again.
  std::vector<std::string> shown;
  const auto reads = [&](const char* text) { return std::find(shown.begin(), shown.end(), text) != shown.end(); };
  const bool bAccepted = vt::waitFor(
      [&] {
        members = waitWindow(a, kMembers);  // where it is now
        if (!members.window || !click(members, kMembersSecondRow)) return false;
        return vt::waitUntil(
            [&] {
              shown = a.shownTexts(kMembers);
              return reads("Friend") && reads("Accepted");
            },
            5000, 100);
      },
      0, 60000);
  ASSERT_NE(members.window, 0u);
  EXPECT_TRUE(bAccepted) << "B's invitation status does not read \"Accepted\"; the members window reads: "
                         << testing::PrintToString(shown);
  ASSERT_TRUE(click(members, kMembersName));
  ASSERT_TRUE(vt::xtestKey("a", "Control_L"));
  ASSERT_TRUE(vt::xtestKey("c", "Control_L"));
  EXPECT_EQ(vt::xClipboardText(), "Friend");
  step("a-members");
  ASSERT_TRUE(click(members, kMembersClose));
  ASSERT_TRUE(gone(a, kMembers));

  secondBoxAndInvite(a, b);
  ASSERT_FALSE(HasFatalFailure());

  // "Exit" from each tray menu.
  exitFromTray(a, "a");
  exitFromTray(b, "b");

  // A again: no wizard, the box in its tree.
  logFrom = a.log().size();
  ASSERT_TRUE(a.startWithMainWindow(display()));
  aMain = waitWindow(a, kMainPrefix, true);
  ASSERT_NE(aMain.window, 0u) << a.log();
  ASSERT_TRUE(vt::waitFor([&] { return a.log().find("Launched thread: tActivity", logFrom) != std::string::npos; }, 0));
  EXPECT_EQ(vt::xScreenState(aMain.window), "normal viewable");
  EXPECT_EQ(shownWindow(a, kWizard).window, 0u);
  EXPECT_EQ(shownWindow(a, kStartInfo).window, 0u);
  EXPECT_EQ(a.log().find("Triggered PLS dialogue", logFrom), std::string::npos);
  ASSERT_TRUE(click(aMain, kTreeFirstRow));
  step("a-restarted");
  pointOf(aMain, kTreeFirstRow, &x, &y);
  EXPECT_GT(drawnAlong(x - 50, x + 50, y), 10) << "the box's row in the tree";
  EXPECT_EQ(a.stop(), 0) << a.output();
  std::printf("whole flow: %.0f s\n", std::chrono::duration<double>(Clock::now() - started).count());
  EXPECT_TRUE(standin_.violations().empty()) << standin_.violations().front().dump();
}

}  // namespace wholeflow

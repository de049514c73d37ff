// The main window under the private X server: built from its definition over
// a real database, driven by real clicks and keys through its own loop, and
// looked at in a screenshot.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/updatecheck.h"
#include "box/box_fixture.h"
#include "core/appevents.h"
#include "core/clock.h"
#include "core/datapaths.h"
#include "core/dpiscale.h"
#include "core/lang.h"
#include "core/queue.h"
#include "gui/guitest.h"
#include "gui/mainhome.h"
#include "gui/imgbutton.h"
#include "gui/mainwindow.h"
#include "gui/guimain.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/imageset.h"
#include "store/dbconst.h"
#include "sync/pull/pullpass.h"
#include "box/subscribe.h"
#include "core/threadblock.h"
#include "gui/filelist.h"
#include "gui/maincommands.h"
#include "support/apprecorder.h"
#include "support/testsupport.h"
#include "gui/messageboxes.h"

namespace {

class MainWindowGui : public vt::MainWindowHome {
 protected:
  int64_t box(const std::string& name, int64_t role, int64_t rootState = 0) {
    int64_t id = addBox(name, "", 0, "ann@example.com", "0123456789abcdef", role);
    folder(id, "", rootState);
    return id;
  }
  void folder(int64_t boxId, const std::string& name, int64_t state = 0) {
    Raw(dbFile()).exec("insert into files (boxId, name, perms, state) values (" + std::to_string(boxId) + ", '" +
                       name + "', 16877, " + std::to_string(state) + ")");
  }
  // The screen point in the middle of row `index` of the tree (or another list).
  bool rowPoint(int64_t index, int* x, int* y, int64_t widget = 0) {
    return vt::listRowPoint(widget ? widget : mw().tree, index, x, y);
  }
  // Clicks the first tree row and waits until the file list shows `rows`
  // rows and the click's events are all handled.
  void showFirstBox(int64_t rows) {
    int x = 0, y = 0;
    ASSERT_TRUE(rowPoint(0, &x, &y));
    ASSERT_TRUE(vt::xtestClick(x, y, 1));
    ASSERT_TRUE(turnsUntil([&] { return mw().filesView->count() == rows; }));
    (void)turnsUntil([] { return false; }, 300);
  }
  // A popup menu on screen that shows this item text.
  static bool menuShows(const std::string& text) { return vt::popupShows(text); }
  // A right click whose button stays down for a quarter of a second, the
  // window's loop running meanwhile.
  bool heldRightClick(int x, int y) {
    if (!vt::xtestMove(x, y) || !vt::xtestButton(3, true)) return false;
    (void)turnsUntil([] { return false; }, 250);
    return vt::xtestButton(3, false);
  }
  void closeMenus() {
    (void)vt::xtestKey("Escape");
    (void)turnsUntil([] { return !menuShows(appText(9)) && !menuShows(appText(52) + "..."); }, 2000);
  }
  std::string tmpName() { return homePath("shots"); }
};

// The window as the desktop shows it: opened as it is (neither minimised nor
// maximised), in a frame of the window manager's with a title bar, its
// tool-bar buttons drawn.
TEST_F(MainWindowGui, OpensInItsNormalStateFramedAndDrawn) {
  box("Own", ROLE_OWNER);
  build();
  EXPECT_EQ(vt::screenStateOf(win()), "normal viewable");
  const vt::XFrame frame = vt::xFrameOf(windowXid(win()));
  EXPECT_NE(frame.frame, 0u);
  EXPECT_GT(frame.top, frame.bottom) << "a title bar above";
  for (int64_t button : {mw().butInvite, mw().butNewBox, mw().butManageBoxes, mw().butHistory, mw().butSettings})
    EXPECT_GT(vt::drawnAcross(button), 10) << button;
}

TEST_F(MainWindowGui, ToolBarTreeBannerAndLegendAsDrawn) {
  int64_t own = box("Own", ROLE_OWNER, 1);
  folder(own, "a");
  box("Theirs", ROLE_READ);
  build();
  ASSERT_TRUE(turnsUntil([&] { return mw().treeView->count() == 4; }));
  // The tool bar: the five buttons in order, "?" at the right end.
  std::vector<std::pair<int64_t, std::string>> buttons = {{mw().butInvite, appText(52)},
                                                           {mw().butNewBox, appText(15)},
                                                           {mw().butManageBoxes, appText(78)},
                                                           {mw().butHistory, appText(350)},
                                                           {mw().butSettings, appText(92)},
                                                           {mw().butTips, "?"}};
  int lastX = -1;
  for (const auto& [widget, text] : buttons) {
    imgButton* b = imgButtonFind(widget);
    ASSERT_NE(b, nullptr) << text;
    EXPECT_EQ(b->text, text);
    int x = 0, y = 0;
    ASSERT_TRUE(vt::widgetPoint(widgetHandle(widget), 0, 0, &x, &y));
    EXPECT_GT(x, lastX) << text;
    lastX = x;
  }
  int tipsRight = 0, y = 0, winRight = 0;
  ASSERT_TRUE(vt::widgetPoint(widgetHandle(mw().butTips), 1.0, 0, &tipsRight, &y));
  ASSERT_TRUE(vt::widgetPoint(windowHandle(win()), 1.0, 0, &winRight, &y));
  EXPECT_LE(winRight - tipsRight, 40);  // the right margin and no more

  // No selection: its highlight would tint the icons.
  mw().treeView->select(-1);
  (void)turnsUntil([] { return false; }, 300);
  vt::TempDir dir("shot");
  int64_t shot = vt::screenshot(dir);
  ASSERT_NE(shot, 0);
  if (const char* keep = std::getenv("VT_KEEP_SHOT")) (void)savePngFile(shot, keep);
  int ox = 0, oy = 0;
  ASSERT_TRUE(vt::widgetPoint(windowHandle(win()), 0, 0, &ox, &oy));
  const int64_t width = windowWidth(win()), header = std::lround(80 * GetDpiScale());
  // The banner: the window's top shows the header image as built.
  EXPECT_EQ(imagePoint(shot, ox + 10, oy + 10) & 0xffffff, imagePoint(mw().headerImage, 10, 10) & 0xffffff);
  // The logo's right edge stands 25 px from the window's: the rightmost
  // column of the header's middle row that differs from the bare banner.
  int64_t banner = programImage("banner");
  int64_t bare = scaledImage(banner, imageWidth(banner) * header / imageHeight(banner), header);
  int64_t rightmost = -1;
  for (int64_t x = 0; x < width; ++x)
    for (int64_t row = header * 3 / 10; row < header * 7 / 10; ++row) {
      Colour a = imagePoint(shot, ox + x, oy + row), b = imagePoint(bare, x, row);
      if (std::abs(Red(a) - Red(b)) + std::abs(Green(a) - Green(b)) + std::abs(Blue(a) - Blue(b)) > 40) rightmost = x;
    }
  EXPECT_NEAR(static_cast<double>(width - 1 - rightmost), 25.0 * GetDpiScale(), 2.0);
  freeImage(banner);
  freeImage(bare);
  // The legend's backgrounds.
  struct Probe {
    const char* name;
    int r, g, b;
  };
  for (const Probe& p : {Probe{"lblCurrent", 213, 237, 199}, Probe{"lblConflict", 248, 204, 206},
                         Probe{"lblNotLocal", 240, 240, 240}}) {
    int x = 0, py = 0;
    ASSERT_TRUE(vt::widgetPoint(widgetHandle(dialogWidget(win(), p.name)), 0.04, 0.5, &x, &py)) << p.name;
    Colour c = imagePoint(shot, x, py);
    EXPECT_EQ(Red(c), p.r) << p.name;
    EXPECT_EQ(Green(c), p.g) << p.name;
    EXPECT_EQ(Blue(c), p.b) << p.name;
  }
  // The icons of the two boxes: blue for the owner's box, grey for the other.
  auto iconTint = [&](int64_t row, int* blue, int* grey) {
    int cx = 0, cy = 0;
    ASSERT_TRUE(rowPoint(row, &cx, &cy));
    GtkTreeView* view = GTK_TREE_VIEW(widgetHandle(mw().tree));
    int left = 0, top = 0;
    ASSERT_TRUE(vt::widgetPoint(GTK_WIDGET(view), 0, 0, &left, &top));
    *blue = *grey = 0;
    for (int x = left; x < cx; ++x)
      for (int yy = cy - 7; yy <= cy + 7; ++yy) {
        Colour c = imagePoint(shot, x, yy);
        int r = Red(c), g = Green(c), b = Blue(c);
        if (b > r + 40 && b > g + 10) ++*blue;
        if (std::max({r, g, b}) - std::min({r, g, b}) < 24 && r < 200 && r > 60) ++*grey;
      }
  };
  int blue = 0, grey = 0;
  iconTint(0, &blue, &grey);
  EXPECT_GT(blue, 20);
  EXPECT_GT(blue, grey);
  iconTint(3, &blue, &grey);
  EXPECT_LT(blue, 5);
  EXPECT_GT(grey, 20);
  freeImage(shot);
}

struct CloseCase {
  const char* what;
  const char* setting;
  bool tray;
  bool quits, visible;
};

class MainWindowClose : public MainWindowGui, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(MainWindowClose, CloseButton) {
  const CloseCase& c = GetParam();
  setSetting("CloseButtonMinimizes", c.setting);
  std::unique_ptr<vt::NoTray> noTray;
  if (!c.tray) {
    noTray = std::make_unique<vt::NoTray>();
    ASSERT_TRUE(noTray->gone());
  }
  build();
  if (c.tray) {
    ASSERT_TRUE(turnsUntil([] { return trayIconEmbedded(MAIN_TRAY_ICON); }));
  }
  vt::closeNow(GTK_WINDOW(windowHandle(win())));
  (void)turnsUntil([&] { return appState.quitFlag.load() || !windowVisible(win()); }, 800);
  EXPECT_EQ(appState.quitFlag.load(), c.quits) << c.what;
  EXPECT_EQ(windowVisible(win()), c.visible) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Main, MainWindowClose,
                         ::testing::Values(CloseCase{"ends the program", "0", true, true, true},
                                           CloseCase{"hides to the tray", "1", true, false, false},
                                           CloseCase{"without a tray stays on screen", "1", false, false, true}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                           return std::string(info.index == 0 ? "Quit" : info.index == 1 ? "Hide" : "NoTray");
                         });

TEST_F(MainWindowGui, TrayClicksRestoreAndOpenTheTrayMenuTreeRightClickTheContextMenu) {
  ASSERT_TRUE(vt::trayPresent());
  box("Own", ROLE_OWNER);
  build();
  ASSERT_TRUE(turnsUntil([] { return trayIconEmbedded(MAIN_TRAY_ICON); }));
  hideWindow(win(), true);
  ASSERT_TRUE(turnsUntil([&] { return !windowVisible(win()); }));
  GdkRectangle area{};
  ASSERT_TRUE(trayIconArea(MAIN_TRAY_ICON, &area.x, &area.y, &area.width, &area.height));
  ASSERT_TRUE(vt::xtestClick(area.x + area.width / 2, area.y + area.height / 2, 1));
  EXPECT_TRUE(turnsUntil([&] { return windowVisible(win()); }));
  ASSERT_TRUE(vt::shown(win()));

  // Right clicks as a hand makes them (the button held a moment): each menu
  // is still up well after the release.
  ASSERT_TRUE(heldRightClick(area.x + area.width / 2, area.y + area.height / 2));
  EXPECT_TRUE(turnsUntil([] { return menuShows(appText(9)); }));
  (void)turnsUntil([] { return false; }, 500);
  EXPECT_TRUE(menuShows(appText(9))) << "the tray menu closed on the release";
  closeMenus();

  int x = 0, y = 0;
  ASSERT_TRUE(rowPoint(0, &x, &y));
  ASSERT_TRUE(vt::xtestClick(x, y, 1));
  ASSERT_TRUE(turnsUntil([&] { return mw().treeView->selected() == 0; }));
  ASSERT_TRUE(heldRightClick(x, y));
  EXPECT_TRUE(turnsUntil([] { return menuShows(appText(52) + "..."); }));
  (void)turnsUntil([] { return false; }, 500);
  EXPECT_TRUE(menuShows(appText(52) + "...")) << "the context menu closed on the release";
  closeMenus();
}

// A window back from the tray moves and resizes; a right click on the tray
// icon that comes in the same burst still opens the tray menu.
TEST_F(MainWindowGui, AClickQueuedBehindAResizeIsNotDropped) {
  build();
  ASSERT_EQ(postWindowEvent(WE_SIZE, win(), 0), 0);
  ASSERT_EQ(postWindowEvent(WE_MOVE, win(), 0), 0);
  ASSERT_EQ(postWindowEvent(WE_TRAY, win(), MAIN_TRAY_ICON, WT_RIGHT_CLICK), 0);
  EXPECT_TRUE(turnsUntil([] { return menuShows(appText(9)); }));
  closeMenus();
}

TEST_F(MainWindowGui, RefreshKeyReadsTheTreeAgain) {
  box("Own", ROLE_OWNER);
  build();
  (void)vt::xtestClick(0, 0, 1);  // nothing: just makes sure no grab is left
  gtk_window_present(GTK_WINDOW(windowHandle(win())));
  ASSERT_TRUE(turnsUntil([&] { return activeWindow() == win(); }));
  // Without a window manager the keyboard follows the pointer: keep it over the window.
  int x = 0, y = 0;
  ASSERT_TRUE(vt::widgetPoint(windowHandle(win()), 0.5, 0.5, &x, &y));
  ASSERT_TRUE(vt::xtestMove(x, y));
  clearLog();
  ASSERT_TRUE(vt::xtestKey("F5"));
  EXPECT_TRUE(turnsUntil([&] { return log().find("Reading initial db files into gadget") != std::string::npos; }));
}

TEST_F(MainWindowGui, DoubleClickOpensTheFolderByItsPlainPathAndExpandsIt) {
  vt::FakePrograms programs;
  programs.add("xdg-open");
  int64_t own = box("Own", ROLE_OWNER, 1);
  folder(own, "a#1 100%");
  folder(own, "a#1 100%/inner");
  build();
  ASSERT_TRUE(turnsUntil([&] { return mw().treeView->count() == 4; }));
  ASSERT_EQ(mw().treeView->text(1), "a#1 100%");
  ASSERT_FALSE(mw().treeView->expanded(1));
  int x = 0, y = 0;
  ASSERT_TRUE(rowPoint(1, &x, &y));
  ASSERT_TRUE(vt::xtestClick(x, y, 1, 2));
  EXPECT_TRUE(turnsUntil([&] { return !programs.calls("xdg-open").empty() && mw().treeView->expanded(1); }));
  ASSERT_EQ(programs.calls("xdg-open").size(), 1u);
  EXPECT_EQ(programs.calls("xdg-open")[0], (std::vector<std::string>{boxRoot() + "Own/a#1 100%/"}));
}

TEST_F(MainWindowGui, StatusTextFromAWorkerShowsWithoutAnyOtherEvent) {
  build();
  (void)turnsUntil([] { return false; }, 300);
  int64_t setAt = 0;
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    setAt = timerMs();
    (void)setStatusText("ONLINE");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    appState.quitFlag = true;
  });
  while (!appState.quitFlag.load()) (void)mainLoopTurn(-1);
  worker.join();
  EXPECT_EQ(widgetText(mw().lblStatus), "ONLINE");
  EXPECT_LT(mw().shownStatusAt - setAt, 100);
}

TEST_F(MainWindowGui, AnEventPostedByAWorkerWakesTheLoopAndShutdownEndsIt) {
  build();
  ASSERT_TRUE(turnsUntil([] { return queueLength(appState.appEventQueue.get()) == 0; }));
  std::thread worker([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    aevPush(AEV_NOTIFICATION, 0, "hello");
    aevPush(AEV_SHUTDOWN, 0, "");
  });
  // The shutdown tells the user why (a drive is full) before the loop ends.
  vt::Injector inject;
  inject.add([](GtkWindow* w) {
    if (!vt::isMessageWith(w, appTextFmt(226, {{"SIZE", "10"}}).substr(0, 40))) return false;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    return true;
  });
  inject.start();
  // runMainWindow's loop and ending.
  while (!appState.quitFlag.load()) (void)mainLoopTurn(-1);
  endMainWindow();
  worker.join();
  EXPECT_EQ(queueLength(appState.appEventQueue.get()), 0u);
  // Nothing of the program stays on screen while the workers are awaited.
  EXPECT_FALSE(windowVisible(win()));
}

}  // namespace

namespace {

// The header shows the provider's logo when its file holds a picture, and
// the program's own logo when the file is missing or empty.
TEST_F(MainWindowGui, BannerTakesTheProvidersLogoUnlessItsFileIsEmpty) {
  struct Case {
    const char* what;
    bool write, empty;
    bool red;
  };
  ASSERT_EQ(setDataPaths(dataDir()), 0);
  for (const Case& c : {Case{"a red logo file", true, false, true}, Case{"an empty logo file", true, true, false},
                        Case{"no logo file", false, false, false}}) {
    std::string file = dataDir() + "/Logo.png";
    std::filesystem::remove(file);
    if (c.write && c.empty) vt::writeFile(file, "");
    if (c.write && !c.empty) {
      int64_t red = createImage(40, 40, 32, RGBA(220, 0, 0, 255));
      ASSERT_TRUE(savePngFile(red, file));
      freeImage(red);
    }
    MainWindowState& state = mainWindowState();
    state.bannerWidth = -1;
    state.window = openWindow(TK_AUTO, 10, 10, 600, 100, "banner", WF_SYSMENU | WF_TITLEBAR);
    ASSERT_TRUE(vt::shown(state.window));
    ASSERT_EQ(drawBanner(), 0);
    const int64_t height = imageHeight(state.headerImage), d = std::lround(GetDpiScale());
    const int64_t logo = std::lround(0.6 * static_cast<double>(height));
    Colour mid = imagePoint(state.headerImage, imageWidth(state.headerImage) - 25 * d - logo / 2, height / 2);
    EXPECT_EQ(Red(mid) > 180 && Green(mid) < 40 && Blue(mid) < 40, c.red) << c.what;
    closeWindow(state.window);
    state.window = 0;
    state.headerWidget = 0;
  }
}

}  // namespace

namespace {

// Folder events on the real tree widget: items go in at their index and
// level below the right parent, and a removal takes the descendants.
TEST_F(MainWindowGui, FolderEventsKeepTheWidgetInStepWithItsEntries) {
  int64_t a = box("A", ROLE_READ_WRITE, 1);
  folder(a, "x", 1);
  folder(a, "x/y");
  int64_t b = box("B", ROLE_OWNER);
  build();
  auto inStep = [&](const std::string& what) {
    ListView& view = *mw().treeView;
    ASSERT_EQ(view.count(), static_cast<int64_t>(mw().treeList.size())) << what;
    for (size_t i = 0; i < mw().treeList.size(); ++i) {
      const treeEntry& e = mw().treeList[i];
      std::string path = getEntryPath(e);
      EXPECT_EQ(view.text(static_cast<int64_t>(i)),
                e.isTrash ? appText(117) : path.substr(path.rfind('/') + 1)) << what << " #" << i;
      EXPECT_EQ(view.level(static_cast<int64_t>(i)),
                e.isTrash ? 1 : static_cast<int64_t>(std::count(path.begin(), path.end(), '/'))) << what << " #" << i;
    }
    // The model itself, walked depth first, reads the same.
    EXPECT_EQ(countWidgetItems(mw().tree), view.count()) << what;
    for (int64_t i = 0; i < view.count(); ++i) {
      EXPECT_EQ(widgetItemText(mw().tree, i), view.text(i)) << what << " #" << i;
      EXPECT_EQ(widgetItemLevel(mw().tree, i), view.level(i)) << what << " #" << i;
    }
  };
  inStep("load");
  auto event = [](int64_t type, int64_t boxId, const std::string& boxName, const std::string& path) {
    aevEvent ev;
    ev.type = type;
    ev.payload = OwnedAny(aevNewFileInfo(boxId, boxName, path, FILE_PERM_FOLDER | 0755));
    updateTree(ev);
  };
  event(AEV_CREATED, a, "A", "x/a");  // before y, below x
  inStep("x/a");
  event(AEV_CREATED, a, "A", "w");  // before x, at level 1
  inStep("w");
  event(AEV_CREATED, b, "B", "z");  // before B's Recovery
  inStep("z");
  event(AEV_DELETED, a, "A", "x");
  inStep("deleted x");
  EXPECT_EQ(mw().treeView->count(), 6);
}

// A file row with its current version in the given state.
void addFile(const std::string& db, int64_t boxId, const std::string& name, int64_t fState, int64_t vState) {
  vt::DbHome::Raw raw(db);
  raw.exec("insert into files (boxId, name, perms, state, objectName) values (" + std::to_string(boxId) + ", '" + name +
           "', 33188, " + std::to_string(fState) + ", 'obj')");
  std::string id = raw.one("select max(id) from files");
  std::string user = raw.one("select min(id) from users where boxId = " + std::to_string(boxId));
  raw.exec("insert into versions (microTime, fileId, size, modDate, chkSum, userId, objectName, state) values (100, " +
           id + ", 10, '2016-05-18 10:00:00', 'x', " + user + ", 'obj', " + std::to_string(vState) + ")");
}

// Window events only: the application events stay in their queue for the recorder.
bool windowEventsUntil(const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end && !done()) {
    int64_t event = waitWindowEvent(20);
    if (event != WE_NONE) (void)mainEventHandler(event);
  }
  return done();
}

TEST_F(MainWindowGui, FileRowsPostTheirSelectionAndOpenOnlyWhatIsHereAndAgreed) {
  vt::FakePrograms programs;
  programs.add("xdg-open");
  int64_t own = box("Own", ROLE_OWNER);
  addFile(dbFile(), own, "a#1 100%.txt", FILE_SUBSCRIBED, VERSION_CACHED);
  addFile(dbFile(), own, "remote.txt", FILE_SUBSCRIBED, 0);
  addFile(dbFile(), own, "run.sh", FILE_SUBSCRIBED, VERSION_CACHED);
  std::filesystem::create_directories(boxRoot() + "Own");
  std::ofstream(boxRoot() + "Own/run.sh") << "#!/bin/sh\n";
  std::filesystem::permissions(boxRoot() + "Own/run.sh", std::filesystem::perms(0755));
  build();
  int x = 0, y = 0;
  ASSERT_TRUE(rowPoint(0, &x, &y));
  ASSERT_TRUE(vt::xtestClick(x, y, 1));
  ASSERT_TRUE(turnsUntil([&] { return mw().filesView->count() == 3; }));
  ASSERT_EQ(mw().fileList[0].filePath, "a#1 100%.txt");
  ASSERT_EQ(mw().fileList[2].filePath, "run.sh");
  (void)turnsUntil([] { return false; }, 500);  // the tree click's events all handled

  vt::AppEventRecorder recorder;
  ASSERT_TRUE(rowPoint(1, &x, &y, mw().files));
  ASSERT_TRUE(vt::xtestClick(x, y, 1));
  EXPECT_TRUE(windowEventsUntil([&] { return !recorder.events(AEV_FILE_SELECTION).empty(); }));

  // Not on this computer: the hint, nothing opened.
  ASSERT_TRUE(vt::xtestClick(x, y, 1, 2));
  EXPECT_TRUE(windowEventsUntil([&] { return !recorder.messages().empty(); }));
  ASSERT_EQ(recorder.messages().size(), 1u);
  EXPECT_EQ(recorder.messages()[0].text, appText(177));

  ASSERT_TRUE(rowPoint(0, &x, &y, mw().files));
  ASSERT_TRUE(vt::xtestClick(x, y, 1, 2));
  EXPECT_TRUE(windowEventsUntil([&] { return !programs.calls("xdg-open").empty(); }));
  ASSERT_EQ(programs.calls("xdg-open").size(), 1u);
  EXPECT_EQ(programs.calls("xdg-open")[0], (std::vector<std::string>{boxRoot() + "Own/a#1 100%.txt"}));

  // A program: asked first; No opens nothing, Yes opens it.
  for (const char* answer : {"no", "yes"}) {
    vt::Injector inject;
    std::string asked;
    inject.add([&](GtkWindow* w) {
      if (!GTK_IS_MESSAGE_DIALOG(w)) return false;
      std::vector<std::string> labels;
      vt::labelsBelow(GTK_WIDGET(w), &labels);
      for (const std::string& l : labels) asked += l;
      gtk_dialog_response(GTK_DIALOG(w), std::string(answer) == "yes" ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
      return true;
    });
    inject.start();
    ASSERT_TRUE(rowPoint(2, &x, &y, mw().files));
    ASSERT_TRUE(vt::xtestClick(x, y, 1, 2));
    EXPECT_TRUE(windowEventsUntil([&] { return inject.done() == 1; }));
    EXPECT_NE(asked.find("run.sh"), std::string::npos) << answer;
    // The next two clicks must not read as the third of a triple click:
    // GDK counts one within twice the double-click time of the first.
    gint doubleClickMs = 400;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &doubleClickMs, nullptr);
    vt::settle(2 * doubleClickMs + 100);
  }
  EXPECT_TRUE(windowEventsUntil([&] { return programs.calls("xdg-open").size() == 2; }));
  ASSERT_EQ(programs.calls("xdg-open").size(), 2u);
  EXPECT_EQ(programs.calls("xdg-open")[1], (std::vector<std::string>{boxRoot() + "Own/run.sh"}));
}

TEST_F(MainWindowGui, LocalCopyOnFromAWorkerShowsAfterTheRefill) {
  int64_t own = box("Own", ROLE_OWNER);
  addFile(dbFile(), own, "later.txt", 0, 0);
  build();
  int x = 0, y = 0;
  ASSERT_TRUE(rowPoint(0, &x, &y));
  ASSERT_TRUE(vt::xtestClick(x, y, 1));
  ASSERT_TRUE(turnsUntil([&] { return mw().filesView->count() == 1; }));
  EXPECT_EQ(mw().filesView->text(0).substr(0, 1), "\n");
  // Each cell of the row stands in its own column of the widget.
  EXPECT_EQ(widgetItemText(mw().files, 0, 0), "");
  EXPECT_EQ(widgetItemText(mw().files, 0, 1), "later.txt");
  EXPECT_EQ(widgetItemText(mw().files, 0, 2), "10 B");

  vt::AppEventRecorder recorder;
  int64_t rc = -1;
  std::thread worker([&] {
    if (openDb(threadBlock().db, "") == 0) rc = setSubscribe(1, own, "Own", "later.txt", 1, "", 0);
  });
  worker.join();
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(recorder.waitForEvent(AEV_MODIFIED));
  updateFiles();
  EXPECT_EQ(mw().filesView->text(0).substr(0, mw().filesView->text(0).find('\n')), "\u21BB");
  EXPECT_EQ(widgetItemText(mw().files, 0, 0), "\u21BB");
  EXPECT_EQ(widgetItemText(mw().files, 0, 1), "later.txt");
}

TEST_F(MainWindowGui, DetailsAndIconsAsDrawn) {
  int64_t own = box("Own", ROLE_OWNER);
  Raw(dbFile()).exec("insert into files (boxId, name, perms, state) values (" + std::to_string(own) +
                     ", 'folder', 16877, 0)");
  addFile(dbFile(), own, "doc.txt", FILE_SUBSCRIBED, VERSION_CACHED);
  {
    Raw raw(dbFile());
    std::string id = raw.one("select id from files where name = 'doc.txt'");
    std::string user = raw.one("select min(id) from users");
    raw.exec("insert into versions (microTime, fileId, size, modDate, chkSum, userId, objectName, state) values (50, " +
             id + ", 10, '2016-05-17 10:00:00', 'x', " + user + ", 'old', " + std::to_string(VERSION_CACHED) + ")");
    raw.exec("insert into versions (microTime, fileId, size, modDate, chkSum, userId, objectName, state) values (20, " +
             id + ", 10, '2016-05-16 10:00:00', 'x', " + user + ", 'conflict', 32776)");
    // A spoiled version (its content did not match): its mark says so.
    raw.exec("insert into versions (microTime, fileId, size, modDate, chkSum, userId, objectName, state) values (10, " +
             id + ", 10, '2016-05-15 10:00:00', 'x', " + user + ", 'spoiled', " + std::to_string(VERSION_CORRUPT) +
             ")");
  }
  setSetting("winMainH", "900");  // room for the four detail rows
  build();
  int x = 0, y = 0;
  ASSERT_TRUE(rowPoint(0, &x, &y));
  ASSERT_TRUE(vt::xtestClick(x, y, 1));
  ASSERT_TRUE(turnsUntil([&] { return mw().filesView->count() == 2; }));
  (void)turnsUntil([] { return false; }, 500);  // the tree click's events all handled
  ASSERT_TRUE(rowPoint(1, &x, &y, mw().files));
  ASSERT_TRUE(vt::xtestClick(x, y, 1));
  ASSERT_TRUE(turnsUntil([&] { return mw().detailsView->count() == 4; }));
  EXPECT_EQ(mw().lastFileIndex, 1);
  for (int64_t row = 0; row < 4; ++row) EXPECT_EQ(widgetItemText(mw().details, row, 1), "10 B") << "row " << row;
  EXPECT_EQ(widgetItemText(mw().details, 3, 5), "\u2717");
  mw().detailsView->select(-1);
  mw().filesView->select(-1);
  vt::settle(300);

  vt::TempDir shots("shots");
  int64_t shot = vt::screenshot(shots);
  ASSERT_NE(shot, 0);
  auto pixel = [&](int px, int py) { return static_cast<int64_t>(imagePoint(shot, px, py)); };
  // The far right end of each details row: the row colour, no text there.
  const int64_t want[] = {0xC7EDD5, 0xF0F0F0, 0xCECCF8};
  for (int64_t row = 0; row < 3; ++row) {
    ASSERT_TRUE(rowPoint(row, &x, &y, mw().details));
    GtkWidget* d = widgetHandle(mw().details);
    int left = 0, top = 0;
    ASSERT_TRUE(vt::widgetPoint(d, 0, 0, &left, &top));
    int right = left + gtk_widget_get_allocated_width(d) - 8;
    EXPECT_EQ(pixel(right, y) & 0xFFFFFF, want[row]) << "row " << row;
  }
  // The icons at the row starts: the folder mostly yellow, the document mostly
  // grey. Only the first column, the icon's, counts: the name stands in the next.
  for (int64_t row = 0; row < 2; ++row) {
    ASSERT_TRUE(rowPoint(row, &x, &y, mw().files));
    GtkWidget* f = widgetHandle(mw().files);
    int left = 0, top = 0;
    ASSERT_TRUE(vt::widgetPoint(f, 0, 0, &left, &top));
    const int iconColumn = gtk_tree_view_column_get_width(gtk_tree_view_get_column(GTK_TREE_VIEW(f), 0));
    int yellow = 0, grey = 0;
    for (int px = left; px < left + std::min(160, iconColumn); ++px)
      for (int py = y - 12; py <= y + 12; ++py) {
        int64_t p = pixel(px, py);
        int red = p & 0xFF, green = (p >> 8) & 0xFF, blue = (p >> 16) & 0xFF;
        if (red > 150 && green > 120 && blue < 100) ++yellow;
        if (std::abs(red - green) < 16 && std::abs(green - blue) < 16 && red > 60 && red < 220) ++grey;
      }
    if (row == 0)
      EXPECT_GT(yellow, grey) << "folder";
    else
      EXPECT_GT(grey, yellow) << "document";
  }
  freeImage(shot);
}

// The column titles of a list in the order they stand on screen.
std::vector<std::string> headerTitles(int64_t list) {
  std::vector<std::string> titles;
  GList* cols = gtk_tree_view_get_columns(GTK_TREE_VIEW(widgetHandle(list)));
  for (GList* l = cols; l; l = l->next) titles.push_back(gtk_tree_view_column_get_title(GTK_TREE_VIEW_COLUMN(l->data)));
  g_list_free(cols);
  return titles;
}

// The header button of the column titled `title`; null when none.
GtkWidget* headerButton(int64_t list, const std::string& title) {
  GtkWidget* found = nullptr;
  GList* cols = gtk_tree_view_get_columns(GTK_TREE_VIEW(widgetHandle(list)));
  for (GList* l = cols; l; l = l->next)
    if (title == gtk_tree_view_column_get_title(GTK_TREE_VIEW_COLUMN(l->data)))
      found = gtk_tree_view_column_get_button(GTK_TREE_VIEW_COLUMN(l->data));
  g_list_free(cols);
  return found;
}

// Where row `row` of a flat list has ink in the column made as `column`, as
// the screen shows it: one mark per pixel column of the cell, '#' where some
// pixel differs clearly from the cell's own ground. Two cells that show the
// same text in the same font have the same marks.
std::string cellInk(int64_t list, int64_t row, int column) {
  GtkTreeView* view = GTK_TREE_VIEW(widgetHandle(list));
  GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<int>(row), -1);
  GdkRectangle r{};
  gtk_tree_view_get_cell_area(view, path, viewColumn(view, column), &r);
  gtk_tree_path_free(path);
  int wx = 0, wy = 0, ox = 0, oy = 0;
  gtk_tree_view_convert_bin_window_to_widget_coords(view, r.x, r.y, &wx, &wy);
  if (r.width <= 4 || r.height <= 4 || !vt::widgetPoint(GTK_WIDGET(view), 0, 0, &ox, &oy)) return "";
  const int left = ox + wx, top = oy + wy;
  const Colour ground = vt::screenPoint(left + 1, top + r.height / 2);
  std::string ink;
  for (int x = left + 1; x < left + r.width - 1; ++x) {
    bool any = false;
    for (int y = top + 1; y < top + r.height - 1 && !any; ++y)
      any = vt::colourDistance(vt::screenPoint(x, y), ground) > 120;
    ink += any ? '#' : '.';
  }
  return ink;
}

TEST_F(MainWindowGui, ListsShowTheirHeadersAndNamesFromOutsideAsTheyAre) {
  int64_t own = box("Own", ROLE_OWNER);
  const std::string spoof = "report\u202Efdp.exe";
  // A name that is, letter for letter, what the override is shown as.
  const std::string spelt = "report<U+202E>fdp.exe";
  addFile(dbFile(), own, "notes.txt", FILE_SUBSCRIBED, VERSION_CACHED);
  addFile(dbFile(), own, spoof, FILE_SUBSCRIBED, VERSION_CACHED);
  addFile(dbFile(), own, spelt, FILE_SUBSCRIBED, VERSION_CACHED);
  build();
  showFirstBox(3);
  ASSERT_FALSE(HasFatalFailure());

  const std::vector<std::string> fileTitles = {"Local copy", "Name", "Size", "Date", "Published"};
  const std::vector<std::string> detailTitles = {"Version", "Size", "Date", "Parent", "User", "Published"};
  for (auto [list, titles] : {std::pair{mw().files, fileTitles}, std::pair{mw().details, detailTitles}}) {
    EXPECT_EQ(headerTitles(list), titles);
    for (const std::string& title : titles) {
      GtkWidget* header = headerButton(list, title);
      ASSERT_NE(header, nullptr) << title;
      EXPECT_TRUE(gtk_widget_get_mapped(header)) << title;
      EXPECT_GT(gtk_widget_get_allocated_height(header), 0) << title;
      std::vector<std::string> labels;
      vt::labelsBelow(header, &labels);
      EXPECT_EQ(labels, std::vector<std::string>{title});
      // On screen: the title's letters stand out of the header's ground.
      int left = 0, right = 0, middle = 0;
      ASSERT_TRUE(vt::widgetPoint(header, 0, 0.5, &left, &middle));
      ASSERT_TRUE(vt::widgetPoint(header, 1, 0.5, &right, &middle));
      const Colour ground = vt::screenPoint(left + 2, middle);
      int letters = 0;
      for (int px = left + 2; px < right - 2; ++px)
        if (vt::colourDistance(vt::screenPoint(px, middle), ground) > 100) ++letters;
      EXPECT_GT(letters, 2) << title;
    }
  }

  // Rows in byte order: "notes.txt", "report<...", "report\u202E...".
  ASSERT_EQ(mw().fileList[1].filePath, spelt);
  ASSERT_EQ(mw().fileList[2].filePath, spoof);
  EXPECT_EQ(vt::shownCellText(mw().files, 2, 1), spelt);
  EXPECT_EQ(widgetItemText(mw().files, 2, 1), spoof) << "the row keeps the name as it is stored";
  EXPECT_EQ(vt::shownCellText(mw().files, 0, 1), "notes.txt");
  // On screen the name with the override looks exactly like the one that
  // spells it out, and unlike any other name.
  const std::string spoofInk = cellInk(mw().files, 2, 1);
  EXPECT_NE(spoofInk.find('#'), std::string::npos);
  EXPECT_EQ(spoofInk, cellInk(mw().files, 1, 1));
  EXPECT_NE(spoofInk, cellInk(mw().files, 0, 1));
}

TEST_F(MainWindowGui, AFileHeaderDraggedElsewhereTakesItsColumnThere) {
  int64_t own = box("Own", ROLE_OWNER);
  addFile(dbFile(), own, "notes.txt", FILE_SUBSCRIBED, VERSION_CACHED);
  build();
  showFirstBox(1);
  ASSERT_FALSE(HasFatalFailure());

  // GTK lifts the dragged header out of the view and lays it out at 1 px
  // once on its way (its own column drag, whatever the columns' widths).
  vt::ToleratedComplaint lifted("(allocation 1, extents 6x6) while allocating gadget (node button, owner GtkButton)");
  // The "Name" header pressed, dragged over the right half of "Date", let go.
  int sx = 0, sy = 0, tx = 0, ty = 0;
  ASSERT_TRUE(vt::widgetPoint(headerButton(mw().files, "Name"), 0.5, 0.5, &sx, &sy));
  ASSERT_TRUE(vt::widgetPoint(headerButton(mw().files, "Date"), 0.8, 0.5, &tx, &ty));
  ASSERT_TRUE(vt::xtestMove(sx, sy));
  (void)turnsUntil([] { return false; }, 100);
  ASSERT_TRUE(vt::xtestButton(1, true));
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(vt::xtestMove(sx + (tx - sx) * i / 20, sy));
    (void)turnsUntil([] { return false; }, 30);
  }
  ASSERT_TRUE(vt::xtestButton(1, false));
  const std::vector<std::string> moved = {"Local copy", "Size", "Date", "Name", "Published"};
  EXPECT_TRUE(turnsUntil([&] { return headerTitles(mw().files) == moved; }, 3000));
  EXPECT_EQ(headerTitles(mw().files), moved);

  // The columns keep their contents and, laid out again, their widths.
  EXPECT_EQ(vt::shownCellText(mw().files, 0, 1), "notes.txt");
  EXPECT_EQ(vt::shownCellText(mw().files, 0, 2), "10 B");
  ASSERT_EQ(layoutColumns(), 0);
  const std::vector<int64_t> widths = fileColumnWidths(guiScaleFactor(), widgetWidth(mw().files));
  const std::vector<std::string> made = {"Local copy", "Name", "Size", "Date", "Published"};
  GtkTreeView* view = GTK_TREE_VIEW(widgetHandle(mw().files));
  for (size_t i = 0; i < made.size(); ++i) {
    GtkTreeViewColumn* col = viewColumn(view, static_cast<int>(i));
    ASSERT_NE(col, nullptr);
    EXPECT_EQ(gtk_tree_view_column_get_title(col), made[i]);
    EXPECT_EQ(gtk_tree_view_column_get_fixed_width(col), widths[i]) << made[i];
  }
}

}  // namespace

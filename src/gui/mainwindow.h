// The main window: built from its definition, with its menus, buttons,
// lists, tray icon and the GUI loop that runs until the quit flag is set.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/appstate.h"
#include "gui/guistate.h"
#include "gui/boxtree.h"
#include "gui/listview.h"
#include "gui/notices.h"
#include "gui/versions.h"

// The list icons, the tray pictures and the status pictures (image handles).
struct MainWindowIcons {
  int64_t ownerBox = 0, box = 0, empty = 0, envelope = 0, recovery = 0, folder = 0, document = 0;
  int64_t tray[6] = {0, 0, 0, 0, 0, 0};  // normal, busy, alert, then the same with the star
  int64_t status[3] = {0, 0, 0};         // normal, busy, alert at 16 x 16
};

struct RecentNotice {
  std::string text;
  int64_t kind = 0;  // 1 notification, 0 event information
  int64_t time = 0;  // microNow
};

// Everything of the main window; the GUI thread alone touches it.
struct MainWindowState {
  int64_t window = 0;
  int64_t headerImage = 0, headerWidget = 0, bannerWidth = -1;
  int64_t contextMenu = 0, versionMenu = 0, trashMenu = 0, trayMenu = 0;
  int64_t activeView = 0;  // the widget number of `tree` or `files`
  int64_t tree = 0;
  std::unique_ptr<ListView> treeView;
  TreeList treeList;
  treeEntry treeSelection;  // what getFileEntryFromTree hands out for the tree's selected item
  int64_t lastTreeIndex = -1;
  std::string lastTreeItem;  // treeItemIdentity of the item the file list was filled for
  int64_t files = 0;
  std::unique_ptr<ListView> filesView;
  std::vector<treeEntry> fileList;
  int64_t lastFileIndex = -1;
  int64_t details = 0;
  std::unique_ptr<ListView> detailsView;
  std::vector<versionEntry> versionList;
  int64_t butInvite = 0, butNewBox = 0, butManageBoxes = 0, butSettings = 0, butHistory = 0, butTips = 0;
  int64_t splitter = 0;
  int64_t notifier = 0;  // the notification popup's widget
  int64_t lblStatus = 0, imgStatus = 0;
  MainWindowIcons icons;
  int64_t historyWindow = 0;
  int64_t lastHistoryView = 0;
  std::vector<RecentNotice> recentNotices;
  uint8_t busy = 0;
  bool trayMade = false;
  TrayTold trayTold;  // what the tray and the status image show now
  std::string shownStatus;  // the status text lblStatus shows
  int64_t shownStatusAt = 0;  // timerMs when it was put there
  uint64_t hoverSerial = ~0ull;  // windowEventSerial when the buttons' hover was last checked
  // The start information: whether the loop has begun, when (steadyMs, so
  // that a wall clock set back cannot put the window off), and whether it
  // was shown or is no longer due.
  bool loopStarted = false;
  int64_t loopStartMs = 0;
  bool startInfoDone = false;
  // Started with the session (-m): when (steadyMs) the window shows itself
  // minimised unless a tray has taken the icon by then; -1 none pending.
  int64_t trayVerdictAt = -1;
  // How many of the loop's handlers run now: above 0 while a window of its
  // own (a dialog, a message box) holds the loop, and the tray is served
  // from there (trayWhileHeld).
  int heldDepth = 0;
};

// The tray icon's number (the program has one).
inline constexpr int64_t MAIN_TRAY_ICON = 1;
// The popup menus' numbers.
enum MainMenus : int64_t { MENU_CONTEXT = 1, MENU_VERSION = 2, MENU_TRASH = 3, MENU_TRAY = 4 };

// The main window's state, made on first use.
MainWindowState& mainWindowState();

// Builds the window and runs the GUI loop until the quit flag is set: 0, or
// 99 when the window cannot be built.
int64_t runMainWindow();
// Its stages. buildMainWindow: 0 or 99. startMainLoop: the loop begins now,
// and the start information falls due a little later. mainLoopTurn: one
// turn, whose idle wait lasts at most idleMs (-1: until something happens);
// true when it found work; once the loop has begun it also wakes for the
// start information and shows it when due. endMainWindow: the tree's state
// stored, windows hidden.
int64_t buildMainWindow();
void startMainLoop();
bool mainLoopTurn(int64_t idleMs);
void endMainWindow();

// The column widths of `files` and `details` for their widths and the scale
// factor, then drawBanner. 0.
int64_t layoutColumns();
// The widths layoutColumns gives at a scale and list widths (for tests).
// A window's place and size on the screen, in root pixels (x and y: the
// top-left corner of its frame, where the title bar begins).
struct WindowPlace {
  int64_t x = 0, y = 0, w = 0, h = 0;
};
// The height of the strip at a window's top that must be on the screen for
// the user to reach its title bar (and move or close the window).
inline constexpr int64_t kTitleBarHeight = 30;
// Where a window stored at `stored` opens on a screen of screenW x screenH:
// as stored while its title bar lies wholly on the screen; otherwise moved
// (its size kept) the least that brings the whole window onto the screen,
// or its top-left corner where the window is larger than the screen.
WindowPlace placeOnScreen(WindowPlace stored, int64_t screenW, int64_t screenH);
std::vector<int64_t> fileColumnWidths(double scale, int64_t width);
std::vector<int64_t> detailColumnWidths(double scale, int64_t width);
// A column's width for the values it holds: never below `need` (dates and
// times are never cut), or, with a `limit` above 0 (a column of addresses),
// never below the longest value up to that limit. Otherwise `given`.
int64_t columnForValues(int64_t given, int64_t need, int64_t limit = 0);
// Rebuilds the header image when the window's width changed. 0.
int64_t drawBanner();
// Brings the main window back: shown, normal, to the front, active.
int64_t restoreMainWindow();

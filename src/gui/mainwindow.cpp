#include "gui/mainwindow.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "app/mainloop.h"
#include "gui/appeventhandler.h"
#include "core/appevents.h"
#include "core/clock.h"
#include "core/datapaths.h"
#include "core/dpiscale.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/resources.h"
#include "core/xmldialog.h"
#include "gui/diagnostics.h"
#include "gui/dialogs/newbox.h"
#include "gui/dialogs/startinfo.h"
#include "gui/filelist.h"
#include "gui/history/history.h"
#include "gui/imgbutton.h"
#include "gui/maincommands.h"
#include "gui/notices.h"
#include "gui/notifier.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/imageset.h"
#include "gui/toolkit/screen.h"
#include "gui/toolkit/toolkit.h"
#include "gui/winhelpers.h"

namespace {

constexpr int64_t kKeyD = 0x064;    // GDK_KEY_d
constexpr int64_t kKeyF5 = 0xffc2;  // GDK_KEY_F5

int64_t scaled(double v, double s) { return static_cast<int64_t>(v * s + 0.5); }

int64_t settingOr(const char* key, int64_t fallback) {
  std::string text = getSetting(key);
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  return text.empty() || *end ? fallback : v;
}

bool makeMenus() {
  struct Item {
    int64_t id;
    int64_t text;  // -1: a separator
    bool dots;
  };
  struct MenuDef {
    int64_t menu;
    std::vector<Item> items;
  };
  const std::vector<MenuDef> menus = {
      {MENU_CONTEXT,
       {{1, 52, true}, {3, 90, true}, {2, 130, true}, {-1, -1, false}, {0, 175, false}, {7, 62, false},
        {8, 63, false}, {9, 252, false}, {-1, -1, false}, {4, 122, false}, {5, 34, false}, {6, 113, false}}},
      {MENU_VERSION, {{10, 34, false}, {6, 113, false}, {-1, -1, false}, {11, 63, false}, {12, 106, false},
                      {13, 118, false}}},
      {MENU_TRASH, {{18, 249, false}, {15, 106, false}, {16, 118, false}, {17, 123, false}}},
      {MENU_TRAY, {{19, 9, false}, {-1, -1, false}, {20, 8, false}}},
  };
  for (const MenuDef& m : menus) {
    if (!createPopupMenu(m.menu)) return false;
    for (const Item& i : m.items) addMenuEntry(m.menu, i.id, i.text < 0 ? "" : appText(i.text) + (i.dots ? "..." : ""));
  }
  return true;
}

void makeColumns(MainWindowState& mw) {
  // Made at the widths the layout gives them: a header narrower than its
  // button's padding (10 px) makes GTK warn each time it is laid out, and the
  // window is laid out before the first layoutColumns.
  const double s = guiScaleFactor();
  removeWidgetColumns(mw.files);
  const int64_t fileTexts[] = {75, 74, 2, 3, 120};
  const std::vector<int64_t> fileWidths = fileColumnWidths(s, widgetWidth(mw.files));
  for (int i = 0; i < 5; ++i) (void)addWidgetColumn(mw.files, -1, appText(fileTexts[i]), fileWidths[i]);
  removeWidgetColumns(mw.details);
  const int64_t detailTexts[] = {1, 2, 3, 4, 11, 120};
  const std::vector<int64_t> detailWidths = detailColumnWidths(s, widgetWidth(mw.details));
  for (int i = 0; i < 6; ++i) (void)addWidgetColumn(mw.details, -1, appText(detailTexts[i]), detailWidths[i]);
}

void colourLabels(int64_t window) {
  setWindowColour(window, kWindowBackground);
  struct LabelColours {
    const char* name;
    Colour front, back;
  };
  for (const LabelColours& l : {LabelColours{"lblCurrent", RGBA(39, 83, 14, 0), RGBA(213, 237, 199, 0)},
                                LabelColours{"lblConflict", RGBA(156, 44, 19, 0), RGBA(248, 204, 206, 0)},
                                LabelColours{"lblNotLocal", RGBA(136, 136, 136, 0), kWindowBackground},
                                LabelColours{"lblLegend", RGBA(17, 17, 17, 0), kWindowBackground},
                                LabelColours{"lblStatus", RGBA(17, 17, 17, 0), kWindowBackground}})
    setWidgetColours(dialogWidget(window, l.name), l.front, l.back);
}

void makeButtons(MainWindowState& mw) {
  imgButtonProgramLook(kWindowBackground);
  struct Def {
    int64_t* widget;
    int64_t width, height;
    const char* text;  // a number of the table, or the text itself
    const char* icon;
  };
  const Def defs[] = {{&mw.butInvite, 160, 36, "52", "btn_invite"},
                      {&mw.butNewBox, 160, 36, "15", "btn_newbox"},
                      {&mw.butManageBoxes, 160, 36, "78", "btn_manageboxes"},
                      {&mw.butSettings, 120, 36, "92", "btn_settings"},
                      {&mw.butHistory, 160, 36, "350", "history"},
                      {&mw.butTips, 24, 24, "?", nullptr}};
  for (const Def& d : defs) {
    std::string text = std::isdigit(static_cast<unsigned char>(d.text[0])) ? appText(std::atoll(d.text)) : d.text;
    int64_t icon = d.icon ? programImage(d.icon) : 0;
    int64_t made = imgButtonCreate(*d.widget, mw.window, 0, 0, d.width, d.height, text, icon);
    if (made) *d.widget = made;
    (void)freeImage(icon);
  }
}

void loadIcons(MainWindowState& mw) {
  MainWindowIcons& i = mw.icons;
  i.ownerBox = programImage("list_ownerbox");
  i.box = programImage("list_box");
  i.empty = programImage("list_empty");
  i.envelope = programImage("list_envelope");
  i.recovery = programImage("list_recovery");
  i.folder = programImage("list_folder");
  i.document = programImage("list_document");
}

void loadTrayImages(MainWindowState& mw) {
  const char* names[6] = {"tray_normal", "tray_busy", "tray_alert", "tray_normal_star", "tray_busy_star",
                          "tray_alert_star"};
  for (int i = 0; i < 6; ++i) mw.icons.tray[i] = programImage(names[i]);
  for (int i = 0; i < 3; ++i) mw.icons.status[i] = scaledImage(mw.icons.tray[i], 16, 16);
}

// The status text is set by the pull thread, which wakes the loop when it
// changes; the label is touched here, on the GUI thread.
void showStatusText(MainWindowState& mw) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(appState.textMutex);
    if (appState.statusText == mw.shownStatus) return;
    text = appState.statusText;
  }
  setWidgetText(mw.lblStatus, text);
  mw.shownStatus = std::move(text);
  mw.shownStatusAt = timerMs();
}

// One application event, without waiting: false when none was queued.
bool nextAppEvent() {
  std::unique_ptr<aevEvent> event = queueTryPopAs<aevEvent>(appState.appEventQueue.get());
  if (!event) return false;
  (void)handleAppEvent(std::move(event));
  return true;
}

// The start information waits this long after the loop began, so that the
// tree has had its first filling.
constexpr int64_t kStartInfoDelayMs = 800;

// Whether the start information may still come: a tree with an item, or a
// start with the session, rules it out for good.
bool startInfoPending(MainWindowState& mw) {
  if (!mw.loopStarted || mw.startInfoDone) return false;
  if (!mw.treeList.empty() || appState.startedMinimized.load()) mw.startInfoDone = true;
  return !mw.startInfoDone;
}

// The welcome window, once, for a user who has no box on this computer.
void startInformation(MainWindowState& mw) {
  if (!startInfoPending(mw) || steadyMs() - mw.loopStartMs <= kStartInfoDelayMs) return;
  mw.startInfoDone = true;
  int64_t choice = wStartInfo(mw.window);
  // The account was checked by the window itself.
  if (choice == 1) (void)openNewBoxWindow(mw.window);
  if (choice == 2) (void)openManageBoxes(mw.window);
}

// How long a start with the session waits for a tray to take the icon
// before the window shows itself minimised.
constexpr int64_t kTrayVerdictMs = 3000;

// A start with the session and no tray: the window shows minimised, the
// only way back to it.
void trayVerdict(MainWindowState& mw) {
  if (mw.trayVerdictAt < 0) return;
  if (trayIconEmbedded(MAIN_TRAY_ICON)) {
    mw.trayVerdictAt = -1;
  } else if (steadyMs() >= mw.trayVerdictAt) {
    mw.trayVerdictAt = -1;
    hideWindow(mw.window, false);
  }
}

// The idle wait ends when the start information or the tray's verdict falls due.
int64_t idleLimit(MainWindowState& mw, int64_t idleMs) {
  auto sooner = [](int64_t limit, int64_t due) { return limit < 0 ? due : std::min(limit, due); };
  if (mw.trayVerdictAt >= 0) idleMs = sooner(idleMs, std::max<int64_t>(0, mw.trayVerdictAt - steadyMs()));
  if (!startInfoPending(mw)) return idleMs;
  return sooner(idleMs, std::max<int64_t>(0, mw.loopStartMs + kStartInfoDelayMs + 1 - steadyMs()));
}

}  // namespace

MainWindowState& mainWindowState() {
  GuiState& g = guiState();
  if (!g.mainWindow) g.mainWindow = std::make_shared<MainWindowState>();
  return *g.mainWindow;
}

WindowPlace placeOnScreen(WindowPlace stored, int64_t screenW, int64_t screenH) {
  const bool titleBarShows = stored.x >= 0 && stored.y >= 0 && stored.x + stored.w <= screenW &&
                             stored.y + kTitleBarHeight <= screenH;
  if (titleBarShows) return stored;
  // Moved as little as takes it back, the whole window on the screen where
  // it fits, else its top-left corner in the screen's.
  stored.x = std::clamp<int64_t>(stored.x, 0, std::max<int64_t>(0, screenW - stored.w));
  stored.y = std::clamp<int64_t>(stored.y, 0, std::max<int64_t>(0, screenH - stored.h));
  return stored;
}

// The widest a column of addresses grows to show its longest one, at 96 dpi.
constexpr int64_t kAddressColumnLimit = 360;

std::vector<int64_t> fileColumnWidths(double s, int64_t width) {
  // Local copy, name, size, date, published: the name takes what is left.
  int64_t name = std::max(width - scaled(430, s), scaled(80, s));
  return {scaled(85, s), name, scaled(80, s), scaled(150, s), scaled(85, s)};
}

std::vector<int64_t> detailColumnWidths(double s, int64_t width) {
  // Version, size, date, parent, user, published: the user takes what is left.
  int64_t user = std::max(width - scaled(485, s), scaled(80, s));
  return {scaled(60, s), scaled(80, s), scaled(150, s), scaled(80, s), user, scaled(85, s)};
}

int64_t columnForValues(int64_t given, int64_t need, int64_t limit) {
  return std::max(given, limit > 0 ? std::min(need, limit) : need);
}

int64_t layoutColumns() {
  MainWindowState& mw = mainWindowState();
  double s = guiScaleFactor();
  std::vector<int64_t> f = fileColumnWidths(s, widgetWidth(mw.files));
  f[3] = columnForValues(f[3], widgetColumnNeed(mw.files, 3));
  for (size_t i = 0; i < f.size(); ++i) setWidgetColumnWidth(mw.files, static_cast<int64_t>(i), f[i]);
  std::vector<int64_t> d = detailColumnWidths(s, widgetWidth(mw.details));
  // The date whole, and the user's address up to a width past which the
  // list scrolls sideways rather than hiding the other columns.
  d[2] = columnForValues(d[2], widgetColumnNeed(mw.details, 2));
  d[4] = columnForValues(d[4], widgetColumnNeed(mw.details, 4), scaled(kAddressColumnLimit, s));
  for (size_t i = 0; i < d.size(); ++i) setWidgetColumnWidth(mw.details, static_cast<int64_t>(i), d[i]);
  return drawBanner();
}

int64_t drawBanner() {
  MainWindowState& mw = mainWindowState();
  int64_t width = windowWidth(mw.window);
  if (width == mw.bannerWidth || width < 1) return 0;
  mw.bannerWidth = width;
  double d = GetDpiScale();
  int64_t height = std::lround(80 * d);
  // The provider's logo when it sent one, else the program's own.
  int64_t logo = outsidePictureOr(dataPaths().dataFolder + "Logo.png", "logo");
  // Only the part the window shows is made: the banner is 40 times as wide
  // as tall, and decoding it whole took a window's start longer than the
  // rest of its header.
  int64_t header = programImageStart("banner", height, width);
  int64_t logoHeight = std::lround(0.6 * static_cast<double>(height));
  int64_t logoWidth = imageHeight(logo) > 0 ? imageWidth(logo) * logoHeight / imageHeight(logo) : 0;
  int64_t small = logoWidth > 0 ? scaledImage(logo, logoWidth, logoHeight) : 0;
  (void)freeImage(logo);
  if (header && small && startDrawing(imageOutput(header))) {
    drawingMode(DM_ALPHA_BLEND);
    drawImageAt(small, width - logoWidth - std::lround(25 * d), std::lround(0.2 * static_cast<double>(height)));
    stopDrawing();
  }
  (void)freeImage(small);
  if (!mw.headerWidget) {
    useWidgetWindow(mw.window);
    mw.headerWidget = createWidget(TK_AUTO, WK_IMAGE, 0, 0, imageWidth(header), height, "");
  } else {
    resizeWidget(mw.headerWidget, 0, 0, imageWidth(header), height);
  }
  setWidgetImage(mw.headerWidget, header);
  (void)freeImage(mw.headerImage);
  mw.headerImage = header;
  return 0;
}

int64_t restoreMainWindow() {
  MainWindowState& mw = mainWindowState();
  hideWindow(mw.window, false);
  minimizeWindow(mw.window, false);
  // Above everything and back at once: that brings it to the front.
  stickyWindow(mw.window, true);
  stickyWindow(mw.window, false);
  setActiveWindow(mw.window);
  return 0;
}

int64_t buildMainWindow() {
  MainWindowState& mw = mainWindowState();
  auto text = findResource("windows/main.xml");
  std::string xml = text ? std::string(*text) : "";
  // The header's height follows the screen's scale.
  for (size_t at; (at = xml.find("^0^")) != std::string::npos;)
    xml.replace(at, 3, std::to_string(std::lround(GetDpiScale() * 80)));
  XmlDialog def = loadXmlDialogText(appState.appLang, xml, '~');
  if (!def.ok()) {
    VLOG(LL_CRIT, "xml error: " + def.message + " (Line: " + std::to_string(def.line) + ")");
    return 99;
  }
  mw.window = dialogOpen(def, 0);
  if (!mw.window) {
    VLOG(LL_CRIT, "Can not open main dialog: " + dialogError());
    return 99;
  }
  imgButtonDeferRendering(true);
  const int64_t win = mw.window;
  mw.tree = dialogWidget(win, "tree");
  mw.files = dialogWidget(win, "files");
  mw.details = dialogWidget(win, "details");
  mw.splitter = dialogWidget(win, "splitter");
  mw.butInvite = dialogWidget(win, "butInvite");
  mw.butNewBox = dialogWidget(win, "butNewBox");
  mw.butManageBoxes = dialogWidget(win, "butManageBoxes");
  mw.butSettings = dialogWidget(win, "butSettings");
  mw.butHistory = dialogWidget(win, "butHistory");
  mw.butTips = dialogWidget(win, "butTips");
  mw.lblStatus = dialogWidget(win, "lblStatus");
  mw.imgStatus = dialogWidget(win, "imgStatus");
  loadIcons(mw);
  if (!makeMenus()) return 99;

  WindowPlace place{settingOr("winMainX", -1), settingOr("winMainY", -1), settingOr("winMainW", 870),
                    settingOr("winMainH", 500)};
  if (int64_t screenW = 0, screenH = 0; screenSize(&screenW, &screenH)) place = placeOnScreen(place, screenW, screenH);
  resizeWindow(win, place.x, place.y, place.w, place.h);
  if (int64_t font = loadFont(guiState().windowFontName.empty() ? "Sans" : guiState().windowFontName,
                              std::lround(guiState().windowFontSize > 0 ? guiState().windowFontSize : 10)))
    for (int64_t list : {mw.details, mw.tree, mw.files}) setWidgetFont(list, font);
  makeColumns(mw);
  colourLabels(win);
  makeButtons(mw);
  for (int64_t list : {mw.details, mw.tree, mw.files}) (void)styleText(list);
  pumpWindowEvents();
  setSplitterPosition(mw.splitter, settingOr("winMainSplitterPos", 250));
  for (int64_t list : {mw.details, mw.tree, mw.files}) setFixedRowHeights(list);

  mw.treeView = widgetListView(mw.tree);
  mw.filesView = widgetListView(mw.files);
  mw.detailsView = widgetListView(mw.details);
  mw.lastTreeIndex = -1;
  mw.lastFileIndex = -1;
  mw.activeView = mw.tree;
  (void)loadTree(1);

  enableDrop(win, mw.files, DROP_FILES);
  enableDrop(win, mw.tree, DROP_FILES);
  // Text is taken too (after files, so a drag that offers both comes as
  // files): what an archive viewer or another program drags then reaches the
  // drop handling, which tells the user how to copy such files instead.
  enableDrop(win, mw.files, DROP_TEXT);
  enableDrop(win, mw.tree, DROP_TEXT);
  loadTrayImages(mw);
  (void)updateTrayIcon();
  if (appState.startedMinimized.load()) {
    // Started with the session: only the tray icon shows, unless there is
    // no tray to come back from. A tray takes the icon some moments later,
    // so that is judged by the loop, without waiting here.
    minimizeWindow(win, true);
    mw.trayVerdictAt = steadyMs() + kTrayVerdictMs;
  } else {
    hideWindow(win, false);
  }
  pumpWindowEvents();
  (void)imgButtonsRedraw(win);
  (void)layoutColumns();
  watchPointer(win);
  setStandingInputHook(&trayWhileHeld);
  addKeyboardShortcut(win, SC_CONTROL | SC_ALT | kKeyD, MM_DIAGNOSTICS);
  addKeyboardShortcut(win, kKeyF5, MM_REFRESH);
  (void)updateDetails();
  if (!guiState().dialogHandlers) guiState().dialogHandlers = newHandlerList();
  // The corner popup animates through the handler list, so it keeps moving
  // while a dialog runs its own loop.
  mw.notifier = notifierOpen(guiState().dialogHandlers.get(), "vantoro", 2);
  return 0;
}

namespace {

// Marks the loop as held while one of its handlers runs (it may open a
// window with a loop of its own).
class Held {
 public:
  explicit Held(MainWindowState& mw) : mw_(mw) { ++mw_.heldDepth; }
  ~Held() { --mw_.heldDepth; }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  MainWindowState& mw_;
};

}  // namespace

bool mainLoopTurn(int64_t idleMs) {
  MainWindowState& mw = mainWindowState();
  int64_t event = waitWindowEvent(0);
  bool busy = event != WE_NONE;
  Held held(mw);
  if (busy) (void)mainEventHandler(event);
  if (nextAppEvent()) busy = true;
  showStatusText(mw);
  // The first size a shown window gets comes without a resize event (and a
  // window started hidden gets it only when it comes back).
  if (windowVisible(mw.window) && windowWidth(mw.window) > 1 && windowWidth(mw.window) != mw.bannerWidth)
    (void)layoutColumns();
  // Asking where the pointer is costs a round trip to the X server; the
  // answer can only differ after an event of the window system (a timer of
  // GTK's own wakes the loop with nothing changed). The history window's
  // share (its buttons' hover, its grid's place) follows the same events.
  const uint64_t serial = windowEventSerial();
  const bool news = busy || serial != mw.hoverSerial;
  if (news && (!windowMinimized(mw.window) || mw.historyWindow)) {
    mw.hoverSerial = serial;
    if (!windowMinimized(mw.window)) (void)imgButtonsHover(mw.window);
    if (mw.historyWindow) (void)historyLoopPass();
  }
  (void)callHandlers(guiState().dialogHandlers.get(), busy ? event : 0, 0, 0, 0);
  startInformation(mw);
  trayVerdict(mw);
  // No period: input, posted events, a changed status text and the quit
  // flag each wake the wait.
  if (!busy && !appState.quitFlag.load()) {
    // The loop itself waits here: what the user does queues for it.
    --mw.heldDepth;
    idleWait(idleLimit(mw, idleMs));
    ++mw.heldDepth;
  }
  return busy;
}

void startMainLoop() {
  MainWindowState& mw = mainWindowState();
  mw.loopStartMs = steadyMs();
  mw.loopStarted = true;
}

void endMainWindow() {
  MainWindowState& mw = mainWindowState();
  scanTree();
  closeHistoryWindow();
  // The workers are waited for next, up to seconds: nothing of the program
  // stays on screen meanwhile.
  hideWindow(mw.window, true);
  setTrayVisible(MAIN_TRAY_ICON, false);
  pumpWindowEvents();
}

int64_t runMainWindow() {
  if (buildMainWindow() != 0) return 99;
  if (appState.diagnosticsAtStart.exchange(false)) {
    Held held(mainWindowState());
    (void)doDiagnostics();
  }
  startMainLoop();
  while (!appState.quitFlag.load()) (void)mainLoopTurn(-1);
  endMainWindow();
  return 0;
}

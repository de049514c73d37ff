#include "gui/dialogs/busy.h"
#include "gui/dialogs/modal.h"
#include "gui/maincommands.h"

#include <string>

#include "app/updatecheck.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/programs.h"
#include "gui/appeventhandler.h"
#include "gui/boxtree.h"
#include "gui/diagnostics.h"
#include "gui/dialogs/invite.h"
#include "gui/dialogs/manageboxes.h"
#include "gui/dialogs/members.h"
#include "gui/dialogs/newbox.h"
#include "gui/dialogs/properties.h"
#include "gui/entrycommands.h"
#include "gui/filelist.h"
#include "gui/history/history.h"
#include "gui/imgbutton.h"
#include "gui/mainwindow.h"
#include "gui/notifier.h"
#include "gui/tips.h"
#include "gui/toolkit/toolkit.h"
#include "gui/winhelpers.h"
#include "store/dbconst.h"

namespace {

void treeEvent(MainWindowState& mw, int64_t type) {
  aevPush(AEV_SELECTION, 0, "");
  if (type == WT_RIGHT_CLICK) {
    mw.activeView = mw.tree;
    if (getFileEntryFromTree()) {
      (void)updateGuiState(mw.tree);
      showPopupMenu(MENU_CONTEXT, mw.window);
    }
  } else if (type == WT_DOUBLE_CLICK) {
    mw.activeView = mw.tree;
    treeEntry* entry = getFileEntryFromTree();
    if (entry && (entry->perms & FILE_PERM_FOLDER)) openEntry(*entry);
    int64_t index = mw.treeView ? mw.treeView->selected() : -1;
    if (index >= 0) mw.treeView->expand(index, true);
  }
}

// The window's place and size, read together: each reading of the place
// asks the X server for the window's frame.
struct Geometry {
  int64_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Geometry&) const = default;
};

Geometry geometryOf(int64_t window) {
  Geometry g;
  windowPlace(window, &g.x, &g.y);
  g.w = windowWidth(window);
  g.h = windowHeight(window);
  return g;
}

void storeGeometry(MainWindowState& mw, const Geometry& g) {
  if (g.x > -1 && g.w > 10) {
    setSetting("winMainW", std::to_string(g.w));
    setSetting("winMainH", std::to_string(g.h));
    setSetting("winMainX", std::to_string(g.x));
    setSetting("winMainY", std::to_string(g.y));
    setSetting("winMainSplitterPos", std::to_string(splitterPosition(mw.splitter)));
  }
}

// Moves and resizes arrive in bursts; the pending ones are dropped, and when
// the geometry changed again meanwhile the last one is handled once more, so
// the stored geometry is the final one. Only the burst goes: a click that
// came with it (a window just restored from the tray moves and is clicked
// again at once) is still handled.
void movedOrResized(MainWindowState& mw) {
  Geometry g = geometryOf(mw.window);
  for (int pass = 0; pass < 4; ++pass) {
    storeGeometry(mw, g);
    (void)imgButtonsRedraw(mw.window);
    (void)layoutColumns();
    (void)dropMoveAndSizeEvents(mw.window);
    const Geometry now = geometryOf(mw.window);
    if (now == g) break;
    g = now;
  }
}

void closeRequested(MainWindowState& mw) {
  if (getSetting("CloseButtonMinimizes") == "0") {
    appState.quitFlag = true;
    return;
  }
  minimizeWindow(mw.window, true);
  // Without a tray to come back from, a hidden window would leave the
  // program running with nothing on screen: it stays minimised instead.
  if (trayIconEmbedded(MAIN_TRAY_ICON)) hideWindow(mw.window, true);
}

void trayEvent(MainWindowState& mw, int64_t type) {
  if (type == WT_LEFT_CLICK) {
    if (windowMinimized(mw.window)) minimizeWindow(mw.window, false);
    aevPush(AEV_RESTORE, 0, "");
    (void)runUpdateCheck(false);
  } else if (type == WT_RIGHT_CLICK) {
    showPopupMenu(MENU_TRAY, mw.window);
  }
}

void menuEvent(MainWindowState& mw, int64_t menu) {
  switch (menu) {
    case MM_REFRESH:
      (void)refreshMainWindow();
      break;
    case MM_TRAY_OPEN:
      if (windowMinimized(mw.window)) minimizeWindow(mw.window, false);
      aevPush(AEV_RESTORE, 0, "");
      break;
    case MM_TRAY_EXIT:
      appState.quitFlag = true;
      break;
    case MM_INVITE:
      (void)inviteSelected(mw.window);
      break;
    case MM_MEMBERS:
      (void)membersSelected(mw.window);
      break;
    case MM_PROPERTIES:
      (void)propertiesSelected(mw.window);
      break;
    case MM_DIAGNOSTICS:
      (void)doDiagnostics();
      break;
    default:
      (void)entryMenuCommand(menu);
      break;
  }
}

}  // namespace

namespace {

// A box window for the box of the tree's selected entry, modal over the main
// window; without an entry the text `noEntryText` (0: nothing at all).
int64_t boxWindowSelected(int64_t mainWindow, int64_t (*open)(int64_t, int64_t, const std::string&),
                          int64_t noEntryText = 0) {
  const treeEntry* entry = getFileEntryFromTree();
  if (!entry) {
    if (noEntryText != 0) (void)showInfoBox(appText(noEntryText));
    return 0;
  }
  // The entry belongs to the tree, which the window's passes may reload.
  const int64_t boxId = entry->boxId;
  const std::string boxName = entry->boxName;
  (void)open(mainWindow, boxId, boxName);
  return 0;
}

}  // namespace

int64_t inviteSelected(int64_t mainWindow) { return boxWindowSelected(mainWindow, &wInvite, 181); }

int64_t openSettingsWindow(int64_t mainWindow) {
  ModalOver modal(mainWindow);
  (void)runSettingsWindow(mainWindow, nullptr);
  return 0;
}

int64_t membersSelected(int64_t mainWindow) { return boxWindowSelected(mainWindow, &wBoxMembers); }

int64_t propertiesSelected(int64_t mainWindow) { return boxWindowSelected(mainWindow, &wBoxProperties); }

int64_t openManageBoxes(int64_t mainWindow) {
  // The list is fetched under the overlay before the window opens over it.
  BusyState busy(mainWindow);
  ModalOver modal(mainWindow);
  (void)wManageBoxes(mainWindow, [mainWindow](int64_t event) {
    // Its input is off while it is disabled; moves, resizes and the tray go on.
    if (event != WE_NONE && event != WE_WIDGET) (void)mainEventHandler(event);
    (void)imgButtonsHover(mainWindow);
    (void)callHandlers(guiState().dialogHandlers.get(), event, eventType(), eventWidget(), eventWindow());
  });
  return 0;
}

void openEntry(const treeEntry& entry) { openUrlOrFile(getEntryLocalPath(entry)); }

int64_t refreshMainWindow() {
  (void)loadTree(0);
  updateFiles();
  (void)layoutColumns();
  return 0;
}

bool trayWhileHeld(int64_t event, int64_t window, int64_t type, int64_t menuEntry) {
  if (!guiState().mainWindow) return false;
  MainWindowState& mw = mainWindowState();
  if (mw.window == 0 || window != mw.window || mw.heldDepth == 0) return false;
  if (event == WE_TRAY && type == WT_RIGHT_CLICK) {
    showPopupMenu(MENU_TRAY, mw.window);
    return true;
  }
  if ((event == WE_TRAY && type == WT_LEFT_CLICK) || (event == WE_MENU && menuEntry == MM_TRAY_OPEN)) {
    // Nothing holds the input (a handler of the loop's own is pumping
    // events): the loop restores the window as usual.
    if (!raiseInputWindow(mw.window)) return false;
    hideWindow(mw.window, false);
    if (windowMinimized(mw.window)) minimizeWindow(mw.window, false);
    // Once more: the main window just shown must not cover it.
    (void)raiseInputWindow(mw.window);
    return true;
  }
  if (event == WE_MENU && menuEntry == MM_TRAY_EXIT) {
    // As a quit signal ends it: every window waiting for an answer closes as
    // its close button closes it (a message box too, which the flag alone
    // leaves showing), and the program then shuts down as ever.
    appState.quitFlag.request();
    return true;
  }
  return false;
}

int64_t mainEventHandler(int64_t event) {
  MainWindowState& mw = mainWindowState();
  // A click on the notification popup lets its next tick hide it.
  if (event == WE_WIDGET && mw.notifier && eventWidget() == mw.notifier) {
    if (eventType() == WT_LEFT_CLICK) (void)notifierClear(0);
    return 0;
  }
  // The activity history window is modeless: its events come through here.
  if (event != WE_NONE && mw.historyWindow != 0 && eventWindow() == mw.historyWindow)
    return historyEventHandler(event);
  if (event == WE_NONE || eventWindow() != mw.window || mw.window == 0) return 0;
  switch (event) {
    case WE_WIDGET: {
      int64_t widget = eventWidget(), type = eventType();
      if (widget == mw.tree) treeEvent(mw, type);
      if (widget == mw.files) {
        fileListEvent(type);
        (void)filesMenuClick(type);
      }
      if (widget == mw.details && type == WT_RIGHT_CLICK) detailsRightClick();
      if (widget == mw.butNewBox && type == WT_LEFT_CLICK && !imgButtonIsDisabled(widget))
        (void)newBoxCommand(mw.window);
      if (widget == mw.butManageBoxes && type == WT_LEFT_CLICK && !imgButtonIsDisabled(widget))
        (void)openManageBoxes(mw.window);
      if (widget == mw.butTips) (void)showTips();
      if (widget == mw.butHistory && type == WT_LEFT_CLICK && !imgButtonIsDisabled(widget)) {
        if (mw.historyWindow)
          closeHistoryWindow();
        else
          return wActivityHistory(mw.window, 0, mw.lastHistoryView, "", 0);
      }
      if (widget == mw.butInvite && type == WT_LEFT_CLICK && !imgButtonIsDisabled(widget))
        (void)inviteSelected(mw.window);
      if (widget == mw.butSettings && type == WT_LEFT_CLICK && !imgButtonIsDisabled(widget))
        return openSettingsWindow(mw.window);
      if (widget == mw.splitter) {
        (void)layoutColumns();
        setSetting("winMainSplitterPos", std::to_string(splitterPosition(mw.splitter)));
      }
      break;
    }
    case WE_MOVE:
    case WE_SIZE:
      movedOrResized(mw);
      break;
    case WE_CLOSE:
      closeRequested(mw);
      break;
    case WE_TRAY:
      trayEvent(mw, eventType());
      break;
    case WE_MENU:
      menuEvent(mw, eventMenu());
      break;
    case WE_DROP:
      (void)dropFilesCommand(eventWidget(), eventDropKind(), eventDropFiles());
      break;
    default:
      break;
  }
  return 0;
}

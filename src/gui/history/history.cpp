/*
 * Runs the activity history window from opening to closing. wActivityHistory builds the frame,
 * whose fill step looks up the widgets and creates the grid, and then runs the first search; after
 * that historyEventHandler starts further ones from the filters, the refresh button, the Return
 * key or a pause in typing. The functions share one static HistoryWindowState, in which a window
 * of 0 means closed. Its events and the grid's rows belong together, because a row refers to its
 * entry by index.
 */
#include "gui/history/history.h"

#include <cmath>

#include "box/listing.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/clock.h"
#include "core/dates.h"
#include "core/strings.h"
#include "gui/dialogs/frame.h"
#include "gui/grid/grid.h"
#include "gui/imgbutton.h"
#include "gui/mainwindow.h"
#include "gui/notifier.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/toolkit.h"
#include "gui/winhelpers.h"
#include "gui/toolkit/keys.h"

namespace {

constexpr int64_t kLineColour = 0x999999;

// The last-viewed time the open window was given: every search of it uses
// the same one, so "since last viewed" lists the same span whatever started
// the search.
int64_t openLastViewed = 0;

void runSearch() { (void)activityFillEvents(openLastViewed); }

// Arms the window's one-shot timer for the pending free-text search.
void armSearchTimer(HistoryWindowState& h) {
  // With the last keystroke at 1000 and the time now 1200, remaining gives 1301, which leads to
  // 2501, the first moment due() accepts. With nothing pending it gives -1, which becomes 0 and
  // stops the timer.
  const int64_t wait = h.search.remaining(timerMs());
  setWindowTimer(h.window, HISTORY_SEARCH_TIMER, wait < 0 ? 0 : wait);
}

// The widgets have to be stored in h before the lists are filled: activityFillBoxlist and
// activityFillUserlist take their combos from historyWindowState(). Without a last-viewed time the
// date filter starts at index 0, today, instead of 5.
void fillWindow(HistoryWindowState& h, int64_t window, int64_t boxId, int64_t lastViewed, const std::string& member,
                int64_t typeIndex) {
  h.window = window;
  h.butClose = dialogWidget(window, "butClose");
  h.butRefresh = dialogWidget(window, "butRefresh");
  h.butExport = dialogWidget(window, "butExport");
  h.cboByBox = dialogWidget(window, "cboByBox");
  h.cboByDate = dialogWidget(window, "cboByDate");
  h.cboByType = dialogWidget(window, "cboByType");
  h.cboByUser = dialogWidget(window, "cboByUser");
  h.strBySubject = dialogWidget(window, "strBySubject");
  h.strDetails = dialogWidget(window, "strDetails");
  h.lstActivity = dialogWidget(window, "lstActivity");
  for (const char* line : {"lineFilter", "lineResult", "lineDetails"})
    setWidgetColours(dialogWidget(window, line), -1, kLineColour);
  (void)fillComboFromList(h.cboByDate, appText(362), lastViewed == 0 ? 0 : 5, "");
  (void)fillComboFromList(h.cboByType, appText(363), typeIndex, "");
  (void)activityFillBoxlist(boxId);
  (void)activityFillUserlist(member);

  // The grid lies over the list's place, which therefore has to take its
  // room in the layout.
  hideWidget(h.lstActivity, false);
  // Set first, so that the grid is created in this window. The size given to it is provisional;
  // resizeHistoryGrid puts it on the list's place.
  useWidgetWindow(window);
  h.grid = gridCreate(10, 10, 500, 460, GRID_AUTOWIDTH);
  (void)gridSetStyle(h.grid, gridWindowStyle());
  (void)activityRowImages();
  // The grid follows the list's place each time layout moves or sizes it.
  onWidgetResize(h.lstActivity, [] { (void)resizeHistoryGrid(); });
}

}  // namespace

HistoryWindowState& historyWindowState() {
  static HistoryWindowState state;
  return state;
}

// Adds the fields from index 1 on. A number counts only in a last bracket pair that ends the field
// and holds nothing but digits and minus signs: Files[12] gives the name Files with data 12, while
// Files[x] stays whole and gets no data.
int64_t fillComboFromList(int64_t combo, const std::string& items, int64_t select, const std::string& show) {
  clearWidgetItems(combo);
  std::vector<std::string> fields;
  (void)SplitString(items, ";", fields);
  for (size_t i = 1; i < fields.size(); ++i) {
    const std::string& field = fields[i];
    std::string name = field;
    int64_t data = 0;
    bool hasData = false;
    const size_t open = field.rfind('[');
    if (!field.empty() && field.back() == ']' && open != std::string::npos) {
      const std::string number = field.substr(open + 1, field.size() - open - 2);
      if (!number.empty() && number.find_first_not_of("-0123456789") == std::string::npos) {
        name = field.substr(0, open);
        data = std::atoll(number.c_str());
        hasData = true;
      }
    }
    const int64_t item = addWidgetItem(combo, -1, name);
    if (hasData) setWidgetItemData(combo, item, data);
  }
  if (select >= 0) setWidgetState(combo, select);
  if (!show.empty()) setWidgetText(combo, show);
  return 0;
}

// Item 0 is the entry for all boxes and is given no data, so a search reads data only from items
// above 0. A boxId that is not listed leaves item 0 selected.
int64_t activityFillBoxlist(int64_t boxId) {
  const HistoryWindowState& h = historyWindowState();
  clearWidgetItems(h.cboByBox);
  (void)addWidgetItem(h.cboByBox, 0, appText(360));
  int64_t select = 0;
  std::vector<BoxChoice> boxes;
  (void)listBoxesByName(boxes);
  for (const BoxChoice& box : boxes) {
    const int64_t item = addWidgetItem(h.cboByBox, -1, box.name);
    setWidgetItemData(h.cboByBox, item, box.id);
    if (box.id == boxId && boxId != 0) select = item;
  }
  setWidgetState(h.cboByBox, select);
  return 0;
}

int64_t activityFillUserlist(const std::string& member) {
  const HistoryWindowState& h = historyWindowState();
  clearWidgetItems(h.cboByUser);
  (void)addWidgetItem(h.cboByUser, 0, appText(361));
  int64_t select = 0;
  std::vector<std::string> emails;
  (void)listMemberAddresses(emails);
  for (const std::string& email : emails) {
    const int64_t item = addWidgetItem(h.cboByUser, -1, email);
    // The comparison is exact: an address that is not listed, or differs in case, leaves the entry
    // for all members selected.
    if (!member.empty() && email == member) select = item;
  }
  setWidgetState(h.cboByUser, select);
  return 0;
}

int64_t activityFillGrid(const std::vector<historyEntry>& events) {
  return activityFillGrid(historyWindowState().grid, events);
}

// Refills the event list and the grid in one go, so that the index in each row fits h.events. The
// details are emptied last, as they described a row of the former list.
int64_t activityFillEvents(int64_t lastViewed) {
  HistoryWindowState& h = historyWindowState();
  const int64_t sinceLocal = activitySinceLocal(widgetState(h.cboByDate), lastViewed);
  const int64_t boxItem = widgetState(h.cboByBox);
  const int64_t boxId = boxItem > 0 ? widgetItemData(h.cboByBox, boxItem) : 0;
  const int64_t mask = activityTypeMask(widgetState(h.cboByType));
  const std::string member = widgetState(h.cboByUser) > 0 ? widgetText(h.cboByUser) : "";
  const std::string subject = Trim(widgetText(h.strBySubject));
  const int64_t since = activitySinceUTC(sinceLocal);
  h.lastSince = since;
  h.lastBoxId = boxId;
  h.lastMask = mask;
  h.lastMember = member;
  h.lastSubject = subject;
  ++h.searches;
  (void)getEvents(h.events, since, boxId, mask, member, subject);
  (void)activityFillGrid(h.events);
  (void)gridRedraw(h.grid);
  // The search runs while the user may still be typing: the field gets the
  // keyboard back as it was left, not with its text selected for the next
  // key to replace.
  if (subject.empty() && h.grid)
    setWidgetFocus(h.grid->canvas);
  else
    setWidgetFocusKeepingCaret(h.strBySubject);
  (void)notifyClearAll();
  setWidgetText(h.strDetails, "");
  return 0;
}

int64_t wActivityHistory(int64_t /*parent*/, int64_t boxId, int64_t lastViewed, const std::string& member,
                         int64_t typeIndex) {
  HistoryWindowState& h = historyWindowState();
  // One window at a time: a second call leaves the open one and its filters as they are.
  if (h.window) return 0;
  FrameSpec spec;
  spec.name = "history";
  spec.mainDialog = false;
  spec.bannerWidthFactor = 3;
  spec.styledLabels = {"lblFilter", "lblByBox",     "lblByDate", "lblByType",
                       "lblByUser", "lblBySubject", "lblResult", "lblDetails"};
  const std::pair<int64_t, int64_t> buttonTexts[] = {{110, 77}, {111, 357}, {112, 379}};
  const char* const icons[] = {"btn_close", "btn_refresh", "btn_export"};
  for (size_t i = 0; i < 3; ++i) {
    FrameButton button;
    button.id = buttonTexts[i].first;
    button.text = appText(buttonTexts[i].second);
    button.icon = icons[i];
    spec.buttons.push_back(std::move(button));
  }
  // Holds this call's arguments by reference, so it may run only inside open() below, not after
  // this function has returned.
  spec.fill = [&](int64_t window) { fillWindow(h, window, boxId, lastViewed, member, typeIndex); };
  h.frame = std::make_unique<DialogFrame>(std::move(spec));
  // The fill step may already have made the grid, which is freed apart from the frame. Resetting
  // the state puts window back to 0, so a later call can try again.
  if (h.frame->open(0) != 0) {
    if (h.grid) (void)gridFree(h.grid);
    h = HistoryWindowState{};
    return 99;
  }
  // Set before the first runSearch, which reads it.
  openLastViewed = lastViewed;
  h.searches = 0;
  h.search = SearchDelay{};
  mainWindowState().historyWindow = h.window;
  addKeyboardShortcut(h.window, kKeyReturn, HISTORY_RETURN_MENU);
  pumpWindowEvents();
  (void)resizeHistoryGrid();
  runSearch();
  return 0;
}

int64_t resizeHistoryGrid() {
  HistoryWindowState& h = historyWindowState();
  if (!h.grid) return 0;
  int64_t x = 0, y = 0;
  if (!widgetPlace(h.lstActivity, &x, &y)) return 0;
  const int64_t w = widgetWidth(h.lstActivity), hh = widgetHeight(h.lstActivity);
  // Below 40 in either direction the grid is left as it was: a list of 500 by 30 changes nothing.
  if (w < 40 || hh < 40) return 0;
  (void)gridResize(h.grid, x, y, w, hh);
  return 0;
}

// Only the hover is handled here; the grid follows the list through its resize callback and the
// move and size events.
int64_t historyLoopPass() {
  HistoryWindowState& h = historyWindowState();
  if (!h.window) return 0;
  if (!windowMinimized(h.window)) (void)imgButtonsHover(h.window);
  return 0;
}

void closeHistoryWindow() {
  HistoryWindowState& h = historyWindowState();
  if (!h.window) return;
  setWindowTimer(h.window, HISTORY_SEARCH_TIMER, 0);
  if (h.grid) (void)gridFree(h.grid);
  // Cleared before the frame goes, so that a resize callback during the teardown would end at the
  // null test in resizeHistoryGrid.
  h.grid = nullptr;
  // The frame frees the image buttons, the window, the banner and the definition.
  h.frame.reset();
  h = HistoryWindowState{};
  MainWindowState& mw = mainWindowState();
  mw.historyWindow = 0;
  mw.lastHistoryView = microNow();
}

int64_t exportActivityList() {
  const HistoryWindowState& h = historyWindowState();
  setClipboardText(activityExportText(h.grid));
  (void)showInfoBox(appText(380));
  return 0;
}

// The switch acts on the event itself; the code after it then checks for a pending text search, so
// any event that gets that far can start it, not the timer alone.
int64_t historyEventHandler(int64_t event) {
  HistoryWindowState& h = historyWindowState();
  if (!h.window) return 0;
  switch (event) {
    case WE_CLOSE:
      closeHistoryWindow();
      return 0;
    // The grid is placed twice: once for this event, and again after the rest of the burst is
    // dropped, because those events can no longer bring it to the final place.
    case WE_MOVE:
    case WE_SIZE:
      (void)resizeHistoryGrid();
      (void)imgButtonsRedraw(h.window);
      // Only the burst's own moves and sizes go: the main window's clicks
      // come through the same loop.
      (void)dropMoveAndSizeEvents(h.window);
      (void)resizeHistoryGrid();
      break;
    case WE_WIDGET: {
      const int64_t widget = eventWidget(), type = eventType();
      if (type != WT_LEFT_CLICK && type != WT_CHANGE) return 0;
      if (widget == h.butClose) {
        if (type == WT_LEFT_CLICK) closeHistoryWindow();
        return 0;
      }
      if (widget == h.butRefresh || widget == h.cboByBox || widget == h.cboByDate || widget == h.cboByType ||
          widget == h.cboByUser) {
        if (widget != h.butRefresh || type == WT_LEFT_CLICK) runSearch();
      } else if (widget == h.strBySubject) {
        // Each change restarts the pause, so the search follows the last keystroke instead of
        // running once per letter.
        h.search.typed(timerMs());
        armSearchTimer(h);
      } else if (widget == h.butExport) {
        if (type == WT_LEFT_CLICK) (void)exportActivityList();
      } else if (h.grid && widget == h.grid->canvas) {
        setWidgetText(h.strDetails, activityDetails(h.grid, h.events));
      }
      break;
    }
    case WE_MENU:
      if (eventMenu() == HISTORY_RETURN_MENU) {
        // This search already covers the typed text, so the delayed one is dropped. A timer still
        // armed does no harm: at its event armSearchTimer finds nothing pending and stops it.
        h.search = SearchDelay{};
        runSearch();
      }
      break;
    default:
      break;
  }
  if (!h.window) return 0;
  // due() clears the pending mark, so the search runs once per pause. The timer is stopped because
  // another event may have got here before its own.
  if (h.search.due(timerMs())) {
    setWindowTimer(h.window, HISTORY_SEARCH_TIMER, 0);
    runSearch();
  } else if (event == WE_TIMER && eventTimer() == HISTORY_SEARCH_TIMER) {
    // Early by a tick: wait the rest.
    armSearchTimer(h);
  }
  return 0;
}

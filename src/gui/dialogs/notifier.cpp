/*
 * Lists the recent notices, each with its time and an icon for its kind, and shows the full text
 * of the one clicked or selected. The notices are copied when the window opens, and each row
 * carries its index into that copy, which the event handler uses to find the text. Column widths
 * are worked out from the list's width and the room the dates need, at the start and again
 * whenever the window moves or changes size.
 */
#include "gui/dialogs/notifier.h"

#include <algorithm>
#include <cmath>

#include "core/dates.h"
#include "core/dpiscale.h"
#include "core/lang.h"
#include "gui/dialogs/frame.h"
#include "gui/mainwindow.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/imageset.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/treeitems.h"
#include "gui/toolkit/keys.h"

namespace {

constexpr int64_t kNotifierClose = 120;

}  // namespace

// With a date column of 150 and a list 650 wide, the message gets 93 % of 500, which is 465. A
// list narrower than the date column would give a negative width, so the message stops at 0.
std::vector<int64_t> notifierColumnWidths(double scale, int64_t listWidth, int64_t dateNeed) {
  // The date and time are never cut, whatever the font makes of them.
  int64_t date = columnForValues(std::lround(150 * scale), dateNeed);
  int64_t message = std::max<int64_t>(0, std::lround(0.93 * static_cast<double>(listWidth - date)));
  return {date, message};
}

int64_t sizeNotifierColumns(int64_t list) {
  // Column 0 is measured by its contents, so the rows have to be in the list before this is
  // called.
  std::vector<int64_t> widths = notifierColumnWidths(GetDpiScale(), widgetWidth(list), widgetColumnNeed(list, 0));
  for (size_t i = 0; i < widths.size(); ++i) setWidgetColumnWidth(list, static_cast<int64_t>(i), widths[i]);
  return 0;
}

int64_t wNotifier(int64_t parent) {
  FrameSpec spec;
  spec.name = "notifier";
  spec.modalOverParent = true;
  spec.mainDialog = false;
  spec.styledLabels = {"lblHeader"};
  DialogFrame frame(spec);
  frame.spec().buttons = {{kNotifierClose, appText(77), "btn_back", [&frame] { frame.quit = true; }}};
  // A copy, so the indexes kept in the rows stay valid even if the main window's notices change
  // meanwhile.
  const std::vector<RecentNotice> notices = mainWindowState().recentNotices;
  // Loaded before the frame opens because the fill step hands them to the rows; both ways out
  // after that free them.
  int64_t warning = programImage("notify_alert"), information = programImage("notify_info");
  int64_t list = 0, detail = 0;
  frame.spec().fill = [&](int64_t window) {
    list = dialogWidget(window, "lstNotifier");
    detail = dialogWidget(window, "strDetail");
    (void)addWidgetColumn(list, -1, appText(373), 300);
    (void)addWidgetColumn(list, -1, appText(402), 100);
    for (size_t i = 0; i < notices.size(); ++i) {
      const RecentNotice& n = notices[i];
      int64_t row = treeInsertItem(list, -1, 0, formatMicroTime(n.time, "%yyyy-%mm-%dd %hh:%ii:%ss"),
                                   n.kind == 1 ? warning : information);
      if (row < 0) continue;
      // Plain text in a cell of its own: a tab in a notice stays a tab.
      setWidgetItemText(list, row, n.text, 1);
      // The index, not the row number, ties a row to its notice, so a row that could not be
      // inserted does not shift the others.
      setWidgetItemData(list, row, static_cast<int64_t>(i));
    }
    // Escape arrives as a menu event with this id and is handled in onEvent.
    addKeyboardShortcut(window, kKeyEscape, NOTIFIER_ESCAPE);
  };
  int64_t rc = frame.open(parent);
  if (rc != 0) {
    (void)freeImage(warning);
    (void)freeImage(information);
    return rc;
  }
  (void)sizeNotifierColumns(list);

  frame.onEvent = [&](int64_t event) {
    if (eventWindow() != frame.window()) return;
    if (event == WE_MENU && eventMenu() == NOTIFIER_ESCAPE) {
      frame.quit = true;
    } else if (event == WE_WIDGET && eventWidget() == list &&
               (eventType() == WT_LEFT_CLICK || eventType() == WT_CHANGE)) {
      // A click is told before the list selects its row: the row under the
      // pointer, else the selection.
      int64_t row = eventType() == WT_LEFT_CLICK ? widgetItemAt(list, eventPointerX(), eventPointerY()) : -1;
      if (row < 0) {
        std::vector<int64_t> rows = treeSelectedItems(list);
        row = rows.empty() ? -1 : rows.front();
      }
      // -1 stands for no row at all; the range check below then leaves the detail text as it is.
      int64_t at = row < 0 ? -1 : widgetItemData(list, row);
      if (at >= 0 && at < static_cast<int64_t>(notices.size()))
        setWidgetText(detail, notices[static_cast<size_t>(at)].text);
    } else if (event == WE_MOVE || event == WE_SIZE) {
      // Before the frame draws its buttons again for the new size.
      (void)sizeNotifierColumns(list);
    }
  };
  (void)frame.run();
  // The window closes before the images its rows show are freed.
  frame.close();
  (void)freeImage(warning);
  (void)freeImage(information);
  return 0;
}

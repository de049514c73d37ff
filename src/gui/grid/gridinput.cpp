// The grid list's input: clicks, column drags, the wheel, the scroll bars,
// the keys and the filter field, and the widgets that bring them.
#include <algorithm>
#include <cstdlib>

#include "gui/grid/grid.h"
#include "gui/grid/gridshow.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/keys.h"

namespace {

// GDK key values.
constexpr int64_t kKeyUp = 0xff52, kKeyDown = 0xff54, kKeyLeft = 0xff51, kKeyRight = 0xff53;
constexpr int64_t kKeySpace = 0x20, kKeyF = 'F';
constexpr int64_t kCursorDoubleArrow = 108;  // GDK_SB_H_DOUBLE_ARROW

// The column drag, shared by all grids (one pointer).
struct ResizeState {
  // Refreshed by each move outside a drag; a left press reads it to choose the column to resize.
  // -1 means no border is near.
  int64_t borderColumn = -1;  // the border under the pointer
  int64_t column = -1;        // the column being resized
  bool resizing = false;
  // Remembers which cursor is set, so the toolkit is called only when the pointer enters or leaves
  // a border.
  bool cursorShown = false;
  bool endedDrag = false;  // the click that a drag's release brings selects nothing
};
ResizeState resize;

// The list that owns the row: a row without a parent is a top-level one and lives in the grid
// itself.
std::vector<std::unique_ptr<gridRow>>& siblingsOf(gridInstance* grid, gridRow* row) {
  return row->parent ? row->parent->children : grid->rows;
}

int64_t indexIn(const std::vector<std::unique_ptr<gridRow>>& list, const gridRow* row) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].get() == row) return static_cast<int64_t>(i);
  return -1;
}

// Goes through the whole tree, so children hidden under a collapsed row lose their selection too.
void clearSelection(std::vector<std::unique_ptr<gridRow>>& rows) {
  for (auto& row : rows) {
    row->selected = 0;
    clearSelection(row->children);
  }
}

// Refilters only if a text was set, and draws nothing: the callers redraw, and gridShow drops the
// field once filterMode is 0.
void leaveFilterMode(gridInstance* grid) {
  grid->filterMode = 0;
  if (!grid->filterText.empty()) {
    grid->filterText.clear();
    (void)gridFilterRows(grid->rows, "");
  }
}

void toggleFilterMode(gridInstance* grid) {
  if (grid->filterMode)
    leaveFilterMode(grid);
  else
    grid->filterMode = 1;
}

// The first row of a list leads to its parent. At the first top-level row the result is null,
// which gridKeyDown takes as no move.
gridRow* rowAbove(gridInstance* grid, gridRow* row) {
  auto& list = siblingsOf(grid, row);
  const int64_t i = indexIn(list, row);
  if (i > 0) {
    gridRow* previous = list[static_cast<size_t>(i - 1)].get();
    if (!previous->children.empty() && previous->expanded) return previous->children.back().get();
    return previous;
  }
  return row->parent;
}

// Tries the first visible child, then the next sibling, then the sibling after the parent; null
// means there is nowhere to go.
gridRow* rowBelow(gridInstance* grid, gridRow* row) {
  if (!row->children.empty() && row->expanded) return row->children.front().get();
  auto& list = siblingsOf(grid, row);
  const int64_t i = indexIn(list, row);
  if (i >= 0 && static_cast<size_t>(i + 1) < list.size()) return list[static_cast<size_t>(i + 1)].get();
  gridRow* parent = row->parent;
  if (!parent) return nullptr;
  auto& upper = siblingsOf(grid, parent);
  const int64_t j = indexIn(upper, parent);
  if (j >= 0 && static_cast<size_t>(j + 1) < upper.size()) return upper[static_cast<size_t>(j + 1)].get();
  return nullptr;
}

void postChange(gridInstance* grid) {
  if (grid->canvas) postWindowEvent(WE_WIDGET, widgetWindow(grid->canvas), grid->canvas, WT_CHANGE);
}

void pointerMoved(gridInstance* grid, int64_t px, int64_t py) {
  // The drag state is shared by all grids, so the column index is checked against this grid before
  // it is used.
  if (resize.resizing && resize.column >= 0 && resize.column <= grid->lastColumn) {
    gridColumn& col = grid->columns[resize.column];
    // hOffset is zero or negative when scrolled right, so the column's left edge on screen is x +
    // hOffset. With x 120, hOffset -40 and the pointer at 200 the width is 120; at 90 it would be
    // 10, and a row height of 20 takes its place.
    col.width = std::max(grid->rowHeight, px - col.x - grid->hOffset);
    (void)gridSetColumnWidth(grid, resize.column, col.width);
    (void)gridRedraw(grid);
    // Border and cursor stay as they are during the drag, even when the pointer leaves the header
    // strip.
    return;
  }
  resize.borderColumn = -1;
  // Borders can be grabbed only in the top strip, one row high, of a grid with two or more columns
  // that does not size them itself.
  if (py <= grid->rowHeight && grid->lastColumn >= 1 && !(grid->flags & GRID_AUTOWIDTH)) {
    for (int64_t c = 0; c <= grid->lastColumn; ++c) {
      const gridColumn& col = grid->columns[c];
      // Two pixels to either side count. A column at 0, 100 wide, with hOffset -30 has its border
      // at 70, so 68 to 72 match; the first match wins.
      if (std::abs(px - (col.x + col.width + grid->hOffset)) < 3) {
        resize.borderColumn = c;
        break;
      }
    }
  }
  if (resize.borderColumn >= 0 && !resize.cursorShown) {
    setWidgetCursor(grid->canvas, kCursorDoubleArrow);
    resize.cursorShown = true;
  } else if (resize.borderColumn < 0 && resize.cursorShown) {
    setWidgetCursor(grid->canvas, -1);
    resize.cursorShown = false;
  }
}

// Tests in order: the click left over from a drag, the filter button, then the rows. Each of the
// first two ends the handling, so the selection stays untouched.
void leftClick(gridInstance* grid, int64_t px, int64_t py, int64_t modifiers) {
  const int64_t rh = grid->rowHeight;
  if (resize.endedDrag) {
    resize.endedDrag = false;
    return;
  }
  const int64_t fx = gridFilterButtonX(grid);
  if ((grid->flags & GRID_FILTER) && fx < px && px < fx + rh && 0 < py && py < rh) {
    toggleFilterMode(grid);
    (void)gridRedraw(grid);
    return;
  }
  if (gridRow* row = gridRowAt(grid, py)) {
    // Shift acts just as Control does: it toggles this one row and leaves the others selected.
    if ((grid->flags & GRID_MULTISELECT) && (modifiers & (SC_CONTROL | SC_SHIFT))) {
      row->selected = row->selected ? 0 : 1;
    } else {
      clearSelection(grid->rows);
      row->selected = 1;
    }
    // A row toggled off leaves no current row, and gridKeyDown then ignores keys until another row
    // is picked.
    gridCurrentRow = row->selected ? row : nullptr;
    // The checkbox is tested before the expander, so a click inside both areas only checks. The
    // row has been selected by then in either case.
    if ((grid->flags & GRID_CHECKBOXES) && row->checkX < px && px < row->checkX + rh) {
      row->checked = row->checked ? 0 : 1;
    } else if (!row->children.empty() && px < row->x + rh + 5) {
      row->expanded = row->expanded ? 0 : 1;
    }
  }
  (void)gridRedraw(grid);
}

}  // namespace

int64_t gridMouseInput(gridInstance* grid, int64_t type, int64_t px, int64_t py, int64_t modifiers, int64_t wheel) {
  if (!grid) return 0;
  switch (type) {
    case WT_LEFT_CLICK:
      leftClick(grid, px, py, modifiers);
      break;
    case WT_MOUSE_MOVE:
      pointerMoved(grid, px, py);
      break;
    case WT_LEFT_DOWN:
      // A drag's release may have brought no click to use up the flag; cleared here, it cannot
      // swallow the click of this new press.
      resize.endedDrag = false;
      if (resize.borderColumn >= 0) {
        resize.column = resize.borderColumn;
        resize.resizing = true;
      }
      break;
    case WT_LEFT_UP:
      // Must be read before resizing is cleared on the next line, or leftClick would take the end
      // of a drag for a plain click.
      resize.endedDrag = resize.resizing;
      resize.resizing = false;
      resize.column = -1;
      break;
    case WT_MOUSE_WHEEL: {
      // Rows that fit leave nothing to scroll: the bound never goes below 0.
      const int64_t bound = std::max<int64_t>(0, grid->contentHeight - grid->height + 20);
      // A positive wheel value moves towards the top. With content 500 and height 300 the bound is
      // 220; from offset 60 and rows of 20, wheel 1 gives 40 and wheel -10 would give 260, cut to
      // 220.
      grid->vOffset = std::clamp<int64_t>(grid->vOffset - wheel * grid->rowHeight, 0, bound);
      // The vertical bar counts rows while vOffset counts pixels.
      setWidgetState(grid->vScroll, grid->vOffset / grid->rowHeight);
      (void)gridRedraw(grid);
      break;
    }
    default:
      break;
  }
  return 0;
}

// Returns 1 when the current row, its expansion or its check mark changed. Toggling the filter
// mode is not counted and posts no change event.
int64_t gridKeyDown(gridInstance* grid, int64_t key, int64_t modifiers) {
  gridRow* current = gridCurrentRow;
  // The current row is one for all grids: keys of another grid leave it be.
  if (!grid || !current || current->owner != grid) return 0;
  // Folds small letters to capitals, so 'f' (102) becomes 'F' (70) and one comparison serves both.
  if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
  bool changed = false;
  if (key == kKeyUp || key == kKeyDown) {
    gridRow* next = key == kKeyUp ? rowAbove(grid, current) : rowBelow(grid, current);
    if (next) {
      current->selected = 0;
      next->selected = 1;
      gridCurrentRow = next;
      changed = true;
    }
    (void)gridScrollToRow(grid, gridCurrentRow);
    (void)gridRedraw(grid);
  } else if (key == kKeyLeft || key == kKeyRight) {
    // Left acts only on an expanded row and Right only on a collapsed one; otherwise the key
    // changes nothing and no event is posted.
    if (!current->children.empty() && (current->expanded != 0) == (key == kKeyLeft)) {
      current->expanded = key == kKeyLeft ? 0 : 1;
      changed = true;
    }
    (void)gridRedraw(grid);
  } else if (key == kKeySpace && (grid->flags & GRID_CHECKBOXES)) {
    current->checked = current->checked ? 0 : 1;
    changed = true;
    (void)gridRedraw(grid);
  } else if (key == kKeyF && (modifiers & SC_CONTROL) && (grid->flags & GRID_FILTER)) {
    toggleFilterMode(grid);
    (void)gridRedraw(grid);
  }
  if (changed) postChange(grid);
  return changed ? 1 : 0;
}

// A vertical position is in rows, a horizontal one in pixels: 5 with rows of 20 sets vOffset to
// 100, and 40 sets hOffset to -40.
int64_t gridScrollInput(gridInstance* grid, bool vertical, int64_t position, int64_t type) {
  if (!grid) return 0;
  if (vertical)
    grid->vOffset = position * grid->rowHeight;
  else
    grid->hOffset = -position;
  // Clicking a bar would otherwise keep the focus away from the canvas, where the grid's keys
  // arrive.
  if (type == WT_LEFT_CLICK || type == WT_RIGHT_CLICK) setWidgetFocus(grid->canvas);
  return gridRedraw(grid);
}

int64_t gridApplyFilter(gridInstance* grid, std::string_view filter) {
  if (!grid) return 0;
  // Kept so that leaveFilterMode can tell whether there is a filter to undo.
  grid->filterText = std::string(filter);
  (void)gridFilterRows(grid->rows, filter);
  // The old offsets belong to the rows shown before and could lie beyond the end of a shorter
  // list.
  grid->hOffset = grid->vOffset = 0;
  return gridRedraw(grid);
}

int64_t gridLeaveFilter(gridInstance* grid, int64_t menu) {
  if (!grid) return 0;
  // -1 asks for the menu of the event being handled; other menu numbers are ignored below.
  if (menu == -1) menu = eventMenu();
  if (menu != GRID_LEAVE_FILTER_MENU || !grid->filterMode) return 0;
  leaveFilterMode(grid);
  // The first drawing takes the field away, the second draws without it.
  (void)gridRedraw(grid);
  (void)gridRedraw(grid);
  // The field that had the focus is gone, so the keys go back to the grid.
  setWidgetFocus(grid->canvas);
  return 0;
}

// ---- the widgets --------------------------------------------------------------------

void gridCanvasEvent() {
  const int64_t widget = eventWidget();
  gridInstance* grid = gridOfWidget(widget);
  // The grid's other widgets lead to the same grid, so the widget itself is compared too.
  if (!grid || grid->canvas != widget) return;
  if (eventType() == WT_KEY_DOWN)
    (void)gridKeyDown(grid, eventKey(), eventModifiers());
  else
    (void)gridMouseInput(grid, eventType(), eventPointerX(), eventPointerY(), eventModifiers(), eventKey());
}

void gridScrollEvent() {
  const int64_t widget = eventWidget();
  gridInstance* grid = gridOfWidget(widget);
  if (!grid || (widget != grid->vScroll && widget != grid->hScroll)) return;
  (void)gridScrollInput(grid, widget == grid->vScroll, widgetState(widget), eventType());
}

void gridFilterEvent() {
  const int64_t widget = eventWidget();
  gridInstance* grid = gridOfWidget(widget);
  if (!grid || grid->filterWidget != widget) return;
  const int64_t window = widgetWindow(widget);
  switch (eventType()) {
    case WT_CHANGE:
      (void)gridApplyFilter(grid, widgetText(widget));
      break;
    case WT_FOCUS:
      // The shortcut belongs to the window, not the field, so it is held only while the field is
      // in use.
      addKeyboardShortcut(window, kKeyEscape, GRID_LEAVE_FILTER_MENU);
      break;
    case WT_LOST_FOCUS:
      removeKeyboardShortcut(window, kKeyEscape);
      break;
    default:
      break;
  }
}

void gridMakeWidgets(gridInstance* grid) {
  // The handles are left alone here, and gridShow stops at a missing canvas.
  if (currentWidgetWindow() == 0) return;
  // The bars take 20 pixels at the right and bottom: a grid of 300 by 200 gets a canvas of 280 by
  // 180.
  grid->canvas = createWidget(TK_AUTO, WK_CANVAS, grid->x, grid->y, grid->width - 20, grid->height - 20, "",
                              WG_BORDER | WG_KEYBOARD);
  grid->vScroll =
      createWidget(TK_AUTO, WK_SCROLLBAR, grid->x + grid->width - 20, grid->y, 20, grid->height - 20, "", WG_VERTICAL);
  grid->hScroll = createWidget(TK_AUTO, WK_SCROLLBAR, grid->x, grid->y + grid->height - 20, grid->width - 20, 20, "");
  // Placeholder ranges; gridShow sets the real ones from the content.
  setScrollBarRange(grid->vScroll, 1, 1);
  setScrollBarRange(grid->hScroll, 1, 1);
  if (grid->canvas) bindWidgetEvent(grid->canvas, -1, gridCanvasEvent);
  // The canvas's real size rules what is drawn: a picture made while the
  // canvas still had its old size (layout comes after the call that placed
  // it) would leave the rest of the canvas unpainted.
  if (grid->canvas)
    onWidgetResize(grid->canvas, [grid] {
      // The callback holds the plain grid pointer, so the canvas must be freed before the grid is.
      const int64_t w = widgetWidth(grid->canvas), h = widgetHeight(grid->canvas);
      if (w <= 1 || h <= 1) return;
      // Adds the bars' strip back, the reverse of the subtraction made when the canvas was
      // created.
      grid->width = w + 20;
      grid->height = h + 20;
      (void)gridRedraw(grid);
    });
  if (grid->vScroll) bindWidgetEvent(grid->vScroll, -1, gridScrollEvent);
  if (grid->hScroll) bindWidgetEvent(grid->hScroll, -1, gridScrollEvent);
}

// Uses the same split as gridMakeWidgets, and the two must stay alike. The filter field is placed
// by gridShow.
void gridPlaceWidgets(gridInstance* grid) {
  resizeWidget(grid->canvas, grid->x, grid->y, grid->width - 20, grid->height - 20);
  resizeWidget(grid->vScroll, grid->x + grid->width - 20, grid->y, 20, grid->height - 20);
  resizeWidget(grid->hScroll, grid->x, grid->y + grid->height - 20, grid->width - 20, 20);
}

void gridShow(gridInstance* grid) {
  if (!grid->canvas) return;
  if (startDrawing(canvasOutput(grid->canvas))) {
    drawingMode(DM_ALL_CHANNELS);
    drawImageAt(grid->image, 0, 0);
    stopDrawing();
  }
  // At least 1, since the lines below divide by it.
  const int64_t rh = std::max<int64_t>(1, grid->rowHeight);
  setScrollBarRange(grid->vScroll, grid->rowCount, grid->height / rh - 1);
  setWidgetState(grid->vScroll, grid->vOffset / rh);
  const int64_t overflow = grid->contentWidth - grid->width + 20;
  // Rounds up to whole steps of 20 pixels so the last columns can be reached: content 521 in width
  // 300 overflows by 241, giving 13 steps and a range of 280.
  const int64_t steps = overflow > 0 ? (overflow + 19) / 20 : -((-overflow) / 20);
  setScrollBarRange(grid->hScroll, (steps + 1) * 20, 20);
  setWidgetState(grid->hScroll, -grid->hOffset);

  // The button's position is relative to the canvas, the field's to the window, hence the added
  // grid origin. The field ends where the button starts.
  const int64_t fieldX = grid->x + gridFilterButtonX(grid) - 100, fieldY = grid->y + 2;
  if (grid->filterMode && (grid->flags & GRID_FILTER)) {
    // An existing field is only moved, so its text and handler survive each redraw.
    if (grid->filterWidget) {
      resizeWidget(grid->filterWidget, fieldX, fieldY, 100, rh);
      return;
    }
    // New widgets go into the current window, which may not be the grid's; it is switched for this
    // one call and then put back.
    const int64_t before = currentWidgetWindow();
    useWidgetWindow(widgetWindow(grid->canvas));
    grid->filterWidget = createWidget(TK_AUTO, WK_STRING, fieldX, fieldY, 100, rh, "");
    useWidgetWindow(before);
    if (!grid->filterWidget) return;
    if (grid->font) setWidgetFont(grid->filterWidget, grid->font);
    bindWidgetEvent(grid->filterWidget, -1, gridFilterEvent);
    setWidgetFocus(grid->filterWidget);
    // The field starts with the focus, and the toolkit tells no focus of a
    // text field: Escape leaves the filter from its making to its end.
    addKeyboardShortcut(widgetWindow(grid->filterWidget), kKeyEscape, GRID_LEAVE_FILTER_MENU);
  } else if (grid->filterWidget) {
    const int64_t field = grid->filterWidget;
    // Unbound first, so that freeing the field cannot call gridFilterEvent.
    unbindWidgetEvent(field, -1);
    // The field goes without a focus-lost event of its own.
    removeKeyboardShortcut(widgetWindow(field), kKeyEscape);
    // Cleared before the free, so anything that runs during it finds no field.
    grid->filterWidget = 0;
    freeWidget(field);
  }
}

// Handles are zeroed as they go, so a second call finds nothing to free.
void gridDropWidgets(gridInstance* grid) {
  for (int64_t* w : {&grid->hScroll, &grid->vScroll, &grid->filterWidget, &grid->canvas}) {
    if (*w) {
      unbindWidgetEvent(*w, -1);
      freeWidget(*w);
    }
    *w = 0;
  }
  // The release that would end the drag may have gone with the canvas, so the shared state starts
  // afresh.
  if (resize.resizing) resize = ResizeState{};
}

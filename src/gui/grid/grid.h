// The grid list: a canvas the program draws itself, with a header of
// resizable columns, rows with child rows, check boxes, icons, a selection,
// a live filter and keyboard navigation, moved by two scroll bars.
//
// The records, the layout, the drawing, the hit test, the filter and the
// keys work on the grid's own offscreen image and need no display; with a
// window the image is shown on the canvas. GUI thread only: the grids and
// the current row are shared by all grids without a lock.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/grid/rowslab.h"
#include "gui/toolkit/image.h"

struct gridInstance;

// One cell after the first: its text and an image drawn left of it (0 none).
struct gridCell {
  std::string text;
  int64_t image = 0;
};

struct gridRow {
  std::string text;     // the first cell
  std::string sortKey;  // for the owner; the grid does not read it
  int64_t expanded = 1;
  int64_t icon = 0;
  std::string key;
  int64_t userValue = 0;
  int64_t selected = 0;
  int64_t checked = 0;
  int64_t hidden = 0;
  int64_t x = -1, y = -1;  // canvas position while drawn, -1 otherwise
  int64_t checkX = 0;
  gridRow* parent = nullptr;
  std::vector<gridCell, GridSlabAllocator<gridCell>> cells;
  std::vector<std::unique_ptr<gridRow>> children;
  gridInstance* owner = nullptr;  // the grid the row lives in; 0 in copies

  gridRow() = default;
  // Copies are deep (children included) and belong to no grid; a copy keeps
  // the parent pointer only to tell a child from a top-level row.
  gridRow(const gridRow& other);
  gridRow(gridRow&& other) noexcept;
  gridRow& operator=(const gridRow& other);
  gridRow& operator=(gridRow&& other) noexcept;

  // Rows made with new live in slabs of many rows (rowslab.cpp), as do short
  // cell lists: a grid of a hundred thousand rows takes its memory in a few
  // hundred steps.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
};

struct gridColumn {
  std::string title;
  int64_t x = 0;
  int64_t width = 0;
  int64_t needed = 0;  // the widest content seen while drawing
};

// Grid flags.
enum GridFlags : int64_t {
  GRID_MULTISELECT = 1,   // Ctrl- or Shift-click toggles a row
  GRID_AUTOWIDTH = 2,     // column widths follow their content; no dragging
  GRID_FILTER = 4,        // the filter button and Ctrl+F
  GRID_CHECKBOXES = 8,
};

// gridSort's options.
enum GridSortOptions : int64_t { GRID_SORT_ASCENDING = 0, GRID_SORT_DESCENDING = 1, GRID_SORT_NOCASE = 2 };

inline constexpr int64_t GRID_COLUMNS = 51;
// The menu event the owner hands to gridLeaveFilter (Escape in the field).
inline constexpr int64_t GRID_LEAVE_FILTER_MENU = 1999;

struct gridInstance {
  int64_t x = 0, y = 0, width = 0, height = 0;
  int64_t canvas = 0, hScroll = 0, vScroll = 0;
  int64_t hOffset = 0, vOffset = 0;
  int64_t flags = 0;
  int64_t contentHeight = 0, contentWidth = 0;
  int64_t rowHeight = 20;
  int64_t rowCount = 0;
  int64_t lastColumn = 0;
  int64_t filterMode = 0;
  int64_t filterWidget = 0;
  int64_t font = 0;
  Colour textColour = 0, backColour = 0, selTextColour = 0, selBackColour = 0, lineColour = 0;
  Colour headerTextColour = 0, headerBackColour = 0;
  std::array<gridColumn, GRID_COLUMNS> columns;
  std::vector<std::unique_ptr<gridRow>> rows;

  // What the grid keeps for itself.
  int64_t image = 0;        // the drawn picture: (width - 20) x (height - 20)
  std::string filterText;   // the filter in force ("" none)
  std::map<std::pair<int64_t, int64_t>, int64_t> scaledImages;  // (image, side) -> scaled copy
};

// Given to gridSetStyle; GRID_KEEP leaves a value as it is.
inline constexpr int64_t GRID_KEEP = -0xffff;
struct gridStyle {
  int64_t font = GRID_KEEP;
  int64_t textColour = GRID_KEEP, backColour = GRID_KEEP, selTextColour = GRID_KEEP, selBackColour = GRID_KEEP;
  int64_t lineColour = GRID_KEEP, headerTextColour = GRID_KEEP, headerBackColour = GRID_KEEP;
};

// The row the last click selected (0 none); the keys work on it. It never
// refers to a removed row: clearing or freeing its grid clears it.
extern gridRow* gridCurrentRow;

// The canvas at (x, y) of (width - 20) x (height - 20) in the window new
// widgets go into, the scroll bars right of and below it. Without a window
// the grid still works, on its image alone.
gridInstance* gridCreate(int64_t x, int64_t y, int64_t width, int64_t height, int64_t flags);
int64_t gridSetStyle(gridInstance* grid, const gridStyle& style);
// The style the program's windows give their grids: the GUI font, dark text
// on the windows' grey, white on grey for the selection.
gridStyle gridWindowStyle();
// The height of "|´_" in the font plus 2.
int64_t gridTextHeight(int64_t font);
// Tab-separated text: the first field is the row's text, the others its
// cells; at most GRID_COLUMNS fields are kept (the rest dropped, WARN).
gridRow* gridAddRow(gridInstance* grid, gridRow* parent, std::string_view text, int64_t icon, std::string_view key);
int64_t gridResetColumns(gridInstance* grid);
// 1, or 0 for a column outside 0 to lastColumn.
int64_t gridSetColumnWidth(gridInstance* grid, int64_t column, int64_t width);
// 1 when nothing changed, else 0 after placing and drawing the grid anew.
int64_t gridResize(gridInstance* grid, int64_t x, int64_t y, int64_t width, int64_t height);
int64_t gridRedraw(gridInstance* grid);
int64_t gridSort(gridInstance* grid, int64_t options);
// Deep copies of the rows (any depth, tree order) whose key is `key`.
int64_t gridFindByKey(gridInstance* grid, std::string_view key, std::vector<gridRow>& outList);
int64_t gridGetSelected(gridInstance* grid, std::vector<gridRow>& outList);
// On the owner's menu events: Escape in the filter field (menu 1999) ends
// the filter mode. `menu` defaults to the event just taken.
int64_t gridLeaveFilter(gridInstance* grid, int64_t menu = -1);
int64_t gridFree(gridInstance* grid);

// Filters the rows (children first) by case-folded substring of their
// texts joined with blanks; true when any row of the list stays shown.
bool gridFilterRows(std::vector<std::unique_ptr<gridRow>>& rows, std::string_view filter);
// The first drawn row in tree order whose band y .. y + rowHeight holds py.
gridRow* gridRowAt(gridInstance* grid, int64_t py);
int64_t gridScrollToRow(gridInstance* grid, gridRow* row);

// Input as plain values (the event handlers below read them from the
// toolkit's event). Modifiers are SC_CONTROL and SC_SHIFT of toolkit.h.
// gridKeyDown returns 1 when Up, Down, Left, Right or Space changed
// something (then a change event is posted for the canvas), else 0.
int64_t gridKeyDown(gridInstance* grid, int64_t key, int64_t modifiers);
int64_t gridMouseInput(gridInstance* grid, int64_t type, int64_t px, int64_t py, int64_t modifiers, int64_t wheel);
int64_t gridScrollInput(gridInstance* grid, bool vertical, int64_t position, int64_t type);
// Sets the filter text as the filter field does: filters, scrolls home, draws.
int64_t gridApplyFilter(gridInstance* grid, std::string_view filter);

// Bound to the grid's widgets: they read the event just taken.
void gridCanvasEvent();
void gridScrollEvent();
void gridFilterEvent();

// The grid a widget (canvas, scroll bar or filter field) belongs to; 0 none.
gridInstance* gridOfWidget(int64_t widget);
// The grid's x of its filter button.
int64_t gridFilterButtonX(const gridInstance* grid);

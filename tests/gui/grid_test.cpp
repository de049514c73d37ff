// The grid list without a display: layout, hit test, selection, filter,
// keys, wheel, column drags and the pixels it draws on its own image.
#include "gui/grid/grid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/toolkit.h"

namespace gridtest {

// The values are X11 key symbols, the form in which GTK reports keys. The tests hand them straight
// to gridKeyDown, so no window or key event is involved.
constexpr int64_t kUp = 0xff52, kDown = 0xff54, kLeft = 0xff51, kRight = 0xff53, kSpace = 0x20;

// A grid that is freed at the end of the test.
struct Grid {
  // Owned here and released once by the destructor. Pass a Grid by reference: a copy would hold
  // the same pointer and free it a second time.
  gridInstance* g;
  explicit Grid(int64_t flags, int64_t w = 500, int64_t h = 300) : g(gridCreate(0, 0, w, h, flags)) {}
  ~Grid() { gridFree(g); }
  // Lets a test write grid->rows for the instance's own fields and grid.click for the helpers of
  // this struct.
  gridInstance* operator->() const { return g; }
  // Tabs split the text: the part before the first tab becomes the row's own text and each further
  // part a cell. The returned pointer stays owned by the grid, so it must not be used after a
  // reset or a free.
  gridRow* add(const std::string& text, gridRow* parent = nullptr, const std::string& key = "") {
    return gridAddRow(g, parent, text, 0, key);
  }
  // Sends the click alone, with no press or release before it. Tests call gridRedraw first,
  // because the row positions they aim at are set by the layout.
  void click(int64_t x, int64_t y, int64_t mods = 0) { gridMouseInput(g, WT_LEFT_CLICK, x, y, mods, 0); }
  // Positive steps scroll towards the first row, negative ones towards the last. The pointer
  // position (10, 10) is just some point inside the grid.
  void wheel(int64_t steps) { gridMouseInput(g, WT_MOUSE_WHEEL, 10, 10, 0, steps); }
  // Reads the grid's own image, so it shows the state of the last drawing. The top byte is masked
  // off to make the value comparable with rgb().
  Colour at(int64_t x, int64_t y) const { return imagePoint(g->image, x, y) & 0xffffffu; }
};

Colour rgb(int r, int g, int b) { return RGBA(r, g, b) & 0xffffffu; }

TEST(GridList, OneCellRowsHaveNoHeaderAndColumnZeroTakesTheWidth) {
  Grid grid(0);
  gridRow* a = grid.add("alpha");
  grid.add("beta");
  gridRedraw(grid.g);
  EXPECT_EQ(grid->lastColumn, 0);
  // Without a second column, column 0 gets the full 500 pixels the fixture passes as its default
  // width.
  EXPECT_EQ(grid->columns[0].width, 500);
  EXPECT_EQ(a->y, 0);
  // No header colour anywhere on the top line.
  for (int64_t x = 0; x < 400; x += 7) EXPECT_NE(grid.at(x, 0), rgb(230, 230, 230)) << x;
}

// A row is hit from one pixel below its y up to and including the y of the next. With 20-pixel
// rows and no header, a is at 0 and b at 20: a click at 20 selects a, one at 21 selects b.
TEST(GridList, ClickOnTheLineBetweenTwoRowsSelectsTheUpper) {
  Grid grid(0);
  gridRow* a = grid.add("a");
  gridRow* b = grid.add("b");
  gridRedraw(grid.g);
  ASSERT_EQ(b->y, a->y + grid->rowHeight);
  grid.click(30, b->y);
  EXPECT_EQ(a->selected, 1);
  EXPECT_EQ(b->selected, 0);
  EXPECT_EQ(gridCurrentRow, a);
  grid.click(30, b->y + 1);
  EXPECT_EQ(gridCurrentRow, b);
  // Without GRID_MULTISELECT a plain click moves the selection, so the row chosen before is
  // cleared.
  EXPECT_EQ(a->selected, 0);
}

TEST(GridList, FilterKeepsAParentOfAMatchingChildAndExpandsIt) {
  Grid grid(0);
  gridRow* parent = grid.add("zzz");
  gridRow* child = grid.add("xxABxx", parent);
  gridRow* other = grid.add("nothing");
  gridRow* umlaut = grid.add("Ärger\tcell two");
  // Folded beforehand, so that the expanded flag checked below can only have been set by the
  // filter.
  parent->expanded = 0;
  // The result tells whether some row matched. Each call decides every row's hidden flag anew,
  // which is why the parent shown for "ab" is hidden again by the next filter.
  EXPECT_TRUE(gridFilterRows(grid->rows, "ab"));
  EXPECT_EQ(parent->hidden, 0);
  EXPECT_EQ(parent->expanded, 1);
  EXPECT_EQ(child->hidden, 0);
  EXPECT_EQ(other->hidden, 1);
  EXPECT_EQ(umlaut->hidden, 1);
  // Case folding works on characters, not bytes; cells are searched too.
  EXPECT_TRUE(gridFilterRows(grid->rows, "äRG"));
  EXPECT_EQ(umlaut->hidden, 0);
  EXPECT_EQ(parent->hidden, 1);
  EXPECT_TRUE(gridFilterRows(grid->rows, "CELL T"));
  EXPECT_EQ(umlaut->hidden, 0);
  EXPECT_FALSE(gridFilterRows(grid->rows, "missing"));
  // An empty filter counts as a match and brings every row back.
  EXPECT_TRUE(gridFilterRows(grid->rows, ""));
  for (gridRow* r : {parent, child, other, umlaut}) EXPECT_EQ(r->hidden, 0) << r->text;
  // A hidden row takes no space and cannot be hit.
  gridApplyFilter(grid.g, "nothing");
  // The tab in the umlaut row gives the grid a second column and with it a header, so the first
  // visible row starts one row height down rather than at 0.
  EXPECT_EQ(other->y, grid->rowHeight) << "first below the header";
  // A y of -1 marks a row that is not laid out, whether it is filtered away or below a collapsed
  // parent.
  EXPECT_EQ(parent->y, -1);
  EXPECT_EQ(gridRowAt(grid.g, grid->rowHeight + 1), other);
}

TEST(GridList, CtrlClickOnASelectedRowLeavesNoCurrentRowAndKeysDoNothing) {
  Grid grid(GRID_MULTISELECT);
  gridRow* a = grid.add("a");
  gridRow* b = grid.add("b");
  gridRedraw(grid.g);
  grid.click(30, a->y + 2);
  grid.click(30, b->y + 2, SC_CONTROL);
  EXPECT_EQ(a->selected, 1);
  EXPECT_EQ(b->selected, 1);
  // Ctrl toggles: the second click takes b out of the selection again. The current row becomes
  // null and does not fall back to a, although a is still selected.
  grid.click(30, b->y + 2, SC_CONTROL);
  EXPECT_EQ(b->selected, 0);
  EXPECT_EQ(a->selected, 1);
  EXPECT_EQ(gridCurrentRow, nullptr);
  // gridKeyDown returns 1 when the key changed something and 0 when it did not. Here each key
  // starts from a null current row.
  for (int64_t key : {kUp, kDown, kLeft, kRight, kSpace}) EXPECT_EQ(gridKeyDown(grid.g, key, 0), 0);
  EXPECT_EQ(a->selected, 1);
  EXPECT_EQ(b->selected, 0);
}

TEST(GridList, UpAndDownWalkTheTreeAndStopAtItsEnds) {
  Grid grid(0);
  gridRow* first = grid.add("first");
  gridRow* sibling = grid.add("sibling");
  gridRow* c1 = grid.add("c1", sibling);
  gridRow* c2 = grid.add("c2", sibling);
  gridRow* last = grid.add("last");
  gridRedraw(grid.g);
  grid.click(60, first->y + 2);
  ASSERT_EQ(gridCurrentRow, first);
  EXPECT_EQ(gridKeyDown(grid.g, kUp, 0), 0) << "Up on the first row";
  EXPECT_EQ(gridCurrentRow, first);
  EXPECT_EQ(first->selected, 1);
  // The order is depth first: a row, then its children, then its next sibling. New rows start
  // expanded, so c1 and c2 are visited without unfolding anything.
  const std::vector<gridRow*> downs = {sibling, c1, c2, last};
  for (gridRow* expect : downs) {
    EXPECT_EQ(gridKeyDown(grid.g, kDown, 0), 1);
    EXPECT_EQ(gridCurrentRow, expect) << expect->text;
  }
  EXPECT_EQ(gridKeyDown(grid.g, kDown, 0), 0) << "Down on the last row";
  EXPECT_EQ(gridCurrentRow, last);
  EXPECT_EQ(last->selected, 1);
  // Up into an expanded sibling lands on its last child.
  EXPECT_EQ(gridKeyDown(grid.g, kUp, 0), 1);
  EXPECT_EQ(gridCurrentRow, c2);
  EXPECT_EQ(sibling->selected, 0);
  EXPECT_EQ(last->selected, 0);
  EXPECT_EQ(gridKeyDown(grid.g, kUp, 0), 1);
  EXPECT_EQ(gridCurrentRow, c1);
  EXPECT_EQ(gridKeyDown(grid.g, kUp, 0), 1);
  EXPECT_EQ(gridCurrentRow, sibling) << "without a previous sibling the parent";
  // Left collapses, Right expands; each changes only once.
  EXPECT_EQ(gridKeyDown(grid.g, kLeft, 0), 1);
  EXPECT_EQ(sibling->expanded, 0);
  // No gridRedraw stands between the key and this check: gridKeyDown has to renew the layout
  // itself when it folds a row.
  EXPECT_EQ(c1->y, -1);
  EXPECT_EQ(gridKeyDown(grid.g, kLeft, 0), 0);
  EXPECT_EQ(gridKeyDown(grid.g, kDown, 0), 1);
  EXPECT_EQ(gridCurrentRow, last) << "a collapsed row's children are skipped";
  EXPECT_EQ(gridKeyDown(grid.g, kUp, 0), 1);
  EXPECT_EQ(gridCurrentRow, sibling);
  EXPECT_EQ(gridKeyDown(grid.g, kRight, 0), 1);
  EXPECT_EQ(gridKeyDown(grid.g, kRight, 0), 0);
}

TEST(GridList, KeysOfAnotherGridLeaveTheCurrentRowAlone) {
  // gridCurrentRow is one variable shared by all grids. Down sent to the second grid must notice
  // that the current row belongs to the first, and return 0 without moving it.
  Grid one(0), two(0);
  gridRow* a = one.add("a");
  one.add("b");
  two.add("x");
  gridRedraw(one.g);
  one.click(30, a->y + 2);
  EXPECT_EQ(gridKeyDown(two.g, kDown, 0), 0);
  EXPECT_EQ(gridCurrentRow, a);
}

TEST(GridList, AutoWidthColumnsFollowTheWidestTextAndDoNotDrag) {
  Grid grid(GRID_AUTOWIDTH);
  grid.add("a\tshort");
  grid.add("b\tmuch longer text than the title\tx");
  gridRedraw(grid.g);
  int64_t font = grid->font;
  // Text is measured inside an open drawing with the font chosen. The scratch image provides one,
  // so the width is taken with the grid's own font, and the drawing is closed before the image is
  // freed.
  int64_t scratch = createImage(10, 10);
  ASSERT_TRUE(startDrawing(imageOutput(scratch)));
  drawingFont(font);
  int64_t longest = textWidth("much longer text than the title");
  stopDrawing();
  freeImage(scratch);
  const int64_t width = grid->columns[1].width;
  EXPECT_GE(width, longest);
  // Leaves up to 20 pixels of padding around the widest text. An upper limit is needed too, or a
  // column that is far too wide would pass.
  EXPECT_LE(width, longest + 20);
  EXPECT_EQ(grid->columns[2].x, grid->columns[1].x + width);
  // Dragging its border changes nothing.
  const int64_t border = grid->columns[1].x + width;
  gridMouseInput(grid.g, WT_MOUSE_MOVE, border, 5, 0, 0);
  gridMouseInput(grid.g, WT_LEFT_DOWN, border, 5, 0, 0);
  gridMouseInput(grid.g, WT_MOUSE_MOVE, border + 80, 5, 0, 0);
  gridMouseInput(grid.g, WT_LEFT_UP, border + 80, 5, 0, 0);
  EXPECT_EQ(grid->columns[1].width, width);
  // A wider text widens the column at the next drawing.
  grid.add("c\tmuch longer text than the title and then some more");
  gridRedraw(grid.g);
  EXPECT_GT(grid->columns[1].width, width);
}

TEST(GridList, ADragStopsAtTheRowHeight) {
  Grid grid(0);
  gridRow* a = grid.add("a\tb\tc");
  gridRedraw(grid.g);
  const int64_t border = grid->columns[0].x + grid->columns[0].width;
  // The move comes before the press, as it does with a real pointer. One pixel beside the border
  // still takes hold of it.
  gridMouseInput(grid.g, WT_MOUSE_MOVE, border + 1, 4, 0, 0);
  gridMouseInput(grid.g, WT_LEFT_DOWN, border + 1, 4, 0, 0);
  gridMouseInput(grid.g, WT_MOUSE_MOVE, 150, 4, 0, 0);
  // Column 0 starts at x 0, so its new width equals the pointer's x, and column 1 moves to the
  // same place.
  EXPECT_EQ(grid->columns[0].width, 150);
  EXPECT_EQ(grid->columns[1].x, 150);
  gridMouseInput(grid.g, WT_MOUSE_MOVE, -300, 4, 0, 0);
  // The pointer is far left of the grid, yet the width stops at one row height instead of turning
  // negative. The columns behind it follow the limited width.
  EXPECT_EQ(grid->columns[0].width, grid->rowHeight);
  EXPECT_EQ(grid->columns[2].x, grid->rowHeight + grid->columns[1].width);
  gridMouseInput(grid.g, WT_LEFT_UP, -300, 4, 0, 0);
  // The release's click selects nothing; the next one does.
  gridMouseInput(grid.g, WT_LEFT_CLICK, -300, a->y + 2, 0, 0);
  EXPECT_EQ(a->selected, 0);
  gridMouseInput(grid.g, WT_MOUSE_MOVE, 100, 4, 0, 0);
  EXPECT_EQ(grid->columns[0].width, grid->rowHeight) << "the drag ended";
  grid.click(100, a->y + 2);
  EXPECT_EQ(a->selected, 1);
}

TEST(GridList, TheWheelStopsAtTheFirstRowAndTwentyPixelsPastTheEnd) {
  Grid grid(0, 300, 200);
  for (int i = 0; i < 40; ++i) grid.add("row " + std::to_string(i));
  gridRedraw(grid.g);
  grid.wheel(3);
  EXPECT_EQ(grid->vOffset, 0);
  grid.wheel(-2);
  // Each step is one row, so with 20-pixel rows two steps give an offset of 40.
  EXPECT_EQ(grid->vOffset, 2 * grid->rowHeight);
  grid.wheel(-1000);
  // With 20-pixel rows the content is 40 * 20 = 800 pixels high, so a view of 200 stops at 800 -
  // 200 + 20 = 620. A thousand steps would otherwise ask for 20000.
  EXPECT_EQ(grid->vOffset, grid->contentHeight - grid->height + 20);
  EXPECT_EQ(grid->contentHeight, 40 * grid->rowHeight);
  grid.wheel(1000);
  EXPECT_EQ(grid->vOffset, 0);
  // Rows that fit do not move down.
  Grid small(0, 300, 200);
  gridRow* only = small.add("one");
  small.add("two");
  gridRedraw(small.g);
  small.wheel(-3);
  EXPECT_EQ(small->vOffset, 0);
  EXPECT_EQ(only->y, 0);
}

TEST(GridList, SixtyTabFieldsMakeFiftyOneColumns) {
  Grid grid(0);
  std::string text = "f0";
  // Builds f0 to f59. The first is the row's own text and f1 to f50 fill its 50 cells; f51 to f59
  // find no column and are dropped.
  for (int i = 1; i < 60; ++i) text += "\tf" + std::to_string(i);
  gridRow* row = grid.add(text);
  EXPECT_EQ(grid->lastColumn, GRID_COLUMNS - 1);
  ASSERT_EQ(row->cells.size(), static_cast<size_t>(GRID_COLUMNS - 1));
  EXPECT_EQ(row->cells.back().text, "f50");
  // Scrolled far to the side and then back, so that drawing is tried at both ends of the columns.
  // No expectation follows the two drawings: they pass by completing.
  grid->hOffset = -9000;
  gridRedraw(grid.g);
  grid->hOffset = 0;
  gridRedraw(grid.g);
  // The highest index is accepted and the one after it is refused, which pins the upper bound
  // exactly.
  EXPECT_EQ(gridSetColumnWidth(grid.g, GRID_COLUMNS - 1, 30), 1);
  EXPECT_EQ(gridSetColumnWidth(grid.g, GRID_COLUMNS, 30), 0);
}

TEST(GridList, ExpanderAndCheckBoxHitsAndSpace) {
  Grid grid(GRID_CHECKBOXES);
  gridRow* parent = grid.add("parent");
  gridRow* child = grid.add("child", parent);
  gridRedraw(grid.g);
  const int64_t rh = grid->rowHeight;
  // The layout fills in checkX, so this also makes sure the redraw took place before the value is
  // used as a click position.
  ASSERT_GT(parent->checkX, 0);
  grid.click(parent->checkX + rh / 2, parent->y + 3);
  EXPECT_EQ(parent->checked, 1);
  EXPECT_EQ(parent->expanded, 1) << "a check box hit does not fold";
  // Eight pixels into the row lies the expander. Clicking it folds the row and must leave the
  // check mark alone.
  grid.click(parent->x + 8, parent->y + 3);
  EXPECT_EQ(parent->expanded, 0);
  EXPECT_EQ(child->y, -1);
  grid.click(parent->x + 8, parent->y + 3);
  EXPECT_EQ(parent->expanded, 1);
  // A click right of the text only selects.
  grid.click(300, parent->y + 3);
  EXPECT_EQ(parent->checked, 1);
  EXPECT_EQ(parent->expanded, 1);
  // Space acts on the current row, which the clicks above made the parent. Its box was ticked, so
  // it is cleared.
  EXPECT_EQ(gridKeyDown(grid.g, kSpace, 0), 1);
  EXPECT_EQ(parent->checked, 0);
  // Without check boxes Space does nothing.
  Grid plain(0);
  gridRow* r = plain.add("r");
  gridRedraw(plain.g);
  plain.click(30, r->y + 2);
  EXPECT_EQ(gridKeyDown(plain.g, kSpace, 0), 0);
  EXPECT_EQ(r->checked, 0);
}

TEST(GridList, ColumnRecordsAcrossResetAndWidthChanges) {
  Grid grid(0);
  grid.add("a\tb\tc");
  // Three fields make columns 0 to 2, so -1 and 3 are the nearest indexes on either side that must
  // be refused.
  EXPECT_EQ(gridSetColumnWidth(grid.g, -1, 10), 0);
  EXPECT_EQ(gridSetColumnWidth(grid.g, 3, 10), 0);
  EXPECT_EQ(gridSetColumnWidth(grid.g, 1, 50), 1);
  // Column 0 keeps its default 200 and column 1 now has 50, so column 2 starts at 200 + 50 = 250.
  EXPECT_EQ(grid->columns[2].x, 250);
  grid->columns[1].title = "Mine";
  gridRow* a = grid->rows[0].get();
  gridRedraw(grid.g);
  grid.click(30, a->y + 2);
  ASSERT_EQ(gridCurrentRow, a);
  // Set by hand, so that the 0 expected after the reset is a real change.
  grid->vOffset = 40;
  gridResetColumns(grid.g);
  EXPECT_EQ(gridCurrentRow, nullptr);
  EXPECT_TRUE(grid->rows.empty());
  // A reset removes the rows but keeps the number of columns. Their titles and widths go back to
  // the defaults: "Mine" becomes "Column 1" and the width of 50 becomes 200.
  EXPECT_EQ(grid->lastColumn, 2);
  EXPECT_EQ(grid->vOffset, 0);
  EXPECT_EQ(grid->columns[1].title, "Column 1");
  EXPECT_EQ(grid->columns[1].width, 200);
  EXPECT_EQ(grid->columns[0].title, "");
}

TEST(GridList, FreeClearsTheCurrentRow) {
  // Created without the Grid helper, because the test needs to look at gridCurrentRow after the
  // free and the helper would free the instance again.
  gridInstance* g = gridCreate(0, 0, 300, 200, 0);
  gridRow* a = gridAddRow(g, nullptr, "a", 0, "");
  gridRedraw(g);
  gridMouseInput(g, WT_LEFT_CLICK, 20, a->y + 2, 0, 0);
  ASSERT_EQ(gridCurrentRow, a);
  gridFree(g);
  // Only the shared pointer is compared. The row a points to is gone by now and must not be read.
  EXPECT_EQ(gridCurrentRow, nullptr);
}

// Rows of all grids share their memory in slabs of about a thousand rows:
// emptying, refilling and freeing one grid whose rows lie between those of
// another leaves every row of the other as it was (under ASan a row read
// after its slot was given back stops the test).
TEST(GridList, RowsOfOneGridOutliveTheRefillAndFreeingOfAnother) {
  // At about a thousand rows to a slab, this spreads the rows of both grids over several slabs. It
  // is also a multiple of three, which the count of children below relies on.
  constexpr int kRows = 3000;
  auto addRow = [](gridInstance* g, const std::string& tag, int i) {
    gridRow* row = gridAddRow(g, nullptr, tag + std::to_string(i) + "\tcell " + std::to_string(i), 0, tag);
    row->userValue = i;
    // Every third row, starting with 0, gets a child with the same key, so the search by key
    // further down finds both levels.
    if (i % 3 == 0) (void)gridAddRow(g, row, tag + " child " + std::to_string(i), 0, tag);
  };
  auto intact = [](gridInstance* g, const std::string& tag) {
    if (g->rows.size() != static_cast<size_t>(kRows)) return false;
    // Compares each row with what addRow built for the same index, including the number of
    // children and their parent pointers.
    for (int i = 0; i < kRows; ++i) {
      const gridRow& row = *g->rows[static_cast<size_t>(i)];
      if (row.text != tag + std::to_string(i) || row.userValue != i || row.cells.size() != 1 ||
          row.cells[0].text != "cell " + std::to_string(i) || row.children.size() != (i % 3 == 0 ? 1u : 0u))
        return false;
      if (i % 3 == 0 && (row.children[0]->text != tag + " child " + std::to_string(i) ||
                         row.children[0]->parent != &row))
        return false;
    }
    return true;
  };
  gridInstance* kept = gridCreate(0, 0, 300, 200, 0);
  gridInstance* passing = gridCreate(0, 0, 300, 200, 0);
  // Adding in turns places the rows of the two grids next to each other in memory, so slots freed
  // by one lie between live rows of the other.
  for (int i = 0; i < kRows; ++i) {
    addRow(passing, "p", i);
    addRow(kept, "k", i);
  }
  (void)gridResetColumns(passing);
  for (int i = 0; i < kRows; ++i) addRow(passing, "q", i);
  EXPECT_TRUE(intact(passing, "q"));
  gridFree(passing);
  EXPECT_TRUE(intact(kept, "k"));
  std::vector<gridRow> copies;
  (void)gridFindByKey(kept, "k", copies);
  // 3000 rows plus 3000 / 3 = 1000 children make 4000 copies.
  EXPECT_EQ(copies.size(), static_cast<size_t>(kRows + kRows / 3));
  // The grid goes before the copies are read, which shows that they hold their own text.
  gridFree(kept);
  ASSERT_GT(copies.size(), 2u);
  EXPECT_EQ(copies[1].text, "k child 0");
  // Row 2999 leaves a remainder of 2 when divided by 3 and so has no child. The last copy in tree
  // order is therefore the row itself.
  EXPECT_EQ(copies.back().text, "k" + std::to_string(kRows - 1));
}

TEST(GridList, FindByKeyCopiesInTreeOrderAndSortIgnoresCase) {
  Grid grid(0);
  gridRow* b = grid.add("beta", nullptr, "k");
  gridRow* bc = grid.add("Zed\tcell", b, "k");
  grid.add("alpha", b, "other");
  gridRow* a = grid.add("Alpha", nullptr, "k");
  std::vector<gridRow> found;
  gridFindByKey(grid.g, "k", found);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].text, "beta");
  EXPECT_EQ(found[1].text, "Zed");
  EXPECT_EQ(found[2].text, "Alpha");
  // Copies bring their whole subtree: "alpha" has another key and is no result of its own, yet it
  // is among the children of the first one.
  ASSERT_EQ(found[0].children.size(), 2u);
  // The copied child points at the element inside the vector, not at the grid's row. The pointer
  // holds only while that element stays where it is.
  EXPECT_EQ(found[0].children[0]->parent, &found[0]);
  EXPECT_EQ(found[1].cells.at(0).text, "cell");
  // The copies are the grid's no more: changing them changes nothing there.
  found[1].text = "changed";
  EXPECT_EQ(bc->text, "Zed");
  gridFindByKey(grid.g, "none", found);
  // The vector is emptied before it is filled, so earlier results do not survive a search that
  // finds nothing.
  EXPECT_TRUE(found.empty());

  // Sorting reaches the children too. By byte value "Zed" would come before "alpha", since
  // capitals have lower codes; ignoring case puts it second. The row pointers stay valid and only
  // their order changes.
  gridSort(grid.g, GRID_SORT_NOCASE);
  ASSERT_EQ(grid->rows.size(), 2u);
  EXPECT_EQ(grid->rows[0].get(), a);
  EXPECT_EQ(grid->rows[1].get(), b);
  EXPECT_EQ(b->children[0]->text, "alpha");
  EXPECT_EQ(b->children[1]->text, "Zed");
  EXPECT_EQ(b->children[1]->parent, b);
  // The flags are set directly, without a click: gridGetSelected goes by them and not by the
  // current row. It finds Zed although its parent is not selected.
  a->selected = 1;
  bc->selected = 1;
  gridGetSelected(grid.g, found);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].text, "Alpha");
  EXPECT_EQ(found[1].text, "Zed");
}

TEST(GridList, RowHeightIsTheFontsTextHeightPlusTwo) {
  Grid grid(0);
  EXPECT_EQ(grid->rowHeight, 20);
  int64_t font = loadFont("Sans", 14);
  gridStyle style;
  // Only the font and the background are set. The remaining fields keep their initial value, which
  // leaves the grid's present setting as it is.
  style.font = font;
  style.backColour = RGBA(1, 2, 3);
  gridSetStyle(grid.g, style);
  int64_t scratch = createImage(50, 50);
  ASSERT_TRUE(startDrawing(imageOutput(scratch)));
  drawingFont(font);
  const int64_t expect = textHeight("|\xC2\xB4_") + 2;
  stopDrawing();
  freeImage(scratch);
  EXPECT_EQ(grid->rowHeight, expect);
  EXPECT_EQ(grid->backColour & 0xffffffu, rgb(1, 2, 3));
  EXPECT_EQ(grid->textColour & 0xffffffu, rgb(60, 60, 60)) << "GRID_KEEP keeps";
}

TEST(GridList, DefaultStylePixels) {
  Grid grid(0);
  gridRow* parent = grid.add("Parent row\tsecond");
  gridRow* child = grid.add("Child\tcell", parent);
  grid.add("Other\tthird");
  grid->columns[1].title = "Header";
  gridRedraw(grid.g);
  // Far to the right of the text, so the click selects the child without touching an expander.
  grid.click(300, child->y + 3);
  ASSERT_EQ(child->selected, 1);
  const int64_t rh = grid->rowHeight;
  // Header background and its text colour.
  EXPECT_EQ(grid.at(grid->columns[1].x + 2, rh / 2), rgb(230, 230, 230));
  bool headerText = false;
  // Where a letter's strokes fall depends on the font, so an area is searched for one pixel of the
  // pure text colour instead of testing a fixed point.
  for (int64_t x = grid->columns[1].x + 5; x < grid->columns[1].x + 60 && !headerText; ++x)
    for (int64_t y = 1; y < rh; ++y) headerText |= grid.at(x, y) == rgb(60, 60, 60);
  EXPECT_TRUE(headerText);
  // Separator below the header and between the columns.
  EXPECT_EQ(grid.at(100, rh), rgb(180, 180, 180));
  // The line runs two pixels inside the column's right edge: at x 198 for a column 200 wide.
  const int64_t sep = grid->columns[0].x + grid->columns[0].width - 2;
  EXPECT_EQ(grid.at(sep, parent->y + rh / 2 + 3), rgb(180, 180, 180));
  // The selected row's band, a plain row's background.
  EXPECT_EQ(grid.at(grid->columns[0].width - 20, child->y + rh - 1), rgb(60, 60, 60));
  EXPECT_EQ(grid.at(grid->columns[0].width - 20, parent->y + rh - 1), rgb(255, 255, 255));
  // The guide line from the parent down to its child.
  const int64_t gx = rh / 2 + 5;
  // With 20-pixel rows gx is 10 + 5 = 15, and the point lies two pixels into the child's row.
  EXPECT_EQ(grid.at(gx, parent->y + rh + 2), rgb(153, 153, 153));
  // Below the rows.
  EXPECT_EQ(grid.at(250, 250), rgb(255, 255, 255));
}

}  // namespace gridtest

// The grid list's records, layout and drawing.
#include "gui/grid/grid.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/appstate.h"
#include "core/log.h"
#include "core/showntext.h"
#include "gui/grid/gridshow.h"
#include "gui/guistate.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/imageset.h"
#include "gui/toolkit/toolkit.h"

// Keeps each grid as a tree of heap-owned rows and paints it onto an offscreen image that gridShow
// then takes over. Painting is also the layout step: it writes row positions, the content size and
// the widths columns need, so gridRowAt, gridScrollToRow and the automatic widths answer for the
// last drawing, not for later edits. Adding rows, setting a width or style, resetting and
// filtering change only the records and need a gridRedraw afterwards, while gridSort and
// gridResize draw by themselves. All grids sit in one list, which owns them from gridCreate until
// gridFree.
gridRow* gridCurrentRow = nullptr;

namespace {

// Holds pointers rather than grids, so a gridInstance keeps its address when the list grows; row
// owners and callers rely on that.
std::vector<std::unique_ptr<gridInstance>>& allGrids() {
  static std::vector<std::unique_ptr<gridInstance>> grids;
  return grids;
}

// Needed after a children vector has moved to another row. One level is enough: the children
// themselves stay at their heap addresses, so the parent pointers of grandchildren still hold.
void relinkChildren(gridRow& row) {
  for (auto& child : row.children) child->parent = &row;
}

// The rows of a list and all their descendants, parent before children.
void walkRows(std::vector<std::unique_ptr<gridRow>>& rows, const std::function<void(gridRow&)>& fn) {
  for (auto& row : rows) {
    // The callback runs inside a range loop over the same vector, so it must not add or remove
    // rows.
    fn(*row);
    walkRows(row->children, fn);
  }
}

// Everything under a row that is not drawn keeps no canvas position.
void unplaceBelow(gridRow& row) {
  // Goes down all levels, because a grandchild may keep a position from an earlier drawing and
  // gridRowAt would then still hit it.
  for (auto& child : row.children) {
    child->x = child->y = -1;
    unplaceBelow(*child);
  }
}

// 20 pixels are left for the scroll bar. The floor of 1 keeps the image size valid for tiny grids:
// a width of 15 gives 1, not -5.
int64_t canvasWidth(const gridInstance& g) { return std::max<int64_t>(1, g.width - 20); }
int64_t canvasHeight(const gridInstance& g) { return std::max<int64_t>(1, g.height - 20); }

// Each x comes from the left neighbour, so column 0 is never moved and a smaller first is raised
// to 1. Runs past lastColumn to the end of the array, so columns that come into use later already
// join up.
void placeColumnsFrom(gridInstance& g, int64_t first) {
  for (int64_t c = std::max<int64_t>(first, 1); c < GRID_COLUMNS; ++c)
    g.columns[c].x = g.columns[c - 1].x + g.columns[c - 1].width;
}

void defaultColumn(gridInstance& g, int64_t c) {
  g.columns[c].title = "Column " + std::to_string(c);
  g.columns[c].x = 200 * c;
  g.columns[c].width = 200;
  // 0 means nothing measured yet; fitColumns then leaves the width alone.
  g.columns[c].needed = 0;
}

// The image at the row height, scaled once per grid and side.
int64_t sidedImage(gridInstance& g, int64_t image, int64_t side) {
  if (!isImage(image) || side < 1) return 0;
  // An image that already fits is handed back itself and not cached, so the cache does not take
  // ownership of the caller's image.
  if (imageWidth(image) == side && imageHeight(image) == side) return image;
  auto key = std::make_pair(image, side);
  auto it = g.scaledImages.find(key);
  // A cached handle is checked again before use; one that is no longer an image is replaced by a
  // fresh scaling.
  if (it != g.scaledImages.end() && isImage(it->second)) return it->second;
  int64_t scaled = scaledImage(image, side, side);
  g.scaledImages[key] = scaled;
  return scaled;
}

void drawIcon(gridInstance& g, int64_t image, int64_t x, int64_t y) {
  int64_t shown = sidedImage(g, image, g.rowHeight);
  if (!shown) return;
  drawingMode(DM_ALPHA_BLEND);
  drawImageAt(shown, x, y);
  // Back to the default mode, since the boxes and texts that follow are drawn without blending.
  drawingMode(DM_DEFAULT);
}

// One drawing pass over the rows: positions, pixels and the widths seen.
class Painter {
 public:
  // The indent per level follows the row height: 20 gives 1.5 * 20 + 5 = 35 pixels. It is fixed
  // for the painter's life, which is one pass.
  explicit Painter(gridInstance& g) : g_(g), indent_(std::lround(1.5 * static_cast<double>(g.rowHeight) + 5)) {}

  // Uses contentHeight as a running cursor: the caller sets its start, and each row that is not
  // hidden adds one row height, drawn or not, so the total covers the rows scrolled out of view.
  void rows(std::vector<std::unique_ptr<gridRow>>& list, int64_t level) {
    const int64_t rh = g_.rowHeight;
    for (auto& rowPtr : list) {
      gridRow& row = *rowPtr;
      // A hidden row takes its whole subtree with it and uses no height, even if a child is not
      // hidden itself. gridFilterRows therefore unhides the parents of shown children.
      if (row.hidden) {
        row.x = row.y = -1;
        unplaceBelow(row);
        continue;
      }
      int64_t x = level * indent_ + g_.hOffset;
      const int64_t y = g_.contentHeight - g_.vOffset;
      // Rows partly above the top edge are still drawn; those outside only lose their position but
      // still count below.
      if (-rh <= y && y < g_.height) {
        drawRow(row, x, y);
      } else {
        row.x = row.y = -1;
      }
      g_.contentHeight += rh;
      g_.rowCount += 1;
      if (row.children.empty()) continue;
      if (!row.expanded) {
        unplaceBelow(row);
        continue;
      }
      rows(row.children, level + 1);
      const Colour guide = RGBA(153, 153, 153);
      const int64_t gx = level * indent_ + rh / 2 + g_.hOffset + 5;
      // The vertical guide ends at the middle of the last row shown under this one. With row
      // height 20 and two leaf children, contentHeight has grown by 60 since y was taken, so the
      // length is 60 - 30 = 30, from y + 20 to y + 50. If all children are hidden it is 20 - 30 =
      // -10 and no guide is drawn.
      const int64_t lh = std::lround(static_cast<double>(g_.contentHeight - y - g_.vOffset) - 1.5 * rh);
      if (lh >= 0 && y + rh < outputHeight() && y + rh + lh >= 0) {
        drawLine(gx, y + rh, gx, y + rh + lh, guide);
        drawLine(gx, y + rh + lh, gx + rh / 2 + 5, y + rh + lh, guide);
      }
    }
  }

  // Runs after the rows, so it covers rows that have scrolled up under the header and cell content
  // that sticks out past the last column.
  void header() {
    const int64_t rh = g_.rowHeight;
    int64_t before = 0;
    for (int64_t c = 0; c <= g_.lastColumn; ++c) {
      gridColumn& col = g_.columns[c];
      const int64_t cx = col.x + g_.hOffset;
      drawBox(cx, 0, col.width - 1, rh, g_.headerBackColour);
      int64_t end = drawText(cx + 5, 1, col.title, g_.headerTextColour, g_.headerBackColour);
      drawLine(cx + col.width - 2, 0, cx + col.width - 2, outputHeight(), g_.lineColour);
      drawLine(cx + col.width - 1, 0, cx + col.width - 1, rh - 1, g_.backColour);
      // Turns the text's end on the canvas into a width within the column, independent of
      // scrolling. With hOffset -30 and 120 pixels of columns before it, a 40 pixel title runs
      // from 95 to 135, and 135 + 30 - 120 + 5 = 50.
      col.needed = std::max(col.needed, end - g_.hOffset - before + 5);
      before += col.width;
    }
    const gridColumn& last = g_.columns[g_.lastColumn];
    const int64_t endX = last.x + last.width + 1;
    const int64_t shownEnd = endX + g_.hOffset;
    drawBox(shownEnd, 0, g_.width - shownEnd, rh, g_.headerBackColour);
    drawBox(shownEnd, rh, g_.width - shownEnd, g_.height, g_.backColour);
    drawLine(0, rh, g_.width, rh, g_.lineColour);
    drawLine(0, 0, g_.width, 0, g_.backColour);
    // Taken without hOffset, so scrolling sideways does not change the content width.
    g_.contentWidth = endX + 1;
  }

 private:
  // Paints from left to right without clipping: the background box of each column is drawn over
  // whatever the text before it spilled, which is what cuts long texts. Changing the order would
  // let texts run into each other.
  void drawRow(gridRow& row, int64_t x, int64_t y) {
    const int64_t rh = g_.rowHeight;
    const GridImages& pics = gridImages();
    row.x = x;
    row.y = y;
    // Stays 0 when the grid has no check boxes.
    row.checkX = 0;
    if (!row.children.empty()) {
      drawIcon(g_, row.expanded ? pics.expanded : pics.collapsed, x + 5, y);
      x += rh + 10;
    } else {
      x += 5;
    }
    if (g_.flags & GRID_CHECKBOXES) {
      drawIcon(g_, row.checked ? pics.checked : pics.unchecked, x, y);
      row.checkX = x;
      x += rh + 5;
    }
    const Colour front = row.selected ? g_.selTextColour : g_.textColour;
    const Colour back = row.selected ? g_.selBackColour : g_.backColour;
    if (row.selected) drawBox(x - 3, y, g_.columns[0].width, rh, g_.selBackColour);
    if (isImage(row.icon)) {
      drawIcon(g_, row.icon, x, y);
      x += rh + 5;
    }
    // Rows hold other members' names and addresses: shown safe and cut to
    // a length, so that neither a control nor a huge text reaches the cells.
    const int64_t end = drawText(x, y, shownName(row.text, kShownGridChars), front, back);
    if (end - g_.hOffset > g_.columns[0].needed) g_.columns[0].needed = end - g_.hOffset + 3;
    // With a single column there is nothing to cut the text off, so it may run to the edge.
    if (g_.lastColumn < 1) return;
    const gridColumn& first = g_.columns[1];
    // Clears everything right of the first column, so a row with fewer cells than the grid has
    // columns still gets its background there.
    drawBox(first.x + g_.hOffset - 3, y, g_.width + 3, rh, back);
    int64_t before = g_.columns[0].width;
    // cells[i] belongs to column i + 1, because column 0 shows the row's own text.
    for (size_t i = 0; i < row.cells.size() && static_cast<int64_t>(i) + 1 <= g_.lastColumn; ++i) {
      gridColumn& col = g_.columns[i + 1];
      const gridCell& cell = row.cells[i];
      const int64_t cx = col.x + g_.hOffset;
      drawBox(cx - 3, y, col.width + 3, rh, back);
      const bool pictured = isImage(cell.image);
      const int64_t cellEnd =
          drawText(cx + 5 + (pictured ? rh + 5 : 0), y, shownName(cell.text, kShownGridChars), front, back);
      if (pictured) drawIcon(g_, cell.image, cx + 5, y);
      col.needed = std::max(col.needed, cellEnd - g_.hOffset - before + 5);
      before += col.width;
    }
  }

  gridInstance& g_;
  const int64_t indent_;
};

// Lets gridRedraw see whether a pass found wider content than the one before.
int64_t neededSum(const gridInstance& g) {
  int64_t sum = 0;
  for (int64_t c = 0; c <= g.lastColumn; ++c) sum += g.columns[c].needed;
  return sum;
}

// Column widths from what the last drawing saw (flags 2).
void fitColumns(gridInstance& g, int64_t extra) {
  // In this file needed only grows while drawing and goes back to 0 in defaultColumn, so fitted
  // columns do not shrink until gridResetColumns.
  for (int64_t c = 0; c <= g.lastColumn; ++c)
    if (g.columns[c].needed > 0) g.columns[c].width = g.columns[c].needed + extra;
  placeColumnsFrom(g, 1);
}

// Expects a drawing already started on the grid's image and contentHeight set to where the first
// row begins; it resets the other two totals itself. The filter button comes last so that the
// header does not cover it.
void paintOnce(gridInstance& g) {
  g.contentWidth = 0;
  g.rowCount = 0;
  drawingMode(DM_DEFAULT);
  drawingFont(g.font);
  drawBox(0, 0, outputWidth(), outputHeight(), g.backColour);
  Painter painter(g);
  painter.rows(g.rows, 0);
  if (g.lastColumn >= 1) painter.header();
  if (g.flags & GRID_FILTER) drawIcon(g, gridImages().filter, gridFilterButtonX(&g), 0);
}

// Replaces the image only when the grid's size has changed. Must run before startDrawing, which
// draws onto this image.
void ensureImage(gridInstance& g) {
  const int64_t w = canvasWidth(g), h = canvasHeight(g);
  if (isImage(g.image) && imageWidth(g.image) == w && imageHeight(g.image) == h) return;
  (void)freeImage(g.image);
  g.image = createImage(w, h, 24, g.backColour);
}

void copyRowFields(gridRow& to, const gridRow& from) {
  to.text = from.text;
  to.sortKey = from.sortKey;
  to.expanded = from.expanded;
  to.icon = from.icon;
  to.key = from.key;
  to.userValue = from.userValue;
  to.selected = from.selected;
  to.checked = from.checked;
  to.hidden = from.hidden;
  to.x = from.x;
  to.y = from.y;
  to.checkX = from.checkX;
  to.parent = from.parent;
  to.cells = from.cells;
  // A copy belongs to no grid, so rowInGrid does not take it for a live row.
  to.owner = nullptr;
  to.children.clear();
  for (const auto& child : from.children) {
    // The copy constructor comes back here for the child, which makes the copy deep. It also
    // copies the old parent, hence the new parent is set afterwards.
    auto copy = std::make_unique<gridRow>(*child);
    copy->parent = &to;
    to.children.push_back(std::move(copy));
  }
}

// A row that matches together with one of its ancestors turns up twice: as an entry of its own and
// inside the ancestor's copy.
void collectCopies(std::vector<std::unique_ptr<gridRow>>& rows, const std::function<bool(const gridRow&)>& take,
                   std::vector<gridRow>& out) {
  walkRows(rows, [&](gridRow& row) {
    if (take(row)) out.push_back(row);
  });
}

// Reads the row, so it must be asked while the row still exists, before its grid's rows are
// cleared.
bool rowInGrid(const gridRow* row, const gridInstance* g) { return row && row->owner == g; }

// Sort key of a text: case-folded when asked.
std::string sortText(const std::string& text, bool noCase) {
  if (!noCase) return text;
  gchar* folded = g_utf8_casefold(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = folded ? folded : text;
  g_free(folded);
  return out;
}

// Sorts each level by itself, so children stay with their parent. Only the owning pointers change
// places; the rows keep their addresses, and pointers such as gridCurrentRow stay valid.
void sortLevel(std::vector<std::unique_ptr<gridRow>>& rows, int64_t options) {
  const bool noCase = (options & GRID_SORT_NOCASE) != 0;
  const bool descending = (options & GRID_SORT_DESCENDING) != 0;
  std::vector<std::pair<std::string, std::unique_ptr<gridRow>>> keyed;
  keyed.reserve(rows.size());
  // Folds each text once instead of at every comparison. std::move is only a cast here; the row is
  // taken when the pair is built, after sortText has read it.
  for (auto& row : rows) keyed.emplace_back(sortText(row->text, noCase), std::move(row));
  std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
    // Descending swaps the operands instead of reversing the result, so rows with equal texts keep
    // their order in both directions.
    return descending ? b.first < a.first : a.first < b.first;
  });
  rows.clear();
  for (auto& [text, row] : keyed) {
    sortLevel(row->children, options);
    rows.push_back(std::move(row));
  }
}

}  // namespace

// ---- row copies ------------------------------------------------------------------

gridRow::gridRow(const gridRow& other) { copyRowFields(*this, other); }
// Unlike a copy, a moved row keeps its owner.
gridRow::gridRow(gridRow&& other) noexcept { *this = std::move(other); }
gridRow& gridRow::operator=(const gridRow& other) {
  // copyRowFields empties the target's children before it reads the source's, so assigning a row
  // to itself would lose them.
  if (this != &other) copyRowFields(*this, other);
  return *this;
}
gridRow& gridRow::operator=(gridRow&& other) noexcept {
  if (this == &other) return *this;
  text = std::move(other.text);
  sortKey = std::move(other.sortKey);
  expanded = other.expanded;
  icon = other.icon;
  key = std::move(other.key);
  userValue = other.userValue;
  selected = other.selected;
  checked = other.checked;
  hidden = other.hidden;
  x = other.x;
  y = other.y;
  checkX = other.checkX;
  parent = other.parent;
  cells = std::move(other.cells);
  children = std::move(other.children);
  owner = other.owner;
  // The children came over with their parent still set to the other row.
  relinkChildren(*this);
  return *this;
}

// ---- grids -----------------------------------------------------------------------

gridInstance* gridOfWidget(int64_t widget) {
  // A widget field that is not set holds 0, so without this test 0 would match a grid that has no
  // filter field.
  if (widget == 0) return nullptr;
  for (auto& g : allGrids())
    if (g->canvas == widget || g->hScroll == widget || g->vScroll == widget || g->filterWidget == widget)
      return g.get();
  return nullptr;
}

// Leaves room from the right for the scroll bar, the square icon and a gap of 4: width 400 and row
// height 20 give 356.
int64_t gridFilterButtonX(const gridInstance* grid) { return grid->width - 20 - grid->rowHeight - 4; }

gridInstance* gridCreate(int64_t x, int64_t y, int64_t width, int64_t height, int64_t flags) {
  auto g = std::make_unique<gridInstance>();
  g->x = x;
  g->y = y;
  g->width = width;
  g->height = height;
  g->flags = flags;
  g->textColour = RGBA(60, 60, 60);
  g->backColour = RGBA(255, 255, 255);
  g->selTextColour = RGBA(255, 255, 255);
  g->selBackColour = RGBA(60, 60, 60);
  g->lineColour = RGBA(180, 180, 180);
  g->headerTextColour = RGBA(60, 60, 60);
  g->headerBackColour = RGBA(230, 230, 230);
  g->rowHeight = 20;
  for (int64_t c = 0; c < GRID_COLUMNS; ++c) defaultColumn(*g, c);
  g->columns[0].title.clear();
  ensureImage(*g);
  gridInstance* made = g.get();
  // The grid enters the list before its widgets are made, so gridOfWidget can already find it. The
  // returned pointer is not owned by the caller and ends with gridFree.
  allGrids().push_back(std::move(g));
  gridMakeWidgets(made);
  return made;
}

// Measures on a scratch image of its own. If a drawing is already going on, or none can be
// started, the height stays 0 and the result is 2.
int64_t gridTextHeight(int64_t font) {
  int64_t scratch = createImage(50, 50, 24);
  int64_t h = 0;
  // Measuring must not end a drawing that is going on.
  if (!drawing() && startDrawing(imageOutput(scratch))) {
    drawingFont(font);
    h = textHeight("|\xC2\xB4_");
    stopDrawing();
  }
  (void)freeImage(scratch);
  return h + 2;
}

// The line and header colours are left at GRID_KEEP, so a grid keeps those it had. A font size
// that is not positive falls back to 10.
gridStyle gridWindowStyle() {
  gridStyle style;
  const float size = guiState().windowFontSize > 0 ? guiState().windowFontSize : 10;
  style.font = loadFont(guiState().windowFontName, std::lround(size));
  style.textColour = RGBA(30, 30, 30, 0);
  style.backColour = 0xF0F0F0;
  style.selTextColour = RGBA(255, 255, 255, 0);
  style.selBackColour = RGBA(160, 160, 160, 0);
  return style;
}

int64_t gridSetStyle(gridInstance* grid, const gridStyle& style) {
  if (!grid) return 0;
  auto set = [](Colour& field, int64_t value) {
    // Colours are made opaque here, whatever alpha the style carries: 0xF0F0F0 becomes 0xFFF0F0F0.
    if (value != GRID_KEEP) field = static_cast<Colour>(value) | 0xff000000u;
  };
  if (style.font != GRID_KEEP) {
    grid->font = style.font;
    // The row height changes only together with the font. The floor of 4 also catches a
    // measurement that failed and gave 2.
    grid->rowHeight = std::max<int64_t>(4, gridTextHeight(style.font));
  }
  set(grid->textColour, style.textColour);
  set(grid->backColour, style.backColour);
  set(grid->selTextColour, style.selTextColour);
  set(grid->selBackColour, style.selBackColour);
  set(grid->lineColour, style.lineColour);
  set(grid->headerTextColour, style.headerTextColour);
  set(grid->headerBackColour, style.headerBackColour);
  return 0;
}

// A parent, if given, must be a row of the same grid, which is not checked. The returned pointer
// stays good while the row lives, since growing the list moves only the owning pointers.
gridRow* gridAddRow(gridInstance* grid, gridRow* parent, std::string_view text, int64_t icon, std::string_view key) {
  if (!grid) return nullptr;
  auto row = std::make_unique<gridRow>();
  row->icon = icon;
  row->key = std::string(key);
  row->owner = grid;
  row->parent = parent;
  size_t start = 0;
  int64_t fields = 0;
  bool dropped = false;
  while (true) {
    // Every tab ends a field, so an empty text gives one empty field, and a text ending in a tab
    // gives an empty last cell.
    size_t tab = text.find('\t', start);
    std::string_view field = text.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (fields == 0) {
      row->text = std::string(field);
    } else if (fields < GRID_COLUMNS) {
      row->cells.push_back(gridCell{std::string(field), 0});
    } else {
      // Reached by field 52: 51 are kept, the row's text and 50 cells, and lastColumn becomes at
      // most 50.
      dropped = true;
      break;
    }
    ++fields;
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // The grid has GRID_COLUMNS column records; a text with more fields (a file
  // name holding tabs) must not reach past them.
  if (dropped) VLOG(LL_WARN, "grid row with more than " + std::to_string(GRID_COLUMNS) + " fields, the rest dropped");
  // Only ever raised: a later row with fewer fields does not take columns away, and neither does
  // gridResetColumns.
  grid->lastColumn = std::max<int64_t>(grid->lastColumn, fields - 1);
  gridRow* made = row.get();
  (parent ? parent->children : grid->rows).push_back(std::move(row));
  return made;
}

int64_t gridResetColumns(gridInstance* grid) {
  if (!grid) return 0;
  // Must come before the rows are cleared, because the test reads the row's owner.
  if (rowInGrid(gridCurrentRow, grid)) gridCurrentRow = nullptr;
  grid->rows.clear();
  for (int64_t c = 0; c <= grid->lastColumn && c < GRID_COLUMNS; ++c) defaultColumn(*grid, c);
  grid->columns[0].title.clear();
  // The offsets and the scroll bars go back together, so the bars do not show a position the grid
  // has left.
  grid->hOffset = grid->vOffset = 0;
  setWidgetState(grid->hScroll, 0);
  setWidgetState(grid->vScroll, 0);
  return 0;
}

int64_t gridSetColumnWidth(gridInstance* grid, int64_t column, int64_t width) {
  if (!grid || column < 0 || column > grid->lastColumn) return 0;
  grid->columns[column].width = width;
  // Only the columns to the right move. In a grid with GRID_AUTOWIDTH the next drawing replaces
  // the width again if the column has measured content.
  placeColumnsFrom(*grid, column + 1);
  return 1;
}

int64_t gridResize(gridInstance* grid, int64_t x, int64_t y, int64_t width, int64_t height) {
  if (!grid) return 1;
  if (grid->x == x && grid->y == y && grid->width == width && grid->height == height) return 1;
  grid->x = x;
  grid->y = y;
  grid->width = width;
  grid->height = height;
  gridPlaceWidgets(grid);
  (void)gridRedraw(grid);
  return 0;
}

// The result is 0 in every case, also when the drawing cannot be started; gridShow is then not
// reached.
int64_t gridRedraw(gridInstance* grid) {
  if (!grid) return 0;
  gridInstance& g = *grid;
  ensureImage(g);
  // A single column takes the whole width, so the selection bar spans the grid.
  if (g.lastColumn < 1) g.columns[0].width = g.width;
  const bool fitting = (g.flags & GRID_AUTOWIDTH) && g.lastColumn >= 1;
  if (!startDrawing(imageOutput(g.image))) return 0;
  // With widths that follow the content, a drawing that saw wider texts
  // than the widths it used is drawn once more with the new widths.
  for (int pass = 0; pass < 3; ++pass) {
    // Rows begin below the header, which exists only from two columns on.
    g.contentHeight = g.lastColumn < 1 ? 0 : g.rowHeight;
    int64_t sumBefore = 0;
    if (fitting) {
      fitColumns(g, 3);
      sumBefore = neededSum(g);
    }
    paintOnce(g);
    if (!fitting) break;
    fitColumns(g, 0);
    // As needed only grows, an equal sum means no column got wider. If a new text raises the sum
    // from 80 to 120, the first pass draws with the old widths, the second with the new ones,
    // finds 120 again and stops. Three passes are the limit.
    if (neededSum(g) == sumBefore) break;
  }
  stopDrawing();
  gridShow(grid);
  return 0;
}

int64_t gridSort(gridInstance* grid, int64_t options) {
  if (!grid) return 0;
  sortLevel(grid->rows, options);
  for (auto& row : grid->rows) row->parent = nullptr;
  return gridRedraw(grid);
}

// The matches go into outList, which is emptied even without a grid; the result is always 0.
// Changing the copies does not change the grid.
int64_t gridFindByKey(gridInstance* grid, std::string_view key, std::vector<gridRow>& outList) {
  outList.clear();
  if (grid) collectCopies(grid->rows, [key](const gridRow& r) { return r.key == key; }, outList);
  return 0;
}

int64_t gridGetSelected(gridInstance* grid, std::vector<gridRow>& outList) {
  outList.clear();
  if (grid) collectCopies(grid->rows, [](const gridRow& r) { return r.selected != 0; }, outList);
  return 0;
}

// The grid and all its rows are gone afterwards, so pointers to them must not be used again.
int64_t gridFree(gridInstance* grid) {
  if (!grid) return 0;
  if (rowInGrid(gridCurrentRow, grid)) gridCurrentRow = nullptr;
  gridDropWidgets(grid);
  auto& grids = allGrids();
  for (auto it = grids.begin(); it != grids.end(); ++it) {
    if (it->get() != grid) continue;
    (void)freeImage(grid->image);
    // A cached entry that is the source image itself is left alone, since the grid does not own
    // the images its rows show.
    for (auto& [key, image] : grid->scaledImages)
      if (image != key.first) (void)freeImage(image);
    grids.erase(it);
    break;
  }
  // Comes after the erase, because only then have the rows given their memory back to the slabs.
  gridReleaseEmptySlabs();
  return 0;
}

bool gridFilterRows(std::vector<std::unique_ptr<gridRow>>& rows, std::string_view filter) {
  // Compared case-folded, so "ä" finds "Ä" and a byte of a character never
  // matches half of another.
  std::string folded = sortText(std::string(filter), true);
  std::function<bool(std::vector<std::unique_ptr<gridRow>>&)> pass = [&](auto& list) {
    bool anyShown = false;
    for (auto& rowPtr : list) {
      gridRow& row = *rowPtr;
      // An empty filter matches every row and so shows the whole tree again.
      bool matches = folded.empty();
      if (!matches) {
        // The joined text lets a filter reach across cells: "n 12" finds a row with the text "Ann"
        // and the cell "12 KB".
        std::string all = row.text;
        for (const gridCell& cell : row.cells) {
          all += ' ';
          all += cell.text;
        }
        matches = sortText(all, true).find(folded) != std::string::npos;
      }
      if (!row.children.empty()) {
        // Children are filtered even if their parent matches, so a matching parent can be shown
        // with none of its children.
        const bool childShown = pass(row.children);
        row.hidden = childShown ? 0 : 1;
        // Opens the row so that the match below it can be seen. An empty filter leaves expanded as
        // it is, so rows opened this way stay open when the filter is cleared.
        if (childShown && !folded.empty()) row.expanded = 1;
      } else {
        row.hidden = 1;
      }
      if (matches) row.hidden = 0;
      // Takes the row out of gridRowAt's reach at once, without waiting for the next drawing.
      if (row.hidden) row.x = row.y = -1;
      anyShown = anyShown || row.hidden == 0;
    }
    return anyShown;
  };
  return pass(rows);
}

gridRow* gridRowAt(gridInstance* grid, int64_t py) {
  if (!grid) return nullptr;
  gridRow* found = nullptr;
  std::function<bool(std::vector<std::unique_ptr<gridRow>>&)> look = [&](auto& list) {
    for (auto& row : list) {
      // Both ends of the band count, so neighbours share an edge: with rows at 20 and 40 and
      // height 20, py 40 gives the row at 20.
      if (row->x != -1 && row->y != -1 && row->y <= py && py <= row->y + grid->rowHeight) {
        found = row.get();
        return true;
      }
      if (look(row->children)) return true;
    }
    return false;
  };
  (void)look(grid->rows);
  return found;
}

// Moves the offset by at most one row height per call and does not draw. It goes by the row's y
// from the last drawing, so a longer way takes a redraw between calls.
int64_t gridScrollToRow(gridInstance* grid, gridRow* row) {
  if (!grid || !row) return 0;
  const int64_t rh = grid->rowHeight;
  const int64_t top = grid->lastColumn >= 1 ? rh * 3 : rh * 2;
  if (row->y < top) {
    grid->vOffset = std::max<int64_t>(0, grid->vOffset - rh);
  } else if (row->y > grid->height - 3 * rh - 20 && grid->vOffset + grid->height < grid->contentHeight + rh) {
    grid->vOffset += rh;
  }
  return 0;
}

// The grid list in a real window: clicks, keys, the wheel and the scroll bar
// through the toolkit's events, and the filter field opened by its button
// and by Ctrl+F, typed into and closed by Escape.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "gui/grid/grid.h"
#include "gui/guitest.h"
#include "gui/imgbutton.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/toolkit.h"

namespace gridgui {

class GridWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    win_ = openWindow(TK_AUTO, 60, 60, 540, 340, "grid test", WF_SYSMENU | WF_TITLEBAR);
    ASSERT_NE(win_, 0);
    useWidgetWindow(win_);
    grid_ = gridCreate(10, 10, 500, 300, GRID_FILTER | GRID_CHECKBOXES);
    ASSERT_NE(grid_->canvas, 0);
    for (int i = 0; i < 30; ++i) rows_.push_back(gridAddRow(grid_, nullptr, "row " + std::to_string(i) + "\tcell", 0, ""));
    gridRow* parent = rows_[1];
    rows_.push_back(gridAddRow(grid_, parent, "child AB\tinner", 0, ""));
    grid_->columns[1].title = "Second";
    hideWindow(win_, false);
    ASSERT_TRUE(vt::shown(win_));
    gridRedraw(grid_);
    vt::settle(60);
  }
  void TearDown() override {
    gridFree(grid_);
    closeWindow(win_);
    (void)vt::xtestMove(1, 1);
    vt::settle(30);
  }

  // Takes window events as the owner would (menu events go to
  // gridLeaveFilter) until `done`, at most `ms`.
  std::vector<vt::Seen> pump(const std::function<bool()>& done, int ms = 3000) {
    std::vector<vt::Seen> seen;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && !done()) {
      int64_t ev = waitWindowEvent(20);
      if (ev == WE_NONE) continue;
      seen.push_back({ev, eventWindow(), eventWidget(), eventType(), eventMenu()});
      if (ev == WE_MENU) gridLeaveFilter(grid_);
    }
    return seen;
  }
  // The screen point of a canvas pixel.
  bool canvasPoint(int64_t x, int64_t y, int* sx, int* sy) {
    if (!vt::widgetPoint(widgetHandle(grid_->canvas), 0, 0, sx, sy)) return false;
    *sx += static_cast<int>(x);
    *sy += static_cast<int>(y);
    return true;
  }
  bool clickCanvas(int64_t x, int64_t y, int button = 1) {
    int sx = 0, sy = 0;
    return canvasPoint(x, y, &sx, &sy) && vt::xtestClick(sx, sy, button);
  }
  int64_t shownRows() {
    int64_t n = 0;
    for (auto& r : grid_->rows) n += r->hidden == 0;
    return n;
  }

  int64_t win_ = 0;
  gridInstance* grid_ = nullptr;
  std::vector<gridRow*> rows_;
};

TEST_F(GridWindow, ClicksKeysWheelAndScrollBarMoveTheGrid) {
  const int64_t rh = grid_->rowHeight;
  // The canvas shows the drawn picture: the header's grey at its top.
  int64_t pixels = widgetPixels(grid_->canvas);
  ASSERT_NE(pixels, 0);
  EXPECT_EQ(imagePoint(pixels, grid_->columns[1].x + 3, rh / 2) & 0xffffffu, RGBA(230, 230, 230) & 0xffffffu);

  gridRow* target = rows_[2];
  ASSERT_TRUE(clickCanvas(250, target->y + rh / 2));
  pump([&] { return target->selected == 1; });
  EXPECT_EQ(gridCurrentRow, target);

  // A key that changes the selection posts a change event for the canvas.
  ASSERT_TRUE(vt::xtestKey("Down"));
  auto seen = pump([] { return false; }, 600);
  EXPECT_EQ(gridCurrentRow, rows_[3]);
  auto types = vt::typesOf(seen, grid_->canvas);
  EXPECT_NE(std::find(types.begin(), types.end(), WT_CHANGE), types.end());

  // Space ticks the check box; the picture changes under it.
  ASSERT_TRUE(vt::xtestKey("space"));
  pump([&] { return rows_[3]->checked == 1; });
  EXPECT_EQ(rows_[3]->checked, 1);

  // The wheel scrolls by rows.
  int sx = 0, sy = 0;
  ASSERT_TRUE(canvasPoint(200, 100, &sx, &sy));
  ASSERT_TRUE(vt::xtestClick(sx, sy, 5));
  pump([&] { return grid_->vOffset > 0; });
  EXPECT_EQ(grid_->vOffset, rh);
  ASSERT_TRUE(vt::xtestClick(sx, sy, 4));
  ASSERT_TRUE(vt::xtestClick(sx, sy, 4));
  pump([&] { return false; }, 300);
  EXPECT_EQ(grid_->vOffset, 0);

  // A click low in the vertical scroll bar's trough moves it, and the rows.
  ASSERT_TRUE(vt::clickWidget(grid_->vScroll, 1, 1, 0.5, 0.9));
  pump([&] { return grid_->vOffset > 0; });
  EXPECT_GT(grid_->vOffset, 0);
  EXPECT_EQ(grid_->vOffset % rh, 0);
  EXPECT_EQ(grid_->vOffset / rh, widgetState(grid_->vScroll));
}

TEST_F(GridWindow, FilterButtonAndCtrlFOpenTheFieldEscapeClosesIt) {
  const int64_t rh = grid_->rowHeight;
  const int64_t fx = gridFilterButtonX(grid_);
  ASSERT_TRUE(clickCanvas(fx + rh / 2, rh / 2));
  pump([&] { return grid_->filterWidget != 0 && gtk_widget_get_mapped(widgetHandle(grid_->filterWidget)); });
  ASSERT_NE(grid_->filterWidget, 0);
  vt::settle(100);
  int64_t x = 0, y = 0;
  ASSERT_TRUE(widgetPlace(grid_->filterWidget, &x, &y));
  EXPECT_EQ(x, grid_->x + fx - 100);
  EXPECT_EQ(y, grid_->y + 2);
  EXPECT_TRUE(gtk_widget_has_focus(widgetHandle(grid_->filterWidget)));

  // Typing filters: the parent of the matching child stays, with it.
  ASSERT_TRUE(vt::xtestType("ab"));
  pump([&] { return grid_->filterText == "ab"; });
  EXPECT_EQ(shownRows(), 1);
  EXPECT_EQ(rows_[1]->hidden, 0);
  EXPECT_EQ(rows_.back()->hidden, 0);

  // Escape reaches the owner as menu 1999: the field goes, every row shows.
  ASSERT_TRUE(vt::xtestKey("Escape"));
  auto seen = pump([&] { return grid_->filterWidget == 0; });
  EXPECT_EQ(grid_->filterWidget, 0);
  EXPECT_EQ(grid_->filterMode, 0);
  EXPECT_EQ(shownRows(), 30);
  bool menu = false;
  for (const auto& s : seen) menu |= s.event == WE_MENU && s.menu == GRID_LEAVE_FILTER_MENU;
  EXPECT_TRUE(menu);

  // Ctrl+F with a row chosen opens it again, and again closes it.
  ASSERT_TRUE(clickCanvas(250, rows_[0]->y + rh / 2));
  pump([&] { return gridCurrentRow == rows_[0]; });
  ASSERT_TRUE(vt::xtestKey("f", "Control_L"));
  pump([&] { return grid_->filterWidget != 0; });
  EXPECT_NE(grid_->filterWidget, 0);
  setWidgetFocus(grid_->canvas);
  vt::settle(60);
  ASSERT_TRUE(vt::xtestKey("f", "Control_L"));
  pump([&] { return grid_->filterWidget == 0; });
  EXPECT_EQ(grid_->filterWidget, 0);
}

}  // namespace gridgui

// A gridbox from a window definition on screen: its cells lie in the order
// they are written, row by row, and only the row named by rowexpand takes the
// height the window gives beyond what the cells need.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/xmldialog.h"
#include "gui/guitest.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "support/testsupport.h"

namespace {

TEST(GridboxOnScreen, CellsLieAsWrittenAndTheExpandingRowGrows) {
  ASSERT_TRUE(vt::guiUp());
  vt::TempDir dir("gridgui");
  const char* xml = R"(<window text="grid" width="240" height="300" flags="sysmenu titlebar resizable">
  <gridbox columns="2" colexpand="no" rowexpand="2" colspacing="4" rowspacing="4">
    <canvas name="c0" width="60" height="20"/><canvas name="c1" width="60" height="20"/>
    <canvas name="c2" width="60" height="20"/><canvas name="c3" width="60" height="20"/>
    <canvas name="c4" width="60" height="20"/><canvas name="c5" width="60" height="20"/>
  </gridbox>
</window>)";
  XmlDialog d = parseXmlDialog(xml);
  ASSERT_TRUE(d.ok()) << d.message;
  int64_t win = dialogOpen(d, 0, 30, 30, 240, 300);
  ASSERT_NE(win, 0);
  ASSERT_TRUE(vt::shown(win));
  const Colour colours[6] = {RGBA(200, 20, 20), RGBA(20, 200, 20), RGBA(20, 20, 200),
                             RGBA(200, 200, 20), RGBA(20, 200, 200), RGBA(200, 20, 200)};
  int64_t cell[6];
  for (int i = 0; i < 6; ++i) {
    cell[i] = dialogWidget(win, "c" + std::to_string(i));
    ASSERT_NE(cell[i], 0) << i;
  }
  vt::settle(100);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(startDrawing(canvasOutput(cell[i]))) << i;
    drawBox(0, 0, outputWidth(), outputHeight(), colours[i]);
    stopDrawing();
  }

  // Written row by row: the second of a row lies right of the first, the
  // next row below.
  int x[6], y[6];
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(vt::widgetPoint(widgetHandle(cell[i]), 0, 0, &x[i], &y[i]));
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(y[2 * r], y[2 * r + 1]) << "row " << r;
    EXPECT_GT(x[2 * r + 1], x[2 * r]) << "row " << r;
  }
  EXPECT_GT(y[2], y[0]);
  EXPECT_GT(y[4], y[2]);
  EXPECT_EQ(x[2], x[0]);
  EXPECT_EQ(x[4], x[0]);
  // Only the second row takes the spare height.
  EXPECT_EQ(widgetHeight(cell[0]), 20);
  EXPECT_EQ(widgetHeight(cell[4]), 20);
  EXPECT_GT(widgetHeight(cell[2]), 100) << "window " << windowHeight(win) << " cells " << widgetHeight(cell[0]) << "/" << widgetHeight(cell[3]) << " y " << y[0] << "," << y[2] << "," << y[4];
  EXPECT_EQ(widgetWidth(cell[1]), 60) << "colexpand no keeps the width";

  // On screen each cell's centre shows its own colour (a loaded machine may
  // need a few passes before the server has painted).
  std::vector<std::string> wrong;
  for (int attempt = 0; attempt < 5; ++attempt) {
    vt::settle(150);
    wrong.clear();
    int64_t shot = vt::screenshot(dir);
    ASSERT_NE(shot, 0) << "import failed";
    for (int i = 0; i < 6; ++i) {
      int cx = 0, cy = 0;
      ASSERT_TRUE(vt::widgetPoint(widgetHandle(cell[i]), 0.5, 0.5, &cx, &cy));
      Colour got = imagePoint(shot, cx, cy) | 0xff000000u;
      if (got != (colours[i] | 0xff000000u)) {
        char b[80];
        std::snprintf(b, sizeof b, "cell %d at %d,%d: %08x wanted %08x", i, cx, cy, got, colours[i] | 0xff000000u);
        wrong.emplace_back(b);
      }
    }
    freeImage(shot);
    if (wrong.empty()) break;
  }
  for (const std::string& w : wrong) ADD_FAILURE() << w;
  closeWindow(win);
}

}  // namespace

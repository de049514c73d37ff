// Drawn pixels on screen: an image widget and a canvas under the private X
// server show exactly the pixels drawn, read back from a screenshot (`import`).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "gui/guitest.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "support/testsupport.h"

namespace {

// Where the widget's top-left pixel lies on the screen.
bool origin(int64_t widget, int* x, int* y) { return vt::widgetPoint(widgetHandle(widget), 0, 0, x, y); }

Colour opaque(Colour c) { return c | 0xff000000u; }

TEST(DrawOnScreen, ImageWidgetAndCanvasShowTheirPixelsExactly) {
  ASSERT_TRUE(vt::guiUp());
  vt::TempDir dir("drawgui");
  int64_t win = openWindow(TK_AUTO, 40, 40, 240, 140, "draw on screen", WF_SYSMENU | WF_TITLEBAR);
  ASSERT_NE(win, 0);
  int64_t pic = createWidget(TK_AUTO, WK_IMAGE, 10, 10, 40, 30, "");
  int64_t canvas = createWidget(TK_AUTO, WK_CANVAS, 90, 10, 64, 48, "");
  ASSERT_TRUE(vt::shown(win));

  // A picture of distinct values, shown on the image widget; then a box drawn
  // on the widget itself over part of it.
  int64_t img = createImage(40, 30, 32, RGBA(12, 34, 56));
  Colour* p = imagePixels(img);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) p[y * 40 + x] = RGBA(x * 6, y * 8, (x * y) % 251);
  setWidgetImage(pic, img);
  ASSERT_TRUE(startDrawing(imageWidgetOutput(pic)));
  drawBox(30, 20, 10, 10, RGBA(250, 1, 2));
  stopDrawing();

  ASSERT_TRUE(startDrawing(canvasOutput(canvas)));
  ASSERT_EQ(outputWidth(), 64);
  ASSERT_EQ(outputHeight(), 48);
  drawBox(0, 0, 64, 48, RGBA(20, 40, 60));
  drawingMode(DM_ALPHA_BLEND);
  drawRoundBox(4, 4, 40, 30, 6, 6, RGBA(255, 255, 255, 128));
  drawingMode(DM_DEFAULT);
  drawLine(0, 47, 63, 0, RGBA(3, 200, 7));
  stopDrawing();
  int px = 0, py = 0, cx = 0, cy = 0;
  ASSERT_TRUE(origin(pic, &px, &py));
  ASSERT_TRUE(origin(canvas, &cx, &cy));
  int64_t shown = widgetPixels(canvas);
  ASSERT_NE(shown, 0);
  // Mismatches between the screen and the pixels drawn; a loaded machine may
  // need a few passes before the server has painted (at most five).
  std::vector<std::string> wrong;
  for (int attempt = 0; attempt < 5; ++attempt) {
    vt::settle(150);
    wrong.clear();
    int64_t shot = vt::screenshot(dir);
    ASSERT_NE(shot, 0) << "import failed";
    auto check = [&](const char* what, int ox, int oy, int x, int y, Colour want) {
      Colour got = imagePoint(shot, ox + x, oy + y);
      if (got != want && wrong.size() < 10) {
        char b[96];
        snprintf(b, sizeof b, "%s at %d,%d: %08x wanted %08x", what, x, y, got, want);
        wrong.emplace_back(b);
      }
    };
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x)
        check("image widget", px, py, x, y, (x >= 30 && y >= 20) ? RGBA(250, 1, 2) : opaque(p[y * 40 + x]));
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) check("canvas", cx, cy, x, y, opaque(imagePoint(shown, x, y)));
    freeImage(shot);
    if (wrong.empty()) break;
  }
  for (const std::string& w : wrong) ADD_FAILURE() << w;
  // The canvas kept exactly what was drawn: the blended box and the line.
  EXPECT_EQ(imagePoint(shown, 20, 20), RGBA(138, 148, 158));
  EXPECT_EQ(imagePoint(shown, 63, 0), RGBA(3, 200, 7));
  freeImage(img);
  closeWindow(win);
}

}  // namespace

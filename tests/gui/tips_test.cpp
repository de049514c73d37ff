// Where the tips' bubbles go and how high they are, without a display.
#include "gui/tips.h"

#include <gtest/gtest.h>

#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/toolkit.h"

namespace {

TEST(TipPlacement, AlignsThenClampsAtZeroThenAtTheFarEdges) {
  struct Case {
    const char* what;
    int64_t x, y, h, hAlign, vAlign, areaW, areaH;
    int64_t bx, by;
  };
  const Case cases[] = {
      {"centred below", 150, 160, 42, 2, 1, 870, 500, 10, 175},
      {"right of, above", 100, 100, 42, 0, 0, 870, 500, 115, 43},
      {"left of, below", 400, 100, 60, 1, 1, 870, 500, 150, 115},
      {"left and top clamp at 0", 100, 30, 42, 1, 0, 870, 500, 0, 0},
      {"right and bottom edges", 800, 490, 42, 0, 1, 870, 500, 620, 458},
      {"the bottom edge counts the bubble's own height", 300, 450, 80, 2, 1, 870, 500, 160, 420},
      // The far edges are applied after 0: an area smaller than the bubble
      // puts it left of and above the area.
      {"area smaller than the bubble", 10, 10, 42, 1, 1, 200, 30, -50, -12},
      {"bottom tip of a main window", 522, 400, 42, 2, 0, 870, 500, 382, 343},
  };
  for (const Case& c : cases) {
    TipPlace p = tipPlacement(c.x, c.y, c.h, c.hAlign, c.vAlign, c.areaW, c.areaH);
    EXPECT_EQ(p.x, c.bx) << c.what;
    EXPECT_EQ(p.y, c.by) << c.what;
  }
}

TEST(TipPlacement, MainWindowPointsFollowItsSize) {
  std::vector<TipSpec> tips = mainWindowTips(871, 503);
  ASSERT_EQ(tips.size(), 5u);
  EXPECT_EQ(tips[0].x, 150);
  EXPECT_EQ(tips[1].x, 523);  // round(0.6 x 871) = round(522.6)
  EXPECT_EQ(tips[4].y, 402);  // round(0.8 x 503) = round(402.4)
  EXPECT_EQ(tips[4].vAlign, 0);
  for (const TipSpec& t : tips) EXPECT_EQ(t.hAlign, 2);
}

// A bubble is as high as its wrapped text plus 5, but never below 42: the
// height of one line of the bubbles' font keeps it at 42.
TEST(TipBubble, OneLineIs42HighLongerTextGrows) {
  int64_t work = createImage(250, 500, 24);
  ASSERT_TRUE(startDrawing(imageOutput(work)));
  drawingFont(loadFont("Arial", 10));
  int64_t oneLine = tipBubbleHeight(WrapTextToWidth(5, 5, "Double-click a file to open it", 240, 0, 0));
  int64_t longText = tipBubbleHeight(WrapTextToWidth(
      5, 5,
      "Double-click a folder or box entry to open a file explorer here, then double-click a file to open it, "
      "and right click for the options of the file or of the box",
      240, 0, 0));
  stopDrawing();
  freeImage(work);
  EXPECT_EQ(oneLine, 42);
  EXPECT_GT(longText, 42);
  EXPECT_EQ(tipBubbleHeight(-100), 42);
  EXPECT_EQ(tipBubbleHeight(60), 65);
}

}  // namespace

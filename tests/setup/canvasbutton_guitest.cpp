// The wizard's canvas buttons in a real window: hover found by polling the
// pointer moved with XTest, the hand cursor over enabled buttons only, two
// buttons repainted in one pass, the arrow back after leaving, the exact
// edges of isMouseInRect, and every image given back once (by
// freeButtonImages, or by the pass that finds a button's widget gone).
#include "setup/canvasbutton.h"

#include <gtest/gtest.h>

#include "gui/guitest.h"
#include "gui/imgbutton.h"
#include "gui/toolkit/draw.h"

namespace {

const CanvasButton* record(int64_t widget) {
  for (const CanvasButton& b : canvasButtonStyle().buttons)
    if (b.widget == widget) return &b;
  return nullptr;
}

// Which face the widget shows: the pixel in the middle of its top strip
// (no text or icon there) against both faces. 0 normal, 1 hover, -1 neither.
int faceShown(int64_t widget) {
  const CanvasButton* b = record(widget);
  int64_t shown = widgetPixels(widget);
  if (!b || !shown) return -1;
  const int64_t x = b->width / 2, y = 3;
  Colour c = imagePoint(shown, x, y);
  if (c == imagePoint(b->hoverFace, x, y)) return 1;
  if (c == imagePoint(b->normalFace, x, y)) return 0;
  return -1;
}

// The pointer shape on the window the kit sets it on (-1: the default arrow).
int cursorOn(int64_t widget) {
  GtkWidget* box = gtk_widget_get_parent(widgetHandle(widget));
  GdkWindow* w = box ? gtk_widget_get_parent_window(box) : nullptr;
  GdkCursor* c = w ? gdk_window_get_cursor(w) : nullptr;
  return c ? static_cast<int>(gdk_cursor_get_cursor_type(c)) : -1;
}

class CanvasButtons : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    window_ = openWindow(TK_AUTO, 50, 50, 420, 140, "canvas buttons", WF_SYSMENU | WF_TITLEBAR);
    ASSERT_NE(window_, 0);
    icon_ = createImage(16, 16, 32, RGBA(0, 200, 0));
    ASSERT_EQ(drawButtonImage(110, 36, RGBA(240, 240, 240), RGBA(60, 140, 220), RGBA(20, 60, 120), RGBA(0, 0, 0),
                              6.0f, 1),
              0);
    (void)setCanvasButtonStyle("FreeSans", 10, 1, RGBA(255, 255, 255), -60);
  }
  void TearDown() override {
    (void)freeButtonImages(window_);
    closeWindow(window_);
    freeImage(icon_);
    (void)vt::xtestMove(1, 1);
    vt::settle(30);
  }
  // Moves the pointer to window pixel (x, y) and waits (bounded) until the
  // window reads it there.
  bool pointAt(int64_t x, int64_t y) {
    GdkWindow* w = gtk_widget_get_window(windowHandle(window_));
    int ox = 0, oy = 0;
    gdk_window_get_origin(w, &ox, &oy);
    if (!vt::xtestMove(ox + static_cast<int>(x), oy + static_cast<int>(y))) return false;
    for (int i = 0; i < 100; ++i) {
      if (isMouseInRect(window_, x - 1, y - 1, 2, 2)) return true;
      vt::settle(10);
    }
    return false;
  }
  bool pointInto(int64_t widget) {
    const CanvasButton* b = record(widget);
    return b && pointAt(b->x + b->width / 2, b->y + b->height / 2);
  }
  int64_t window_ = 0;
  int64_t icon_ = 0;
};

TEST_F(CanvasButtons, HoverHandAndArrowFollowThePointer) {
  int64_t a = createCanvasButton(-1, window_, "Sign In", 10, 20, icon_);
  int64_t b = createCanvasButton(-1, window_, "Sign Up", 120, 20, 0);  // touching A
  int64_t c = createCanvasButton(-1, window_, "Later", 260, 20, 0);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  ASSERT_NE(c, 0);
  (void)disableCanvasButton(c, 1);
  ASSERT_TRUE(vt::shown(window_));
  EXPECT_EQ(faceShown(a), 0);

  ASSERT_TRUE(pointInto(a));
  (void)trackCanvasButtons(window_);
  EXPECT_EQ(faceShown(a), 1);
  EXPECT_EQ(cursorOn(a), GDK_HAND1);

  // Straight from A onto B: one pass repaints both.
  ASSERT_TRUE(pointInto(b));
  (void)trackCanvasButtons(window_);
  EXPECT_EQ(faceShown(a), 0);
  EXPECT_EQ(faceShown(b), 1);
  EXPECT_EQ(cursorOn(b), GDK_HAND1);

  // Away from every button: normal face and the arrow, each time.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(pointAt(200, 120));
    (void)trackCanvasButtons(window_);
    EXPECT_EQ(faceShown(b), 0);
    EXPECT_EQ(cursorOn(b), -1);
    ASSERT_TRUE(pointInto(b));
    (void)trackCanvasButtons(window_);
    EXPECT_EQ(cursorOn(b), GDK_HAND1);
  }

  // A disabled button still lights up, but without the hand.
  ASSERT_TRUE(pointInto(c));
  (void)trackCanvasButtons(window_);
  EXPECT_EQ(faceShown(c), 1);
  EXPECT_EQ(faceShown(b), 0);
  EXPECT_EQ(cursorOn(c), -1);
}

TEST_F(CanvasButtons, TheRectanglesEdgesAreOutside) {
  ASSERT_TRUE(vt::shown(window_));
  struct Case {
    int64_t x, y;
    int64_t inside;
  };
  // The rectangle (100, 40) 50 x 30.
  for (const Case& k : {Case{100, 55, 0}, Case{101, 55, 1}, Case{149, 55, 1}, Case{150, 55, 0}, Case{120, 40, 0},
                        Case{120, 41, 1}, Case{120, 69, 1}, Case{120, 70, 0}}) {
    SCOPED_TRACE(std::to_string(k.x) + "," + std::to_string(k.y));
    ASSERT_TRUE(pointAt(k.x, k.y));
    EXPECT_EQ(isMouseInRect(window_, 100, 40, 50, 30), k.inside);
  }
}

TEST_F(CanvasButtons, SharedFacesAndIconsAreGivenBackOnce) {
  const int64_t normal = canvasButtonStyle().normalFace, hover = canvasButtonStyle().hoverFace;
  int64_t a = createCanvasButton(-1, window_, "Forgot Password", 10, 20, icon_);
  int64_t b = createCanvasButton(-1, window_, "Sign Up", 130, 20, icon_);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  EXPECT_EQ(record(a)->normalFace, normal);
  EXPECT_EQ(record(b)->normalFace, normal);
  const int64_t workA = record(a)->workImage, workB = record(b)->workImage;

  // The window's buttons go: their pictures with them, the shared faces stay
  // for the style, the caller's icon for the caller.
  EXPECT_EQ(freeButtonImages(window_), 0);
  EXPECT_EQ(record(a), nullptr);
  EXPECT_FALSE(isImage(workA));
  EXPECT_FALSE(isImage(workB));
  EXPECT_TRUE(isImage(normal));
  EXPECT_TRUE(isImage(icon_));
  // New faces: the old ones have no holder left and are freed.
  ASSERT_EQ(drawButtonImage(80, 30, RGBA(240, 240, 240), RGBA(60, 140, 220), RGBA(20, 60, 120), RGBA(0, 0, 0), 4.0f,
                            1),
            0);
  EXPECT_FALSE(isImage(normal));
  EXPECT_FALSE(isImage(hover));
  // The icon went once per button share: the caller's own share is the last.
  EXPECT_TRUE(isImage(icon_));
  freeImage(icon_);
  EXPECT_FALSE(isImage(icon_));
  icon_ = 0;
}

TEST_F(CanvasButtons, AButtonWhoseWidgetIsGoneIsDroppedWithItsImages) {
  int64_t icon = createImage(16, 16, 32, RGBA(200, 0, 0));
  int64_t a = createCanvasButton(-1, window_, "Next", 10, 20, icon);
  int64_t b = createCanvasButton(-1, window_, "Back", 130, 20, 0);
  ASSERT_NE(a, 0);
  freeImage(icon);  // the button holds the last share
  ASSERT_TRUE(isImage(icon));
  const int64_t work = record(a)->workImage;
  freeWidget(a);
  (void)trackCanvasButtons(window_);
  EXPECT_EQ(record(a), nullptr);
  EXPECT_NE(record(b), nullptr);
  EXPECT_FALSE(isImage(work));
  EXPECT_FALSE(isImage(icon));
}

TEST_F(CanvasButtons, NothingIsMadeBeforeAnyFaces) {
  // A style whose faces could not be drawn (zero size) makes no button.
  ASSERT_EQ(drawButtonImage(0, 0, 0, 0, 0, 0, 1.0f, 1), 0);
  EXPECT_EQ(createCanvasButton(-1, window_, "Nothing", 10, 10, 0), 0);
}

}  // namespace

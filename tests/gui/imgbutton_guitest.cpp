// Image buttons in real windows under the private X server: pointer
// tracking with XTest moves, the hand cursor, clicks, redraw after a resize,
// dropped widgets and shared icons, and buttons that take a definition's place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/appstate.h"
#include "core/lang.h"
#include "core/xmldialog.h"
#include "gui/guistate.h"
#include "gui/guitest.h"
#include "gui/imgbutton.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "support/xdisplay.h"

namespace {

// Sizes are compared before the pixels because the byte count comes from the first picture alone.
// If either number is not a live picture the answer is false, so a state without a picture matches
// nothing.
bool samePixels(int64_t a, int64_t b) {
  if (!isImage(a) || !isImage(b) || imageWidth(a) != imageWidth(b) || imageHeight(a) != imageHeight(b)) return false;
  return std::memcmp(imagePixels(a), imagePixels(b),
                     static_cast<size_t>(imageWidth(a) * imageHeight(a)) * sizeof(Colour)) == 0;
}

// Which of the button's pictures its widget shows: 0, 1, 2, or -1.
int shownState(int64_t widget) {
  // The widget's own pixels are compared, not a state noted in the record, so a record that
  // changed without its widget being updated is noticed. Should two pictures be alike, the first
  // match in the order normal, hover, disabled is reported.
  imgButton* b = imgButtonFind(widget);
  if (!b) return -1;
  int64_t shown = widgetPixels(widget);
  if (samePixels(shown, b->normalImage)) return IBS_NORMAL;
  if (samePixels(shown, b->hoverImage)) return IBS_HOVER;
  if (samePixels(shown, b->disabledImage)) return IBS_DISABLED;
  return -1;
}

// The pointer shape set where the kit sets it for this widget (-1: default).
int cursorOver(int64_t widget) {
  GtkWidget* box = gtk_widget_get_parent(widgetHandle(widget));
  GdkWindow* w = box ? gtk_widget_get_parent_window(box) : nullptr;
  GdkCursor* c = w ? gdk_window_get_cursor(w) : nullptr;
  return c ? static_cast<int>(gdk_cursor_get_cursor_type(c)) : -1;
}

// Holds the windows a test opens and one green icon that its buttons share. A test that opens a
// window by other means than open() has to add it to windows_ itself, or TearDown leaves it open.
class ImgButtons : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    guiState().windowFontName = "FreeSans";
    guiState().windowFontSize = 10;
    imgButtonProgramLook(RGBA(240, 240, 240, 0));
    icon_ = createImage(24, 24, 32, RGBA(0, 200, 0, 255));
  }
  void TearDown() override {
    for (int64_t w : windows_) {
      imgButtonsFree(w);
      closeWindow(w);
    }
    // Freed after the buttons have given up their shares. The number is 0 when a test has already
    // released the icon itself.
    freeImage(icon_);
    (void)vt::xtestMove(1, 1);
    vt::settle(30);
  }
  int64_t open(int64_t w = 420, int64_t h = 160) {
    int64_t win = openWindow(TK_AUTO, 60, 60, w, h, "buttons", WF_SYSMENU | WF_TITLEBAR);
    if (win) windows_.push_back(win);
    return win;
  }
  // Moves the pointer to the widget's fraction and waits (bounded) until the
  // window reads it there.
  bool pointTo(int64_t win, int64_t widget, double fx = 0.5, double fy = 0.5) {
    int x = 0, y = 0;
    if (!vt::widgetPoint(widgetHandle(widget), fx, fy, &x, &y) || !vt::xtestMove(x, y)) return false;
    // The move reaches the window some time after it is sent. A hover pass made right away could
    // still read the old position, so the tests wait here before calling imgButtonsHover.
    for (int i = 0; i < 100; ++i) {
      if (isMouseOverWidget(win, widget)) return true;
      vt::settle(10);
    }
    return false;
  }
  bool pointAway(int64_t win, int64_t widget) {
    int x = 0, y = 0;
    // A fraction of 3.0 lies three heights below the widget's top: for a button at y 10 and 36
    // high that is 118, outside the button but still inside the default window of height 160.
    if (!vt::widgetPoint(widgetHandle(widget), 0.5, 3.0, &x, &y) || !vt::xtestMove(x, y)) return false;
    for (int i = 0; i < 100; ++i) {
      if (!isMouseOverWidget(win, widget)) return true;
      vt::settle(10);
    }
    return false;
  }
  std::vector<int64_t> windows_;
  int64_t icon_ = 0;
};

TEST_F(ImgButtons, HoverFollowsThePointerWithTheHandCursor) {
  int64_t win = open();
  ASSERT_NE(win, 0);
  int64_t a = imgButtonCreate(-1, win, 10, 10, 140, 36, "Alpha", icon_);
  int64_t b = imgButtonCreate(-1, win, 150, 10, 140, 36, "Beta", icon_);  // touching A
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  ASSERT_TRUE(vt::shown(win));
  EXPECT_EQ(shownState(a), IBS_NORMAL);

  ASSERT_TRUE(pointTo(win, a));
  imgButtonsHover(win);
  EXPECT_EQ(imgButtonHovered(), a);
  EXPECT_EQ(shownState(a), IBS_HOVER);
  EXPECT_EQ(cursorOver(a), GDK_HAND1);

  // Straight onto B: one pass switches both.
  ASSERT_TRUE(pointTo(win, b));
  imgButtonsHover(win);
  EXPECT_EQ(imgButtonHovered(), b);
  EXPECT_EQ(shownState(a), IBS_NORMAL);
  EXPECT_EQ(shownState(b), IBS_HOVER);
  EXPECT_EQ(cursorOver(b), GDK_HAND1);

  ASSERT_TRUE(pointAway(win, b));
  imgButtonsHover(win);
  EXPECT_EQ(imgButtonHovered(), 0);
  EXPECT_EQ(shownState(b), IBS_NORMAL);
  // Leaving must clear the cursor as well as the picture, and A's is read again because the
  // pointer crossed it earlier.
  EXPECT_EQ(cursorOver(b), -1);
  EXPECT_EQ(cursorOver(a), -1);
}

TEST_F(ImgButtons, DisabledButtonKeepsItsPictureAndTakesNoClick) {
  int64_t win = open();
  ASSERT_NE(win, 0);
  int64_t a = imgButtonCreate(-1, win, 10, 10, 140, 36, "Off", icon_);
  int64_t b = imgButtonCreate(-1, win, 200, 10, 140, 36, "On", icon_);
  ASSERT_TRUE(vt::shown(win));
  imgButtonDisable(a, 1);
  EXPECT_EQ(imgButtonIsDisabled(a), 1);
  EXPECT_EQ(imgButtonIsDisabled(b), 0);
  // A number that belongs to no button counts as enabled.
  EXPECT_EQ(imgButtonIsDisabled(424242), 0);
  EXPECT_EQ(shownState(a), IBS_DISABLED);

  ASSERT_TRUE(pointTo(win, a));
  imgButtonsHover(win);
  EXPECT_EQ(shownState(a), IBS_DISABLED);
  EXPECT_EQ(cursorOver(a), -1);
  // Even a direct request for the hover picture must not override the disabled state.
  imgButtonShowState(a, IBS_HOVER);
  EXPECT_EQ(shownState(a), IBS_DISABLED);

  (void)vt::collect(50);
  // The disabled button is clicked first. Once B's click has arrived, A's would have come before
  // it, so finding none for A needs no further waiting.
  ASSERT_TRUE(vt::clickWidget(a));
  ASSERT_TRUE(vt::clickWidget(b));
  std::vector<vt::Seen> seen = vt::collectUntil([b](const std::vector<vt::Seen>& v) { return !vt::typesOf(v, b).empty(); });
  EXPECT_EQ(vt::typesOf(seen, b), std::vector<int64_t>{WT_LEFT_CLICK});
  EXPECT_TRUE(vt::typesOf(seen, a).empty());

  // Enabled again, it shows the normal picture.
  imgButtonDisable(a, 0);
  EXPECT_EQ(shownState(a), IBS_NORMAL);
}

TEST_F(ImgButtons, RedrawRendersForTheNewGeometry) {
  int64_t win = open();
  ASSERT_NE(win, 0);
  // Deferred: the button waits for its window's redraw to get pictures.
  imgButtonDeferRendering(true);
  int64_t b = imgButtonCreate(-1, win, 10, 10, 140, 36, "Grow", icon_);
  // The switch is not tied to a window, so it is turned off again as soon as the one button
  // exists.
  imgButtonDeferRendering(false);
  ASSERT_NE(imgButtonFind(b), nullptr);
  EXPECT_EQ(imgButtonFind(b)->normalImage, 0);
  ASSERT_TRUE(vt::shown(win));
  resizeWidget(b, 20, 30, 200, 50);
  // The new size applies only once the window has laid itself out. Redrawing sooner could render
  // for the old 140 by 36.
  for (int i = 0; i < 100 && widgetWidth(b) != 200; ++i) vt::settle(10);
  ASSERT_EQ(widgetWidth(b), 200);
  imgButtonsRedraw(win);
  imgButton* rec = imgButtonFind(b);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->width, 200);
  EXPECT_EQ(rec->height, 50);
  EXPECT_EQ(rec->x, 20);
  EXPECT_EQ(rec->y, 30);
  for (int64_t pic : {rec->normalImage, rec->hoverImage, rec->disabledImage}) {
    EXPECT_EQ(imageWidth(pic), 200);
    EXPECT_EQ(imageHeight(pic), 50);
  }
  EXPECT_EQ(shownState(b), IBS_NORMAL);
}

TEST_F(ImgButtons, AMoveKeepsThePicturesAndTheStatesAreMadeWhenFirstShown) {
  int64_t win = open();
  ASSERT_NE(win, 0);
  int64_t b = imgButtonCreate(-1, win, 10, 10, 140, 36, "Stay", icon_);
  ASSERT_TRUE(vt::shown(win));
  imgButton* rec = imgButtonFind(b);
  ASSERT_NE(rec, nullptr);
  // The number is kept to compare after the move: the same number means the picture was not
  // rendered again.
  const int64_t normal = rec->normalImage;
  ASSERT_TRUE(isImage(normal));

  // Disabled and hovered for the first time: each picture is made then.
  imgButtonDisable(b, 1);
  EXPECT_EQ(shownState(b), IBS_DISABLED);
  imgButtonDisable(b, 0);
  ASSERT_TRUE(pointTo(win, b));
  imgButtonsHover(win);
  EXPECT_EQ(shownState(b), IBS_HOVER);
  EXPECT_EQ(imageWidth(rec->hoverImage), 140);

  // Moved at the same size: the same pictures, the new place.
  resizeWidget(b, 40, 50, 140, 36);
  // The record learns the new place from a redraw, and the redraw can only see it after the layout
  // has run, so both are repeated until x is 40.
  for (int i = 0; i < 100 && rec->x != 40; ++i) {
    vt::settle(10);
    imgButtonsRedraw(win);
  }
  EXPECT_EQ(rec->x, 40);
  EXPECT_EQ(rec->y, 50);
  EXPECT_EQ(rec->normalImage, normal);
  // The pointer was left at the old centre, about 80,28 in the window. The button's top is now at
  // 50, so it is no longer hovered.
  EXPECT_EQ(shownState(b), IBS_NORMAL);
}

TEST_F(ImgButtons, GoneWidgetsAndSharedIconsAreReleasedOnce) {
  int64_t win = open();
  ASSERT_NE(win, 0);
  int64_t a = imgButtonCreate(-1, win, 10, 10, 140, 36, "One", icon_);
  int64_t b = imgButtonCreate(-1, win, 200, 10, 140, 36, "Two", icon_);
  ASSERT_TRUE(vt::shown(win));
  // Copies, not pointers: the records go away below, and the picture numbers are needed afterwards
  // to see that they were freed.
  imgButton aCopy = *imgButtonFind(a);
  imgButton bCopy = *imgButtonFind(b);

  freeWidget(a);
  vt::settle(20);
  // This pass has to notice that A's widget is gone, then drop its record and pictures while
  // leaving B alone.
  imgButtonsHover(win);
  EXPECT_EQ(imgButtonFind(a), nullptr);
  for (int64_t pic : {aCopy.normalImage, aCopy.hoverImage, aCopy.disabledImage}) EXPECT_FALSE(isImage(pic));
  EXPECT_TRUE(isImage(icon_));  // B and this test still hold it

  imgButtonsFree(win);
  EXPECT_EQ(imgButtonFind(b), nullptr);
  for (int64_t pic : {bCopy.normalImage, bCopy.hoverImage, bCopy.disabledImage}) EXPECT_FALSE(isImage(pic));
  ASSERT_TRUE(isImage(icon_));  // each button let go of its own share only
  // This is the last share, the buttons having returned theirs, so the picture itself goes now.
  freeImage(icon_);
  EXPECT_FALSE(isImage(icon_));
  // Keeps TearDown from freeing the same number a second time.
  icon_ = 0;
}

TEST_F(ImgButtons, ReRegisteringANumberActsOnTheFirstRecord) {
  int64_t win = open();
  ASSERT_NE(win, 0);
  const int64_t number = 7301;
  ASSERT_EQ(imgButtonAdd(number, win, 10, 10, 140, 36, "First", icon_, IBL_ICON_LEFT), number);
  imgButton* first = imgButtonFind(number);
  // The second call still returns the number, yet lookups must go on finding the first record, and
  // the pointer taken before it must stay good.
  ASSERT_EQ(imgButtonAdd(number, win, 10, 60, 140, 36, "Second", 0, IBL_ICON_LEFT), number);
  EXPECT_EQ(imgButtonFind(number), first);
  EXPECT_EQ(first->text, "First");
  imgButtonDisable(number, 1);
  EXPECT_EQ(first->disabled, 1);
  EXPECT_EQ(imgButtonIsDisabled(number), 1);
}

TEST_F(ImgButtons, DefinitionButtonsAreReplacedInPlaceAndKeepTheirIds) {
  ASSERT_EQ(loadAppLanguage("en"), 0);
  XmlDialog def = loadXmlDialog(appState.appLang, "newbox", '~');
  ASSERT_TRUE(def.ok()) << def.message;
  int64_t win = dialogOpen(def, 0);
  ASSERT_NE(win, 0) << dialogError();
  // Opened by dialogOpen and not by open(), so it is listed by hand for TearDown to close.
  windows_.push_back(win);
  for (int64_t id : {10, 11}) {
    // Read before the call below puts an image button in the place of the widget that holds the
    // text.
    std::string text = widgetText(id);
    // Passing an existing id instead of -1 makes the button take over that widget's number.
    EXPECT_EQ(imgButtonCreate(id, win, 10, 10, 140, 36, text, icon_), id);
    GtkWidget* box = gtk_widget_get_parent(widgetHandle(id));
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(GTK_IS_OVERLAY(gtk_widget_get_parent(box))) << id << " went to the free layer";
  }
  // The definition's names must still lead to the same numbers after the widgets behind them were
  // exchanged.
  EXPECT_EQ(dialogWidget(win, "butCancel"), 10);
  EXPECT_EQ(dialogWidget(win, "butOk"), 11);
  dialogRefresh(win);
  hideWindow(win, false);
  ASSERT_TRUE(vt::shown(win));
  // The layout may give the button more than the 140 it was created with, but not less.
  EXPECT_GE(widgetWidth(11), 140);
  (void)vt::collect(50);
  ASSERT_TRUE(vt::clickWidget(11));
  std::vector<vt::Seen> seen =
      vt::collectUntil([](const std::vector<vt::Seen>& v) { return !vt::typesOf(v, 11).empty(); });
  EXPECT_EQ(vt::typesOf(seen, 11), std::vector<int64_t>{WT_LEFT_CLICK});
}

}  // namespace

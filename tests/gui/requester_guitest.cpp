// The requester on screen: real clicks, keys and close requests give the
// answers the caller reads (negative with the remember box ticked), the
// window sits centred on its parent and shows the sign picture, and the
// program's quit ends it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/appstate.h"
#include "gui/dialogs/frame.h"
#include "gui/guitest.h"
#include "gui/requester.h"
#include "gui/toolkit/imageset.h"

namespace {

// Each test queues steps on an injector and then makes a requester call that blocks; the steps run
// inside that call, find the window by its title, act on it and end it. What they saw goes into
// captured variables, checked once the call returns. A step that gives false is tried again, so it
// must give true only when its action went through.
constexpr const char* kTitle = "Question";

bool isRequester(GtkWindow* w) {
  const char* t = gtk_window_get_title(w);
  // A toplevel without a title gives null here, from which no std::string may be built.
  return t && std::string(t) == kTitle;
}

// The first widget below `w` that `match` accepts.
GtkWidget* findBelow(GtkWidget* w, const std::function<bool(GtkWidget*)>& match) {
  if (match(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* l = kids; l && !found; l = l->next) found = findBelow(GTK_WIDGET(l->data), match);
  // The list belongs to the caller, the widgets in it to the container, so the list alone is
  // freed.
  g_list_free(kids);
  return found;
}

GtkWidget* buttonLabelled(GtkWindow* w, const std::string& label) {
  return findBelow(GTK_WIDGET(w), [&](GtkWidget* g) {
    // A check button is a GtkButton too; without the second test the remember box could be taken
    // for an answer button.
    if (!GTK_IS_BUTTON(g) || GTK_IS_CHECK_BUTTON(g)) return false;
    const char* l = gtk_button_get_label(GTK_BUTTON(g));
    return l && label == l;
  });
}

// Takes null, so a search result can be passed on directly; a widget not found gives false and the
// step is tried again.
bool click(GtkWidget* g) {
  int x = 0, y = 0;
  return g && vt::widgetPoint(g, 0.5, 0.5, &x, &y) && vt::xtestClick(x, y, 1);
}

class Requester : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    appState.quitFlag = false;
  }
  void TearDown() override { appState.quitFlag = false; }
};

TEST_F(Requester, AnswersAsTheUserGaveThem) {
  enum Act { kCancel, kOk, kEscape, kClose, kQuit };
  // The first button answers 1, the second 2, and the tick turns the sign: OK ticked gives -1.
  // Escape, close and quit give 0, ticked or not.
  struct Case {
    const char* what;
    Act act;
    bool tick;
    int64_t expected;
  } cases[] = {{"Cancel", kCancel, false, 2}, {"OK ticked", kOk, true, -1}, {"OK", kOk, false, 1},
               {"Escape ticked", kEscape, true, 0}, {"close", kClose, false, 0}, {"quit", kQuit, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    appState.quitFlag = false;
    bool ticked = false;
    vt::Injector inject;
    inject.add([&](GtkWindow* w) {
      // Without a tick this step ends as soon as the requester is there, so each case has the two
      // steps that done() is checked for.
      if (!isRequester(w) || !c.tick) return isRequester(w);
      GtkWidget* box = findBelow(GTK_WIDGET(w), [](GtkWidget* g) { return GTK_IS_CHECK_BUTTON(g); });
      return click(box);
    });
    inject.add([&](GtkWindow* w) {
      if (!isRequester(w)) return false;
      GtkWidget* box = findBelow(GTK_WIDGET(w), [](GtkWidget* g) { return GTK_IS_CHECK_BUTTON(g); });
      ticked = box && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box));
      // The click on the box comes back through the X server later; answering before the box is
      // active would lose the minus sign.
      if (c.tick && !ticked) return false;
      switch (c.act) {
        case kCancel: return click(buttonLabelled(w, "Cancel"));
        case kOk: return click(buttonLabelled(w, "OK"));
        case kEscape: {
          // Without a window manager the keyboard follows the pointer.
          int x = 0, y = 0;
          if (!vt::widgetPoint(GTK_WIDGET(w), 0.5, 0.5, &x, &y) || !vt::xtestMove(x, y)) return false;
          return vt::xtestKey("Escape");
        }
        case kClose: vt::closeNow(w); return true;
        case kQuit:
          // The flag alone brings no event, so the waiting loop has to be woken to see it.
          appState.quitFlag = true;
          wakeUpToolkit();
          return true;
      }
      return false;
    });
    inject.start();
    EXPECT_EQ(signRequester(kTitle, "Go on?", "OK\tCancel", "Remember my answer", 0), c.expected);
    EXPECT_EQ(inject.done(), 2u);
    EXPECT_EQ(ticked, c.tick);
  }
}

TEST_F(Requester, SitsCentredOnItsParentAndShowsTheSign) {
  FrameSpec spec;
  spec.text = "<window name=\"parent\" text=\"parent\" minwidth=\"600\" minheight=\"400\"><vbox><singlebox "
              "width=\"10\" height=\"20\"/></vbox></window>";
  DialogFrame parent(spec);
  ASSERT_EQ(parent.open(0), 0);
  resizeWindow(parent.window(), 120, 90, 600, 400);
  ASSERT_TRUE(vt::shown(parent.window()));
  vt::settle(100);
  GtkWidget* top = windowHandle(parent.window());
  int px = 0, py = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &px, &py);
  const int pw = gtk_widget_get_allocated_width(top), ph = gtk_widget_get_allocated_height(top);

  const int64_t sign = programImage("requester");
  ASSERT_NE(sign, 0);
  // An opaque pixel of the picture, to be found on screen at the same place.
  int64_t sx = -1, sy = -1;
  // The break leaves the inner loop alone; sx, no longer negative, then ends the outer one. A
  // translucent pixel would not do, as it mixes with the background.
  for (int64_t y = 0; y < imageHeight(sign) && sx < 0; ++y)
    for (int64_t x = 0; x < imageWidth(sign); ++x)
      if ((imagePixels(sign)[y * imageWidth(sign) + x] >> 24) == 0xff) {
        sx = x;
        sy = y;
        break;
      }
  ASSERT_GE(sx, 0);
  const Colour want = imagePixels(sign)[sy * imageWidth(sign) + sx] & 0xffffff;

  vt::TempDir dir("requester");
  // Start values far outside the tolerance, so that a step that never measured fails the checks.
  int centreDx = 9999, centreDy = 9999;
  Colour seen = 0;
  std::string label;
  vt::Injector inject;
  inject.add([&](GtkWindow* w) {
    if (!isRequester(w)) return false;
    vt::settle(100);
    int rx = 0, ry = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &rx, &ry);
    // A parent at 120 and 600 wide has its centre at 420; a requester 300 wide at 270 gives 270 +
    // 150 - 420 = 0.
    centreDx = (rx + gtk_widget_get_allocated_width(GTK_WIDGET(w)) / 2) - (px + pw / 2);
    // GTK puts the frame where the bare window would be centred; the window
    // manager's title bar then stands on that place, and the inner area one
    // title bar below it.
    const long titleBar = vt::xFrameOf(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w)))).top;
    centreDy = (ry + gtk_widget_get_allocated_height(GTK_WIDGET(w)) / 2) - (py + ph / 2) - static_cast<int>(titleBar);
    GtkWidget* image = findBelow(GTK_WIDGET(w), [](GtkWidget* g) { return GTK_IS_IMAGE(g); });
    int ix = 0, iy = 0;
    if (image && vt::widgetPoint(image, 0, 0, &ix, &iy)) {
      int64_t shot = vt::screenshot(dir);
      // The image's top left corner plus (sx, sy) is the chosen pixel, which holds while the
      // picture is drawn unscaled from that corner.
      if (shot) seen = imagePixels(shot)[static_cast<size_t>(iy + sy) * imageWidth(shot) + ix + sx] & 0xffffff;
      (void)freeImage(shot);
    }
    std::vector<std::string> labels;
    vt::labelsBelow(GTK_WIDGET(w), &labels);
    for (const std::string& l : labels)
      if (l.find("first line") != std::string::npos) label = l;
    return click(buttonLabelled(w, "Yes"));
  });
  inject.start();
  EXPECT_EQ(xmlRequester(sign, kTitle, "a \"b\" & <c>, first line\r\nsecond line", "Yes\tNo", "", parent.window()),
            1);
  EXPECT_EQ(inject.done(), 1u);
  EXPECT_LE(std::abs(centreDx), 2);
  EXPECT_LE(std::abs(centreDy), 2);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(label, "a \"b\" & <c>, first line\nsecond line");
  (void)freeImage(sign);
}

}  // namespace

// The dialog frame: markers filled once and escaped, a broken definition
// refused with its line, the dialog handlers called once per pass, the
// close request ending the loop with the window's result.
#include <gtest/gtest.h>

#include "core/appstate.h"
#include "core/lang.h"
#include "core/resources.h"
#include "core/xmldialog.h"
#include "gui/dialogs/frame.h"
#include "gui/guitest.h"
#include "gui/imgbutton.h"
#include "gui/mainwindow.h"
#include "support/testsupport.h"

namespace {

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    ASSERT_EQ(loadAppLanguage("en"), 0);
    if (!guiState().dialogHandlers) guiState().dialogHandlers = newHandlerList();
    saved_ = *guiState().dialogHandlers;
    guiState().dialogHandlers->clear();
  }
  void TearDown() override { *guiState().dialogHandlers = saved_; }
  HandlerList saved_;
};

TEST_F(Frame, MarkersAreFilledInOnePassAndEscaped) {
  struct Case {
    std::string text;
    std::vector<std::string> values;
    std::string expected;
  };
  const Case cases[] = {
      {"<a t=\"~19~\"/>", {}, "<a t=\"" + escapeXmlAttr(appText(19)) + "\"/>"},
      {"<a t=\"^0^|^1^\"/>", {"x&y", "<\"q\">"}, "<a t=\"" + escapeXmlAttr("x&y") + "|" + escapeXmlAttr("<\"q\">") + "\"/>"},
      // A value that holds a marker stays literal: no second round.
      {"<a t=\"^0^^1^\"/>", {"^1^", "~17~"}, "<a t=\"^1^~17~\"/>"},
      {"<a t=\"a^b^0^\"/>", {"v"}, "<a t=\"a^bv\"/>"},
  };
  for (const Case& c : cases) EXPECT_EQ(fillFrameDefinition(c.text, c.values), c.expected) << c.text;
}

TEST_F(Frame, BrokenDefinitionIsLoggedWithItsLineAndGivesTheFailureResult) {
  vt::LogCapture log;
  for (int64_t fail : {int64_t{99}, int64_t{2}}) {
    FrameSpec spec;
    spec.text = "<window name=\"x\">\n  <vbox>\n    <nonsense/>\n  </vbox>\n</window>\n";
    spec.failResult = fail;
    DialogFrame frame(spec);
    EXPECT_EQ(frame.open(0), fail);
    EXPECT_EQ(frame.window(), 0);
  }
  EXPECT_NE(log.text().find("xml error: "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(" (Line: 3)"), std::string::npos) << log.text();
}

int64_t handlerCalls = 0;
int64_t lastHandlerEvent = -1;
int64_t countingHandler(int64_t event, int64_t, int64_t, int64_t, int64_t window) {
  ++handlerCalls;
  lastHandlerEvent = event;
  if (handlerCalls == 5) (void)postWindowEvent(WE_CLOSE, window, 0);
  return 0;
}

TEST_F(Frame, HandlersRunOncePerPassAndCloseGivesTheCloseResult) {
  for (bool withHandlers : {true, false}) {
    SCOPED_TRACE(withHandlers);
    handlerCalls = 0;
    lastHandlerEvent = -1;
    FrameSpec spec;
    spec.name = "newbox";
    spec.styledLabels = {"lblName", "lblDesc"};
    spec.buttons = {{10, appText(20), "btn_cross", {}}, {11, appText(19), "btn_check", {}}};
    spec.callHandlers = withHandlers;
    DialogFrame frame(spec);
    ASSERT_EQ(frame.open(0), 0);
    ASSERT_TRUE(vt::shown(frame.window()));
    // The handler's own value: the window it closes after five calls.
    addHandler(guiState().dialogHandlers.get(), "count", &countingHandler, frame.window());
    frame.closeResult = 17;
    if (!withHandlers) g_timeout_add(200, [](gpointer w) -> gboolean {
        (void)postWindowEvent(WE_CLOSE, static_cast<int64_t>(reinterpret_cast<intptr_t>(w)), 0);
        return G_SOURCE_REMOVE;
      }, reinterpret_cast<gpointer>(static_cast<intptr_t>(frame.window())));
    EXPECT_EQ(frame.run(), 17);
    if (withHandlers) {
      // The pass that took the close request called them too, with that event.
      EXPECT_GE(handlerCalls, 6);
      EXPECT_EQ(lastHandlerEvent, WE_CLOSE);
    } else {
      EXPECT_EQ(handlerCalls, 0);
    }
    guiState().dialogHandlers->clear();
  }
}

// A click that comes while the window is moved or sized (as when the window
// manager places it right after it appears, or the user lets go of its edge
// and clicks) still counts: only the pending moves and sizes may be passed
// over, never the input queued behind them.
TEST_F(Frame, AClickQueuedBehindAMoveOrASizeIsNotDropped) {
  for (int64_t first : {int64_t{WE_MOVE}, int64_t{WE_SIZE}}) {
    SCOPED_TRACE(first);
    DialogFrame* running = nullptr;
    bool clicked = false;
    FrameSpec spec;
    spec.name = "newbox";
    spec.buttons = {{10, appText(20), "btn_cross",
                     [&] {
                       clicked = true;
                       running->quit = true;
                     }},
                    {11, appText(19), "btn_check", {}}};
    DialogFrame frame(spec);
    running = &frame;
    ASSERT_EQ(frame.open(0), 0);
    ASSERT_TRUE(vt::shown(frame.window()));
    // A click that went missing would leave the loop waiting: closed then.
    const guint guard = g_timeout_add(5000, [](gpointer w) -> gboolean {
      (void)postWindowEvent(WE_CLOSE, static_cast<int64_t>(reinterpret_cast<intptr_t>(w)), 0);
      return G_SOURCE_REMOVE;
    }, reinterpret_cast<gpointer>(static_cast<intptr_t>(frame.window())));
    ASSERT_EQ(postWindowEvent(first, frame.window(), 0), 0);
    ASSERT_TRUE(vt::clickWidget(10));
    (void)frame.run();
    if (clicked) g_source_remove(guard);
    EXPECT_TRUE(clicked) << "the click behind the move was dropped";
  }
}

void namesBelow(const DialogNode& node, std::vector<std::string>* out) {
  if (node.has("name") && node.element != "window") out->push_back(node.attr("name"));
  for (const DialogNode& c : node.children) namesBelow(c, out);
}

// Every carried definition, filled as its window fills it, opens with each
// widget it names.
TEST_F(Frame, EveryDefinitionOpensWithEveryWidgetItNames) {
  // Numbers, since some values are sizes.
  const std::vector<std::string> values(20, "20");
  int64_t opened = 0;
  for (std::string_view res : resourceNames()) {
    if (res.substr(0, 8) != "windows/" || res.size() < 12 || res.substr(res.size() - 4) != ".xml") continue;
    SCOPED_TRACE(std::string(res));
    XmlDialog def = parseXmlDialog(fillFrameDefinition(std::string(*findResource(res)), values));
    ASSERT_TRUE(def.ok()) << def.message << " (Line: " << def.line << ")";
    int64_t win = dialogOpen(def, 0);
    ASSERT_NE(win, 0) << dialogError();
    std::vector<std::string> names;
    namesBelow(def.root, &names);
    for (const std::string& name : names) EXPECT_NE(dialogWidget(win, name), 0) << name;
    dialogFree(win);
    ++opened;
  }
  EXPECT_GT(opened, 0);
}

TEST_F(Frame, BannerSitsAtTheTopLeftOnTheWindowBackground) {
  vt::TempDir dir("frame");
  FrameSpec spec;
  spec.name = "newbox";
  spec.buttons = {{10, appText(20), "btn_cross", {}}, {11, appText(19), "btn_check", {}}};
  DialogFrame frame(spec);
  ASSERT_EQ(frame.open(0), 0);
  ASSERT_TRUE(vt::shown(frame.window()));
  vt::settle(200);
  int64_t shot = vt::screenshot(dir);
  ASSERT_NE(shot, 0);
  GtkWidget* top = windowHandle(frame.window());
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  auto at = [&](int x, int y) { return imagePixels(shot)[static_cast<size_t>(y) * imageWidth(shot) + x] & 0xffffff; };
  // The strip's light grey at its left end, not the window background.
  Colour banner = at(ox + 2, oy + 2);
  EXPECT_NE(banner, 0xF0F0F0u);
  EXPECT_GT(banner & 0xff, 0x90u);
  // Below the strip, left of the labels: the background (240, 240, 240).
  EXPECT_EQ(at(ox + 3, oy + 25), 0xF0F0F0u);
  freeImage(shot);
}

// A window gets its size only when it shows, which for a window filled
// while hidden (manage boxes) comes after the frame drew its buttons: they
// are drawn for the size their widgets are then given (a picture made
// before that is one pixel wide and would stay so).
TEST_F(Frame, ImageButtonsAreDrawnAtTheSizeTheWindowGivesThem) {
  vt::TempDir dir("frame");
  FrameSpec spec;
  spec.name = "newbox";
  spec.visible = false;
  spec.buttons = {{10, appText(20), "btn_cross", {}}, {11, appText(19), "btn_check", {}}};
  DialogFrame frame(spec);
  ASSERT_EQ(frame.open(0), 0);
  hideWindow(frame.window(), false);
  ASSERT_TRUE(vt::shown(frame.window()));
  auto drawnToSize = [&] {
    for (int64_t id : {int64_t{10}, int64_t{11}}) {
      const imgButton* b = imgButtonFind(id);
      if (!b || widgetWidth(id) < 20 || b->width != widgetWidth(id) || b->height != widgetHeight(id)) return false;
    }
    return true;
  };
  for (int i = 0; i < 200 && !drawnToSize(); ++i) (void)waitWindowEvent(10);
  ASSERT_TRUE(drawnToSize());
  vt::settle(100);
  int64_t shot = vt::screenshot(dir);
  ASSERT_NE(shot, 0);
  for (int64_t id : {int64_t{10}, int64_t{11}}) {
    int x = 0, y = 0;
    // Left of the icon, halfway down: the button's face, not the window
    // showing through an empty picture.
    ASSERT_TRUE(vt::widgetPoint(widgetHandle(id), 0, 0.5, &x, &y));
    EXPECT_NE(imagePoint(shot, x + 3, y) & 0xffffff, 0xF0F0F0u) << "button " << id;
  }
  freeImage(shot);
}

}  // namespace

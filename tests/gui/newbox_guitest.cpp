// The new box window against the provider stand-in: a name typed and OK
// clicked makes the box under the overlay while the GUI thread stays free;
// an existing folder asks first; a refused creation shows its error over the
// window, which closes anyway.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/lang.h"
#include "gui/dialogs/frame.h"
#include "gui/dialogs/newbox.h"
#include "gui/appwindows.h"
#include "gui/guitest.h"
#include "gui/help.h"
#include "gui/winhelpers.h"
#include "protocol/proto_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kOk = 11;

class NewBoxWindow : public vt::ProtoHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    ProtoHome::SetUp();
    // The real dialogs: what the window shows is seen on screen.
    installGuiDialogs();
    setShowHelpBoxHook([this](const std::string& text) { helpCalls_.push_back(text); });
  }
  void TearDown() override {
    setShowHelpBoxHook({});
    ProtoHome::TearDown();
  }
  std::string one(const std::string& sql) { return Raw(dbFile()).one(sql); }

  // The open new box window's number, 0 while there is none.
  static int64_t boxWindow() {
    return isWidget(kOk) && gtk_widget_get_mapped(widgetHandle(kOk)) ? widgetWindow(kOk) : 0;
  }
  // A step that types the name and a description and clicks OK.
  static vt::Injector::Step typeAndOk(const std::string& name, const std::string& description) {
    return [name, description](GtkWindow*) {
      int64_t win = boxWindow();
      if (!win) return false;
      setWidgetText(dialogWidget(win, "boxName"), name);
      setWidgetText(dialogWidget(win, "boxDesc"), description);
      return vt::clickWidget(kOk);
    };
  }
  std::vector<std::string> helpCalls_;
};

TEST_F(NewBoxWindow, OkMakesTheBoxUnderTheOverlayWhileTheGuiThreadStaysFree) {
  standin_.fault({{"kind", "delay"}, {"ms", 3000}, {"op", "createBox"}, {"endpoint", "sdk"}});
  bool overlaySeen = false;
  int64_t overlayInk = 0, overlayLeft = -1;
  vt::TempDir shots("newbox-shots");
  vt::Injector inject;
  inject.add(typeAndOk("Team", "Our files"));
  inject.add([&](GtkWindow*) {
    int64_t win = boxWindow();
    if (!win || !overlayMap().count(std::to_string(win))) return false;
    overlaySeen = true;
    // A close request while the box is being made changes nothing.
    (void)postWindowEvent(WE_CLOSE, win, 0);
    // Moved from outside while it waits.
    (void)vt::xdotool({"windowmove", std::to_string(windowXid(win)), "220", "140"});
    return true;
  });
  inject.add([&](GtkWindow*) {
    int64_t win = boxWindow();
    if (!win || windowX(win) != 220 || !overlayMap().count(std::to_string(win))) return false;
    vt::settle(300);
    // The overlay drawn at the window's new place: its text's dark pixels
    // inside the overlay's box on screen.
    GtkWidget* overlay = widgetHandle(overlayMap()[std::to_string(win)]);
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!vt::widgetPoint(overlay, 0, 0, &left, &top) || !vt::widgetPoint(overlay, 1, 1, &right, &bottom)) return true;
    overlayLeft = left;
    int64_t shot = vt::screenshot(shots);
    for (int64_t y = top; y < bottom; ++y)
      for (int64_t x = left; x < right; ++x) {
        const Colour c = imagePoint(shot, x, y);
        if (Red(c) < 100 && Green(c) < 100 && Blue(c) < 100) ++overlayInk;
      }
    (void)freeImage(shot);
    return true;
  });
  // A GLib timeout of 10 ms on the GUI thread, counted while the overlay is
  // up, that is while the box is being made: a GUI thread blocked by the call
  // would run none of them until it returned. (How late they come is the
  // dialog benchmark's figure, not a test's.)
  struct Ticks {
    bool counting = false;
    int64_t samples = 0;
  } ticks;
  guint tick = g_timeout_add(10, [](gpointer d) -> gboolean {
    auto* t = static_cast<Ticks*>(d);
    int64_t win = boxWindow();
    bool busy = win && overlayMap().count(std::to_string(win));
    if (busy && t->counting) ++t->samples;
    t->counting = busy;
    return G_SOURCE_CONTINUE;
  }, &ticks);
  inject.start();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(wNewBox(0), 0);
  auto took = std::chrono::steady_clock::now() - begin;
  g_source_remove(tick);
  EXPECT_EQ(inject.done(), 3u);
  EXPECT_TRUE(overlaySeen);
  EXPECT_GT(overlayLeft, 220);
  EXPECT_GT(overlayInk, 20);
  EXPECT_GE(took, std::chrono::milliseconds(3000));
  EXPECT_GT(ticks.samples, 10);
  EXPECT_EQ(standin_.log("sdk", "createBox").size(), 1u);
  EXPECT_EQ(one("select description from boxes where name = 'Team'"), "Our files");
  EXPECT_TRUE(fs::is_directory(homePath("Vantoro/Team")));
  EXPECT_EQ(helpCalls_, std::vector<std::string>{homePath("Vantoro/") + "Team"});
  EXPECT_TRUE(overlayMap().empty());

  // A second box: no first-steps help.
  vt::Injector again;
  again.add(typeAndOk("Second", ""));
  again.start();
  EXPECT_EQ(wNewBox(0), 0);
  EXPECT_EQ(one("select count(*) from boxes where name = 'Second'"), "1");
  EXPECT_EQ(helpCalls_.size(), 1u);
}

TEST_F(NewBoxWindow, AnExistingFolderIsImportedOnlyAfterYes) {
  fs::create_directories(homePath("Vantoro/Old"));
  std::ofstream(homePath("Vantoro/Old/keep.txt")) << "kept";
  const std::string question = appText(159).substr(0, 30);
  bool keptTexts = false;
  vt::Injector inject;
  inject.add(typeAndOk("Old", "From before"));
  inject.add([&](GtkWindow* w) {
    if (!vt::isMessageWith(w, question)) return false;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_NO);
    return true;
  });
  inject.add([&](GtkWindow*) {
    int64_t win = boxWindow();
    if (!win) return false;
    keptTexts = widgetText(dialogWidget(win, "boxName")) == "Old" &&
                widgetText(dialogWidget(win, "boxDesc")) == "From before";
    return vt::clickWidget(kOk);
  });
  inject.add([&](GtkWindow* w) {
    if (!vt::isMessageWith(w, question)) return false;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_YES);
    return true;
  });
  inject.start();
  EXPECT_EQ(wNewBox(0), 0);
  EXPECT_EQ(inject.done(), 4u);
  EXPECT_TRUE(keptTexts);
  EXPECT_EQ(one("select count(*) from boxes where name = 'Old'"), "1");
  EXPECT_EQ(vt::readFile(homePath("Vantoro/Old/keep.txt")), "kept");
}

TEST_F(NewBoxWindow, ARefusedCreationShowsItsErrorOverTheWindowThenCloses) {
  standin_.fault({{"kind", "code"}, {"code", 46}, {"op", "createBox"}, {"endpoint", "sdk"}});
  bool windowOpenUnderError = false;
  vt::Injector inject;
  inject.add(typeAndOk("Refused", ""));
  inject.add([&](GtkWindow* w) {
    const char* title = gtk_window_get_title(w);
    if (!title || getErrorMessage(2000) != title) return false;
    windowOpenUnderError = boxWindow() != 0;
    vt::closeNow(w);
    return true;
  });
  inject.start();
  EXPECT_EQ(wNewBox(0), 0);
  EXPECT_EQ(inject.done(), 2u);
  EXPECT_TRUE(windowOpenUnderError);
  EXPECT_EQ(boxWindow(), 0);
  EXPECT_TRUE(helpCalls_.empty());
}

// The New button logs in first: the account's member information decides
// whether the window opens or the user is told why not.
TEST_F(NewBoxWindow, TheNewButtonOpensTheWindowOnlyForAnAccountThatMayMakeBoxes) {
  FrameSpec parentSpec;
  parentSpec.text = "<window name=\"parent\" text=\"parent\" minwidth=\"300\" minheight=\"200\"><vbox><singlebox width=\"10\" height=\"20\"/></vbox></window>";
  DialogFrame parent(parentSpec);
  ASSERT_EQ(parent.open(0), 0);
  const std::string notAllowed = appText(188).substr(0, 40);
  for (const char* memberInfo : {"member", "vantoro member"}) {
    SCOPED_TRACE(memberInfo);
    const bool allowed = std::string(memberInfo) != "member";
    standin_.setConfig({{"memberInfo", memberInfo}});
    appState.loginDone = false;
    bool told = false, opened = false;
    vt::Injector inject;
    inject.add([&](GtkWindow* w) {
      if (vt::isMessageWith(w, notAllowed)) {
        told = true;
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
        return true;
      }
      if (!boxWindow()) return false;
      opened = true;
      return vt::clickWidget(10);
    });
    inject.start();
    EXPECT_EQ(newBoxCommand(parent.window()), 0);
    EXPECT_EQ(inject.done(), 1u);
    EXPECT_EQ(told, !allowed);
    EXPECT_EQ(opened, allowed);
    EXPECT_EQ(appState.providerAllowsClient.load(), allowed);
    EXPECT_TRUE(overlayMap().empty());
  }
  EXPECT_EQ(standin_.log("sdk", "login").size(), 2u);
  EXPECT_TRUE(standin_.log("sdk", "createBox").empty());
}

}  // namespace

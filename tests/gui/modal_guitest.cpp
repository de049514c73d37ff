// A window modal over its parent and a window's busy state, as the user
// meets them under the window manager: the parent takes no input while the
// modal window is open and has the focus again afterwards (unless it sat in
// the tray or on the task bar); the overlay and the disabled buttons last
// exactly as long as the work, also when the code leaves by an exception or
// the work fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/lang.h"
#include "gui/dialogs/busy.h"
#include "gui/dialogs/frame.h"
#include "gui/dialogs/modal.h"
#include "gui/guistate.h"
#include "gui/guitest.h"
#include "gui/imgbutton.h"
#include "gui/providercall.h"
#include "gui/winhelpers.h"

namespace {

class ModalAndBusy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    ASSERT_EQ(loadAppLanguage("en"), 0);
    if (!guiState().dialogHandlers) guiState().dialogHandlers = newHandlerList();
  }
  void TearDown() override {
    (void)removeOverlays();
    for (int64_t w : windows_) {
      (void)imgButtonsFree(w);
      closeWindow(w);
    }
  }
  int64_t open(const std::string& title, int64_t x, int64_t parent = 0) {
    const int64_t win = openWindow(TK_AUTO, x, 60, 300, 260, title, WF_SYSMENU | WF_TITLEBAR, parent);
    if (win) windows_.push_back(win);
    return win;
  }
  std::vector<int64_t> windows_;
};

bool clicked(const std::vector<vt::Seen>& seen, int64_t widget) {
  for (const vt::Seen& s : seen)
    if (s.event == WE_WIDGET && s.widget == widget && s.type == WT_LEFT_CLICK) return true;
  return false;
}

bool sensitive(int64_t window) { return gtk_widget_get_sensitive(windowHandle(window)) != FALSE; }

// The window has the keyboard focus for the manager and for GTK alike.
bool getsFocus(int64_t window) {
  return vt::waitUntil(
      [window] {
        vt::settle(10);
        return vt::xActiveWindow() == windowXid(window) && activeWindow() == window;
      },
      5000, 10);
}

void takeFocus(int64_t window) {
  setActiveWindow(window);
  ASSERT_TRUE(getsFocus(window));
}

enum class Ending { ScopeEnd, EndCall, Exception };

TEST_F(ModalAndBusy, TheParentIsDisabledWhileTheWindowIsOpenAndEnabledAndFocusedAfter) {
  for (Ending ending : {Ending::ScopeEnd, Ending::EndCall, Ending::Exception}) {
    SCOPED_TRACE(static_cast<int>(ending));
    const int64_t parent = open("parent", 20);
    const int64_t button = createWidget(TK_AUTO, WK_BUTTON, 20, 20, 120, 40, "Press");
    const int64_t other = open("elsewhere", 660);
    ASSERT_TRUE(vt::shown(parent));
    ASSERT_TRUE(vt::shown(other));
    takeFocus(parent);
    try {
      ModalOver modal(parent);
      EXPECT_EQ(modal.parent(), parent);
      EXPECT_FALSE(sensitive(parent));
      const int64_t child = open("child", 340, parent);
      ASSERT_TRUE(vt::shown(child));
      // A click on the disabled parent's button reaches nothing.
      ASSERT_TRUE(vt::clickWidget(button));
      EXPECT_FALSE(clicked(vt::collect(300), button));
      EXPECT_FALSE(sensitive(parent));
      // The focus elsewhere when the window goes: it comes back to the parent
      // because of the helper, not because the child was its last owner.
      closeWindow(child);
      takeFocus(other);
      if (ending == Ending::EndCall) {
        modal.end();
        EXPECT_EQ(modal.parent(), 0);
      }
      if (ending == Ending::Exception) throw std::runtime_error("left early");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(sensitive(parent));
    EXPECT_TRUE(getsFocus(parent)) << "the parent did not get the focus back";
    EXPECT_EQ(vt::screenStateOf(parent), "normal viewable");
    ASSERT_TRUE(vt::clickWidget(button));
    EXPECT_TRUE(clicked(vt::collectUntil([button](const std::vector<vt::Seen>& s) { return clicked(s, button); }),
                        button));
    closeWindow(other);
    closeWindow(parent);
  }
}

TEST_F(ModalAndBusy, AParentInTheTrayOrOnTheTaskBarStaysThere) {
  for (bool iconified : {true, false}) {
    SCOPED_TRACE(iconified);
    const int64_t parent = open("parent", 20);
    ASSERT_TRUE(vt::shown(parent));
    {
      ModalOver modal(parent);
      EXPECT_FALSE(sensitive(parent));
      if (iconified) {
        minimizeWindow(parent, true);
        ASSERT_TRUE(vt::waitUntil([&] { vt::settle(10); return windowMinimized(parent); }, 5000, 10));
      } else {
        hideWindow(parent, true);
      }
    }
    EXPECT_TRUE(sensitive(parent));
    vt::settle(300);
    if (iconified) {
      EXPECT_TRUE(windowMinimized(parent));
      EXPECT_EQ(vt::screenStateOf(parent).rfind("iconic", 0), 0u) << vt::screenStateOf(parent);
    } else {
      EXPECT_FALSE(windowVisible(parent));
      EXPECT_FALSE(vt::onScreen(windowHandle(parent)));
    }
    closeWindow(parent);
  }
}

TEST_F(ModalAndBusy, NoParentMeansNothingToHold) {
  const int64_t closed = open("closed", 40);
  closeWindow(closed);
  for (int64_t parent : {int64_t{0}, int64_t{-1}, closed}) {
    ModalOver modal(parent);
    EXPECT_EQ(modal.parent(), 0) << parent;
  }
}

// Three image buttons, the last disabled from the start.
struct Buttons {
  std::vector<int64_t> ids{7401, 7402, 7403};
};

void addButtons(int64_t window, const Buttons& b) {
  for (size_t i = 0; i < b.ids.size(); ++i)
    ASSERT_EQ(imgButtonAdd(b.ids[i], window, 10 + 95 * static_cast<int64_t>(i), 200, 90, 36, "B", 0, IBL_ICON_LEFT),
              b.ids[i]);
  (void)imgButtonDisable(b.ids[2], 1);
}

// The overlay of the window is made and on screen.
bool overlayShown(int64_t window) {
  auto it = overlayMap().find(std::to_string(window));
  return it != overlayMap().end() && isWidget(it->second) && vt::onScreen(widgetHandle(it->second));
}

bool buttonTakesInput(int64_t id) {
  return imgButtonIsDisabled(id) == 0 && gtk_widget_get_sensitive(widgetHandle(id)) != FALSE;
}

TEST_F(ModalAndBusy, TheBusyStateLastsAsLongAsItsScopeAndPutsTheWindowBackAsItWas) {
  for (Ending ending : {Ending::ScopeEnd, Ending::EndCall, Ending::Exception}) {
    for (int64_t parts : {int64_t{BUSY_OVERLAY}, int64_t{BUSY_OVERLAY | BUSY_WHOLE_WINDOW}}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(ending)) + "/" + std::to_string(parts));
      const int64_t window = open("busy", 40);
      Buttons b;
      addButtons(window, b);
      ASSERT_TRUE(vt::shown(window));
      try {
        BusyState busy(window, b.ids, parts);
        vt::settle(100);
        EXPECT_TRUE(overlayShown(window));
        for (int64_t id : b.ids) EXPECT_FALSE(buttonTakesInput(id)) << id;
        EXPECT_EQ(sensitive(window), (parts & BUSY_WHOLE_WINDOW) == 0);
        if (ending == Ending::EndCall) busy.end();
        if (ending == Ending::Exception) throw std::runtime_error("left early");
      } catch (const std::runtime_error&) {
      }
      vt::settle(100);
      EXPECT_TRUE(overlayMap().empty());
      EXPECT_TRUE(buttonTakesInput(b.ids[0]));
      EXPECT_TRUE(buttonTakesInput(b.ids[1]));
      EXPECT_FALSE(buttonTakesInput(b.ids[2])) << "a button disabled before stays so";
      EXPECT_TRUE(sensitive(window));
      (void)imgButtonsFree(window);
      closeWindow(window);
    }
  }
}

// The provider call's busy option: the overlay and the disabled buttons
// while the worker runs, as the window's own pass sees them, and both gone
// once the call has returned, a failed one too.
TEST_F(ModalAndBusy, AProviderCallShowsTheBusyStateWhileItRunsAndPutsItBackAfterAFailure) {
  for (int64_t outcome : {int64_t{0}, int64_t{RC_FAILURE}}) {
    SCOPED_TRACE(outcome);
    const int64_t window = open("call", 40);
    Buttons b;
    addButtons(window, b);
    ASSERT_TRUE(vt::shown(window));
    ProviderCallOptions options;
    options.window = window;
    options.busy.window = window;
    options.busy.buttons = b.ids;
    int64_t passes = 0, busyPasses = 0;
    options.onEvent = [&](int64_t) {
      ++passes;
      if (overlayShown(window) && !buttonTakesInput(b.ids[0]) && !buttonTakesInput(b.ids[1])) ++busyPasses;
      return false;
    };
    const int64_t rc = runProviderCall(
        [outcome](const std::atomic<bool>&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          return outcome;
        },
        options);
    EXPECT_EQ(rc, outcome);
    EXPECT_GT(passes, 0);
    EXPECT_EQ(busyPasses, passes) << "a pass saw the window without its busy state";
    EXPECT_TRUE(overlayMap().empty());
    EXPECT_TRUE(buttonTakesInput(b.ids[0]));
    EXPECT_TRUE(buttonTakesInput(b.ids[1]));
    EXPECT_FALSE(buttonTakesInput(b.ids[2]));
    (void)imgButtonsFree(window);
    closeWindow(window);
  }
}

int64_t framePasses = 0, frameBusyPasses = 0;
int64_t sampleFrame(int64_t, int64_t, int64_t, int64_t, int64_t window) {
  ++framePasses;
  if (overlayShown(window) && !buttonTakesInput(10) && !buttonTakesInput(11)) ++frameBusyPasses;
  return 0;
}

// The frame's held call: with the overlay asked for, the window shows it and
// its buttons are off for the whole call; without, only the buttons; the
// parent of a modal frame is off until the window goes.
TEST_F(ModalAndBusy, TheFramesHeldCallIsBusyForItsWholeLength) {
  for (bool overlay : {true, false}) {
    SCOPED_TRACE(overlay);
    const int64_t parent = open("parent", 20);
    ASSERT_TRUE(vt::shown(parent));
    FrameSpec spec;
    spec.name = "newbox";
    spec.modalOverParent = true;
    spec.buttons = {{10, appText(20), "btn_cross", {}}, {11, appText(19), "btn_check", {}}};
    {
      DialogFrame frame(spec);
      ASSERT_EQ(frame.open(parent), 0);
      ASSERT_TRUE(vt::shown(frame.window()));
      EXPECT_FALSE(sensitive(parent));
      framePasses = frameBusyPasses = 0;
      addHandler(guiState().dialogHandlers.get(), "sample", &sampleFrame, frame.window());
      const int64_t rc = frame.runHeldCall(
          [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return int64_t{RC_FAILURE};
          },
          overlay);
      guiState().dialogHandlers->clear();
      EXPECT_EQ(rc, RC_FAILURE);
      EXPECT_GT(framePasses, 0);
      EXPECT_EQ(frameBusyPasses, overlay ? framePasses : 0);
      EXPECT_TRUE(overlayMap().empty());
      EXPECT_TRUE(buttonTakesInput(10));
      EXPECT_TRUE(buttonTakesInput(11));
      EXPECT_FALSE(sensitive(parent));
    }
    EXPECT_TRUE(sensitive(parent));
    EXPECT_TRUE(getsFocus(parent));
    closeWindow(parent);
  }
}

}  // namespace

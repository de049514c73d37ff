// Windows and widgets belong to the GUI thread: in the sanitizer builds a
// worker that finds or changes one stops the program at that call, named, so
// the test that reached it fails there instead of racing GTK.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "gui/toolkit/toolkit.h"

#if defined(__SANITIZE_ADDRESS__)
#define VT_GUI_THREAD_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_GUI_THREAD_CHECKED 1
#endif
#endif

namespace {

struct OffThreadCall {
  const char* name;  // the call the message names
  std::function<void()> call;
};

TEST(GuiThread, AWorkerTouchingAWindowOrWidgetStopsTheProgramNamingTheCall) {
#ifndef VT_GUI_THREAD_CHECKED
  GTEST_SKIP() << "the GUI thread is checked in the AddressSanitizer build only";
#else
  const OffThreadCall calls[] = {
      {"setWidgetText", [] { setWidgetText(12, "from a worker"); }},
      {"setWidgetState", [] { setWidgetState(12, 1); }},
      {"disableWidget", [] { disableWidget(12, true); }},
      {"hideWidget", [] { hideWidget(12, true); }},
      {"addWidgetItem", [] { (void)addWidgetItem(12, -1, "row"); }},
      {"clearWidgetItems", [] { clearWidgetItems(12); }},
      {"setWidgetFont", [] { setWidgetFont(12, 1); }},
      {"bindWidgetEvent", [] { bindWidgetEvent(12, WT_LEFT_CLICK, [] {}); }},
      {"closeWindow", [] { closeWindow(3); }},
      {"showPopupMenu", [] { showPopupMenu(4, 3); }},
      {"setTrayTooltip", [] { setTrayTooltip(5, "tip"); }},
      // Reading goes through the tables too.
      {"findWidget", [] { (void)widgetText(12); }},
      {"findWindow", [] { (void)windowWidth(3); }},
  };
  // Each case in a process of its own, which takes the toolkit up on its main
  // thread: the same calls made there pass, the worker's stop the program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const OffThreadCall& c : calls) {
    EXPECT_DEATH(
        {
          toolkitAdopt();
          c.call();
          std::thread(c.call).join();
        },
        std::string("toolkit: ") + c.name + " called off the GUI thread")
        << c.name;
  }
#endif
}

}  // namespace

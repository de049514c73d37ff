// A quit signal (SIGTERM, to the program's own handler) that comes while a
// window waits for its answer ends that window's loop at once, whatever kind
// of loop it is, and leaves it unanswered: the program goes on to its
// shutdown instead of waiting for a user who is not there.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/appstate.h"
#include "core/errors.h"
#include "core/lang.h"
#include "gui/dialogs/frame.h"
#include "gui/guitest.h"
#include "gui/progress.h"
#include "gui/providercall.h"
#include "gui/requester.h"
#include "support/testsupport.h"

namespace {

struct QuitSignalCase {
  const char* what;
  std::function<bool(GtkWindow*)> shown;  // the loop's window is on screen
  std::function<int64_t()> run;           // opens the window and runs its loop; its answer
  int64_t unanswered;                     // the answer of a loop the signal ended
};

// Stands for a provider call that stops at the quit flag, as the transfers do.
int64_t workUntilQuit(const std::atomic<bool>&) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!appState.quitFlag.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 7;
}

class QuitSignalInWindows : public vt::TempHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    TempHome::SetUp();
    ASSERT_EQ(loadAppLanguage("en"), 0);
    installGuiDialogs();
  }
};

TEST_F(QuitSignalInWindows, EndsEachKindOfLoopUnanswered) {
  const std::string title = "Quit signal test";
  const std::string saveTo = home() + "/kept.txt";
  const QuitSignalCase cases[] = {
      {"message box", vt::titled(title), [&] { return messageBox(title, "A message", false); }, 0},
      {"yes/no question", vt::titled(title), [&] { return askYesNo(title, "A question?"); }, 0},
      {"save requester", vt::titled(title),
       [&] { return static_cast<int64_t>(saveRequester(title, saveTo, "Text|*.txt", 0).size()); }, 0},
      {"status error dialog", vt::titled(getErrorMessage(2000)),
       [] { return guiErrorDialog(-1, "A failure", "", ""); }, 0},
      {"requester", vt::titled(title), [&] { return signRequester(title, "A choice", "One|Two", "", 0); }, 0},
      {"dialog frame", vt::titled(appText(15)),
       [] {
         FrameSpec spec;
         spec.name = "newbox";
         spec.buttons = {{10, appText(20), "btn_cross", {}}, {11, appText(19), "btn_check", {}}};
         DialogFrame frame(spec);
         if (frame.open(0) != 0) return int64_t{-1};
         frame.closeResult = 5;
         return frame.run();
       },
       5},
      // The call runs on until the quit flag stops its work; its window
      // meanwhile stays responsive and shows the progress window.
      {"provider call with its progress window",
       [](GtkWindow* w) {
         return progressState().window > 0 && GTK_WIDGET(w) == windowHandle(progressState().window);
       },
       [] {
         ProviderCallOptions options;
         options.progress.show = true;
         return runProviderCall(workUntilQuit, options);
       },
       7},
  };
  for (const QuitSignalCase& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t answer = -1;
    {
      vt::QuitSignal quit;
      vt::Injector inject;
      inject.add(quit.step(c.shown));
      inject.start();
      answer = c.run();
      EXPECT_TRUE(quit.sent());
      EXPECT_TRUE(appState.quitFlag.requested());
    }
    EXPECT_EQ(answer, c.unanswered);
    // Nothing of the loop stays on screen.
    vt::settle(100);
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
      EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(l->data)) && c.shown(GTK_WINDOW(l->data)));
    g_list_free(tops);
  }
}

}  // namespace

// Message boxes and the save requester closed as a person closes them: Escape
// and the title bar's close button, under the window manager. A dialog used
// after its end shows as GObject and GTK criticals, which fail the test.
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "gui/messageboxes.h"
#include "gui/toolkit/toolkit.h"
#include "guitest.h"
#include "support/testsupport.h"
#include "support/xdisplay.h"

namespace {

using namespace vt;

class MessageBoxes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guiUp()) << "no private X server";
    (void)KillWindowEvents();
  }
};

// Presses Escape once the dialog has the keyboard (the manager gives it the
// focus a moment after it appears).
bool pressEscape(GtkWindow* w) {
  if (!gtk_window_is_active(w)) return false;
  return xtestKey("Escape");
}

// Clicks the close button at the right end of the title bar the manager drew.
bool clickTitleClose(GtkWindow* w) {
  if (!gtk_window_is_active(w)) return false;
  const XFrame frame = xFrameOf(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w))));
  if (frame.frame == 0 || frame.top <= 0) return false;
  const int x = frame.x + frame.width - static_cast<int>(frame.right) - 10;
  const int y = frame.y + static_cast<int>(frame.top) / 2;
  return xtestClick(x, y, 1);
}

bool isFileRequester(GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }
bool isMessage(GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); }

int openDialogs() {
  int n = 0;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) ++n;
  g_list_free(tops);
  return n;
}

TEST_F(MessageBoxes, EscapeAndTheTitleBarCloseEndEachDialogOnce) {
  struct Case {
    const char* what;
    std::function<bool(GtkWindow*)> isIt;
    std::function<bool(GtkWindow*)> close;
    std::function<std::string()> run;  // what the call answered
    std::string answer;
  };
  const Case cases[] = {
      {"information box, Escape", isMessage, pressEscape,
       [] { return std::to_string(messageBox("Info", "Escape closes me", false)); }, "0"},
      {"error box, title-bar close", isMessage, clickTitleClose,
       [] { return std::to_string(messageBox("Error", "The close button closes me", true)); }, "0"},
      {"question, Escape", isMessage, pressEscape,
       [] { return std::to_string(askYesNo("Question", "Escape means no?")); }, "0"},
      {"question, title-bar close", isMessage, clickTitleClose,
       [] { return std::to_string(askYesNo("Question", "Closing means no?")); }, "0"},
      {"save requester, Escape", isFileRequester, pressEscape,
       [] { return saveRequester("Save as", "/tmp/escape.txt", "*.txt|*.txt", 0); }, ""},
  };
  // The save requester closed before it has loaded its folder.
  FileChooserLateLoad lateLoad;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Injector inject(1500);
    inject.add([&c](GtkWindow* w) { return c.isIt(w) && c.close(w); });
    inject.start();
    EXPECT_EQ(c.run(), c.answer);
    EXPECT_EQ(inject.done(), 1u);
    settle(100);
    EXPECT_EQ(openDialogs(), 0);
  }
}

}  // namespace

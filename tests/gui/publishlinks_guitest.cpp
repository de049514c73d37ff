// The publish links window on the private X server: the text shown byte for
// byte and not editable, a right click on the editor opening the popup whose
// entry puts the whole text (not the selection) on the clipboard, read back
// by another program, and Close and the title bar ending the window with 0.
#include <gtest/gtest.h>

#include "core/lang.h"
#include "gui/dialogs/publishlinks.h"
#include "gui/dndpeer.h"
#include "gui/guitest.h"
#include "support/xdisplay.h"

namespace publish_links_test {

constexpr int64_t kClose = 90;

int64_t linksWindow() {
  return isWidget(kClose) && gtk_widget_get_mapped(widgetHandle(kClose)) ? widgetWindow(kClose) : 0;
}

// A test whose steps went wrong ends the window instead of hanging.
class LinksGuard {
 public:
  LinksGuard()
      : source_(g_timeout_add(20000, [](gpointer) -> gboolean {
          if (linksWindow()) (void)postWindowEvent(WE_CLOSE, linksWindow(), 0);
          return G_SOURCE_CONTINUE;
        }, nullptr)) {}
  ~LinksGuard() { g_source_remove(source_); }
  LinksGuard(const LinksGuard&) = delete;
  LinksGuard& operator=(const LinksGuard&) = delete;

 private:
  guint source_;
};
int64_t linksEditor() { return dialogWidget(linksWindow(), "links"); }

// The menu item below `w` whose label is `text`.
GtkWidget* menuItemWith(GtkWidget* w, const std::string& text) {
  if (GTK_IS_MENU_ITEM(w)) {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (label && text == label) return w;
  }
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = kids; l && !found; l = l->next) found = menuItemWith(GTK_WIDGET(l->data), text);
    g_list_free(kids);
  }
  return found;
}

// Three links as the main window composes them: the blank and "%" of a file
// name already encoded.
const std::string kLinks =
    "https://provider.test/pub/3f9a/My%20report%25.pdf\n"
    "https://provider.test/pub/77c1/notes.txt\n"
    "https://provider.test/pub/a0b2/%C3%A4rger.txt\n";

TEST(PublishLinksWindow, TheWholeTextIsShownUneditedAndCopiedFromTheEditorsMenu) {
  ASSERT_TRUE(vt::guiUp());
  ASSERT_EQ(loadAppLanguage("en"), 0);
  setClipboardText("before");
  std::string shown, afterTyping;
  bool menuOpened = false;
  vt::Injector inject;
  inject.add([&](GtkWindow*) {
    if (!linksWindow()) return false;
    shown = widgetText(linksEditor());
    return vt::clickToType(linksEditor(), 0.5, 0.2) && vt::xtestType("zz") && vt::xtestKey("BackSpace");
  });
  inject.add([&](GtkWindow*) {
    afterTyping = widgetText(linksEditor());
    // Part of the text selected: the entry copies all of it anyway.
    GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widgetHandle(linksEditor())));
    GtkTextIter a, b;
    gtk_text_buffer_get_iter_at_offset(buf, &a, 8);
    gtk_text_buffer_get_iter_at_offset(buf, &b, 20);
    gtk_text_buffer_select_range(buf, &a, &b);
    return vt::clickWidget(linksEditor(), 3, 1, 0.5, 0.5);
  });
  inject.add([&](GtkWindow* w) {
    GtkWidget* item = menuItemWith(GTK_WIDGET(w), appText(155));
    if (!item || !gtk_widget_get_mapped(item)) return false;
    menuOpened = true;
    int x = 0, y = 0;
    return vt::widgetPoint(item, 0.5, 0.5, &x, &y) && vt::xtestClick(x, y, 1);
  });
  inject.add([&](GtkWindow*) {
    if (!linksWindow() || clipboardText() != kLinks) return false;
    return vt::clickWidget(kClose);
  });
  inject.start();
  LinksGuard guard;
  EXPECT_EQ(wPublishLinks(0, kLinks), 0);
  EXPECT_EQ(inject.done(), 4u);
  EXPECT_EQ(shown, kLinks);
  EXPECT_EQ(afterTyping, kLinks);
  EXPECT_TRUE(menuOpened);
  EXPECT_EQ(linksWindow(), 0);
  // Another program reads exactly the text.
  vt::DndPeer reader({"clip-read"});
  ASSERT_TRUE(reader.started());
  EXPECT_EQ(reader.line(), "hex " + vt::hexOfBytes(kLinks));
}

TEST(PublishLinksWindow, TheTitleBarCloseEndsItWithZero) {
  ASSERT_TRUE(vt::guiUp());
  vt::Injector inject;
  inject.add([](GtkWindow*) { return linksWindow() && vt::xCloseRequest(windowXid(linksWindow())); });
  inject.start();
  LinksGuard guard;
  EXPECT_EQ(wPublishLinks(0, kLinks), 0);
  EXPECT_EQ(inject.done(), 1u);
  EXPECT_EQ(linksWindow(), 0);
}

}  // namespace publish_links_test

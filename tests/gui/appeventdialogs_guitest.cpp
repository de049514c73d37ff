// Application events that ask or tell the user through a dialog: errors shown
// as plain text, and the unsubscribe question, whose every answer is followed
// to its end state on disk, in the database and in the box list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/appevents.h"
#include "core/errors.h"
#include "core/lang.h"
#include "gui/appeventhandler.h"
#include "gui/guitest.h"
#include "gui/mainhome.h"
#include "gui/toolkit/dialogs.h"

namespace fs = std::filesystem;

namespace {

// An event as the GUI loop takes it, handled now.
void handleNow(int64_t type, int64_t stuff, const std::string& file) {
  auto event = std::make_unique<aevEvent>();
  event->type = type;
  event->stuff = stuff;
  event->file = file;
  (void)handleAppEvent(std::move(event));
}

GtkWidget* firstBelow(GtkWidget* w, const std::function<bool(GtkWidget*)>& match) {
  if (match(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* l = kids; l && !found; l = l->next) found = firstBelow(GTK_WIDGET(l->data), match);
  g_list_free(kids);
  return found;
}

bool clickGtk(GtkWidget* g) {
  int x = 0, y = 0;
  return g && vt::widgetPoint(g, 0.5, 0.5, &x, &y) && vt::xtestClick(x, y, 1);
}

class AppEventDialogs : public vt::MainWindowHome {
 protected:
  void SetUp() override {
    vt::MainWindowHome::SetUp();
    installGuiDialogs();
    dontAskUnsubscribe = false;
  }
  void TearDown() override {
    dontAskUnsubscribe = false;
    vt::MainWindowHome::TearDown();
  }
  // A box with a file in its folder that was never sent.
  int64_t boxWithUnsentFile(const std::string& name) {
    int64_t id = addBox(name, "uid" + name);
    vt::writeFile(boxRoot() + name + "/drafts/unsent.txt", "only here");
    return id;
  }
  // The unsubscribe question answered: the button labelled `button` ("" closes
  // the window instead), the remember box ticked first when `tick`.
  static vt::Injector::Step answerQuestion(const std::string& button, bool tick, bool* asked) {
    return [button, tick, asked](GtkWindow* w) {
      const char* t = gtk_window_get_title(w);
      if (!t || appText(79) != t) return false;
      *asked = true;
      if (tick) {
        GtkWidget* box = firstBelow(GTK_WIDGET(w), [](GtkWidget* g) { return GTK_IS_CHECK_BUTTON(g); });
        if (box && !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box)) && !clickGtk(box)) return false;
        vt::settle(60);
      }
      if (button.empty()) {
        gtk_window_close(w);
        return true;
      }
      return clickGtk(firstBelow(GTK_WIDGET(w), [&](GtkWidget* g) {
        if (!GTK_IS_BUTTON(g) || GTK_IS_CHECK_BUTTON(g)) return false;
        const char* l = gtk_button_get_label(GTK_BUTTON(g));
        return l && button == l;
      }));
    };
  }
};

TEST_F(AppEventDialogs, ErrorsShowTheirTableTextOrTheTextAsItIs) {
  std::vector<std::string> shown;
  vt::Injector inject;
  auto take = [&](GtkWindow* w) {
    const char* t = gtk_window_get_title(w);
    if (!GTK_IS_DIALOG(w) && !(t && getErrorMessage(2000) == t)) return false;
    std::vector<std::string> labels;
    vt::labelsBelow(GTK_WIDGET(w), &labels);
    std::string all;
    for (const std::string& l : labels) all += l + "\n";
    // The error dialog's details stand in a read-only text view.
    if (GtkWidget* view = firstBelow(GTK_WIDGET(w), [](GtkWidget* g) { return GTK_IS_TEXT_VIEW(g); })) {
      GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
      GtkTextIter begin, end;
      gtk_text_buffer_get_bounds(buffer, &begin, &end);
      gchar* text = gtk_text_buffer_get_text(buffer, &begin, &end, FALSE);
      all += text;
      g_free(text);
    }
    shown.push_back(all);
    gtk_window_close(w);
    return true;
  };
  inject.add(take);
  inject.add(take);
  inject.start();
  handleNow(AEV_ERROR, 10, "while logging in");
  handleNow(AEV_ERROR, 0, "<b>x</b>");
  ASSERT_EQ(inject.done(), 2u);
  ASSERT_EQ(shown.size(), 2u);
  std::string message, details;
  errorDialogTexts(10, "while logging in", "", "", &message, &details);
  EXPECT_NE(shown[0].find(message), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find(details), std::string::npos) << shown[0];
  EXPECT_NE(shown[1].find("<b>x</b>"), std::string::npos) << shown[1];
}

TEST_F(AppEventDialogs, EveryAnswerToTheUnsubscribeQuestion) {
  struct Case {
    const char* what;
    std::string button;
    bool tick;
    bool stops;
    bool stopAsking;
  } cases[] = {
      {"OK", appText(19), false, true, false},        // 1
      {"Cancel", appText(20), false, false, false},   // 2
      {"Cancel ticked", appText(20), true, false, false},  // -2
      {"closed", "", false, false, false},             // 0
      {"OK ticked", appText(19), true, true, true},   // -1
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Team" + std::to_string(++n);
    const int64_t id = boxWithUnsentFile(name);
    bool asked = false;
    vt::Injector inject;
    inject.add(answerQuestion(c.button, c.tick, &asked));
    inject.start();
    handleNow(AEV_UNSUBSCRIBE, id, name);
    EXPECT_TRUE(asked);
    EXPECT_EQ(one("select count(*) from boxes where id = " + std::to_string(id)), c.stops ? "0" : "1");
    EXPECT_EQ(fs::exists(boxRoot() + name), !c.stops);
    const std::string trashed = vt::trashedAs(boxRoot() + name);
    EXPECT_EQ(trashed.empty(), !c.stops);
    if (c.stops) {
      // The user's unsent file is in the trash, and the name is free again.
      EXPECT_EQ(vt::readFile(trashed + "/drafts/unsent.txt"), "only here");
      fs::remove_all(trashed);
    }
    EXPECT_EQ(dontAskUnsubscribe, c.stopAsking);
  }
  // Staying a member: the box list was never written.
  EXPECT_TRUE(provider().callsOf("setBoxList").empty());

  // Not asked again until the program ends.
  const int64_t id = boxWithUnsentFile("Later");
  bool asked = false;
  vt::Injector inject;
  inject.add(answerQuestion(appText(20), false, &asked));
  inject.start();
  handleNow(AEV_UNSUBSCRIBE, id, "Later");
  EXPECT_FALSE(asked);
  EXPECT_EQ(one("select count(*) from boxes where id = " + std::to_string(id)), "0");
  const std::string trashed = vt::trashedAs(boxRoot() + "Later");
  EXPECT_EQ(vt::readFile(trashed + "/drafts/unsent.txt"), "only here");
  fs::remove_all(trashed);
}

}  // namespace

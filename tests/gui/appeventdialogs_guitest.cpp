// Application events that ask or tell the user through a dialog: errors shown
// as plain text, and the unsubscribe question, whose every answer is followed
// to its end state on disk, in the database and in the box list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/appevents.h"
#include "core/clock.h"
#include "core/datapaths.h"
#include "core/queue.h"
#include "core/saveto.h"
#include "gui/boxtree.h"
#include "core/errors.h"
#include "core/lang.h"
#include "gui/appeventhandler.h"
#include "gui/guitest.h"
#include "gui/mainhome.h"
#include "gui/messageboxes.h"

namespace fs = std::filesystem;

namespace {

// An event as the GUI loop takes it, handled now.
void handleNow(int64_t type, int64_t stuff, const std::string& file) {
  // The event skips the queue and is handled on the calling thread. A dialog it opens holds up
  // this call until it is closed, so the injector that answers has to be started before.
  auto event = std::make_unique<aevEvent>();
  event->type = type;
  event->stuff = stuff;
  event->file = file;
  (void)handleAppEvent(std::move(event));
}

bool clickGtk(GtkWidget* g) {
  int x = 0, y = 0;
  // A real X click in the middle of the widget, so it takes the same way as a user's. False when
  // the widget is missing or has no place on the screen.
  return g && vt::widgetPoint(g, 0.5, 0.5, &x, &y) && vt::xtestClick(x, y, 1);
}

class AppEventDialogs : public vt::MainWindowHome {
 protected:
  void SetUp() override {
    vt::MainWindowHome::SetUp();
    installGuiDialogs();
    // The flag belongs to the whole process. It is reset before and after each test, since a
    // ticked OK would otherwise keep the question from appearing in later ones.
    dontAskUnsubscribe = false;
  }
  void TearDown() override {
    dontAskUnsubscribe = false;
    vt::MainWindowHome::TearDown();
  }
  // A box with a file in its folder that was never sent.
  int64_t boxWithUnsentFile(const std::string& name) {
    // The file is written to disk alone and gets no row in the database, which is what makes it
    // unsent.
    int64_t id = addBox(name, "uid" + name);
    vt::writeFile(boxRoot() + name + "/drafts/unsent.txt", "only here");
    return id;
  }
  // The unsubscribe question answered: the button labelled `button` ("" closes
  // the window instead), the remember box ticked first when `tick`.
  static vt::Injector::Step answerQuestion(const std::string& button, bool tick, bool* asked) {
    // The button and the tick are copied because the step runs after this function has returned.
    // asked is a pointer, so the caller's variable must live as long as the injector.
    return [button, tick, asked](GtkWindow* w) {
      const char* t = gtk_window_get_title(w);
      // Any other window is left alone; the question is known by its title, text 79.
      if (!t || appText(79) != t) return false;
      *asked = true;
      if (tick) {
        GtkWidget* box = vt::widgetBelow(GTK_WIDGET(w), [](GtkWidget* g) { return GTK_IS_CHECK_BUTTON(g); });
        // A box that is already ticked is not clicked again, as a second click would clear it.
        if (box && !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box)) && !clickGtk(box)) return false;
        // Gives the tick time to take effect before the button closes the window.
        vt::settle(60);
      }
      if (button.empty()) {
        vt::closeNow(w);
        return true;
      }
      return clickGtk(vt::widgetBelow(GTK_WIDGET(w), [&](GtkWidget* g) {
        // A check button is a GtkButton too and has to be ruled out, so that only a real button
        // can match the label.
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
    // Two kinds of window count: any GTK dialog, and a window whose title is the text of error
    // 2000.
    if (!GTK_IS_DIALOG(w) && !(t && getErrorMessage(2000) == t)) return false;
    std::vector<std::string> labels;
    vt::labelsBelow(GTK_WIDGET(w), &labels);
    std::string all;
    for (const std::string& l : labels) all += l + "\n";
    // The error dialog's details stand in a read-only text view.
    if (GtkWidget* view = vt::widgetBelow(GTK_WIDGET(w), [](GtkWidget* g) { return GTK_IS_TEXT_VIEW(g); })) {
      GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
      GtkTextIter begin, end;
      gtk_text_buffer_get_bounds(buffer, &begin, &end);
      gchar* text = gtk_text_buffer_get_text(buffer, &begin, &end, FALSE);
      all += text;
      // GTK returns a copy that belongs to the caller.
      g_free(text);
    }
    shown.push_back(all);
    vt::closeNow(w);
    return true;
  };
  // One step answers one window, so two events need it twice.
  inject.add(take);
  inject.add(take);
  inject.start();
  // The number 10 is looked up in the error table with the text as its details; the 0 below means
  // that the text itself is the message.
  handleNow(AEV_ERROR, 10, "while logging in");
  handleNow(AEV_ERROR, 0, "<b>x</b>");
  ASSERT_EQ(inject.done(), 2u);
  ASSERT_EQ(shown.size(), 2u);
  std::string message, details;
  errorDialogTexts(10, "while logging in", "", "", &message, &details);
  EXPECT_NE(shown[0].find(message), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find(details), std::string::npos) << shown[0];
  // The tags must be found as written: text taken as markup would have lost them.
  EXPECT_NE(shown[1].find("<b>x</b>"), std::string::npos) << shown[1];
}

TEST_F(AppEventDialogs, EveryAnswerToTheUnsubscribeQuestion) {
  // The remember tick counts only together with OK: "Cancel ticked" leaves the flag off. "OK
  // ticked" has to stay last, because it sets the flag and no later case would be asked.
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
    // A new name for each case, so that a box left over from a cancelled one cannot disturb the
    // next.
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
    // Empty when nothing from this path lies in the trash. Unsubscribing must move the folder
    // there, not delete it, as the unsent file exists nowhere else.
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
  // The flag is still set by the last case. Should the question come after all, the answer is
  // Cancel and the box would stay, so both the flag and the row would show it.
  inject.add(answerQuestion(appText(20), false, &asked));
  inject.start();
  handleNow(AEV_UNSUBSCRIBE, id, "Later");
  EXPECT_FALSE(asked);
  EXPECT_EQ(one("select count(*) from boxes where id = " + std::to_string(id)), "0");
  const std::string trashed = vt::trashedAs(boxRoot() + "Later");
  EXPECT_EQ(vt::readFile(trashed + "/drafts/unsent.txt"), "only here");
  fs::remove_all(trashed);
}

// "Box gone" finds the box by its id; the user's files go only on Yes.
TEST_F(AppEventDialogs, ABoxTheProviderLostIsRemovedByItsIdAndItsFilesGoOnlyOnYes) {
  // A microTime of 0 marks a box that was never seen. It is removed with a mere message, so no
  // answer is expected and its files stay on disk.
  struct Case {
    const char* what;
    int64_t microTime;
    int answer;  // GTK response to the question, 0: none expected
    bool filesGo;
    bool listWritten;
  } cases[] = {
      {"seen, Yes", 1767225600000000, GTK_RESPONSE_YES, true, true},
      {"seen, No", 1767225600000000, GTK_RESPONSE_NO, false, false},
      {"never seen", 0, 0, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Gone" + std::to_string(++n);
    const int64_t id = boxWithUnsentFile(name);
    Raw(dbFile()).exec("update boxes set microTime = " + std::to_string(c.microTime) + " where id = " +
                       std::to_string(id));
    {
      // The inner block releases the mutex before the event is handled; std::mutex is not
      // recursive, and a handler that takes it would hang.
      std::lock_guard<std::mutex> lock(appState.vanishedBoxMutex);
      appState.vanishedBoxes[std::to_string(id)] = 1;
    }
    // Drops the calls of the case before, or the list written after Yes would be counted for No as
    // well.
    provider().calls.clear();
    // The provider's list still names the box, so that there is an entry to take out after Yes.
    provider().boxList = BoxListJson::array({{{"zuid", "uid" + name}, {"uid", ""}, {"name", name}}});
    bool asked = false, told = false;
    vt::Injector inject;
    inject.add([&](GtkWindow* w) {
      // Text 158 is the question and 224 the plain message. Each is accepted only in the case that
      // expects it, so the wrong one sets neither flag.
      if (c.answer != 0 && vt::isMessageWith(w, appTextFmt(158, {{"BOXNAME", name}}))) {
        asked = true;
        gtk_dialog_response(GTK_DIALOG(w), c.answer);
        return true;
      }
      if (c.answer == 0 && vt::isMessageWith(w, appTextFmt(224, {{"BOXNAME", name}}))) {
        told = true;
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
        return true;
      }
      return false;
    });
    inject.start();
    handleNow(AEV_BOX_GONE, id, name);
    EXPECT_EQ(asked, c.answer != 0);
    EXPECT_EQ(told, c.answer == 0);
    // The row goes in all three cases, even after No: the answer decides about the files and the
    // provider's list, not about the box.
    EXPECT_EQ(one("select count(*) from boxes where id = " + std::to_string(id)), "0");
    EXPECT_EQ(fs::exists(boxRoot() + name + "/drafts/unsent.txt"), !c.filesGo);
    EXPECT_EQ(provider().callsOf("setBoxList").empty(), !c.listWritten);
    std::lock_guard<std::mutex> lock(appState.vanishedBoxMutex);
    // The entry under the box's id has to be gone too, whatever the answer was.
    EXPECT_EQ(appState.vanishedBoxes.count(std::to_string(id)), 0u);
  }

  // The event names another box (its name passed on): the box of the id goes,
  // the box of the name stays as it is.
  const int64_t gone = boxWithUnsentFile("Old");
  const int64_t other = boxWithUnsentFile("Renamed");
  vt::Injector inject;
  inject.add([&](GtkWindow* w) {
    // The message must name "Old", the name stored for the id, although the event carries
    // "Renamed".
    if (!vt::isMessageWith(w, appTextFmt(224, {{"BOXNAME", "Old"}}))) return false;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    return true;
  });
  inject.start();
  handleNow(AEV_BOX_GONE, gone, "Renamed");
  EXPECT_EQ(inject.done(), 1u);
  EXPECT_EQ(one("select count(*) from boxes where id = " + std::to_string(gone)), "0");
  EXPECT_EQ(one("select name from boxes where id = " + std::to_string(other)), "Renamed");
  EXPECT_TRUE(fs::exists(boxRoot() + "Renamed/drafts/unsent.txt"));
}

TEST_F(AppEventDialogs, AFullDriveEndsTheProgramAfterSayingSo) {
  bool told = false;
  vt::Injector inject;
  inject.add([&](GtkWindow* w) {
    // Compares the first 60 bytes only, so the rest of the message may differ.
    if (!vt::isMessageWith(w, appTextFmt(226, {{"SIZE", "10"}}).substr(0, 60))) return false;
    told = true;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    return true;
  });
  inject.start();
  handleNow(AEV_SHUTDOWN, 0, "");
  EXPECT_TRUE(told);
  // The end is asked for through the flag, which the test can read without the process ending.
  EXPECT_TRUE(appState.quitFlag.load());
}

// A restored file is saved where the user says; its source goes only when it
// lies in tmp/restored/.
TEST_F(AppEventDialogs, SaveToDeletesOnlyRestoredSources) {
  ASSERT_EQ(setDataPaths(dataDir()), 0);
  const std::string restored = dataPaths().restored + "uidTeam/7/report.txt";
  const std::string outside = homePath("elsewhere/report.txt");
  vt::writeFile(restored, "restored copy");
  vt::writeFile(outside, "not ours");
  std::vector<std::string> offered;
  // Takes the place of the save dialog: it notes what was offered and returns 0.
  setSaveToHandler([&](const std::string& source, const std::string& name) {
    offered.push_back(source + "|" + name);
    return int64_t{0};
  });
  // The third source begins with the restored folder's path but leaves it through "..", so
  // comparing the beginnings alone would take it for a restored file.
  for (const std::string& source : {restored, outside, dataPaths().restored + "../escape.txt"}) {
    auto pair = std::make_unique<saveToPair>();
    pair->source = source;
    pair->target = "docs/report.txt";
    auto event = std::make_unique<aevEvent>();
    event->type = AEV_SAVE_TO;
    event->payload = OwnedAny(std::move(pair));
    (void)handleAppEvent(std::move(event));
  }
  // The handler refers to the local list of offers and must not outlive this test.
  setSaveToHandler({});
  ASSERT_EQ(offered.size(), 3u);
  EXPECT_EQ(offered[0], restored + "|docs/report.txt");
  EXPECT_FALSE(fs::exists(restored));
  EXPECT_EQ(vt::readFile(outside), "not ours");
  // Deleting the restored copy must leave the restored folder itself in place.
  EXPECT_TRUE(fs::exists(dataPaths().restored));
}

// A burst of file events refills the shown list once when the queue has run
// dry, and in between only when the last refill is 250 ms old.
TEST_F(AppEventDialogs, AFileEventBurstRefillsTheShownListOnce) {
  const int64_t id = addBox("Team", "uidTeam");
  fs::create_directories(boxRoot() + "Team");
  Raw(dbFile()).exec("insert into files (boxId, name, perms, state) values (" + std::to_string(id) +
                     ", '', 16877, 0), (" + std::to_string(id) + ", 'f0.txt', 33188, 0)");
  build();
  ASSERT_TRUE(turnsUntil([&] { return mw().treeView->count() > 0; }));
  mw().treeView->select(0);
  // The events of the start have to be handled first, or they would mix with the burst and change
  // the count.
  ASSERT_TRUE(turnsUntil([] { return queueLength(appState.appEventQueue.get()) == 0; }));
  auto burst = [&](int events) {
    for (int i = 0; i < events; ++i)
      aevPush(AEV_MODIFIED, aevNewFileInfo(id, "Team", "f" + std::to_string(i) + ".txt", 0), "");
  };
  auto drain = [&](int count) {
    for (int i = 0; i < count; ++i) {
      // Events are taken by hand instead of by the window's loop, so the test decides how many are
      // handled and can stop with some still queued.
      std::unique_ptr<aevEvent> e = queueTryPopAs<aevEvent>(appState.appEventQueue.get());
      if (!e) return;
      (void)handleAppEvent(std::move(e));
    }
  };
  vt::FakeClock clock;
  (void)timerMs();
  vt::LogCapture log;
  burst(50);
  drain(50);
  auto refills = [&] {
    const std::string text = log.text();
    size_t n = 0;
    for (size_t at = text.find("Refilling the file list"); at != std::string::npos;
         at = text.find("Refilling the file list", at + 1))
      ++n;
    return n;
  };
  // The clock stands still, so age allows no refill in between; the one counted comes with the
  // fiftieth event, which empties the queue.
  EXPECT_EQ(refills(), 1u);
  log.clear();
  burst(10);
  drain(5);
  // Five events are still queued and no time has passed, so neither condition for a refill is met.
  EXPECT_EQ(refills(), 0u);
  clock.advanceMs(300);
  drain(5);
  // After 300 ms the sixth event refills because the last refill is older than 250 ms, and the
  // tenth because the queue is empty.
  EXPECT_EQ(refills(), 2u);
}

}  // namespace

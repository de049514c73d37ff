// The box properties window on the private X server: Save storing the
// description and the local-copies choice, refused names keeping the window
// open, a folder that cannot be moved reported, the rename followed by the
// file-alteration thread, the copy across file systems under the overlay
// with Cancel; then, against the provider stand-in, deleting and leaving a
// box after the typed confirmation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "box/box_fixture.h"
#include "core/appstate.h"
#include "core/lang.h"
#include "core/movefolder.h"
#include "core/queue.h"
#include "crypto/settings.h"
#include "gui/appwindows.h"
#include "gui/dialogs/properties.h"
#include "gui/imgbutton.h"
#include "gui/guitest.h"
#include "support/nooverride.h"
#include "gui/winhelpers.h"
#include "protocol/boxlist.h"
#include "protocol/proto_fixture.h"
#include "sync/local/fev.h"
#include "sync/local/tFam.h"

namespace fs = std::filesystem;

namespace properties_window_test {

constexpr int64_t kCancel = 70, kSave = 71, kDelete = 72;
constexpr int64_t kConfirmOk = 81, kConfirmCancel = 80;

int64_t propsWindow() { return isWidget(kSave) && gtk_widget_get_mapped(widgetHandle(kSave)) ? widgetWindow(kSave) : 0; }
int64_t confirmWindow() {
  return isWidget(kConfirmOk) && gtk_widget_get_mapped(widgetHandle(kConfirmOk)) ? widgetWindow(kConfirmOk) : 0;
}
std::string field(const std::string& name) { return widgetText(dialogWidget(propsWindow(), name)); }
bool busy() { return propsWindow() && overlayMap().count(std::to_string(propsWindow())) > 0; }

// The X window of ours with that title, found from outside.
std::string xidOfTitle(const std::string& title) {
  std::string out = vt::xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
  return Trim(out.substr(0, out.find('\n')));
}

// Every entry below `root` with its content (or link target).
std::map<std::string, std::string> listing(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string what = it->is_symlink() ? "-> " + fs::read_symlink(it->path()).string()
                       : it->is_regular_file() ? vt::readFile(it->path().string())
                                               : "<dir>";
    out[it->path().lexically_relative(root).string()] = what;
  }
  return out;
}

// A step that types a name and a description and clicks Save.
vt::Injector::Step typeAndSave(const std::string& name, const std::string& description) {
  return [name, description](GtkWindow*) {
    if (!propsWindow() || busy()) return false;
    setWidgetText(dialogWidget(propsWindow(), "name"), name);
    setWidgetText(dialogWidget(propsWindow(), "desc"), description);
    return vt::clickWidget(kSave);
  };
}

// A step that answers the message box holding `text`; `check` runs first.
vt::Injector::Step answer(const std::string& text, std::function<void()> check = {}) {
  return [text, check](GtkWindow* w) {
    if (!vt::isMessageWith(w, text)) return false;
    if (check) check();
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    return true;
  };
}

// A 10 ms GLib timeout on the GUI thread that measures how late it comes
// while the window is busy (the test's own blocking calls paused), and, when
// given the worker's count of work done, how much work was done between two
// ticks at most: a measure a loaded machine's late wake-ups leave alone.
// worstOwnMs is the longest gap less the time the thread spent waiting for a
// CPU meanwhile: the thread's own time (working, or blocked on something).
struct LateTicks {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  double lastWaitMs = vt::runQueueWaitMs();
  bool counting = false, paused = false;
  int64_t worstMs = 0, samples = 0;
  double worstOwnMs = 0;
  const std::atomic<int64_t>* progress = nullptr;
  int64_t lastProgress = 0, worstProgress = 0;
  guint source = 0;
  void start() {
    source = g_timeout_add(10, [](gpointer d) -> gboolean {
      auto* t = static_cast<LateTicks*>(d);
      auto now = std::chrono::steady_clock::now();
      const int64_t done = t->progress ? t->progress->load() : 0;
      const double waitMs = vt::runQueueWaitMs();
      const bool on = busy() && !t->paused;
      if (on && t->counting) {
        t->worstMs = std::max<int64_t>(
            t->worstMs, std::chrono::duration_cast<std::chrono::milliseconds>(now - t->last).count());
        const double gapMs = std::chrono::duration<double, std::milli>(now - t->last).count();
        t->worstOwnMs = std::max(t->worstOwnMs, gapMs - (waitMs - t->lastWaitMs));
        t->worstProgress = std::max(t->worstProgress, done - t->lastProgress);
        ++t->samples;
      }
      t->counting = on;
      t->last = now;
      t->lastWaitMs = waitMs;
      t->lastProgress = done;
      return G_SOURCE_CONTINUE;
    }, this);
  }
  ~LateTicks() {
    if (source) g_source_remove(source);
  }
};

// Moves the busy window from outside and checks that it was drawn at its new
// place; returns the number of background pixels seen there (of 300 probed
// below the banner's top rows, at the left edge of the window's inner area,
// which the window manager's frame puts below and right of the place).
int64_t moveAndLook(LateTicks& ticks, const vt::TempDir& shots) {
  ticks.paused = true;
  (void)vt::xdotool({"windowmove", xidOfTitle(appText(130)), "230", "150"});
  int64_t seen = 0;
  for (int i = 0; i < 100 && propsWindow() && windowX(propsWindow()) != 230; ++i) vt::settle(20);
  vt::settle(200);
  int64_t left = 0, top = 0;
  if (!propsWindow() || !windowClientOrigin(propsWindow(), &left, &top)) return 0;
  int64_t shot = vt::screenshot(shots);
  for (int64_t y = top + 20; y < top + 50; ++y)
    for (int64_t x = left + 2; x < left + 12; ++x)
      if ((imagePoint(shot, x, y) & 0xffffff) == 0xF0F0F0) ++seen;
  (void)freeImage(shot);
  ticks.paused = false;
  ticks.counting = false;
  return seen;
}

// A test whose steps went wrong ends its windows instead of hanging.
guint propertiesGuard() {
  return g_timeout_add(60000, [](gpointer) -> gboolean {
    for (int64_t w : {confirmWindow(), propsWindow()})
      if (w) (void)postWindowEvent(WE_CLOSE, w, 0);
    return G_SOURCE_CONTINUE;
  }, nullptr);
}

// ---- Save, names and the folder --------------------------------------------

class PropertiesSave : public vt::BoxHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    BoxHome::SetUp();
    installGuiDialogs();
    compileNamePatterns();
    a_ = addBox("A", "uidA", BOX_LOCAL_COPIES);
    (void)addBox("B", "uidB", 0, "ann@example.com", "0123456789abcdef", ROLE_READ_WRITE);
    vt::writeFile(boxRoot() + "A/doc.txt", "document");
    vt::writeFile(boxRoot() + "A/sub/deep.txt", "deep");
    fs::create_directories(boxRoot() + "B");
  }
  void TearDown() override {
    if (guard_) g_source_remove(guard_);
    setMoveFolderSeam({});
    chmod(boxRoot().c_str(), 0755);
    BoxHome::TearDown();
  }
  // Saves the name "Team2" for box A; the window closes and the folder is
  // there whole under its new name.
  void saveAsTeam2(const std::string& description) {
    const auto before = listing(boxRoot() + "A");
    vt::Injector inject;
    inject.add(typeAndSave("Team2", description));
    inject.start();
    EXPECT_EQ(wBoxProperties(0, a_, "A"), 0);
    EXPECT_EQ(inject.done(), 1u);
    EXPECT_EQ(listing(boxRoot() + "Team2"), before);
    EXPECT_FALSE(fs::exists(boxRoot() + "A"));
  }
  int64_t a_ = 0;
  guint guard_ = propertiesGuard();
};

TEST_F(PropertiesSave, TheNameUnchangedStoresTheDescriptionAndTheChoiceAndCloses) {
  std::string name, owner, description;
  int64_t ticked = -1;
  vt::Injector inject;
  inject.add([&](GtkWindow*) {
    if (!propsWindow()) return false;
    name = field("name");
    owner = field("owner");
    description = field("desc");
    ticked = widgetState(dialogWidget(propsWindow(), "doSync"));
    setWidgetText(dialogWidget(propsWindow(), "desc"), "New <b>words</b>");
    return vt::clickWidget(dialogWidget(propsWindow(), "doSync"), 1, 1, 0.05, 0.5);
  });
  inject.add([&](GtkWindow*) {
    if (widgetState(dialogWidget(propsWindow(), "doSync")) != 0) return false;
    return vt::clickWidget(kSave);
  });
  inject.start();
  EXPECT_EQ(wBoxProperties(0, a_, "A"), 0);
  EXPECT_EQ(inject.done(), 2u);
  EXPECT_EQ(name, "A");
  EXPECT_EQ(owner, "ann@example.com");
  EXPECT_EQ(description, "desc");
  EXPECT_EQ(ticked, 1);
  EXPECT_EQ(one("select description || '|' || (state & 16) || '|' || name from boxes where id = " +
                std::to_string(a_)),
            "New <b>words</b>|0|A");
  EXPECT_EQ(vt::readFile(boxRoot() + "A/doc.txt"), "document");
  EXPECT_EQ(propsWindow(), 0);
}

// A box that came with a name and description that reorder themselves: the
// window shows them as what they are, and Save without an edit keeps both
// exactly (no rename to the shown form, no description rewritten).
TEST_F(PropertiesSave, AHostileNameAndDescriptionShowAsWhatTheyAreAndStayUnchanged) {
  const std::string hostile = "Evil\u202Etxt.exe", description = "Read\u202Emeht\nzero\u200Bwidth";
  const int64_t evil = addBox(hostile, "uidEvil", BOX_LOCAL_COPIES);
  Raw(dbFile()).exec("update boxes set description = '" + description + "' where id = " + std::to_string(evil));
  vt::writeFile(boxRoot() + hostile + "/doc.txt", "document");
  vt::TempDir shots("propshots");
  std::string gtkName, gtkDesc;
  int64_t drawn = 0;
  vt::Injector inject;
  inject.add([&](GtkWindow*) {
    if (!propsWindow() || !vt::shown(propsWindow())) return false;
    gtkName = vt::gtkFieldText(widgetHandle(dialogWidget(propsWindow(), "name")));
    gtkDesc = vt::gtkFieldText(widgetHandle(dialogWidget(propsWindow(), "desc")));
    vt::settle(200);
    drawn = vt::screenshot(shots);
    vt::keepShot(drawn, "properties-hostile-name.png");
    return vt::clickWidget(kSave);
  });
  inject.start();
  EXPECT_EQ(wBoxProperties(0, evil, hostile), 0);
  EXPECT_EQ(inject.done(), 1u);
  EXPECT_NE(drawn, 0);
  (void)freeImage(drawn);
  EXPECT_EQ(gtkName, "Evil<U+202E>txt.exe");
  EXPECT_EQ(gtkDesc, "Read<U+202E>meht\nzero<U+200B>width");
  EXPECT_EQ(one("select name || '|' || description from boxes where id = " + std::to_string(evil)),
            hostile + "|" + description);
  EXPECT_EQ(vt::readFile(boxRoot() + hostile + "/doc.txt"), "document");
  EXPECT_EQ(propsWindow(), 0);
}

TEST_F(PropertiesSave, RefusedNamesKeepTheWindowOpenWithTheDescriptionSaved) {
  vt::writeFile(boxRoot() + "Old/unrelated.txt", "not the box's");
  fs::create_directories(boxRoot() + "Old/empty");
  const auto oldBefore = listing(boxRoot() + "Old");
  const auto boxBefore = listing(boxRoot() + "A");
  const std::string longName(static_cast<size_t>(201 - CharCount(boxRoot())), 'n');
  struct Case {
    std::string name, message;
  };
  const Case cases[] = {
      {"B", appTextFmt(73, {{"NAME", "B"}})},
      {"con", appTextFmt(125, {{"FILE", "con"}})},
      {longName, appTextFmt(125, {{"FILE", longName}})},
      {"Old", appTextFmt(76, {{"NAME", "Old"}})},
  };
  std::vector<std::string> savedWhileTold;
  vt::Injector inject;
  int n = 0;
  for (const Case& c : cases) {
    const std::string description = "try " + std::to_string(++n);
    inject.add(typeAndSave(" " + c.name + " ", description));
    inject.add(answer(c.message, [this, &savedWhileTold] {
      savedWhileTold.push_back(one("select description from boxes where id = " + std::to_string(a_)));
    }));
  }
  inject.add([](GtkWindow*) { return propsWindow() && vt::clickWidget(kCancel); });
  inject.start();
  EXPECT_EQ(wBoxProperties(0, a_, "A"), 0);
  EXPECT_EQ(inject.done(), 2 * std::size(cases) + 1);
  EXPECT_EQ(savedWhileTold, (std::vector<std::string>{"try 1", "try 2", "try 3", "try 4"}));
  EXPECT_EQ(listing(boxRoot() + "Old"), oldBefore);
  EXPECT_EQ(listing(boxRoot() + "A"), boxBefore);
  EXPECT_EQ(one("select name from boxes where id = " + std::to_string(a_)), "A");
}

TEST_F(PropertiesSave, AFolderThatCannotBeMovedIsReportedAndStays) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  const auto before = listing(boxRoot() + "A");
  chmod(boxRoot().c_str(), 0555);
  const std::string from = boxRoot() + "A", to = boxRoot() + "Team2";
  vt::Injector inject;
  inject.add(typeAndSave("Team2", "kept"));
  bool told = false;
  inject.add([&](GtkWindow* w) {
    // The error dialog: its own window, titled by the error table.
    const char* title = gtk_window_get_title(w);
    if (!title || getErrorMessage(2000) != title) return false;
    std::vector<std::string> labels;
    vt::labelsBelow(GTK_WIDGET(w), &labels);
    for (const std::string& l : labels) told = told || l.find(getErrorMessage(85, {{"VAL1", to}})) != std::string::npos;
    vt::closeNow(w);
    return true;
  });
  inject.add([](GtkWindow*) { return propsWindow() && vt::clickWidget(kCancel); });
  inject.start();
  EXPECT_EQ(wBoxProperties(0, a_, "A"), 0);
  chmod(boxRoot().c_str(), 0755);
  EXPECT_EQ(inject.done(), 3u);
  EXPECT_TRUE(told);
  EXPECT_EQ(listing(from), before);
  EXPECT_FALSE(fs::exists(to));
  const auto lines = logLines("Failed to move file from: " + from + " to:" + to + ". Aborting pull");
  ASSERT_EQ(lines.size(), 1u) << log();
  EXPECT_NE(lines[0].find("CRIT"), std::string::npos);
}

// The file-alteration thread watching the box root, for the time of a test.
class FamThreadRunning {
 public:
  FamThreadRunning() {
    appState.famQueue = queueNew(0, fevFreeQueued);
    appState.famTables.reset();
    appState.quitFlag = false;
    started_ = startBoxRootMonitor() == 0;
    thread_ = std::thread([] { famThread(&appState); });
  }
  ~FamThreadRunning() { stop(); }
  bool started() const { return started_; }
  // Ends the thread, then settles (on the caller's thread) the box folders
  // it saw deleted, as it would once the events had been quiet for a while.
  void stop() {
    if (!thread_.joinable()) return;
    appState.quitFlag = true;
    thread_.join();
    appState.quitFlag = false;
    (void)famSettleGoneBoxes(true);
    (void)stopBoxRootMonitor();
    appState.famTables.reset();
  }

 private:
  bool started_ = false;
  std::thread thread_;
};

TEST_F(PropertiesSave, TheRenamedFolderIsFollowedByTheBoxRow) {
  Raw(dbFile()).exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, state) values (1, " +
                     std::to_string(a_) + ", 1, 5, '', 16384, 0)");
  FamThreadRunning fam;
  ASSERT_TRUE(fam.started());
  saveAsTeam2("renamed");
  EXPECT_TRUE(vt::waitUntil([&] { return one("select name from boxes where id = " + std::to_string(a_)) == "Team2"; },
                            20000, 20));
}

// Across file systems (forced) the folder is copied, and the source's
// entries leave it before it is deleted: the box still follows the new
// folder as after a rename, no folder of it is marked changed by the
// entries leaving (which would post them as deleted), it is not taken for a
// box whose folder was deleted, and changes in the new folder are its own.
TEST_F(PropertiesSave, TheFolderCopiedAcrossIsFollowedByTheBoxRowAsARename) {
  Raw raw(dbFile());
  for (const char* row : {"'', 16384", "'doc.txt', 0", "'sub', 16384", "'sub/deep.txt', 0"})
    raw.exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, state) values (1, " +
             std::to_string(a_) + ", 1, 5, " + row + ", 0)");
  MoveFolderSeam seam;
  seam.crossDevice = true;
  setMoveFolderSeam(seam);
  FamThreadRunning fam;
  ASSERT_TRUE(fam.started());
  // The thread's first scan marks every folder; those marks are cleared once
  // it is done, so that what the move marks shows.
  const std::string box = std::to_string(a_);
  ASSERT_TRUE(vt::waitUntil(
      [&] { return one("select count(*) from files where boxId = " + box + " and lastActivity is not null") == "2"; },
      20000, 20));
  raw.exec("update files set lastActivity = null, folderActivity = null");
  saveAsTeam2("copied");
  EXPECT_TRUE(waitForSetAsideFolders(60000));

  // A file made in the new folder afterwards marks the box's top folder:
  // the new folder is the box's, and the thread has handled every event of
  // the move before it. No other folder of the box was marked (the old
  // copy's deletion, seen through its folders' watches, marked them before).
  vt::writeFile(boxRoot() + "Team2/new.txt", "new");
  EXPECT_TRUE(vt::waitUntil(
      [&] { return one("select count(*) from files where name = '' and lastActivity is not null") == "1"; },
      20000, 20));
  EXPECT_EQ(one("select group_concat(name) from files where boxId = " + box +
                " and name != '' and (lastActivity is not null or folderActivity is not null)"),
            "NULL");
  fam.stop();
  EXPECT_EQ(one("select name || '|' || (state & " + std::to_string(BOX_DELETED) + ") from boxes where id = " + box),
            "Team2|0");
  EXPECT_EQ(one("select count(*) from files where boxId = " + box), "4");
  for (const vt::RecordedEvent& e : recorder().events(AEV_NOTIFICATION))
    EXPECT_EQ(e.file.find("has been removed"), std::string::npos) << e.file;
  EXPECT_TRUE(recorder().events(AEV_DELETED).empty());
  EXPECT_EQ(recorder().events(AEV_BOX_RENAME).size(), 1u);
}

// Across file systems (forced) the tree is copied off the GUI thread: the
// window moves and draws meanwhile, and Cancel stops the copy.
TEST_F(PropertiesSave, TheCopyAcrossKeepsTheWindowAliveAndCancelStopsIt) {
  for (int i = 0; i < 1000; ++i)
    vt::writeFile(boxRoot() + "A/d" + std::to_string(i % 10) + "/f" + std::to_string(i), std::to_string(i));
  fs::create_symlink("doc.txt", boxRoot() + "A/link");
  const auto before = listing(boxRoot() + "A");
  MoveFolderSeam seam;
  seam.crossDevice = true;
  // Slow enough to be seen, whatever the machine.
  static std::atomic<int64_t> copied{0};
  seam.afterFile = [](int64_t files) {
    copied = files;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  setMoveFolderSeam(seam);
  vt::TempDir shots("shots");

  // Cancelled: the source whole, nothing at the target, the window open.
  {
    bool cancelled = false, openAfter = false;
    vt::Injector inject;
    inject.add(typeAndSave("Team2", "first"));
    copied = 0;
    inject.add([&](GtkWindow*) {
      // Once the copy runs: the overlay drops the clicks made before it.
      if (!busy() || copied < 20) return false;
      cancelled = vt::clickWidget(kCancel);
      return cancelled;
    });
    inject.add([&](GtkWindow*) {
      if (!propsWindow() || busy()) return false;
      openAfter = field("name") == "Team2";
      return vt::clickWidget(kCancel);
    });
    inject.start();
    EXPECT_EQ(wBoxProperties(0, a_, "A"), 0);
    EXPECT_EQ(inject.done(), 3u);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(openAfter);
    EXPECT_EQ(listing(boxRoot() + "A"), before);
    for (const auto& e : fs::directory_iterator(boxRoot()))
      EXPECT_TRUE(e.path().filename() == "A" || e.path().filename() == "B") << e.path();
    EXPECT_EQ(one("select name from boxes where id = " + std::to_string(a_)), "A");
  }

  // Copied while the window moves and draws.
  LateTicks ticks;
  int64_t repainted = 0;
  vt::Injector inject;
  inject.add(typeAndSave("Team2", "second"));
  copied = 0;
  inject.add([&](GtkWindow*) {
    if (!busy() || copied < 20) return false;
    repainted = moveAndLook(ticks, shots);
    return true;
  });
  inject.start();
  ticks.progress = &copied;
  ticks.start();
  EXPECT_EQ(wBoxProperties(0, a_, "A"), 0);
  EXPECT_EQ(inject.done(), 2u);
  EXPECT_GT(repainted, 100);
  EXPECT_GT(ticks.samples, 50);
  // The loop turned all through the copy: a loop held by it would see nearly
  // the whole tree copied between two ticks. Counted in files (each takes at
  // least the seam's 2 ms), so a thread woken late on a loaded machine does
  // not count against the window; the lateness is recorded.
  EXPECT_LT(ticks.worstProgress, 250);
  RecordProperty("worstTickMs", static_cast<int>(ticks.worstMs));
  EXPECT_EQ(listing(boxRoot() + "Team2"), before);
  EXPECT_FALSE(fs::exists(boxRoot() + "A"));
  // The old copy, moved aside, is deleted after the window closed.
  EXPECT_TRUE(waitForSetAsideFolders(60000));
  for (const auto& e : fs::directory_iterator(boxRoot()))
    EXPECT_TRUE(e.path().filename() == "Team2" || e.path().filename() == "B") << e.path();
}

// ---- Deleting and leaving, against the provider stand-in ------------------

class PropertiesDelete : public vt::ProtoHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    ProtoHome::SetUp();
    installGuiDialogs();
    compileNamePatterns();
  }
  std::string one(const std::string& sql) { return Raw(dbFile()).one(sql); }
  std::string root() const { return homePath("Vantoro/"); }
  void TearDown() override {
    g_source_remove(guard_);
    ProtoHome::TearDown();
  }
  guint guard_ = propertiesGuard();
  std::string boxListOfDemo() {
    return standin_.control("GET", "accounts").dump();
  }
};

// Types the shown code (or a wrong one) into the confirmation window and
// clicks OK, or clicks Cancel.
vt::Injector::Step confirmWith(bool right, std::string* caption = nullptr) {
  return [right, caption](GtkWindow*) {
    const int64_t win = confirmWindow();
    if (!win) return false;
    if (caption) *caption = widgetText(dialogWidget(win, "caption"));
    const std::string label = widgetText(dialogWidget(win, "lblConfirm"));
    const std::string code = label.substr(label.size() - 3);
    setWidgetText(dialogWidget(win, "confirm"), right ? code : (code == "ZZZ" ? "YYY" : "ZZZ"));
    return vt::clickWidget(kConfirmOk);
  };
}
vt::Injector::Step confirmCancel() {
  return [](GtkWindow*) { return confirmWindow() && vt::clickWidget(kConfirmCancel); };
}
vt::Injector::Step clickDelete() {
  return [](GtkWindow*) { return propsWindow() && !confirmWindow() && vt::clickWidget(kDelete); };
}

TEST_F(PropertiesDelete, TheOwnerDeletesTheBoxAfterTheCodeWhileTheWindowStaysAlive) {
  BoxCredentials box = makeBox("A");
  ASSERT_GT(box.boxId, 0);
  vt::writeFile(root() + "A/doc.txt", "d");
  standin_.fault({{"kind", "delay"}, {"ms", 3000}, {"op", "deleteBox"}, {"endpoint", "box"}});
  std::string caption;
  bool keptAfterCancel = false, keptAfterWrong = false, disabled = false;
  LateTicks ticks;
  int64_t repainted = 0;
  vt::TempDir shots("shots");
  vt::Injector inject;
  // Cancelled at once, then a wrong code and Cancel: nothing happens.
  inject.add(clickDelete());
  inject.add(confirmWith(false, &caption));
  inject.add(answer(appText(143)));
  inject.add(confirmCancel());
  inject.add([&](GtkWindow*) {
    if (!propsWindow() || confirmWindow()) return false;
    keptAfterWrong = fs::exists(root() + "A/doc.txt") && standin_.log("", "deleteBox").empty();
    return vt::clickWidget(kDelete);
  });
  inject.add(confirmCancel());
  inject.add([&](GtkWindow*) {
    if (!propsWindow() || confirmWindow()) return false;
    keptAfterCancel = fs::exists(root() + "A/doc.txt");
    return vt::clickWidget(kDelete);
  });
  inject.add(confirmWith(true));
  inject.add(answer(appTextFmt(144, {{"BOXNAME", "A"}})));
  inject.add([&](GtkWindow*) {
    if (!busy()) return false;
    disabled = imgButtonIsDisabled(kSave) && imgButtonIsDisabled(kCancel) && imgButtonIsDisabled(kDelete);
    repainted = moveAndLook(ticks, shots);
    return true;
  });
  inject.start();
  ticks.start();
  EXPECT_EQ(wBoxProperties(0, box.boxId, "A"), 0);
  EXPECT_EQ(inject.done(), 10u);
  EXPECT_EQ(caption, appTextFmt(142, {{"BOXNAME", "A"}}) + "\n ");
  EXPECT_TRUE(keptAfterWrong);
  EXPECT_TRUE(keptAfterCancel);
  EXPECT_TRUE(disabled);
  EXPECT_GT(repainted, 100);
  EXPECT_GT(ticks.samples, 100);
  // The stand-in holds the deletion for 3 s: a call made on the GUI thread
  // would hold the thread that long in one gap. The gaps count the thread's
  // own time, not what the machine's other programs kept it from a CPU.
  // A third of the delay leaves room for a loaded machine's page faults.
  EXPECT_LT(ticks.worstOwnMs, 1000);
  RecordProperty("worstTickMs", static_cast<int>(ticks.worstMs));
  EXPECT_EQ(standin_.log("", "deleteBox").size(), 1u);
  EXPECT_FALSE(fs::exists(root() + "A"));
  EXPECT_EQ(one("select count(*) from boxes"), "0");
  EXPECT_EQ(one("select count(*) from users"), "0");
  EXPECT_TRUE(overlayMap().empty());
  EXPECT_EQ(propsWindow(), 0);
}

TEST_F(PropertiesDelete, ARefusedDeletionIsShownAndTheBoxStays) {
  BoxCredentials box = makeBox("A");
  standin_.fault({{"kind", "code"}, {"code", 43}, {"op", "deleteBox"}, {"endpoint", "box"}});
  bool overWindow = false;
  vt::Injector inject;
  inject.add(clickDelete());
  inject.add(confirmWith(true));
  inject.add(answer(appTextFmt(144, {{"BOXNAME", "A"}})));
  inject.add([&](GtkWindow* w) {
    const char* title = gtk_window_get_title(w);
    if (!title || getErrorMessage(2000) != title) return false;
    overWindow = propsWindow() != 0;
    vt::closeNow(w);
    return true;
  });
  inject.start();
  EXPECT_EQ(wBoxProperties(0, box.boxId, "A"), 0);
  EXPECT_EQ(inject.done(), 4u);
  EXPECT_TRUE(overWindow);
  EXPECT_TRUE(fs::exists(root() + "A"));
  EXPECT_EQ(one("select count(*) from boxes where id = " + std::to_string(box.boxId)), "1");
}

TEST_F(PropertiesDelete, AMemberLeavesAndTheFolderGoesToTheTrash) {
  (void)vt::pinnedUserDataDir();
  BoxCredentials box = makeBox("B");
  ASSERT_GT(box.boxId, 0);
  Raw(dbFile()).exec("update users set roleId = 4 where boxId = " + std::to_string(box.boxId));
  ASSERT_EQ(addToBoxList(box.uid, "B0B0", "B", "", ""), 0);
  ASSERT_NE(boxListOfDemo().find("B0B0"), std::string::npos);
  // One file never uploaded: only the trash keeps it now.
  vt::writeFile(root() + "B/unsent.txt", "only here");
  std::string caption;
  vt::Injector inject;
  inject.add(clickDelete());
  inject.add(confirmWith(true, &caption));
  inject.start();
  EXPECT_EQ(wBoxProperties(0, box.boxId, "B"), 0);
  EXPECT_EQ(inject.done(), 2u);
  EXPECT_EQ(caption, appText(196) + "\n ");
  EXPECT_EQ(boxListOfDemo().find("B0B0"), std::string::npos);
  EXPECT_EQ(one("select count(*) from boxes"), "0");
  EXPECT_EQ(one("select count(*) from users"), "0");
  EXPECT_FALSE(fs::exists(root() + "B"));
  const std::string trashed = vt::trashedAs(root() + "B");
  ASSERT_FALSE(trashed.empty());
  EXPECT_EQ(vt::readFile(trashed + "/unsent.txt"), "only here");
  fs::remove_all(trashed);
  EXPECT_EQ(getBoxId("B"), 0);
}

}  // namespace properties_window_test

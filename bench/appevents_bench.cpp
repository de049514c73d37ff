// The application-event handling of the main window, one run on a private X
// server (Xvfb), with a box of 1,000 files whose folder the file list shows:
//
//   burst:  10,000 "modified" events for the shown folder, each taken from
//           the queue and handled as the GUI loop does (the list refilled when
//           the queue runs dry, and every 250 ms meanwhile), against popping
//           and freeing the same 10,000 events bare plus one refill of the
//           list; after one unmeasured round of each, five rounds in turns,
//           medians compared. Ratio (target <= 3).
//   queued: 100,000 events that waited behind a modal dialog, then handled:
//           the time to drain them and the memory the waiting queue took
//           (peak resident set), reported.
//
// Run from the build tree: bench_appevents_bench.
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guibench.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "gui/appeventhandler.h"
#include "gui/boxtree.h"
#include "gui/filelist.h"
#include "gui/listview.h"
#include "gui/mainwindow.h"
#include "gui/guimain.h"
#include "gui/toolkit/toolkit.h"
#include "store/db.h"
#include "support/xdisplay.h"

namespace {

using guibench::Clock;
using guibench::msSince;
constexpr int kFiles = 1000;
constexpr int kBurst = 10000;
constexpr int kQueued = 100000;
constexpr int kRounds = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The peak and current resident set of the process (VmHWM, VmRSS) in KiB.
long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.substr(line.find(':') + 1).c_str());
  return 0;
}

void makeBox(const std::string& dbFile) {
  sqlite3* db = nullptr;
  sqlite3_open(dbFile.c_str(), &db);
  bench::exec(db, "begin");
  bench::exec(db, "insert into boxes (id, providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
                  "accessCode, state) values (1, 'https://p.test/', 7, 'uidTeam', 'Team', '', 'obj', 'KEY', "
                  "'ann@example.com', '0123456789abcdef', 0)");
  bench::exec(db, "insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, 1, "
                  "1, 500, 5, 'ann@example.com', 'Ann', '')");
  bench::exec(db, "insert into files (boxId, name, perms, state) values (1, '', 16877, 0)");
  for (int i = 0; i < kFiles; ++i)
    bench::exec(db, "insert into files (boxId, name, perms, state) values (1, 'file" + std::to_string(i) +
                        ".txt', 33188, 0)");
  bench::exec(db, "commit");
  sqlite3_close(db);
}

void pushModified(int count) {
  for (int i = 0; i < count; ++i)
    aevPush(AEV_MODIFIED, aevNewFileInfo(1, "Team", "file" + std::to_string(i % kFiles) + ".txt", 33188), "");
}

// Takes every queued event and handles it, as the GUI loop's turns do.
void handleAll() {
  while (std::unique_ptr<aevEvent> e = queueTryPopAs<aevEvent>(appState.appEventQueue.get()))
    (void)handleAppEvent(std::move(e));
}

}  // namespace

int main() {
  const std::string home = guibench::benchFolder("appevents-bench");
  if (home.empty()) return 1;
  const std::string dbFile = home + "/vantoro.sqlite";
  makeBox(dbFile);
  guibench::openProgramDb(dbFile);
  std::filesystem::create_directories(home + "/root/Team");
  setSetting("boxRoot", home + "/root/");
  for (auto [key, value] : {std::pair{"winMainX", "40"}, {"winMainY", "60"}, {"winMainW", "870"},
                            {"winMainH", "500"}, {"winMainSplitterPos", "250"}})
    setSetting(key, value);
  if (!guibench::gtkUp() || buildMainWindow() != 0) {
    std::fprintf(stderr, "appevents_bench: the main window could not be built\n");
    return 1;
  }
  MainWindowState& mw = mainWindowState();
  (void)loadTree(0);
  handleAll();
  mw.treeView->select(0);
  updateFiles();
  guibench::settle(300);
  const int64_t shown = mw.filesView ? mw.filesView->count() : 0;

  // ---- burst: handled against bare pops plus one refill ----
  // One unmeasured round of each first (the list's and the tree's first use
  // builds their indexes), then rounds taken in turns; the medians compare.
  std::vector<double> handled, bare;
  for (int round = 0; round < kRounds + 1; ++round) {
    pushModified(kBurst);
    auto t0 = Clock::now();
    handleAll();
    const double handledMs = msSince(t0);
    guibench::settle(50);

    pushModified(kBurst);
    t0 = Clock::now();
    while (std::unique_ptr<aevEvent> e = queueTryPopAs<aevEvent>(appState.appEventQueue.get()))
      (void)aevFree(std::move(e));
    updateFiles();
    const double bareMs = msSince(t0);
    guibench::settle(50);
    if (round == 0) continue;
    handled.push_back(handledMs);
    bare.push_back(bareMs);
  }
  const double handledMs = median(handled), bareMs = median(bare);

  // ---- queued behind a modal dialog: what the waiting costs ----
  const long rssBefore = statusKb("VmRSS:");
  pushModified(kQueued);
  const long peakQueued = statusKb("VmHWM:");
  const long rssQueued = statusKb("VmRSS:");
  const auto t0 = Clock::now();
  handleAll();
  const double drainMs = msSince(t0);

  std::printf("file list shows %lld files of the box's folder\n", static_cast<long long>(shown));
  std::printf("10,000 modified events handled %.1f ms, bare pops plus one refill %.1f ms (medians of %d rounds): "
              "ratio %.2f (target <= 3)\n",
              handledMs, bareMs, kRounds, handledMs / std::max(1e-9, bareMs));
  std::printf("100,000 events queued behind a dialog: %.0f ms to drain (%.1f us each), queue memory %ld KiB "
              "(%.0f bytes an event), peak resident set %ld KiB\n",
              drainMs, drainMs * 1000.0 / kQueued, rssQueued - rssBefore,
              static_cast<double>(rssQueued - rssBefore) * 1024.0 / kQueued, peakQueued);
  endMainWindow();
  (void)closeDb(threadBlock().db);
  std::filesystem::remove_all(home);
  return 0;
}

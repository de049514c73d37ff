// The shutdown stops the box root's monitor once the file-alteration thread is done, and only then frees famQueue.
#include <filesystem>

#include "app/startup.h"
#include "core/appstate.h"
#include "support/testsupport.h"
#include "sync/local/famLin.h"
#include "sync/local/fev.h"
#include "sync/local/tFam.h"

namespace {

// Starts the monitor on a temporary box root, leaves a new file unhandled and checks that
// shutdownWorkers stops the monitor, destroys it and frees famQueue.
class LocalWatch : public vt::TempHome {};

TEST_F(LocalWatch, ShutdownStopsTheBoxRootMonitor) {
  appState.quitFlag = false;
  for (auto* q : {&appState.famQueue, &appState.dropsQueue, &appState.appEventQueue, &appState.pullQueue,
                  &appState.pullRequestQueue, &appState.uploadQueue, &appState.downloadQueue})
    *q = queueNew(0, {});
  // This queue needs the free procedure for file events, since events may still be waiting in it
  // when it is freed.
  appState.famQueue = queueNew(0, fevFreeQueued);
  std::string root = homePath("Vantoro/");
  std::filesystem::create_directories(root);
  setSetting("boxRoot", root);
  ASSERT_EQ(startBoxRootMonitor(), 0);
  // A weak pointer does not keep the monitor alive, so its expiry after the shutdown proves that
  // no owner is left, not merely that the slot was cleared.
  std::weak_ptr<FolderMonitor> monitor = fam_loadMonitor(appState.boxRootMonitor);
  ASSERT_FALSE(monitor.expired());
  vt::writeFile(root + "queued-but-never-handled", "x");
  appState.quitFlag = true;
  EXPECT_TRUE(shutdownWorkers());
  EXPECT_FALSE(fam_loadMonitor(appState.boxRootMonitor));
  EXPECT_TRUE(monitor.expired());
  EXPECT_FALSE(appState.famQueue);
  appState.quitFlag = false;
  setSetting("boxRoot", "");
}

}  // namespace

// A folder thread's mandate: it stops at the next entry when the program quits or its claim is taken back, and always gives the row and its slot back.
#include "sync/local/tFolder.h"

#include <atomic>

#include "sync/local/folderscan_fixture.h"

namespace {

class FolderThread : public vt::FolderHome {};

TEST_F(FolderThread, StopsAtTheNextEntry) {
  vt::FakeClock clock;
  int64_t b = box("B");
  int64_t d = folder(b, "d");
  for (const char* n : {"a", "b", "c"}) {
    file(b, std::string("d/") + n, "old");
    vt::writeFile(boxRoot() + "B/d/" + n, "new content");
  }
  struct Case {
    const char* name;
    std::function<void()> stop;
    const char* state;  // the row's state afterwards
  } cases[] = {
      {"quit", [] { appState.quitFlag = true; }, "0"},
      // A change clears both claim bits; the row keeps the folder thread's
      // bit until the end releases it.
      {"claim taken back",
       [&] {
         Raw(dbFile()).exec("update files set state = state & ~50331648 where id = " + std::to_string(d));
         clock.advanceMs(3000);  // the thread reads the row again once its copy is 2 s old
       },
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearPosts();
    appState.quitFlag = false;
    vt::postLog().onCall = [&](const std::string&) { c.stop(); };
    runFolderThread(d);
    EXPECT_EQ(posts(), std::vector<std::string>{"version B/d/a"});
    EXPECT_EQ(state(d), c.state);
    EXPECT_EQ(lockedValueAdd(&appState.folderThreadCount, 0), 0);
    EXPECT_FALSE(logLines("User abort").empty());
    clearLog();
  }
  appState.quitFlag = false;
}

// A digest check that finds a download still placing a file in its folder
// waits for it, and sees the placement end: the pass reads its row and the
// digest under one snapshot, which it lets go while it waits.
TEST_F(FolderThread, ADigestCheckWaitingForAPlacementSeesItEnd) {
  int64_t b = box("B");
  int64_t d = folder(b, "d");
  (void)file(b, "d/a", "content");
  const std::string placing = std::to_string(FILE_DOWNLOAD_PLACING);
  Raw(dbFile()).exec("update files set state = state | " + placing + " where id = " + std::to_string(d));
  std::atomic<bool> passDone{false};
  std::atomic<bool> sawWait{false};
  std::thread placer([&] {
    sawWait = vt::waitUntil([&] { return !logLines("Waiting for update lock to clear").empty(); }, 10000);
    Raw(dbFile()).exec("update files set state = state & ~" + placing + " where id = " + std::to_string(d));
    // Bounded: a pass that never sees the end is stopped by the quit flag.
    if (!vt::waitUntil([&] { return passDone.load(); }, 15000)) appState.quitFlag = true;
  });
  runFolderThread(-d);
  passDone = true;
  placer.join();
  const bool quit = appState.quitFlag.load();
  appState.quitFlag = false;
  EXPECT_TRUE(sawWait.load());
  EXPECT_FALSE(quit) << "the pass kept waiting after the placement had ended";
  EXPECT_TRUE(logLines("User abort").empty()) << log();
  EXPECT_EQ(one("select state & " + std::to_string(FILE_MASK_FOLDER_CLAIM | FILE_DOWNLOAD_PLACING) +
                " from files where id = " + std::to_string(d)),
            "0");
  EXPECT_EQ(lockedValueAdd(&appState.folderThreadCount, 0), 0);
}

TEST_F(FolderThread, PathInBox) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Box/dir/file", "dir/file"}, {"Box", ""}, {"Box/f", "f"}};
  for (const Case& c : cases) EXPECT_EQ(pathInBox(c.in), c.out) << c.in;
}

}  // namespace

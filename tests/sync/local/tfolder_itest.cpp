// A folder thread's mandate: it stops at the next entry when the program quits or its claim is taken back, and always gives the row and its slot back.
#include "sync/local/tFolder.h"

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

TEST_F(FolderThread, PathInBox) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Box/dir/file", "dir/file"}, {"Box", ""}, {"Box/f", "f"}};
  for (const Case& c : cases) EXPECT_EQ(pathInBox(c.in), c.out) << c.in;
}

}  // namespace

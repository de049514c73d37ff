// Drops and the clipboard against another program on the same display: a
// small Python GTK peer (dndpeer.py) drags files and text onto our window
// and reads or owns the clipboard.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "gui/dndpeer.h"
#include "guitest.h"
#include "support/testsupport.h"

extern char** environ;

namespace {

using namespace vt;

class PeerGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guiUp()) << "no private X server";
    (void)KillWindowEvents();
  }
  void TearDown() override {
    if (win_) closeWindow(win_);
    settle(20);
  }
  // A window that takes drops of the given kinds, on screen.
  int64_t dropWindow(std::initializer_list<int64_t> kinds) {
    win_ = openWindow(TK_AUTO, 500, 300, 300, 200, "drop here", WF_SYSMENU | WF_TITLEBAR);
    for (int64_t k : kinds) enableDrop(win_, 0, k);
    EXPECT_TRUE(shown(win_));
    return win_;
  }
  // Drags with the pointer from the peer's window at (100, 100) to the middle
  // of our window, our loop running between the steps.
  void dragOver() {
    int tx = 0, ty = 0;
    ASSERT_TRUE(widgetPoint(windowHandle(win_), 0.5, 0.5, &tx, &ty));
    const int sx = 160, sy = 160;
    ASSERT_TRUE(xtestMove(sx, sy));
    settle(80);
    ASSERT_TRUE(xtestButton(1, true));
    settle(80);
    for (int i = 1; i <= 20; ++i) {
      ASSERT_TRUE(xtestMove(sx + (tx - sx) * i / 20, sy + (ty - sy) * i / 20));
      settle(30);
    }
    settle(150);
    ASSERT_TRUE(xtestButton(1, false));
  }
  struct Drop {
    int64_t window = 0, kind = 0;
    std::vector<std::string> files;
    std::string text;
  };
  std::vector<Drop> drops(int ms = 5000) {
    std::vector<Drop> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.empty() && std::chrono::steady_clock::now() < end) {
      if (waitWindowEvent(20) == WE_DROP) out.push_back({eventWindow(), eventDropKind(), eventDropFiles(), eventDropText()});
    }
    for (const Seen& s : collect(150)) out.push_back({s.window, s.event == WE_DROP ? -1 : 0, {}, {}});
    std::erase_if(out, [](const Drop& d) { return d.kind == 0; });
    return out;
  }
  int64_t win_ = 0;
};

TEST_F(PeerGui, DroppedFilesArriveAsTheirExactPaths) {
  TempDir dir("drop");
  std::vector<std::string> paths;
  for (const char* name : {"with blank.txt", "100%.txt", "#hash.txt", "a%20b.txt"}) {
    paths.push_back(dir / name);
    writeFile(paths.back(), "x");
  }
  int64_t win = dropWindow({DROP_FILES, DROP_TEXT});
  std::vector<std::string> args = {"files", "100", "100"};
  args.insert(args.end(), paths.begin(), paths.end());
  DndPeer peer(args);
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.line(), "ready");
  dragOver();
  std::vector<Drop> got = drops();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].window, win);
  EXPECT_EQ(got[0].kind, DROP_FILES);
  EXPECT_EQ(got[0].files, paths);
  EXPECT_EQ(peer.line(), "end");
}

TEST_F(PeerGui, DroppedTextArrivesAsText) {
  const std::string text = "line one\tcell\r\nline two \xc3\xa9";
  int64_t win = dropWindow({DROP_TEXT, DROP_FILES});
  DndPeer peer({"text", "100", "100", hexOfBytes(text)});
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.line(), "ready");
  dragOver();
  std::vector<Drop> got = drops();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].window, win);
  EXPECT_EQ(got[0].kind, DROP_TEXT);
  EXPECT_EQ(got[0].text, text);
}

// Tabs, CR LF and non-ASCII pass between programs unchanged, both ways.
TEST_F(PeerGui, ClipboardTextCrossesUnchanged) {
  const std::string text = "a\tb\r\nc\td\r\n\xc3\xa4 end";
  setClipboardText(text);
  {
    DndPeer reader({"clip-read"});
    ASSERT_TRUE(reader.started());
    EXPECT_EQ(reader.line(), "hex " + hexOfBytes(text));
  }
  const std::string other = "x\r\n\ty\t\r\nz";
  DndPeer writer({"clip-write", hexOfBytes(other)});
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(writer.line(), "ready");
  EXPECT_EQ(clipboardText(), other);
  writer.closeInput();
}

}  // namespace

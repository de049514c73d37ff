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

#include "guitest.h"
#include "support/testsupport.h"

extern char** environ;

namespace {

using namespace vt;

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The peer process; our own GTK loop keeps running while we wait for its lines.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", vt::sourceDir() + "/tests/gui/dndpeer.py"});
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The process environment holds DISPLAY for the private server (guiUp).
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Peer() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      if (i == 50) kill(pid_, SIGTERM);
      settle(10);
    }
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }
  // The next line the peer writes, "" when none came within `ms`.
  std::string line(int ms = 8000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) break;
      settle(10);  // our side may have to answer the peer meanwhile
    }
    return "";
  }
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string buf_;
};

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
  Peer peer(args);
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
  Peer peer({"text", "100", "100", hexOf(text)});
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
    Peer reader({"clip-read"});
    ASSERT_TRUE(reader.started());
    EXPECT_EQ(reader.line(), "hex " + hexOf(text));
  }
  const std::string other = "x\r\n\ty\t\r\nz";
  Peer writer({"clip-write", hexOf(other)});
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(writer.line(), "ready");
  EXPECT_EQ(clipboardText(), other);
  writer.closeInput();
}

}  // namespace

#include "support/xdisplay.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace vt {
namespace {

struct Server {
  pid_t pid = -1;
  std::string name;
  Display* input = nullptr;

  ~Server() {
    if (input) XCloseDisplay(input);
    if (pid > 0) {
      kill(pid, SIGTERM);
      for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }

  void start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The write end becomes fd 3 in the server, without close-on-exec.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
      posix_spawn_file_actions_adddup2(&fa, devnull, 1);
      posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    }
    // No GLX: the windows draw without OpenGL, and the extension makes the
    // server (and each client that connects) load the software renderer, a
    // good part of the processor time that starting a window test costs.
    std::vector<std::string> args = {"Xvfb",    "-displayfd", "3",          "-screen",    "0",    "1280x1024x24",
                                     "-nolisten", "tcp",      "-noreset",   "+extension", "XTEST", "-extension",
                                     "GLX"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (devnull >= 0) close(devnull);
    close(fds[1]);
    if (rc != 0) {
      pid = -1;
      close(fds[0]);
      return;
    }
    // The server writes its display number and a line feed once it listens.
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (got.find('\n') == std::string::npos) return;
    name = ":" + got.substr(0, got.find('\n'));
    input = XOpenDisplay(name.c_str());
  }
};

Server& server() {
  static Server s;
  static std::once_flag once;
  std::call_once(once, [] { s.start(); });
  return s;
}

Display* inputDisplay() { return server().input; }

bool key(Display* d, const std::string& name, bool down) {
  KeySym sym = XStringToKeysym(name.c_str());
  if (sym == NoSymbol) return false;
  KeyCode code = XKeysymToKeycode(d, sym);
  if (!code) return false;
  XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
  return true;
}

}  // namespace

const std::string& privateDisplay() { return server().name; }

bool xtestMove(int x, int y) {
  Display* d = inputDisplay();
  if (!d) return false;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  return true;
}

bool xCloseRequest(unsigned long window) {
  Display* d = inputDisplay();
  if (!d || !window) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  bool sent = XSendEvent(d, window, False, NoEventMask, &e) != 0;
  XSync(d, False);
  return sent;
}

bool xtestClick(int x, int y, int button, int count) {
  Display* d = inputDisplay();
  if (!d) return false;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, CurrentTime);
  }
  XSync(d, False);
  return true;
}

bool xtestButton(int button, bool down) {
  Display* d = inputDisplay();
  if (!d) return false;
  XTestFakeButtonEvent(d, static_cast<unsigned>(button), down ? True : False, CurrentTime);
  XSync(d, False);
  return true;
}

bool xtestKey(const std::string& keysym, const std::string& mod1, const std::string& mod2) {
  Display* d = inputDisplay();
  if (!d) return false;
  bool ok = true;
  if (!mod1.empty()) ok = key(d, mod1, true) && ok;
  if (!mod2.empty()) ok = key(d, mod2, true) && ok;
  ok = key(d, keysym, true) && key(d, keysym, false) && ok;
  if (!mod2.empty()) key(d, mod2, false);
  if (!mod1.empty()) key(d, mod1, false);
  XSync(d, False);
  return ok;
}

bool xtestKeyHold(const std::string& keysym, bool down) {
  Display* d = inputDisplay();
  if (!d) return false;
  bool ok = key(d, keysym, down);
  XSync(d, False);
  return ok;
}

bool xtestType(const std::string& text) {
  bool ok = true;
  for (char c : text) {
    std::string name;
    if (c == ' ')
      name = "space";
    else if (c == '\n')
      name = "Return";
    else
      name = std::string(1, c);
    bool upper = c >= 'A' && c <= 'Z';
    ok = xtestKey(name, upper ? "Shift_L" : "") && ok;
  }
  return ok;
}

}  // namespace vt

#include "support/xdisplay.h"

#include "support/testsupport.h"

#include "core/files.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vt {

// Where this build's sources are (the generated testpaths.cpp).
const std::string& sourceDir();

namespace {

using Clock = std::chrono::steady_clock;

// Asks a program to end and waits (bounded) for it; then kills it.
void stopChild(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

// Starts a program from an argument vector; -1 when it could not be started.
// Its output goes to the end of the file `output`, or is discarded when that
// is "".
pid_t spawnPart(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& output = "",
                int keepFd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The write end of the display pipe becomes fd 3, without close-on-exec.
  if (keepFd >= 0) posix_spawn_file_actions_adddup2(&fa, keepFd, 3);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull >= 0) {
    posix_spawn_file_actions_adddup2(&fa, devnull, 0);
    posix_spawn_file_actions_adddup2(&fa, devnull, 1);
    posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  }
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (devnull >= 0) close(devnull);
  return rc == 0 ? pid : -1;
}

// Waits (bounded) until `ready` holds; polls every 5 ms.
bool waitFor(const std::function<bool()>& ready, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// How a wait for a part of the desktop ended.
enum class PartWait { Ready, Exited, TimedOut, NotStarted };

// Waits (bounded) until `ready` holds while the program `pid` runs: a part
// that exits is told at once, not after the whole deadline. An exited child
// is reaped (pid becomes -1) and *status says how it ended.
PartWait waitForPart(pid_t& pid, const std::function<bool()>& ready, int ms, int* status) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!ready()) {
    if (pid <= 0) return PartWait::Exited;
    if (waitpid(pid, status, WNOHANG) == pid) {
      pid = -1;
      return PartWait::Exited;
    }
    if (Clock::now() >= deadline) return PartWait::TimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return PartWait::Ready;
}

// How a program ended, as waitpid's status says it.
std::string endedHow(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

// The last `limit` bytes of a file, under a heading; "" when the file holds nothing.
std::string fileTail(const std::string& heading, const std::string& path, size_t limit = 4000) {
  // The core's reader: the benchmarks that start this desktop link no test support.
  std::string text = LoadTextFile(path);
  if (text.empty()) return "";
  if (text.size() > limit) text = "..." + text.substr(text.size() - limit);
  return "\n" + heading + ":\n" + text;
}

// The data and configuration folders the test program was started with, read
// before any test runs. A test may point XDG_DATA_DIRS at folders of its own
// (to keep the machine's icons out of GTK's reach); openbox, started later in
// the same process, would then find no theme and exit.
struct StartFolders {
  std::string data, config;
};
const StartFolders startFolders = [] {
  const char* data = std::getenv("XDG_DATA_DIRS");
  const char* config = std::getenv("XDG_CONFIG_DIRS");
  // The defaults of the base directory rules when they are unset.
  return StartFolders{data && *data ? data : "/usr/local/share:/usr/share", config && *config ? config : "/etc/xdg"};
}();

// X errors on the harness's own connection (a window that went away while
// it was read) are answers, not faults: while one of these lives, they are
// swallowed instead of ending the process.
class QuietXErrors {
 public:
  explicit QuietXErrors(Display* d) : d_(d) { old_ = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }); }
  ~QuietXErrors() {
    XSync(d_, False);
    XSetErrorHandler(old_);
  }
  QuietXErrors(const QuietXErrors&) = delete;
  QuietXErrors& operator=(const QuietXErrors&) = delete;

 private:
  Display* d_;
  XErrorHandler old_ = nullptr;
};

// One property of a window as a list of 32-bit items (atoms, windows,
// cardinals); empty when the window or the property is missing.
std::vector<unsigned long> property32(Display* d, Window w, const char* name, Atom type) {
  std::vector<unsigned long> out;
  QuietXErrors quiet(d);
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actualType, &format, &count,
                         &after, &data) == Success &&
      data && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items as longs
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

// The window manager has announced itself and laid out its screen: the root
// names a check window that names itself, lists the hints the manager
// supports and holds the work area. openbox announces itself before it loads
// its theme and exits a moment later when it finds none: the work area,
// which it sets only after the theme, tells a manager that stays.
bool managerAnnounced(Display* d) {
  Window root = DefaultRootWindow(d);
  std::vector<unsigned long> check = property32(d, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.size() != 1) return false;
  std::vector<unsigned long> self = property32(d, check[0], "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  return self.size() == 1 && self[0] == check[0] && !property32(d, root, "_NET_SUPPORTED", XA_ATOM).empty() &&
         !property32(d, root, "_NET_WORKAREA", XA_CARDINAL).empty();
}

bool trayOwned(Display* d) {
  return XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)) != None;
}

// How long a part of the desktop may take to come up: 20 s on a machine at
// rest, stretched by the load on the cores this process may use (a test run
// pinned to two cores beside other runs saw openbox take longer than 20 s),
// at most six times. Read at each wait: the load moves.
int readyMs() {
  constexpr int kAtRestMs = 20000;
  double load = 0;
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (getloadavg(&load, 1) != 1 || sched_getaffinity(0, sizeof cores, &cores) != 0 || CPU_COUNT(&cores) < 1)
    return kAtRestMs;
  const double perCore = load / CPU_COUNT(&cores);
  return static_cast<int>(kAtRestMs * std::clamp(perCore, 1.0, 6.0));
}

// What a wait for the desktop gave up on, with the deadline and the load it had.
std::string notUp(const std::string& what, int ms) {
  double load = 0;
  if (getloadavg(&load, 1) != 1) load = -1;
  return what + " within " + std::to_string(ms / 1000) + " s (load " + std::to_string(load).substr(0, 5) + ")";
}

struct Desktop {
  pid_t server = -1, manager = -1, tray = -1;
  std::string name;
  std::string home;  // the manager's and the tray's HOME (openbox keeps a log below it)
  std::string fault;  // why the desktop is not up ("" while it is)
  Display* input = nullptr;

  ~Desktop() {
    stopChild(tray);
    stopChild(manager);
    if (input) XCloseDisplay(input);
    stopChild(server);
    if (!home.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(home, ec);
    }
  }

  // The environment of the desktop's own programs: this display, a home of
  // their own and the system's data and configuration folders (nothing of
  // the user's or of a test's), no session manager.
  std::vector<std::string> desktopEnv() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string key = entry.substr(0, entry.find('='));
      if (key == "DISPLAY" || key == "HOME" || key == "XDG_CONFIG_HOME" || key == "XDG_CACHE_HOME" ||
          key == "XDG_DATA_HOME" || key == "XDG_DATA_DIRS" || key == "XDG_CONFIG_DIRS" || key == "SESSION_MANAGER" ||
          key == "DESKTOP_STARTUP_ID" || key == "WAYLAND_DISPLAY")
        continue;
      env.push_back(entry);
    }
    env.push_back("DISPLAY=" + name);
    env.push_back("HOME=" + home);
    env.push_back("XDG_DATA_DIRS=" + startFolders.data);
    env.push_back("XDG_CONFIG_DIRS=" + startFolders.config);
    env.push_back("NO_AT_BRIDGE=1");
    return env;
  }

  // Where a part's output is kept: in the desktop's home, which lives as
  // long as the process, so a failure can quote it.
  std::string outputOf(const std::string& program) const { return home + "/" + program + ".out"; }

  // A part of the desktop as a fault names it: what it is, its program
  // (which names its output file) and the log it keeps, if any.
  struct Part {
    std::string what, program, log;
  };

  // Waits (bounded) until `ready` holds while the part's program runs.
  // Anything but Ready sets the fault: why (not started, how it ended, or
  // the deadline and the load), with what the part wrote to its output and
  // its log, and says it on stderr at once.
  PartWait awaitPart(const Part& part, pid_t& pid, const std::string& notReady, const std::function<bool()>& ready) {
    PartWait waited = PartWait::NotStarted;
    std::string why = "could not be started";
    if (pid > 0) {
      const int ms = readyMs();
      int status = 0;
      waited = waitForPart(pid, ready, ms, &status);
      if (waited == PartWait::Ready) return waited;
      why = waited == PartWait::TimedOut ? notUp(notReady + " on " + name, ms)
                                         : endedHow(status) + " before it was up on " + name;
    }
    fault = part.what + " " + why + fileTail(part.program + "'s output", outputOf(part.program)) +
            (part.log.empty() ? "" : fileTail(part.program + "'s log", part.log));
    std::fprintf(stderr, "private desktop: %s\n", fault.c_str());
    return waited;
  }

  void startManager() {
    const std::string config = sourceDir() + "/tests/support/openbox.xml";
    manager = spawnPart({"openbox", "--sm-disable", "--config-file", config}, desktopEnv(), outputOf("openbox"));
  }

  // openbox announced on the root window. One that exits before that is
  // started once more: a second exit is the desktop's fault.
  bool managerReady() {
    const Part openbox{"the window manager (openbox)", "openbox", home + "/.cache/openbox/openbox.log"};
    const auto announced = [&] { return managerAnnounced(input); };
    PartWait waited = awaitPart(openbox, manager, "did not come up", announced);
    if (waited == PartWait::Exited) {
      std::fprintf(stderr, "private desktop: starting openbox once more\n");
      startManager();
      waited = awaitPart(openbox, manager, "did not come up", announced);
      if (waited == PartWait::Ready) fault.clear();
    }
    return waited == PartWait::Ready;
  }

  void startTray() {
    // Top right, as panels put it; a dock window, which the manager keeps
    // above the others, so an icon is never covered by a test's window.
    tray = spawnPart({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
                      "--height", "32"},
                     desktopEnv(), outputOf("trayer"));
  }

  bool trayReady() {
    return awaitPart({"the tray host (trayer)", "trayer", ""}, tray, "did not take the tray",
                     [&] { return trayOwned(input); }) == PartWait::Ready;
  }

  void start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // No GLX: the windows draw without OpenGL, and the extension makes the
    // server (and each client that connects) load the software renderer, a
    // good part of the processor time that starting a window test costs.
    server = spawnPart({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset",
                        "+extension", "XTEST", "-extension", "GLX"},
                       {}, "", fds[1]);
    close(fds[1]);
    if (server <= 0) {
      close(fds[0]);
      fault = "Xvfb could not be started";
      std::fprintf(stderr, "private desktop: %s\n", fault.c_str());
      return;
    }
    // The server writes its display number and a line feed once it listens.
    std::string got;
    const int serverMs = readyMs();
    auto deadline = Clock::now() + std::chrono::milliseconds(serverMs);
    while (got.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (got.find('\n') == std::string::npos) {
      fault = notUp("Xvfb told no display number", serverMs);
      std::fprintf(stderr, "private desktop: %s\n", fault.c_str());
      return;
    }
    const std::string display = ":" + got.substr(0, got.find('\n'));
    input = XOpenDisplay(display.c_str());
    char dir[] = "/tmp/vt-desktop-XXXXXX";
    if (!input || !mkdtemp(dir)) {
      fault = "no connection to the X server on " + display;
      return;
    }
    name = display;
    home = dir;
    // The manager and the tray come up side by side; a tray window mapped
    // before the manager runs is taken in when it starts.
    startManager();
    startTray();
    if (!managerReady() || !trayReady()) name.clear();
  }
};

Desktop& desktop() {
  static Desktop s;
  static std::once_flag once;
  std::call_once(once, [] { s.start(); });
  return s;
}

Display* inputDisplay() {
  Desktop& d = desktop();
  return d.name.empty() ? nullptr : d.input;
}

bool key(Display* d, const std::string& name, bool down) {
  KeySym sym = XStringToKeysym(name.c_str());
  if (sym == NoSymbol) return false;
  KeyCode code = XKeysymToKeycode(d, sym);
  if (!code) return false;
  XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
  return true;
}

}  // namespace

const std::string& privateDisplay() { return desktop().name; }

const std::string& privateDisplayFault() { return desktop().fault; }

std::string trialDesktopFault() {
  Desktop trial;
  trial.start();
  return trial.fault;
}

NoTray::NoTray() {
  Desktop& d = desktop();
  if (d.name.empty()) return;
  stopChild(d.tray);
  gone_ = waitFor([&] { return !trayOwned(d.input); }, readyMs());
}

NoTray::~NoTray() {
  Desktop& d = desktop();
  if (d.name.empty()) return;
  d.startTray();
  (void)d.trayReady();
}

bool trayPresent() {
  Display* d = inputDisplay();
  return d && trayOwned(d);
}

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
  Display* d = inputDisplay();
  if (!d) return false;
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  bool ok = true;
  for (char c : text) {
    // The Latin-1 keysyms are the characters' own codes.
    const KeySym sym = c == '\n' ? XK_Return : static_cast<KeySym>(static_cast<unsigned char>(c));
    const KeyCode code = c == '\n' || (c >= 0x20 && c < 0x7f) ? XKeysymToKeycode(d, sym) : 0;
    if (!code) {
      ok = false;
      continue;
    }
    const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym;
    if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    XSync(d, False);
  }
  return ok;
}

}  // namespace vt

namespace vt {

std::vector<std::string> xNetWmState(unsigned long window) {
  std::vector<std::string> names;
  Display* d = inputDisplay();
  if (!d || !window) return names;
  for (unsigned long atom : property32(d, window, "_NET_WM_STATE", XA_ATOM)) {
    QuietXErrors quiet(d);
    char* name = XGetAtomName(d, atom);
    if (name) {
      names.push_back(name);
      XFree(name);
    }
  }
  return names;
}

bool xHasNetWmState(unsigned long window, const std::string& atom) {
  for (const std::string& name : xNetWmState(window))
    if (name == atom) return true;
  return false;
}

long xWmState(unsigned long window) {
  Display* d = inputDisplay();
  if (!d || !window) return kWithdrawnState;
  Atom wmState = XInternAtom(d, "WM_STATE", False);
  std::vector<unsigned long> state = property32(d, window, "WM_STATE", wmState);
  return state.empty() ? kWithdrawnState : static_cast<long>(state[0]);
}

bool xViewable(unsigned long window) {
  Display* d = inputDisplay();
  if (!d || !window) return false;
  QuietXErrors quiet(d);
  XWindowAttributes attrs{};
  return XGetWindowAttributes(d, window, &attrs) != 0 && attrs.map_state == IsViewable;
}

XFrame xFrameOf(unsigned long window) {
  XFrame out;
  Display* d = inputDisplay();
  if (!d || !window) return out;
  QuietXErrors quiet(d);
  Window root = DefaultRootWindow(d), at = window;
  // Up the tree to the ancestor whose parent is the root.
  for (int depth = 0; depth < 16; ++depth) {
    Window rootOut = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, at, &rootOut, &parent, &children, &count)) return out;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    at = parent;
  }
  if (at == window) return out;  // a child of the root: nothing framed it
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, at, &attrs)) return out;
  out.frame = at;
  out.x = attrs.x;
  out.y = attrs.y;
  out.width = attrs.width + 2 * attrs.border_width;
  out.height = attrs.height + 2 * attrs.border_width;
  std::vector<unsigned long> extents = property32(d, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (extents.size() == 4) {
    out.left = static_cast<long>(extents[0]);
    out.right = static_cast<long>(extents[1]);
    out.top = static_cast<long>(extents[2]);
    out.bottom = static_cast<long>(extents[3]);
  }
  return out;
}

unsigned long xActiveWindow() {
  Display* d = inputDisplay();
  if (!d) return 0;
  std::vector<unsigned long> active = property32(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return active.empty() ? 0 : active[0];
}

XArea xWindowArea(unsigned long window) {
  XArea out;
  Display* d = inputDisplay();
  if (!d || !window) return out;
  QuietXErrors quiet(d);
  XWindowAttributes attrs{};
  Window child = 0;
  int x = 0, y = 0;
  if (!XGetWindowAttributes(d, window, &attrs) ||
      !XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child))
    return out;
  out = {x, y, attrs.width, attrs.height};
  return out;
}

namespace {

std::string windowTitle(Display* d, Window w) {
  QuietXErrors quiet(d);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 4096, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
      data && format == 8)
    title.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) title = name;
    if (name) XFree(name);
  }
  return title;
}

// Walks the tree below `w` (bounded in depth: frames, a tray's sockets),
// collecting the viewable windows of the process; `inDock` tells that an
// ancestor is a dock window (the tray host's panel).
void collectShown(Display* d, Window w, bool inDock, unsigned long pid, int depth, std::vector<XShown>* out) {
  Window rootOut = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  {
    QuietXErrors quiet(d);
    if (!XQueryTree(d, w, &rootOut, &parent, &children, &count)) return;
  }
  const Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  for (unsigned int i = 0; i < count; ++i) {
    const Window child = children[i];
    XWindowAttributes attrs{};
    {
      QuietXErrors quiet(d);
      if (!XGetWindowAttributes(d, child, &attrs) || attrs.map_state != IsViewable) continue;
    }
    std::vector<unsigned long> owner = property32(d, child, "_NET_WM_PID", XA_CARDINAL);
    if (owner.size() == 1 && owner[0] == pid) {
      XShown shown;
      shown.window = child;
      shown.title = windowTitle(d, child);
      shown.area = xWindowArea(child);
      shown.popup = attrs.override_redirect;
      shown.docked = inDock;
      out->push_back(shown);
    }
    bool childInDock = inDock;
    for (unsigned long type : property32(d, child, "_NET_WM_WINDOW_TYPE", XA_ATOM))
      if (type == dock) childInDock = true;
    if (depth < 3) collectShown(d, child, childInDock, pid, depth + 1, out);
  }
  if (children) XFree(children);
}

}  // namespace

std::vector<XShown> xShownWindowsOf(long pid) {
  std::vector<XShown> out;
  Display* d = inputDisplay();
  if (!d || pid <= 0) return out;
  collectShown(d, DefaultRootWindow(d), false, static_cast<unsigned long>(pid), 0, &out);
  return out;
}

std::string xClipboardText(int ms) {
  Display* d = inputDisplay();
  if (!d) return "";
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False),
             into = XInternAtom(d, "VT_CLIPBOARD_TEXT", False);
  if (XGetSelectionOwner(d, clipboard) == None) return "";
  // A window of our own receives the owner's answer, as a pasting program's does.
  Window own = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(d, clipboard, utf8, into, own, CurrentTime);
  XFlush(d);
  std::string text;
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  XEvent e{};
  bool answered = false;
  while (!answered && Clock::now() < deadline) {
    if (XCheckTypedWindowEvent(d, own, SelectionNotify, &e))
      answered = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (answered && e.xselection.property != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, own, into, 0, 1 << 22, True, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 8)
      text.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
  }
  XDestroyWindow(d, own);
  XSync(d, False);
  return text;
}

long xScreenPixel(int x, int y) {
  Display* d = inputDisplay();
  if (!d) return -1;
  Screen* screen = DefaultScreenOfDisplay(d);
  if (x < 0 || y < 0 || x >= WidthOfScreen(screen) || y >= HeightOfScreen(screen)) return -1;
  QuietXErrors quiet(d);
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return -1;
  unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // The server's 24-bit TrueColor visual: red, green and blue bytes.
  return static_cast<long>(pixel & 0xffffff);
}

std::string xScreenState(unsigned long window) {
  const long wm = xWmState(window);
  std::string out = wm == kNormalState ? "normal" : wm == kIconicState ? "iconic" : "withdrawn";
  out += xViewable(window) ? " viewable" : " unviewable";
  const std::string prefix = "_NET_WM_STATE_";
  for (const std::string& name : xNetWmState(window))
    out += " " + (name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name);
  return out;
}

std::string xSettledScreenState(unsigned long window, int ms, void (*pause)(int ms)) {
  auto wait = [pause](int step) {
    if (pause)
      pause(step);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
  };
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  auto placed = [window] {
    const long wm = xWmState(window);
    return wm == kIconicState || (wm == kNormalState && xViewable(window));
  };
  while (!placed() && Clock::now() < deadline) wait(10);
  wait(150);
  return xScreenState(window);
}

}  // namespace vt

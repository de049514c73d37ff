// A private desktop for one test program (X server, window manager, tray),
// input through XTest, and what the screen shows of a window.
#pragma once
#include <string>
#include <vector>

namespace vt {

// Starts a desktop once per process and returns its display name: Xvfb
// (depth 24) on a free display number chosen by the server itself
// (-displayfd), openbox with our own configuration (support/openbox.xml) and
// a tray host (trayer), and waits (bounded) until the manager has announced
// itself on the root window and the tray owns its selection. Everything ends
// with the process. "" when any part could not be started (the reason goes to
// stderr). The process environment is not touched: callers decide who gets
// DISPLAY. The desktop's programs get the data and configuration folders
// (XDG_DATA_DIRS, XDG_CONFIG_DIRS) the process started with, whatever a test
// set before the desktop came up. Each part is awaited for 20 s on a machine
// at rest, longer in proportion to the load on the cores this process may
// use; one that exits is told at once.
const std::string& privateDisplay();
// Why privateDisplay() is "" (the part that did not come up, how it ended or
// the deadline and the load, and what it wrote), for a test to say so; ""
// while the desktop is up. A window manager that exits before it is up is
// started once more.
const std::string& privateDisplayFault();
// Starts a desktop of its own beside the process's one, as privateDisplay()
// does (with whatever openbox and trayer come first on PATH), and ends it
// again: "" when it came up, else its fault. For the tests of the desktop
// itself.
std::string trialDesktopFault();

// Takes the tray host away for the life of the scope (a desktop without a
// notification area) and brings it back, ready, afterwards.
class NoTray {
 public:
  NoTray();
  ~NoTray();
  NoTray(const NoTray&) = delete;
  NoTray& operator=(const NoTray&) = delete;
  // True once the tray's selection has no owner.
  bool gone() const { return gone_; }

 private:
  bool gone_ = false;
};

// Whether a tray host owns the notification area's selection now.
bool trayPresent();

// XTest input on the private display, in root-window pixels.
bool xtestMove(int x, int y);
bool xtestClick(int x, int y, int button, int count = 1);
// Presses (down) or releases a pointer button where the pointer is: drags.
bool xtestButton(int button, bool down);
// Presses and releases a key by its keysym name ("Return", "F5", "d"),
// holding the given modifier keysym names ("Control_L", "Alt_L").
bool xtestKey(const std::string& keysym, const std::string& mod1 = "", const std::string& mod2 = "");
// Presses (down) or releases one key by its keysym name: a modifier held
// over clicks.
bool xtestKeyHold(const std::string& keysym, bool down);
// Types printable ASCII text (and line feeds as Return), with Shift where
// the keyboard map puts the character on the shifted level ("@", ":", "A").
bool xtestType(const std::string& text);
// Asks a top-level window (its X id, as xdotool prints it) to close, the
// way a window manager's close button does (WM_DELETE_WINDOW).
bool xCloseRequest(unsigned long window);

// What the desktop shows of a top-level window (its X id), read from the
// server. A window that does not exist reads as withdrawn, not viewable,
// with no states and no frame.
//
// The _NET_WM_STATE atoms the window manager set, by name
// ("_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_MAXIMIZED_VERT", …).
std::vector<std::string> xNetWmState(unsigned long window);
bool xHasNetWmState(unsigned long window, const std::string& atom);
// WM_STATE as the manager set it: 1 normal, 3 iconic, 0 withdrawn (or none).
inline constexpr long kWithdrawnState = 0, kNormalState = 1, kIconicState = 3;
long xWmState(unsigned long window);
// Mapped with every ancestor mapped (XGetWindowAttributes: IsViewable).
bool xViewable(unsigned long window);
// The frame the manager put around the window: the ancestor just below the
// root, in root pixels, and the frame's widths (_NET_FRAME_EXTENTS).
struct XFrame {
  unsigned long frame = 0;  // 0: the window is not framed (a direct child of the root)
  int x = 0, y = 0, width = 0, height = 0;
  long left = 0, right = 0, top = 0, bottom = 0;
};
XFrame xFrameOf(unsigned long window);
// The window that has the keyboard focus (the manager's _NET_ACTIVE_WINDOW),
// 0 when none.
unsigned long xActiveWindow();
// A rectangle in root pixels.
struct XArea {
  int x = 0, y = 0, width = 0, height = 0;
};
// Where the window's own area lies on the root (inside any frame); all 0
// when it does not exist.
XArea xWindowArea(unsigned long window);
// A window of a process as the screen shows it, found from outside: every
// viewable window that carries the process's _NET_WM_PID, in the server's
// stacking order from the bottom.
struct XShown {
  unsigned long window = 0;
  std::string title;  // _NET_WM_NAME, else WM_NAME
  XArea area;
  bool popup = false;   // override-redirect: a menu, a tooltip, a combo's list
  bool docked = false;  // held by a dock (the tray host): a tray icon
};
std::vector<XShown> xShownWindowsOf(long pid);
// The text the CLIPBOARD selection's owner hands out as UTF-8, asked for as
// a pasting program asks; "" when nobody owns it or no answer came within `ms`.
std::string xClipboardText(int ms = 5000);
// The colour on screen at a root point, 0xRRGGBB; -1 off screen.
long xScreenPixel(int x, int y);
// The window's state in one line, for a comparison that shows what differs:
// WM_STATE ("normal", "iconic", "withdrawn"), "viewable" or "unviewable",
// then its _NET_WM_STATE atoms without their prefix ("HIDDEN",
// "MAXIMIZED_HORZ", …) in the order the manager set them. A window the user
// sees as the program opened it reads "normal viewable".
std::string xScreenState(unsigned long window);
// The same once the manager has placed the window (normal and viewable, or
// iconic), waiting at most `ms`, plus a short while for a state the program
// changes right after its window appears. `pause` lets the caller's own loop
// run meanwhile (GTK in the test's process); by default the caller sleeps.
std::string xSettledScreenState(unsigned long window, int ms = 10000, void (*pause)(int ms) = nullptr);

}  // namespace vt

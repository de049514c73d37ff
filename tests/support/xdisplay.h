// A private X server for one test program, and input through XTest.
#pragma once
#include <string>

namespace vt {

// Starts Xvfb (depth 24) on a free display number chosen by the server
// itself (-displayfd), once per process; it is stopped when the process
// ends. "" when no server could be started. The process environment is not
// touched: callers decide who gets DISPLAY.
const std::string& privateDisplay();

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
// Types plain ASCII text.
bool xtestType(const std::string& text);
// Asks a top-level window (its X id, as xdotool prints it) to close, the
// way a window manager's close button does (WM_DELETE_WINDOW).
bool xCloseRequest(unsigned long window);

}  // namespace vt

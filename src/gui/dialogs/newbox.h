// The new box window: a name and a description, checked, then handed to the
// box model, which records the box, posts it to the provider and makes its
// folder.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// The name checks, without a window: 0 when `name` (already trimmed) can
// become a box under `boxRoot` (which ends with "/"), 125 when it is no
// usable folder name (empty, refused by the invalid-name pattern, over 255
// bytes, or a path over 200 characters), 73 when a box of exactly that name
// exists.
int64_t newBoxNameCheck(const std::string& name, const std::string& boxRoot);
// The first of those checks: whether `name` can be a box's folder under
// `boxRoot` at all (not empty, at most 255 bytes, not refused by the
// invalid-name pattern, the whole path at most 200 characters).
bool boxFolderNameUsable(const std::string& name, const std::string& boxRoot);

// The window: 0 when closed (whatever happened to the box), 99 when it
// cannot be built.
int64_t wNewBox(int64_t parent);
// The parent disabled while the window runs. 0.
int64_t openNewBoxWindow(int64_t parent);
// Makes sure of a session off the GUI thread, under the "Please wait"
// overlay on `window`, while `pass` keeps that window's pass going (it gets
// every window event, 0 when none came). true when the account may make
// boxes; otherwise the user is told why not and the answer is false.
bool accountMayMakeBoxes(int64_t window, std::function<void(int64_t event)> pass);
// The main window's New button: a session is made sure of off the GUI
// thread, then the window opens when the account may create boxes, else
// the user is told why not. 0.
int64_t newBoxCommand(int64_t mainWindow);

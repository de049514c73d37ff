// The new box window: a name and a description, checked, then handed to the
// box model, which records the box, posts it to the provider and makes its
// folder.
#pragma once
#include <cstdint>
#include <string>

// The name checks, without a window: 0 when `name` (already trimmed) can
// become a box under `boxRoot` (which ends with "/"), 125 when it is no
// usable folder name (empty, refused by the invalid-name pattern, over 255
// bytes, or a path over 200 characters), 73 when a box of exactly that name
// exists.
int64_t newBoxNameCheck(const std::string& name, const std::string& boxRoot);

// The window: 0 when closed (whatever happened to the box), 99 when it
// cannot be built.
int64_t wNewBox(int64_t parent);
// The parent disabled while the window runs. 0.
int64_t openNewBoxWindow(int64_t parent);
// The main window's New button: a session is made sure of off the GUI
// thread, then the window opens when the account may create boxes, else
// the user is told why not. 0.
int64_t newBoxCommand(int64_t mainWindow);

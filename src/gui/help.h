// The first-steps help window, opened after the user's first box: our own
// local page in a web view, in a modal window of its own.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// Shows the first-steps help and returns when its window is closed; `text`
// is not used. 0.
int64_t showHelpBox(const std::string& text);
// The page it shows: "firstBox_" + the `locale` setting + ".html" in the
// help folder, when that setting is a language the program carries and the
// file exists, else "firstBox_EN.html" there (which may be missing too).
std::string helpPagePath();
// The web view of the open help window (its window: widgetWindow), 0 while
// none is open; for tests and the benchmark.
int64_t helpBoxView();
// Tests: a hook that is called in the window's place (an empty one puts the
// window back).
void setShowHelpBoxHook(std::function<void(const std::string& text)> hook);

// The first-steps help window, opened after the user's first box.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// Shows the first-steps help; `text` is not used. 0.
int64_t showHelpBox(const std::string& text);
// Tests: a hook that is called in the window's place (an empty one puts the
// window back).
void setShowHelpBoxHook(std::function<void(const std::string& text)> hook);

// The confirmation window: before a destructive action the user types a
// short random code that the window shows.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The code made from a random text of letters and digits: upper case, every
// "I" turned into "L" and every "O" into "X", so no code holds a character
// that reads like a digit.
std::string confirmCode(std::string_view random);
// true when `typed`, trimmed and in upper case, is the code.
bool confirmCodeTyped(std::string_view typed, std::string_view code);

// Asks with `caption` (plain text): 0 when the user typed the code and
// pressed OK, 2 for Cancel, the close request, or a window that cannot be
// built. A parent of 0 opens the window without one.
int64_t wConfirm(int64_t parent, const std::string& caption);

// The definition text used in place of the carried one ("" goes back to the
// carried one), so the failure paths can be driven.
void setConfirmDefinition(std::string text);

// The invite window: one more member for a box (address, name, role, notes
// and a personal message), recorded and invited by the box model while the
// window stays responsive; the address and the name complete from the
// members known on this device.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The 1-based character position of the last occurrence in `text` of any of
// the three strings (letters compared without regard to case; an empty one
// never matches), 0 when none occurs.
int64_t lastSeparator(std::string_view text, std::string_view s1, std::string_view s2, std::string_view s3);

// What completion remembers of one widget between its changes.
struct CompletionState {
  int64_t length = 0;   // the text's length in characters at the previous change
  std::string pending;  // the candidate last filled in, "" for none
  std::string left;     // the text as the previous change left the widget
};

// The outcome of one change: when `changed`, the widget's text becomes `text`
// and the characters from `selStart` (1-based) on, `selLength` long, are
// selected (0: the cursor stands there).
struct Completion {
  bool changed = false;
  std::string text;
  int64_t selStart = 0, selLength = 0;
};

// The completion arithmetic: `text` as the user left it, the widget's state
// (updated), the candidates in order and the mode (1: a separator typed after
// a completion takes the candidate and adds ";"). Positions count characters,
// candidates compare case-folded. A text that is still the one the previous
// change left is no change of the user's: one key over a selection reports
// two changes (the deletion and the insertion), both read after the key, and
// completing the second again would take the offered rest's selection away.
Completion completeText(const std::string& text, CompletionState& state, const std::vector<std::string>& candidates,
                        int64_t mode);

// Completes the word being typed in a one-line text widget; the state is kept
// per widget number. 0.
int64_t completeWord(int64_t widget, const std::vector<std::string>& candidates, int64_t mode);
// Forgets the completion state of a widget (a new window reuses numbers).
void forgetCompletion(int64_t widget);
// Selects `length` characters from the 1-based position `start` in a one-line
// text widget; a start below 1 or a length below 0 deletes the selection.
void selectRange(int64_t widget, int64_t start, int64_t length);

// The window for the box `boxId` named `boxName`: 0 when closed, 99 when it
// cannot be built; a box id below 1 only logs.
int64_t wInvite(int64_t parent, int64_t boxId, const std::string& boxName);

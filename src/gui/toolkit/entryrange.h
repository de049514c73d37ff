// Selections in one-line text widgets, in characters as the user sees them.
#pragma once
#include <cstdint>

// Selects the characters from `from` up to (not including) `to`, both counted
// from 0 and held to the text; from == to puts the cursor there. Nothing
// happens to a widget that is no one-line text widget.
void selectEntryRange(int64_t widget, int64_t from, int64_t to);
// Deletes the selected characters of a one-line text widget (a change event
// follows, as for a deletion by the user).
void deleteEntrySelection(int64_t widget);

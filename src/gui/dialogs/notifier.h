// The notifier window: the recent notices with their local date and time,
// marked as warning or information, and the whole text of the one chosen.
#pragma once
#include <cstdint>
#include <vector>

// 0 when closed, 99 when the window cannot be built.
int64_t wNotifier(int64_t parent);
// The date column 150 x the screen's scale, the message column 93 % of what
// is left of the list's width. 0.
int64_t sizeNotifierColumns(int64_t list);
// The two widths for a scale and a list width.
std::vector<int64_t> notifierColumnWidths(double scale, int64_t listWidth, int64_t dateNeed = 0);

// The menu event the Escape key gives in the window.
inline constexpr int64_t NOTIFIER_ESCAPE = 66;

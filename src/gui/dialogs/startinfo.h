// The welcome window for a user with no box on this computer yet: two large
// buttons, to make a new box or to choose boxes to synchronize.
//
// GUI thread only.
#pragma once
#include <cstdint>

// 1 for a new box (the account may make boxes: checked here), 2 for choosing
// boxes, 0 when closed without a choice (or when the program quits), 99 when
// it cannot be built.
int64_t wStartInfo(int64_t parent);

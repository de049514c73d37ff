// A box's folder moved to the desktop's trash instead of deleted, so that the
// user can still get at files that were never sent.
#pragma once
#include <cstdint>
#include <string>

// Moves the folder of the box named `boxName` in the box root to the trash
// (a link is moved as the link). 0 moved, or nothing of that name there;
// 77 the name is no folder of its own in the box root (nothing moved);
// 99 there is no usable trash for it (the folder stays; logged at WARN).
int64_t trashBoxFolder(const std::string& boxName);

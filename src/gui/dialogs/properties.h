// The box properties window: the box's folder name, owner and description;
// the folder renamed on disk (the file-alteration thread then renames the
// box), the description and the local-copies choice stored, and the box
// deleted or the membership dropped after a typed confirmation.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <string>

// The role bit that lets the user delete the box everywhere.
inline constexpr int64_t PERM_DELETE_BOX = 0x10000;

// What Save does with `newName` (trimmed) for the box `boxId` whose folder
// is `currentName` in `boxRoot` (ending with "/"), without a window: 0
// rename; 1 nothing to rename (empty or unchanged); 73 another box that is
// not deleted has that name; 125 no usable folder name (refused by the
// invalid-name pattern, over 255 bytes, or a path over 200 characters); 76
// a file or folder of that name is already there.
int64_t boxRenameCheck(int64_t boxId, const std::string& currentName, const std::string& newName,
                       const std::string& boxRoot);

// The window for the box `boxId` named `boxName`: 0 when closed, 99 when it
// cannot be built; a box id below 1 only logs.
int64_t wBoxProperties(int64_t parent, int64_t boxId, const std::string& boxName);

// Boxes coming onto and leaving this computer: creating, installing, renaming, updating, deleting and removing them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "store/boxcreds.h"

struct InvitationRecord;  // protocol/proto.h

// Result codes of this module besides 0, 77, 98 and 99.
inline constexpr int64_t BOX_RESULT_NO_PATH = 85;   // the box's folder cannot be made (a file is in its way)
inline constexpr int64_t BOX_RESULT_NOT_FOUND = 48;  // the box is not in the database


// Creates a box owned by the user: asks the provider to create it, stores it
// with the owner's member row and makes its folder in the box root. 0 created
// (also when the provider could not be reached: the push thread posts it later);
// 77 empty or unusable name, or the name is already taken by a box;
// 85 a file is in the way of the folder (nothing asked, nothing stored);
// 46 or 97 the provider refused (nothing stored); else the write's code.
[[nodiscard]] int64_t newBox(const std::string& name, const std::string& description);

// Records a box from an accepted invitation (its box name is trimmed in
// place). 0 installed or already installed; 77 empty or unusable name; the
// box-list code when it came from a file and could not be added to the box
// list; the write's code when the row cannot be written.
[[nodiscard]] int64_t installBox(InvitationRecord& invitation);

// Records the new folder name the user gave the box's folder. 0 renamed (event
// 11 posted); 77 box id 0, a name empty after trimming "/" or unusable; 99 the
// name could not be written (the row keeps its old name; event 6 tells the user);
// 98 no box of that id.
[[nodiscard]] int64_t renameBox(int64_t boxId, const std::string& oldName, const std::string& newName);

// Stores the description and the local-copies choice of the box.
[[nodiscard]] int64_t updateBox(int64_t boxId, const std::string& description, bool localCopies);

// Deletes the box at the provider and, once it is gone there, here.
// 0 deleted; 77 box id 0; 98/99 no usable credentials; otherwise the delete
// request's code (58: stays marked deleted and is removed at the next start;
// any other refusal: the box stays as it was).
[[nodiscard]] int64_t deleteBox(int64_t boxId);

// Removes a box from this computer: its rows, its cached objects and restored
// files, its folder in the box root unless keepBoxFolder, and its entry in the
// user's box list when removeFromList. 0 removed; 77 box id 0, or the folder
// was to be deleted and the box's name is empty or not a direct child of the
// box root (nothing deleted then; the box keeps its rows with the deleted bit);
// 48 the box is not in the database.
//
// Modes: (1, 0) the provider has deleted the box, or the user left it;
// (0, 0) stop synchronising (the box stays in the box list), the box folder
// has disappeared, start-up clean-up; (1, answer) the user was asked whether to
// keep the local copy of a vanished box. Keeping mode (0, 1): for removals
// that follow from a provider's answer about the box (a refused login, the box
// being gone); the user's files and the box-list entry stay, only the rows and
// cached objects go.
[[nodiscard]] int64_t removeBox(int64_t boxId, bool removeFromList, bool keepBoxFolder);

// The box's folder when `name` is a single component that stays inside the box
// root (the folder itself may be a link); "" otherwise (logged). Every
// recursive delete or move of a box folder goes through here, so that a name
// from an invitation such as ".." can never make it reach the box root's parent.
std::string boxFolderInsideRoot(const std::string& name);

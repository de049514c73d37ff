// Writing a placed file: the object copied beside the final name in its held folder and renamed over it, the note that lets a start remove what a kill left, the placed file's mode and date.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/heldfolder.h"

// Copies the object into a new temporary file `tmpLeaf` beside the final name
// in the held folder (its mode `mode`, its times `seconds` when not negative),
// and renames it over the final name there. 0, 70 (DL_NOT_PLACED) when the
// copy fails, 71 when the rename fails; *why tells why the folder refused (0
// when the object could not be read). `tmpShown` is the temporary file's
// full path, written to the placing note first.
int64_t writeAndRename(const std::string& objectPath, const HeldEntry& at, const std::string& tmpLeaf,
                       const std::string& tmpShown, mode_t mode, int64_t seconds, int* why);
// Whether the entry is this version as a placement would leave it.
bool alreadyPlaced(const HeldEntry& at, int64_t fileId, const std::string& objectName, int64_t size,
                   const std::string& chkSum, mode_t mode, int64_t seconds, const std::string& shownPath);
// The mode of the placed file: the read/write bits of the file it replaces
// (else what the umask allows), and execute bits where it may be read when
// the row says executable.
mode_t placedMode(const HeldEntry& at, int64_t rowPerms);
// Removes the note of the placement under way.
void removePlacingNote();

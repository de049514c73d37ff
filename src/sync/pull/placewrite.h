// Writing a placed file: the object copied beside the final name in its held folder and renamed over it, the note that lets a start remove what a kill left, the placed file's mode and date.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/heldfolder.h"

// The temporary file cannot be written or renamed (a result of the placement).
inline constexpr int64_t DL_NOT_PLACED = 70;

// Gives the file the UTC date "%yyyy-%mm-%dd %hh:%ii:%ss" as access and
// modification time; the path is below the setting boxRoot unless absolute.
// A file below a box folder gets it through its folder held open from the
// box folder down (a link on the way, or the file itself a link, is left
// alone). Always 0 (a failure is only logged).
int64_t setFileDate(const std::string& date, const std::string& path, bool absolute);
// Both times of the file (a symbolic link itself, never its target) in seconds since 1970. 0 or errno.
int64_t setFileTime(const std::string& path, int64_t seconds);
// Renames a file; non-zero on success.
int64_t renamePath(const std::string& oldPath, const std::string& newPath);
// Seconds since 1970 of a UTC date text, -1 when it cannot be read.
int64_t parseUtcDate(const std::string& date);

// A name of the pull's own beside `path`: path + `suffix`, or, when that name would be too long, "." + 16 hex +
// `suffix` in its folder. Every such suffix ends in "~", which no folder pass posts.
std::string nameBeside(const std::string& path, const std::string& suffix);
// The temporary name under which a file is written before it replaces `finalPath`: nameBeside(finalPath, ".tvnz~").
std::string placementTempPath(const std::string& finalPath);
// Removes the temporary file that a placement cut short left (downloads/.placing names it) and the note.
void dlClearPlacingLeftover();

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

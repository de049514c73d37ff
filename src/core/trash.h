// Moving files into the user's trash (the freedesktop.org Trash layout), so that what another party asked to delete stays recoverable.
#pragma once
#include <cstdint>
#include <string>

// Moves the file (or symbolic link) at the absolute `path` into the user's
// trash: `$XDG_DATA_HOME/Trash` (default `~/.local/share/Trash`) with the
// entry in "files/" and its ".trashinfo" in "info/" naming the original path
// and the deletion date. A file on another file system goes to the trash
// folder of its mount ("<top>/.Trash/<uid>" when that is a sticky folder,
// else "<top>/.Trash-<uid>"); when neither can be used it is copied into the
// home trash and then unlinked. A name already in the trash gets " 2", " 3"
// and so on. Folders are not trashed here: their files are, one by one.
// 0 when the file is in the trash (`trashedAs`, when given, gets the entry's
// path there); ENOENT when nothing is at the path (nothing was moved, so a
// caller must not say that anything went to the trash); else an errno value,
// and nothing was unlinked (ESTALE: the trash folder went away during the
// move). Failures are not logged here: the caller, which knows what the move
// was for and what happens next, logs them once.
[[nodiscard]] int moveToTrash(const std::string& path, std::string* trashedAs = nullptr);
// The same for the entry `leaf` of the held folder `dir` (core/heldfolder.h),
// whose absolute path `path` is what the ".trashinfo" names: the entry moved
// is the one in that folder, whatever its path leads to by now.
[[nodiscard]] int moveToTrashAt(int dir, const std::string& leaf, const std::string& path,
                                std::string* trashedAs = nullptr);

// The home trash folder (`$XDG_DATA_HOME/Trash`, no trailing slash).
std::string homeTrashFolder();

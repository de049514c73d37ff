// Changing a tree through its folders held open from the root down, so that a folder swapped for a symbolic link after the check cannot send a write, a rename or a new folder out of the tree.
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/owners.h"

// A folder of a tree, held open, and the name of one entry in it.
struct HeldEntry {
  UniqueFd folder;
  std::string leaf;
};

// Opens the folder `rel` below `root` (rel "" is the root itself): the root
// as it is named (the user's own choice, which may be a link), then each
// component of `rel` relative to the one before, never following a link. A
// symbolic link anywhere below the root ends the walk with ELOOP, a file
// where a folder should be with ENOTDIR; nothing below the root is ever
// looked up by path afterwards. With `make`, missing folders are made on the
// way, with the mode the umask allows. The descriptor is an O_PATH one: for
// the *at calls, fstat and the held-folder helpers, not for reading. 0 or an
// errno value (EINVAL when `rel` is neither "" nor a valid box path).
[[nodiscard]] int holdFolder(const std::string& root, std::string_view rel, bool make, UniqueFd* out);

// One step of that walk: the folder `name` (one path component) of the held
// folder `dir`, never through a link, made with `mode` (less the umask) when
// missing and `make`. 0 or an errno value, as holdFolder.
[[nodiscard]] int holdFolderAt(int dir, const std::string& name, bool make, mode_t mode, UniqueFd* out);

// The folder of the entry `rel` (a valid box path) held as holdFolder holds
// it, and the entry's own name. The entry itself need not exist. 0 or an
// errno value.
[[nodiscard]] int holdEntry(const std::string& root, std::string_view rel, bool makeFolders, HeldEntry* out);
// The same from the root folder held open already (`root`, a descriptor the
// caller keeps): the walk below it alike, the root not looked up by name.
[[nodiscard]] int holdEntryFrom(int root, std::string_view rel, bool makeFolders, HeldEntry* out);

// Moves the entry `fromLeaf` of the folder `fromDir` to `toLeaf` of `toDir`
// without ever replacing what is there. On a file system that cannot rename
// without replacing, a look just before the rename has to do; across file
// systems a regular file is copied (whole or not at all under the new name)
// and the source unlinked, and the copy goes again when the source cannot be
// unlinked; a folder is not moved across. 0, or an errno value (EEXIST or
// ENOTEMPTY when something is at the target); nothing changed then.
[[nodiscard]] int moveEntryAt(int fromDir, const std::string& fromLeaf, int toDir, const std::string& toLeaf);

// Syncs the held folder's own entries (new and renamed names) to disk.
void syncHeldFolder(int folder);

// The box folder, and the folders below it that the steps of one write transaction look in, held open while the
// transaction lasts: the looks and changes of its steps walk from them, one look at each folder on the way that it
// is still the one held, instead of opening each anew from the box folder.
#pragma once
#include <sys/stat.h>

#include <string>

#include "core/owners.h"

// An entry of a box: its folder held open and its own name. `folder` is the box folder's or one below it that is
// held for the transaction (`own` empty then; held until the thread's next holdInBox, which may let it go), or
// `own`'s, held for this entry alone.
struct InBox {
  UniqueFd own;
  int folder = -1;
  std::string leaf;
};

// The entry `path` (a valid box path) of the box `boxName` as holdEntry holds it, never through a link. While the
// thread holds a write transaction (100 ms at most), from the box folder held for it and the folders below it held
// since: each folder on the way is looked at by its name in the one above it, and one that is no longer the folder
// held (moved, removed, a link or a file in its place) is walked to anew, as holdEntry walks. 0 or an errno value.
[[nodiscard]] int holdInBox(const std::string& boxName, const std::string& path, InBox* out);

// The look at the entry `path` of the box `boxName` (lookInBox's: `st` zero when it, or a folder on its way, is
// missing or a file holds a folder's place; ELOOP for a link on its way), in one step while the thread holds a write
// transaction: resolved by name from the box folder held for it, refusing every link on the way and staying below
// the box folder. ENOSYS where it cannot be made so (no write transaction, no box folder, a kernel without such a
// look): the caller walks the folders then.
[[nodiscard]] int lookByNameInBox(const std::string& boxName, const std::string& path, struct stat* st);

// The thread's transaction ended: the folders held for it are let go.
void letGoBoxFolders();

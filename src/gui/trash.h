// The trash list: the deleted files of a box that can still be brought back,
// shown in the file list when the tree's Recovery item is selected.
#pragma once
#include <cstdint>

struct treeEntry;

// Appends the trash rows of the box of a Recovery entry to the file list. 0.
int64_t updateBoxTrash(const treeEntry& entry);
// The statement updateBoxTrash reads the rows with; it binds the deletion
// event type, the box id, the deleted perms bit and the server-delete state bit.
const char* boxTrashStatement();

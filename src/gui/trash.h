// The trash list: the deleted files of a box that can still be brought back,
// shown in the file list when the tree's Recovery item is selected.
#pragma once
#include <cstdint>

struct treeEntry;

// Appends the trash rows of the box of a Recovery entry to the file list
// (forEachTrashFile of box/folderlists.h). 0.
int64_t updateBoxTrash(const treeEntry& entry);

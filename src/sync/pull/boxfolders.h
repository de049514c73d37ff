// The box folder, and the folders below it that the steps of one write transaction look in, held open while the
// transaction lasts: the looks and changes of its steps walk from them, not from the box folder's name each.
#pragma once
#include <string>

#include "core/owners.h"

// An entry of a box: its folder held open and its own name. `folder` is the box folder's or one below it that is
// held for the transaction (`own` empty then), or `own`'s, held for this entry alone.
struct InBox {
  UniqueFd own;
  int folder = -1;
  std::string leaf;
};

// The entry `path` (a valid box path) of the box `boxName` as holdEntry holds it, never through a link: from the
// folders held for the thread's write transaction while it holds one (100 ms at most, and only while no folder of
// any tree was moved or removed through the helpers that count it, see noteTreeChange), from the box folder's name
// otherwise. 0 or an errno value.
[[nodiscard]] int holdInBox(const std::string& boxName, const std::string& path, InBox* out);

// The thread's transaction ended: the folders held for it are let go.
void letGoBoxFolders();

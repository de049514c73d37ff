// A change the rows of a box do not show, as the box model reads it from the held list and the overlay: a rename, a deletion or a new entry not made here (held, or given up at the bound), or a row that lies elsewhere here than where the box names it.
#pragma once
#include <cstdint>
#include <string>

#include "sync/pull/holdrule.h"

// One change the rows do not show: a held or given-up rename, deletion or
// new entry, or a row that lies elsewhere here than where the box names it.
struct ModelRule {
  enum class Kind { Rename, Deletion, Creation, Elsewhere };
  Kind kind = Kind::Rename;
  ProviderOrder order;
  std::string subject;  // "f|<node>|<id>"
  int64_t row = 0;      // the subject's row here, 0 when it has none
  std::string from;     // Rename: the path it leaves
  std::string to;       // Rename: its target; Creation: its path; Elsewhere: where the box names the row
  bool folder = false;  // Creation: a folder; Rename: of a folder (or of an entry not here yet)
  bool givenUp = false; // given up at the hold bound: never made here
};


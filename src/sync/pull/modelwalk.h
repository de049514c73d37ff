// What the box model's files share: the bounds of its walks through the renames, and a place in the provider's order read off a statement's row.
#pragma once
#include <cstdint>
#include <string>

#include "store/db.h"
#include "store/dbconst.h"
#include "store/writemark.h"
#include "sync/pull/modelrule.h"

namespace modelwalk {

// A walk through renames that never ends (a hostile history that moves a
// path in a circle) stops here.
inline constexpr int kMostSteps = 100000;
// The most folders a path of the box lies in, for walks up the tree.
inline constexpr int kDeepestPath = 256;

inline const ProviderOrder kBeforeAll{INT64_MIN, INT64_MIN, INT64_MIN};

// The renames of the history the model replays, as a condition on the
// events table: those a member's client made, confirmed by the provider.
// One applied without its actor (userId 0: made once the wait for a member's
// record was over) moved the entry here only; the members go on naming it by
// the path it left (the overlay keeps where, keepElsewhere). One no member's
// client can make (EVENT_STATE_NO_CLIENT_MAKES) moved nothing anywhere.
// Either is history only for the members, whether made here or not.
inline std::string membersRenames() {
  return "type = " + std::to_string(EVENT_RENAMED) + " and serverId > 0 and userId != 0 and state & " +
         std::to_string(EVENT_STATE_NO_CLIENT_MAKES) + " = 0";
}

// What the database is inside the thread's write transaction: no other
// connection can commit while it lasts, and each write of its own moves the
// count of its changes. Two equal stamps mean nothing changed in between;
// outside a write transaction a stamp equals none.
struct DbStamp {
  WriteMark mark;
  int64_t changes = -1;
  bool operator==(const DbStamp& o) const { return mark.db != nullptr && mark == o.mark && changes == o.changes; }
};
DbStamp dbStampNow();

// The place in the provider's order in columns `col` to `col` + 2 of the row.
inline ProviderOrder orderRow(int col) { return {sqlInt64(col), sqlInt64(col + 1), sqlInt64(col + 2)}; }

}  // namespace modelwalk

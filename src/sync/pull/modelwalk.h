// What the box model's files share: the bounds of its walks through the renames, and a place in the provider's order read off a statement's row.
#pragma once
#include <cstdint>

#include "store/db.h"
#include "sync/pull/modelrule.h"

namespace modelwalk {

// A walk through renames that never ends (a hostile history that moves a
// path in a circle) stops here.
inline constexpr int kMostSteps = 100000;
// The most folders a path of the box lies in, for walks up the tree.
inline constexpr int kDeepestPath = 256;

inline const ProviderOrder kBeforeAll{INT64_MIN, INT64_MIN, INT64_MIN};

// The place in the provider's order in columns `col` to `col` + 2 of the row.
inline ProviderOrder orderRow(int col) { return {sqlInt64(col), sqlInt64(col + 1), sqlInt64(col + 2)}; }

}  // namespace modelwalk

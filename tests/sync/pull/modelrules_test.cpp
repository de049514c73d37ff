// The rules of a subject or path in order: one kept in place, a few side by side, many in a tree.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "sync/pull/modelrules.h"

namespace {

RuleKey keyOf(int64_t n) { return RuleKey{ProviderOrder{n / 3, 1, n}, static_cast<int>(n % 2), n}; }

// Any run of rules added and dropped, a list growing to many (a flood of one
// file's changes) and shrinking to none again and again, leaves the list
// holding what a plain ordered set holds, in its order, and finding the first
// after any place as the set does.
TEST(RuleList, HoldsWhatAPlainSetHoldsAfterAnyRunOfAddsAndDrops) {
  std::mt19937_64 random(20261220);
  const auto pick = [&](int64_t n) { return static_cast<int64_t>(random() % static_cast<uint64_t>(n)); };
  RuleList list;
  std::set<RuleKey> plain;
  for (int step = 0; step < 20000; ++step) {
    // Phases that grow past a hundred and shrink to none.
    const bool growing = (step / 500) % 2 == 0;
    const RuleKey key = keyOf(pick(300));
    if (pick(10) < (growing ? 8 : 2)) {
      ASSERT_EQ(list.insert(key), plain.insert(key).second) << "step " << step;
    } else {
      ASSERT_EQ(list.erase(key), plain.erase(key) == 1) << "step " << step;
    }
    ASSERT_EQ(list.empty(), plain.empty());
    ASSERT_EQ(static_cast<size_t>(std::distance(list.begin(), list.end())), plain.size()) << "step " << step;
    ASSERT_TRUE(std::equal(list.begin(), list.end(), plain.begin())) << "step " << step;
    const RuleKey at = keyOf(pick(310));
    const auto found = list.upper_bound(at);
    const auto expected = plain.upper_bound(at);
    ASSERT_EQ(found == list.end(), expected == plain.end()) << "step " << step;
    if (expected != plain.end()) {
      ASSERT_EQ(*found, *expected) << "step " << step;
    }
  }
}

}  // namespace

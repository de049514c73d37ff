// The rules of a subject or path in order: one kept in place, a few side by side, many in a tree.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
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
    // The first at a place or after it, and the last before it.
    const auto from = list.lower_bound(at);
    const auto expectedFrom = plain.lower_bound(at);
    ASSERT_EQ(from == list.end(), expectedFrom == plain.end()) << "step " << step;
    if (expectedFrom != plain.end()) {
      ASSERT_EQ(*from, *expectedFrom) << "step " << step;
    }
    const RuleKey* below = list.lastBelow(&at);
    ASSERT_EQ(below == nullptr, expectedFrom == plain.begin()) << "step " << step;
    if (expectedFrom != plain.begin()) {
      ASSERT_EQ(*below, *std::prev(expectedFrom)) << "step " << step;
    }
    const RuleKey* last = list.lastBelow();
    ASSERT_EQ(last == nullptr, plain.empty()) << "step " << step;
    if (!plain.empty()) {
      ASSERT_EQ(*last, *plain.rbegin()) << "step " << step;
    }
  }
}

// A plain look at every rule of a subject, the reference for the lookups by kind.
struct PlainRules {
  std::map<RuleKey, ModelRule> all;

  std::vector<RuleKey> ofKind(const std::string& subject, ModelRule::Kind kind) const {
    std::vector<RuleKey> out;
    for (const auto& [key, r] : all)
      if (r.subject == subject && r.kind == kind) out.push_back(key);
    return out;
  }
  // The first at the latest place before `before` (of all, without).
  std::optional<RuleKey> latestBefore(const std::vector<RuleKey>& keys, const ProviderOrder* before) const {
    std::optional<RuleKey> found;
    for (const RuleKey& k : keys)
      if ((!before || k.order < *before) && (!found || found->order < k.order)) found = k;
    return found;
  }
  std::optional<RuleKey> firstFrom(const std::vector<RuleKey>& keys, const ProviderOrder& at, bool atCounts) const {
    for (const RuleKey& k : keys)
      if (atCounts ? !(k.order < at) : at < k.order) return k;
    return std::nullopt;
  }
  bool givenUp(const std::string& subject) const {
    for (const auto& [key, r] : all)
      if (r.subject == subject && r.givenUp) return true;
    return false;
  }
};

// A subject's rules by kind (its last rename before a place, its first
// deletion after one) are found by lookup as a plain look at all its rules
// finds them, after any run of rules added, dropped and given another row,
// floods of one file's renames among them.
TEST(RuleSet, FindsASubjectsRulesOfAKindAsAPlainLookAtAllOfThem) {
  std::mt19937_64 random(20261218);
  const auto pick = [&](int64_t n) { return static_cast<int64_t>(random() % static_cast<uint64_t>(n)); };
  const std::vector<ModelRule::Kind> kinds = {ModelRule::Kind::Rename, ModelRule::Kind::Deletion,
                                              ModelRule::Kind::Creation, ModelRule::Kind::Elsewhere};
  const std::vector<std::string> subjects = {"f|1|1", "f|1|2", "f|1|3"};
  RuleSet rules;
  PlainRules plain;
  for (int step = 0; step < 4000; ++step) {
    // Phases in which one file's renames pile up, and others that drop them.
    const bool flood = (step / 400) % 2 == 0;
    const RuleKey key{ProviderOrder{pick(200), 1, pick(3)}, static_cast<int>(pick(2)), pick(400)};
    if (pick(10) < (flood ? 2 : 6)) {
      rules.drop(key);
      plain.all.erase(key);
    } else if (const auto it = plain.all.find(key); it != plain.all.end() && pick(3) == 0) {
      // Its row came or went: a new entry's rule has none to take.
      ModelRule moved = it->second;
      moved.row = pick(3);
      const bool taken = moved.kind != ModelRule::Kind::Creation;
      ASSERT_EQ(rules.sameButRow(key, moved, moved.row != 0 ? 0 : -1), taken) << "step " << step;
      if (taken) it->second = moved;
      moved.to += "/x";
      ASSERT_FALSE(rules.sameButRow(key, moved, -1)) << "step " << step;
      ASSERT_EQ(rules.at(key).row, it->second.row) << "step " << step;
    } else {
      ModelRule r;
      r.kind = flood && pick(4) != 0 ? ModelRule::Kind::Rename : kinds[static_cast<size_t>(pick(4))];
      r.order = key.order;
      r.subject = flood ? subjects[0] : subjects[static_cast<size_t>(pick(3))];
      r.from = pick(2) ? "a" : "b";
      r.to = pick(2) ? "a" : "b/c";
      r.givenUp = pick(8) == 0;
      rules.add(key, r, -1);
      plain.all[key] = r;
    }
    const ProviderOrder at{pick(210), 1, pick(3)};
    for (const std::string& subject : subjects) {
      ASSERT_EQ(rules.givenUpOf(subject), plain.givenUp(subject)) << "step " << step;
      for (const ModelRule::Kind kind : kinds) {
        const RuleSet::List* list = rules.ofKind(subject, kind);
        const std::vector<RuleKey> expected = plain.ofKind(subject, kind);
        ASSERT_EQ(list ? std::vector<RuleKey>(list->begin(), list->end()) : std::vector<RuleKey>{}, expected)
            << "step " << step;
        const auto same = [&](const RuleKey* found, const std::optional<RuleKey>& want) {
          return found ? want && *found == *want : !want;
        };
        ASSERT_TRUE(same(rules.latestBefore(list, &at), plain.latestBefore(expected, &at))) << "step " << step;
        ASSERT_TRUE(same(rules.latestBefore(list), plain.latestBefore(expected, nullptr))) << "step " << step;
        ASSERT_TRUE(same(rules.firstFrom(list, at), plain.firstFrom(expected, at, true))) << "step " << step;
        const ModelRule* after = rules.firstAfter(list, at);
        const std::optional<RuleKey> wantAfter = plain.firstFrom(expected, at, false);
        ASSERT_EQ(after != nullptr, wantAfter.has_value()) << "step " << step;
        if (after) {
          ASSERT_EQ(after->order, wantAfter->order) << "step " << step;
        }
      }
    }
  }
}

}  // namespace

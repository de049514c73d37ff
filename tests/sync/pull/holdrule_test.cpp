// The hold rule: which later change waits behind which held one, by subject, path, kind and the provider's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <utility>

#include "sync/pull/holdrule.h"

namespace {

constexpr int64_t kBound = 1800;
constexpr int64_t kNow = 100000;

HeldChange change(int64_t micro, ChangeKind kind, std::string subject, std::vector<std::string> paths) {
  static int64_t seq = 0;
  HeldChange c;
  c.seq = ++seq;
  c.key = "1|events|1|" + std::to_string(c.seq);
  c.order = {micro, 1, c.seq};
  c.kind = kind;
  c.subject = std::move(subject);
  c.paths = std::move(paths);
  c.bucket = "u|a@b";
  c.since = kNow - 10;
  c.next = kNow + 10;
  return c;
}

TEST(HoldRule, ALaterChangeWaitsWhereTheOrderOfItsPathsOrSubjectNeedsIt) {
  using K = ChangeKind;
  struct Case {
    const char* label;
    HeldChange held;
    HeldChange later;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"a version behind a held deletion of its file", change(1, K::Deletion, "f|1|5", {"a.txt"}),
       change(2, K::Version, "f|1|5", {"a.txt"}), true},
      {"a version past a held version of its file", change(1, K::Version, "f|1|5", {"a.txt"}),
       change(2, K::Version, "f|1|5", {"a.txt"}), false},
      {"a version past a held rename of its file", change(1, K::Rename, "f|1|5", {"a.txt", "b/a.txt"}),
       change(2, K::Version, "f|1|5", {"a.txt"}), false},
      {"a permission change behind a held one", change(1, K::Permissions, "f|1|5", {"a.txt"}),
       change(2, K::Permissions, "f|1|5", {"a.txt"}), true},
      {"a file's record past what waits for it", change(2, K::Rename, "f|1|5", {"a.txt", "b.txt"}),
       change(3, K::FileRecord, "f|1|5", {"a.txt"}), false},
      {"a new file at the place a held deletion frees", change(1, K::Deletion, "f|1|5", {"Q/F"}),
       change(2, K::FileRecord, "f|1|9", {"Q/F"}), true},
      {"a new file in a folder whose deletion is held", change(1, K::Deletion, "f|1|5", {"Q/F"}),
       change(2, K::FileRecord, "f|1|9", {"Q/F/new.txt"}), true},
      {"a new folder past a rename that waits for it", change(1, K::Rename, "f|1|5", {"a.txt", "new/a.txt"}),
       change(2, K::FolderRecord, "f|1|9", {"new"}), false},
      {"a rename inside a folder whose rename is held", change(1, K::Rename, "f|1|5", {"P/D", "P/E"}),
       change(2, K::Rename, "f|1|9", {"P/D/x.txt", "P/E/x.txt", "P/E/y.txt"}), true},
      {"a folder's deletion behind a held change below it", change(1, K::Deletion, "f|1|5", {"P/x.txt"}),
       change(2, K::Deletion, "f|1|9", {"P"}), true},
      {"a version inside a folder whose rename is held", change(1, K::Rename, "f|1|5", {"P/D", "P/E"}),
       change(2, K::Version, "f|1|9", {"P/D/x.txt"}), false},
      {"a change the provider made first", change(5, K::Deletion, "f|1|5", {"Q/F"}),
       change(2, K::FileRecord, "f|1|9", {"Q/F"}), false},
      {"paths that only share a prefix", change(1, K::Deletion, "f|1|5", {"a/b"}),
       change(2, K::Rename, "f|1|9", {"a/bc", "x"}), false},
      {"the box's own folder", change(1, K::Permissions, "f|1|1", {""}), change(2, K::Rename, "f|1|9", {"a", "b"}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HeldIndex index(kBound);
    index.add(c.held);
    EXPECT_EQ(index.blockerOf(c.later, kNow) != 0, c.waits);
  }
}

// A held change holds others for the bound only; the changes it held are
// found again when it goes or stops holding.
TEST(HoldRule, EveryHoldEnds) {
  HeldIndex index(kBound);
  HeldChange held = change(1, ChangeKind::Deletion, "f|1|5", {"Q/F"});
  const HeldChange later = change(2, ChangeKind::FolderRecord, "f|1|9", {"Q/F"});
  index.add(held);
  index.add(later);
  EXPECT_EQ(index.blockerOf(later, kNow), held.seq);
  EXPECT_EQ(index.blockerOf(later, held.since + kBound), 0) << "past the bound";
  EXPECT_EQ(index.relatedAfter(held.subject, held.paths, held.order), std::vector<int64_t>{later.seq});
  index.setPastBound(held.seq);
  EXPECT_EQ(index.blockerOf(later, kNow), 0);
  EXPECT_TRUE(index.heldSince(kNow).size() == 1u) << "only the one not past the bound";
  index.remove(held.seq);
  EXPECT_EQ(index.bySeq(held.seq), nullptr);
  EXPECT_EQ(index.countOf("u|a@b"), 1);
}

// Which changes are due and which has been held longest follow every change
// of the list: one taken away, one given a new try time or tried, one past
// the bound, one held anew.
TEST(HoldRule, TheTimesFollowEveryChangeOfTheList) {
  HeldIndex index(kBound);
  std::vector<HeldChange> held;
  for (int64_t i = 0; i < 5; ++i) {
    HeldChange c = change(i + 1, ChangeKind::Version, "f|1|" + std::to_string(50 + i), {"f" + std::to_string(i)});
    c.since = kNow - 100 + i;                   // the first held longest
    c.next = i == 3 ? 0 : kNow + 10 * (5 - i);  // the last due first; the fourth only waits behind others
    index.add(c);
    held.push_back(c);
  }
  const auto seqs = [&](std::initializer_list<int> which) {
    std::vector<int64_t> out;
    for (const int i : which) out.push_back(held[static_cast<size_t>(i)].seq);
    return out;
  };
  EXPECT_EQ(index.dueBy(kNow + 30), seqs({4, 2}));
  EXPECT_EQ(index.earliestNext(), kNow + 10);
  EXPECT_EQ(index.oldestHolding(kNow), held[0].seq);
  index.remove(held[0].seq);
  index.setNext(held[4].seq, kNow + 60);
  index.setTried(held[1].seq, kNow + 5);
  EXPECT_EQ(index.dueBy(kNow + 30), seqs({1, 2}));
  EXPECT_EQ(index.earliestNext(), kNow + 5);
  EXPECT_EQ(index.bySeq(held[1].seq)->tries, 1);
  EXPECT_EQ(index.oldestHolding(kNow), held[1].seq);
  index.setPastBound(held[1].seq);
  EXPECT_EQ(index.oldestHolding(kNow), held[2].seq);
  EXPECT_EQ(index.heldSince(kNow - 97), seqs({2, 3}));
  EXPECT_EQ(index.oldestHolding(kNow - 99), 0) << "none held that long";
  index.add(held[0]);
  EXPECT_EQ(index.dueBy(INT64_MAX), seqs({1, 2, 0, 4}));
  EXPECT_EQ(index.oldestHolding(kNow), held[0].seq);
  for (const HeldChange& c : held) index.remove(c.seq);
  EXPECT_TRUE(index.dueBy(INT64_MAX).empty());
  EXPECT_EQ(index.earliestNext(), 0);
  EXPECT_EQ(index.oldestHolding(INT64_MAX), 0);
}

// Any run of holds, removals, new try times, tries, passings of the bound and
// holds anew of one number or one key leaves the index saying what a plain
// list of the held changes says: which are due, which are held since when,
// the first try and the oldest still holding, and which change a key names.
TEST(HoldRule, TheTimesAgreeWithAPlainListAfterAnyRunOfChanges) {
  struct Plain {
    std::string key;
    int64_t next = 0, since = 0, tries = 0;
    bool pastBound = false;
  };
  std::mt19937_64 random(20261218);
  const auto pick = [&](int64_t n) { return static_cast<int64_t>(random() % static_cast<uint64_t>(n)); };
  HeldIndex index(kBound);
  std::map<int64_t, Plain> plain;
  std::map<std::string, int64_t> keys;
  const auto timedBy = [&](auto time, int64_t when) {
    std::vector<std::pair<int64_t, int64_t>> found;
    for (const auto& [seq, p] : plain)
      if (const int64_t t = time(p); t != 0 && t <= when) found.emplace_back(t, seq);
    std::sort(found.begin(), found.end());
    std::vector<int64_t> out;
    for (const auto& [t, seq] : found) out.push_back(seq);
    return out;
  };
  const auto forgetKey = [&](const Plain& p, int64_t seq) {
    if (const auto k = keys.find(p.key); k != keys.end() && k->second == seq) keys.erase(k);
  };
  const auto next = [](const Plain& p) { return p.next; };
  const auto since = [](const Plain& p) { return p.pastBound ? 0 : p.since; };
  for (int step = 0; step < 20000; ++step) {
    const int64_t seq = 1 + pick(24);  // few numbers and keys: the same ones come again and again
    const auto it = plain.find(seq);
    switch (pick(it == plain.end() ? 1 : 6)) {
      case 0: {  // held (anew)
        const std::string path = "p" + std::to_string(pick(5));
        HeldChange c = change(kNow, ChangeKind::Version, "f|1|" + std::to_string(pick(5)), {path});
        c.seq = seq;
        c.key = "1|events|1|" + std::to_string(1 + pick(16));
        c.next = pick(3) == 0 ? 0 : kNow + pick(40);
        c.since = kNow - pick(40);
        c.pastBound = pick(6) == 0;
        if (it != plain.end()) forgetKey(it->second, seq);
        plain[seq] = {c.key, c.next, c.since, 0, c.pastBound};
        keys[c.key] = seq;
        index.add(std::move(c));
        break;
      }
      case 1:
        forgetKey(it->second, seq);
        plain.erase(it);
        index.remove(seq);
        break;
      case 2:
      case 3: {
        const int64_t at = pick(3) == 0 ? 0 : kNow + pick(40);
        it->second.next = at;
        if (pick(2) == 0) {
          ++it->second.tries;
          index.setTried(seq, at);
        } else {
          index.setNext(seq, at);
        }
        break;
      }
      default:
        it->second.pastBound = true;
        index.setPastBound(seq);
    }
    const int64_t when = kNow - 40 + pick(90);
    ASSERT_EQ(index.dueBy(when), timedBy(next, when)) << "step " << step;
    ASSERT_EQ(index.heldSince(when), timedBy(since, when)) << "step " << step;
    const std::vector<int64_t> due = timedBy(next, INT64_MAX), holding = timedBy(since, INT64_MAX);
    ASSERT_EQ(index.earliestNext(), due.empty() ? 0 : plain.at(due.front()).next) << "step " << step;
    const int64_t oldest = holding.empty() || plain.at(holding.front()).since > when ? 0 : holding.front();
    ASSERT_EQ(index.oldestHolding(when), oldest) << "step " << step;
    ASSERT_EQ(index.size(), plain.size());
    for (const auto& [seq2, p] : plain) {
      const HeldChange* c = index.bySeq(seq2);
      ASSERT_NE(c, nullptr);
      ASSERT_EQ(std::make_tuple(c->next, c->since, c->tries, c->pastBound),
                std::make_tuple(p.next, p.since, p.tries, p.pastBound)) << "step " << step;
    }
    for (const auto& [key, seq2] : keys) {
      const HeldChange* c = index.byKey(key);
      ASSERT_TRUE(c && c->seq == seq2) << "step " << step << " key " << key;
    }
  }
}

// A held list of changes of a few files at a few paths, with a plain copy
// of it: the rule asked of one held change at a time is the reference.
class PlainHeld {
 public:
  // A change of one of the files (or of none), of any kind, at up to two of the paths.
  HeldChange randomChange(int64_t seq) {
    static const std::vector<std::string> places = {"a", "b", "a/x", "a/x/y", "b/z", "ab", ""};
    static const std::vector<ChangeKind> kinds = {
        ChangeKind::FileRecord, ChangeKind::FolderRecord, ChangeKind::Version, ChangeKind::Rename, ChangeKind::Deletion,
        ChangeKind::Purge,      ChangeKind::Permissions,  ChangeKind::FileState, ChangeKind::Other};
    HeldChange c = change(pick(50), kinds[static_cast<size_t>(pick(static_cast<int64_t>(kinds.size())))],
                          pick(8) == 0 ? "" : "f|1|" + std::to_string(pick(4)), {});
    c.seq = seq;
    c.order = {pick(60), 1 + pick(2), seq};
    for (int64_t n = pick(3); n > 0; --n) c.paths.push_back(places[static_cast<size_t>(pick(7))]);
    c.historyOnly = pick(5) == 0;
    c.pastBound = pick(8) == 0;
    c.nameHeld = pick(6) == 0;
    c.noClientMakes = pick(10) == 0;
    c.here = c.paths.empty() || pick(2) == 0 ? "" : c.paths.front();
    return c;
  }
  // One change held or taken away, or now and then a flood: many renames
  // and versions of one file at the same two paths.
  void step() {
    const bool flood = pick(40) == 0;
    for (int64_t n = 0; n < (flood ? 60 : 1); ++n) {
      const int64_t seq = 1 + pick(flood ? 400 : 120);
      if (!flood && pick(3) == 0) {
        plain.erase(seq);
        index.remove(seq);
        continue;
      }
      // Now and then one held so long that it holds nothing back any more.
      if (!flood && pick(10) == 0 && plain.count(seq) != 0) {
        plain[seq].pastBound = true;
        index.setPastBound(seq);
        continue;
      }
      HeldChange c = randomChange(seq);
      if (flood) {
        c.subject = "f|1|0";
        c.kind = n % 3 == 0 ? ChangeKind::Version : ChangeKind::Rename;
        c.paths = {"a", "b"};
      }
      plain[seq] = c;
      index.add(c);
    }
  }
  static bool waitsBehind(const HeldChange& later, const HeldChange& held) {
    HeldIndex one(kBound);
    one.add(held);
    return one.blockerOf(later, kNow) == held.seq;
  }
  // Whether a held change of another subject before `before` waits behind `held`.
  bool holdsBack(const HeldChange& held, const ProviderOrder& before) const {
    for (const auto& [seq, x] : plain)
      if (x.subject != held.subject && x.order < before && waitsBehind(x, held)) return true;
    return false;
  }
  // Those of `c`'s subject or at a path meeting one of its, all or only those after it.
  std::vector<int64_t> tiedTo(const HeldChange& c, bool after) const {
    std::vector<int64_t> out;
    for (const auto& [seq, x] : plain) {
      bool meets = !c.subject.empty() && x.subject == c.subject;
      for (const std::string& p : c.paths)
        for (const std::string& q : x.paths) meets = meets || pathsMeet(p, q);
      if (meets && (!after || c.order < x.order)) out.push_back(seq);
    }
    return out;
  }
  // The file's renames, deletions and purges that take a later one's place,
  // in the order: the first after `after`, and those before `before`.
  std::pair<int64_t, std::vector<int64_t>> moves(const std::string& subject, const ProviderOrder& after,
                                                 const ProviderOrder& before) const {
    std::vector<std::pair<ProviderOrder, int64_t>> all;
    for (const auto& [seq, x] : plain)
      if (x.subject == subject && !x.historyOnly &&
          (x.kind == ChangeKind::Rename || x.kind == ChangeKind::Deletion || x.kind == ChangeKind::Purge))
        all.emplace_back(x.order, seq);
    std::sort(all.begin(), all.end());
    std::pair<int64_t, std::vector<int64_t>> out{0, {}};
    for (const auto& [order, seq] : all) {
      if (out.first == 0 && after < order) out.first = seq;
      if (order < before) out.second.push_back(seq);
    }
    return out;
  }
  int64_t pick(int64_t n) { return static_cast<int64_t>(random() % static_cast<uint64_t>(n)); }

  HeldIndex index{kBound};
  std::map<int64_t, HeldChange> plain;
  std::mt19937_64 random{20261219};
};

// The walks by subject and path, taken by the provider's order and passing
// over a subject at once, find what a plain look at every held change finds:
// after any run of holds and removals (floods of one file's changes among
// them), what waits behind what, what a change may have held, and each
// file's next rename, deletion or purge.
TEST(HoldRule, TheWalksAgreeWithAPlainLookAtEveryHeldChange) {
  PlainHeld held;
  for (int step = 0; step < 3000; ++step) {
    held.step();
    const HeldChange probe = held.randomChange(1000 + step);
    const ProviderOrder before{held.pick(60), 1 + held.pick(2), held.pick(2000)};
    const int64_t blocker = held.index.blockerOf(probe, kNow);
    bool anyBlocks = false;
    for (const auto& [seq, h] : held.plain) anyBlocks = anyBlocks || PlainHeld::waitsBehind(probe, h);
    ASSERT_EQ(blocker != 0, anyBlocks) << "step " << step;
    if (blocker != 0) {
      ASSERT_TRUE(PlainHeld::waitsBehind(probe, held.plain.at(blocker))) << "step " << step;
    }
    for (const auto& [seq, h] : held.plain) {
      if (held.pick(8) == 0) {
        ASSERT_EQ(held.index.holdsBackBefore(h, before, kNow), held.holdsBack(h, before)) << "step " << step;
      }
    }
    ASSERT_EQ(held.index.relatedAfter(probe.subject, probe.paths, probe.order), held.tiedTo(probe, true))
        << "step " << step;
    ASSERT_EQ(held.index.related(probe.subject, probe.paths), held.tiedTo(probe, false)) << "step " << step;
    for (int64_t f = 0; f < 4; ++f) {
      const std::string subject = "f|1|" + std::to_string(f);
      const auto [next, earlier] = held.moves(subject, probe.order, before);
      ASSERT_EQ(held.index.nextMoveOf(subject, probe.order), next) << "step " << step;
      ASSERT_EQ(held.index.movesOfBefore(subject, before), earlier) << "step " << step;
    }
  }
}

// What a change frees when it leaves the list: every later held change that
// waited behind it and that nothing else holds back once it is gone is among
// those looked at again, and none that the old look at everything tied to it
// would have left out; a tree change's look at its paths leaves out only its
// subject's later changes (those are what it frees).
TEST(HoldRule, WhatALeavingChangeFreesIsAllThatMayGoOnceItLeaves) {
  PlainHeld held;
  for (int step = 0; step < 1500; ++step) {
    held.step();
    if (held.plain.empty()) continue;
    auto at = held.plain.begin();
    std::advance(at, held.pick(static_cast<int64_t>(held.plain.size())));
    const HeldChange c = at->second;
    const std::vector<int64_t> freed = held.index.freedBy(c, kNow);
    const std::vector<int64_t> tied = held.tiedTo(c, true);
    ASSERT_TRUE(std::includes(tied.begin(), tied.end(), freed.begin(), freed.end())) << "step " << step;
    for (const int64_t seq : tied) {
      const HeldChange& y = held.plain.at(seq);
      if (std::binary_search(freed.begin(), freed.end(), seq) || !PlainHeld::waitsBehind(y, c)) continue;
      bool stillHeld = false;
      for (const auto& [other, h] : held.plain)
        stillHeld = stillHeld || (other != c.seq && other != seq && PlainHeld::waitsBehind(y, h));
      ASSERT_TRUE(stillHeld) << "step " << step << ": " << seq << " waited behind " << c.seq;
    }
    std::vector<int64_t> meeting;
    for (const auto& [seq, x] : held.plain) {
      bool meets = false;
      for (const std::string& p : c.paths)
        for (const std::string& q : x.paths) meets = meets || pathsMeet(p, q);
      if (meets && seq != c.seq && (c.subject.empty() || x.subject != c.subject || x.order < c.order))
        meeting.push_back(seq);
    }
    std::vector<int64_t> found = held.index.meetingPathsOf(c);
    found.erase(std::remove(found.begin(), found.end(), c.seq), found.end());
    ASSERT_EQ(found, meeting) << "step " << step;
  }
}

}  // namespace

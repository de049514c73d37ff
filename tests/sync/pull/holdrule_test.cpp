// The hold rule: which later change waits behind which held one, by subject, path, kind and the provider's order.
#include <gtest/gtest.h>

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

}  // namespace

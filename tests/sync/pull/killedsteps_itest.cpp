// A record's step cut by a kill right after its change on disk ends, once the next start and the next pull are through, with what the same history gives uncut: the rows (by the names they have in the trash too), the disk and the overlay's notes, including what the step does after its disk change. The rows in the trash at every level below a new folder's name follow its rename by their paths when the rename comes after the folder's deletion, cut or not.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/strings.h"
#include "store/dbconst.h"
#include "sync/pull/events_fixture.h"

namespace {

using SJson = vt::Standin::Json;

class KilledSteps : public vt::EventsHome {
 protected:
  // What the box has at and below the folder `top`, with `top` written "@"
  // and each row id as its row's path: the rows (in the trash, content
  // wanted here), the disk and the overlay's notes of rows that lie
  // elsewhere or folders kept on disk.
  std::vector<std::string> stateBelow(const std::string& top) const {
    const auto rel = [&](const std::string& path) {
      return path.rfind(top, 0) == 0 ? "@" + path.substr(top.size()) : path;
    };
    std::map<std::string, std::string> nameOf;
    std::vector<std::string> out;
    for (const std::string& r : rows("select id || '|' || name || '|' || (perms & " + std::to_string(FILE_PERM_DELETED) +
                                     " != 0) || (state & " + std::to_string(FILE_SUBSCRIBED) +
                                     " != 0) from files where boxId = " + box() + " and (name = '" + top +
                                     "' or name like '" + top + "/%') order by name, id")) {
      const size_t a = r.find('|'), b = r.rfind('|');
      nameOf[r.substr(0, a)] = rel(r.substr(a + 1, b - a - 1));
      out.push_back("row " + rel(r.substr(a + 1, b - a - 1)) + " " + r.substr(b + 1));
    }
    for (const std::string& path : vt::treeOf(local(top))) out.push_back("disk @/" + path);
    const auto named = [&](const std::string& id) { return nameOf.count(id) ? nameOf[id] : "row " + id; };
    for (const std::string& r : rows("select substr(key, length('" + box() + "|') + 1) || '|' || "
                                     "coalesce(json_extract(value, '$.to'), '') from settings where section = '" +
                                     PULL_OVERLAY + "' and key like '" + box() + "|%'")) {
      const std::vector<std::string> p = splitOn(r, '|');
      if (p.size() == 3 && (p[0] == "row" || p[0] == "kept")) {
        if (nameOf.count(p[1])) out.push_back("overlay " + p[0] + " " + named(p[1]) + " at " + rel(p[2]));
      } else if (!p.empty() && p.back().rfind(top, 0) == 0) {
        out.push_back("overlay " + p[0] + " at " + rel(p.back()));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The file `p`/a.txt on disk here, and a second live file of its name
  // kept apart as the pull keeps one once the wait for the name is over:
  // its content not here while the name is the other's.
  void keptApartFile(const std::string& p) {
    const std::string name = p + "/a.txt";
    post(name, 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    placed(name, "a");
    (void)keptApartBy(name);
  }
  // A rename by a member whose node lagged: its place in the provider's order
  // is `at`, before records pulled already.
  void lateRename(const std::string& from, const std::string& to, int64_t at) {
    auto [node, id] = numbers(from);
    SJson rename = rawEvent(++rawId_, EVENT_RENAMED, node, std::to_string(id), from, to);
    rename["microTime"] = std::to_string(at);
    seed(SJson::array({rename}));
  }

  // The folder `p`/x, its rename to `p`/x2 placed right after its record
  // and pulled after that of a file on disk made in it: the file goes along
  // on disk, where the box names it by `p`/x/late.txt still.
  void lateFolderRename(const std::string& p) {
    post(p + "/x", 0x4000 | 0755);
    ASSERT_EQ(pull(), 0);
    const int64_t at = madeAt(p + "/x") + 1;
    post(p + "/x/late.txt", 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    placed(p + "/x/late.txt", "late");
    lateRename(p + "/x", p + "/x2", at);
  }

  // The folder `p`/d deleted alone, kept on disk for the file y.txt in it
  // (its deletion still to come), and the file `p`/g.txt beside it. With
  // `inner`, y.txt lies in the folder d/`inner`, deleted alone before d and
  // kept for it too.
  void keptFolderWithG(const std::string& p, const std::string& inner = "") {
    const std::string in = inner.empty() ? p + "/d" : p + "/d/" + inner;
    post(p + "/d", 0x4000 | 0755);
    if (!inner.empty()) post(in, 0x4000 | 0755);
    post(in + "/y.txt", 0x2000 | 0644);
    post(p + "/g.txt", 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    placed(in + "/y.txt", "y");
    placed(p + "/g.txt", "g");
    if (!inner.empty()) {
      event(EVENT_DELETED, in);
      ASSERT_EQ(pull(), 0);
    }
    event(EVENT_DELETED, p + "/d");
    ASSERT_EQ(pull(), 0);
  }

  int64_t rawId_ = 8800;
};

#ifdef VANTORO_CRASH_POINTS
// Each shape is run twice below a folder of its own: once uncut, once with
// the pull killed right after the disk change of its last record's step,
// then started again and pulled. What the step does after its disk change
// (noting a row that went along on disk as lying elsewhere, giving a name
// left to the file kept apart by it, naming the deleted entry in the trash
// by the box's path, keeping a deleted folder for what is still live in
// it) is done either way: both runs end with the same rows, disk, trash
// names and overlay, after the next pull and after what comes next.
TEST_F(KilledSteps, ACutStepEndsAsTheSameHistoryUncut) {
  exec("update boxes set state = state | " + std::to_string(BOX_LOCAL_COPIES) + " where id = " + box());
  struct Case {
    const char* label;
    const char* point;
    std::function<void(const std::string& p)> shape;  // up to the records of the step that is cut
    std::function<void(const std::string& p)> then;   // what comes next (nothing when empty)
  };
  const std::vector<Case> cases = {
      {"a folder's late rename takes along on disk an entry made in it after the rename", "event.moved",
       [&](const std::string& p) { lateFolderRename(p); },
       nullptr},
      {"a file's rename leaves its name to the file kept apart by it", "event.moved",
       [&](const std::string& p) {
         ASSERT_NO_FATAL_FAILURE(keptApartFile(p));
         event(EVENT_RENAMED, p + "/a.txt", p + "/a.txt", p + "/b.txt");
       },
       nullptr},
      {"a folder deleted alone keeps what is still live in it", "event.removed",
       [&](const std::string& p) {
         post(p + "/d", 0x4000 | 0755);
         post(p + "/d/f.txt", 0x2000 | 0644);
         ASSERT_EQ(pull(), 0);
         event(EVENT_DELETED, p + "/d");
       },
       [&](const std::string& p) { event(EVENT_DELETED, p + "/d/f.txt"); }},
      {"an entry that lies elsewhere is deleted: the trash has it by the box's path", "event.removed",
       [&](const std::string& p) {
         ASSERT_NO_FATAL_FAILURE(lateFolderRename(p));
         ASSERT_EQ(pull(), 0);
         ASSERT_TRUE(exists(p + "/x2/late.txt"));
         event(EVENT_DELETED, p + "/x2/late.txt");
       },
       [&](const std::string& p) { event(EVENT_RENAMED, p + "/x2", p + "/x2", p + "/x3"); }},
      {"a file renamed to the name of a folder deleted and kept for what is live in it: that folder goes out of its way",
       "event.moved",
       [&](const std::string& p) {
         ASSERT_NO_FATAL_FAILURE(keptFolderWithG(p));
         event(EVENT_RENAMED, p + "/g.txt", p + "/g.txt", p + "/d");
       },
       [&](const std::string& p) { event(EVENT_DELETED, p + "/d.tvnz-kept~/y.txt"); }},
      {"a new file of the name of a folder deleted and kept for what is live in it: that folder goes out of its way",
       "event.moved",
       [&](const std::string& p) {
         ASSERT_NO_FATAL_FAILURE(keptFolderWithG(p));
         post(p + "/d", 0x2000 | 0644);
       },
       [&](const std::string& p) { event(EVENT_DELETED, p + "/d.tvnz-kept~/y.txt"); }},
      {"a file renamed to the name of a kept folder the user put a file in: that folder goes to a conflict name",
       "event.moved",
       [&](const std::string& p) {
         ASSERT_NO_FATAL_FAILURE(keptFolderWithG(p));
         vt::writeFile(local(p + "/d/u.txt"), "mine");
         event(EVENT_RENAMED, p + "/g.txt", p + "/g.txt", p + "/d");
       },
       [&](const std::string& p) { event(EVENT_DELETED, p + "/d (conflict)/y.txt"); }},
      {"a file renamed to the name of a kept folder the user put a file in: a kept folder inside stays the pull's",
       "event.moved",
       [&](const std::string& p) {
         ASSERT_NO_FATAL_FAILURE(keptFolderWithG(p, "e"));
         vt::writeFile(local(p + "/d/u.txt"), "mine");
         event(EVENT_RENAMED, p + "/g.txt", p + "/g.txt", p + "/d");
       },
       [&](const std::string& p) { event(EVENT_DELETED, p + "/d (conflict)/e/y.txt"); }},
      {"a file's deletion leaves its name to the file kept apart by it", "event.removed",
       [&](const std::string& p) {
         ASSERT_NO_FATAL_FAILURE(keptApartFile(p));
         event(EVENT_DELETED, p + "/a.txt");
       },
       nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++n;
    // The state after the next pull, and after what comes next.
    const auto history = [&](bool killed) {
      std::vector<std::vector<std::string>> out;
      const std::string p = (killed ? "k" : "u") + std::to_string(n);
      post(p, 0x4000 | 0755);
      EXPECT_EQ(pull(), 0);
      c.shape(p);
      if (testing::Test::HasFatalFailure()) return out;
      if (killed) {
        pullKilledAt(c.point);
        EXPECT_EQ(stepNotes(), 1) << "written down first";
        startAgain();
        EXPECT_EQ(stepNotes(), 0);
      }
      EXPECT_EQ(pull(), 0);
      out.push_back(stateBelow(p));
      if (c.then) {
        c.then(p);
        EXPECT_EQ(pull(), 0);
        out.push_back(stateBelow(p));
      }
      return out;
    };
    const std::vector<std::vector<std::string>> uncut = history(false);
    ASSERT_FALSE(uncut.empty());
    EXPECT_EQ(history(true), uncut);
  }
  // The user's own file, and the folder that holds it, have no row until a
  // folder pass posts them.
  std::vector<std::string> disagree = diskAndRowsDisagree();
  disagree.erase(std::remove_if(disagree.begin(), disagree.end(),
                                [](const std::string& d) { return d.find("/d (conflict)") != std::string::npos; }),
                 disagree.end());
  EXPECT_EQ(disagree, std::vector<std::string>{});
  EXPECT_TRUE(sentinelIntact());
}
// A folder inside a folder the box deleted and kept on disk for it goes into
// that folder's place through a name beside it. Killed on that name, the
// user then takes the place with a file of their own: start-up can neither
// finish the move nor put the folder back. Its rows follow it to the name it
// is at, which is the pull's (never posted as the user's), so no live row
// names a path with nothing there for a folder pass to post as a deletion,
// and none names the user's file. The rename pulled again then brings it
// into its place, the user's file set aside as for any entry the box brings.
TEST_F(KilledSteps, AMoveIntoAKeptFoldersPlaceCutOnItsWayAndBlockedKeepsItsRowsWhereItIs) {
  for (const char* folder : {"p", "p/K", "p/K/e"}) post(folder, 0x4000 | 0755);
  post("p/K/e/f.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  placed("p/K/e/f.txt", "f");
  const int64_t moved = rowId("p/K/e"), file = rowId("p/K/e/f.txt");
  event(EVENT_DELETED, "p/K");
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(vt::readFile(local("p/K/e/f.txt")), "f") << "p/K stays on disk for what is live in it";
  event(EVENT_RENAMED, "p/K/e", "p/K/e", "p/K");
  pullKilledAt("pull.keptPlaceVia");
  ASSERT_EQ(vt::readFile(local("p/K.tvnz-via~/f.txt")), "f") << "cut on its way into the place";
  ASSERT_EQ(::rmdir(local("p/K").c_str()), 0);
  vt::writeFile(local("p/K"), "mine");

  // Every live row below p names an entry of its own on disk.
  const auto rowsWithoutEntry = [&] {
    std::vector<std::string> out;
    for (const std::string& name : rows("select name from files where boxId = " + box() +
                                        " and name like 'p/%' and 0 = perms & " + std::to_string(FILE_PERM_DELETED)))
      if (!exists(name)) out.push_back(name);
    return out;
  };
  startAgain();
  EXPECT_EQ(stepNotes(), 0);
  EXPECT_EQ(rowsWithoutEntry(), std::vector<std::string>{});
  EXPECT_EQ(one("select name from files where id = " + std::to_string(moved)), "p/K.tvnz-via~");
  EXPECT_EQ(vt::readFile(local("p/K")), "mine");

  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(vt::readFile(local("p/K/f.txt")), "f") << "in its place";
  EXPECT_EQ(vt::readFile(local("p/K (conflict)")), "mine") << "the user's file set aside";
  EXPECT_FALSE(exists("p/K.tvnz-via~"));
  EXPECT_EQ(one("select name from files where id = " + std::to_string(moved)), "p/K");
  EXPECT_EQ(one("select name from files where id = " + std::to_string(file)), "p/K/f.txt");
  EXPECT_EQ(rowsWithoutEntry(), std::vector<std::string>{});
  EXPECT_EQ(count("select count(*) from settings where section = '" + std::string(PULL_OVERLAY) +
                  "' and key like '" + box() + "|kept|%'"),
            0);
  EXPECT_TRUE(sentinelIntact());
}
// The member deleted the folder f with the folders d and d/e in it, made a
// new folder f, renamed it to g and deleted it. The new f's deletion comes
// before its rename, the pull killed once as that deletion leaves the disk. A folder's rename takes along by their
// paths the rows in the trash below its name, every level of them, as it
// does when it comes first: d and e lie in the trash as g/d and g/d/e, the
// old f as f and the new one as g.
TEST_F(KilledSteps, RowsInTheTrashAtEveryLevelBelowANewFolderFollowItsRenameThatComesAfterItsDeletion) {
  for (const bool killed : {false, true}) {
    const std::string top = killed ? "k" : "u", f = top + "/f", g = top + "/g";
    SCOPED_TRACE(top);
    post(top, 0x4000 | 0755);
    post(f, 0x4000 | 0755);
    post(f + "/d", 0x4000 | 0755);
    post(f + "/d/e", 0x4000 | 0755);
    ASSERT_EQ(pull(), 0);
    const std::string oldF = std::to_string(rowId(f)), d = std::to_string(rowId(f + "/d")),
                      e = std::to_string(rowId(f + "/d/e"));
    event(EVENT_DELETED, f + "/d/e");
    event(EVENT_DELETED, f + "/d");
    event(EVENT_DELETED, f);
    ASSERT_EQ(pull(), 0);
    post(f, 0x4000 | 0755);
    ASSERT_EQ(pull(), 0);
    const auto field = [&](const std::string& what) {  // of the new f's row
      return one("select " + what + " from files where boxId = " + box() + " and name = '" + f +
                 "' and perms & 8388608 = 0");
    };
    const std::string newF = field("id"), node = field("nodeId"), id = field("serverId");
    const int64_t at = std::stoll(field("microTime"));
    const auto timed = [](SJson record, int64_t microTime) {
      record["microTime"] = std::to_string(microTime);
      return record;
    };
    raw(SJson::array({timed(rawEvent(++rawId_, EVENT_DELETED, std::stoll(node), id), at + 2)}));
    if (killed) {
      pullKilledAt("event.removed");
      startAgain();
    }
    ASSERT_EQ(pull(), 0);
    raw(SJson::array({timed(rawEvent(++rawId_, EVENT_RENAMED, std::stoll(node), id, f, g), at + 1)}));
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
    const auto inTrash = [&](const std::string& row) {
      return one("select name || '|' || (perms & 8388608) from files where id = " + row);
    };
    EXPECT_EQ(inTrash(oldF), f + "|8388608");
    EXPECT_EQ(inTrash(newF), g + "|8388608");
    EXPECT_EQ(inTrash(d), g + "/d|8388608");
    EXPECT_EQ(inTrash(e), g + "/d/e|8388608");
    EXPECT_FALSE(exists(f));
    EXPECT_FALSE(exists(g));
  }
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
}

#endif

}  // namespace

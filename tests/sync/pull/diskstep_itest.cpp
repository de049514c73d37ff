// The pull's journalled disk step as the next start finds it: a step cut by a kill gets the rows it would have written when its change is on disk and changes nothing when it is not, a move that failed leaves nothing for the start to finish, and the notes an earlier program wrote are finished as that program wrote them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/owners.h"
#include "store/dbconst.h"
#include "support/nooverride.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/events_fixture.h"
#include "sync/pull/folderpass.h"
#include "sync/pull/recordstep.h"
#include "sync/pull/setaside.h"

namespace {

using SJson = vt::Standin::Json;

class DiskSteps : public vt::EventsHome {
 protected:
  int64_t notes() const { return stepNotes(); }
  int64_t liveRowsNamed(const std::string& name) const {
    return count("select count(*) from files where boxId = " + box() + " and name = '" + name +
                 "' and 0 = perms & 8388608");
  }
  // The rows at `path` and below it, by their paths relative to it, with
  // whether each is in the trash.
  std::map<std::string, bool> rowsBelow(const std::string& path) const {
    std::map<std::string, bool> out;
    for (const std::string& r : rows("select name || '|' || (perms & 8388608 != 0) from files where boxId = " + box() +
                                     " and (name = '" + path + "' or name like '" + path + "/%')")) {
      const size_t bar = r.rfind('|');
      out[r.substr(path.size(), bar - path.size())] = r.substr(bar + 1) == "1";
    }
    return out;
  }
  // A folder with a placed file and a file in the trash below it.
  void filledFolder(const std::string& name) {
    post(name, 0x4000 | 0755);
    post(name + "/f.txt", 0x2000 | 0644);
    post(name + "/old.txt", 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    postedCopy(name + "/f.txt", "f");
    event(EVENT_DELETED, name + "/old.txt");
    ASSERT_EQ(pull(), 0);
  }
  // The folder p/d deleted by a member and kept on disk for p/d/y.txt, still
  // live in it, with p/g beside it; `also` is posted with them (none when "").
  void keptForAFile(const std::string& p, const std::string& also = "") {
    const std::string d = p + "/d", y = d + "/y.txt", g = p + "/g";
    post(p, 0x4000 | 0755);
    post(d, 0x4000 | 0755);
    post(y, 0x2000 | 0644);
    post(g, 0x2000 | 0644);
    if (!also.empty()) post(also, 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    postedCopy(y, "y");
    postedCopy(g, "g");
    event(EVENT_DELETED, d);
    ASSERT_EQ(pull(), 0);
    ASSERT_TRUE(exists(y)) << "kept for y.txt";
  }
};

using vt::folderPassOver;

#ifdef VANTORO_CRASH_POINTS
// A move written down and cut by a kill before its rows: the next start
// gives the live rows exactly the names the step gives them uncut when the
// move is on disk (those in the trash follow the rename's record), and drops the note
// with nothing changed when it is not. The next pull ends it either way.
TEST_F(DiskSteps, ANoteIsFinishedAtStartWithTheRowsOfItsStepOrDroppedWhenItsChangeIsNotOnDisk) {
  ASSERT_NO_FATAL_FAILURE(filledFolder("t"));
  event(EVENT_RENAMED, "t", "t", "t2");
  ASSERT_EQ(pull(), 0);
  const std::map<std::string, bool> uncut = rowsBelow("t2");
  ASSERT_EQ(uncut.size(), 3u);

  struct Case {
    const char* folder;
    bool onDisk;  // the move was made before the kill, or undone by hand after it
  };
  for (const Case& c : {Case{"k", true}, Case{"u", false}}) {
    const std::string from = c.folder, to = from + "2";
    SCOPED_TRACE(from);
    ASSERT_NO_FATAL_FAILURE(filledFolder(from));
    const std::map<std::string, bool> before = rowsBelow(from);
    event(EVENT_RENAMED, from, from, to);
    ASSERT_NO_FATAL_FAILURE(pullKilledAt("event.moved"));
    ASSERT_EQ(notes(), 1) << "written down first";
    ASSERT_TRUE(exists(to + "/f.txt"));
    if (!c.onDisk) std::filesystem::rename(local(to), local(from));

    ASSERT_NO_FATAL_FAILURE(startAgain());
    EXPECT_EQ(notes(), 0);
    if (c.onDisk) {
      // The live rows follow the move; the one in the trash follows the
      // rename once its record is stored, with the next pull.
      std::map<std::string, bool> live = uncut;
      live.erase("/old.txt");
      EXPECT_EQ(rowsBelow(to), live);
      EXPECT_EQ(rowsBelow(from), (std::map<std::string, bool>{{"/old.txt", true}}));
    } else {
      EXPECT_EQ(rowsBelow(from), before) << "nothing changed";
      EXPECT_TRUE(rowsBelow(to).empty());
      EXPECT_EQ(vt::readFile(local(from + "/f.txt")), "f");
    }

    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(rowsBelow(to), uncut);
    EXPECT_EQ(vt::readFile(local(to + "/f.txt")), "f");
    EXPECT_FALSE(exists(from));
    EXPECT_EQ(count("select count(*) from events e join files f on f.id = e.subjectId where e.type = 2 and f.name = '" +
                    to + "'"),
              1);
  }
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
}

// A folder's rename that comes late (its member's node lagged) is cut by a
// kill between the move and the rows; the start, then the pull, end with
// the rows the same history gives without a kill: the live rows below the
// folder, the rows in its trash (deleted before the rename, and deleted
// after it with their deletions pulled first), the trash of an earlier
// folder of the same name, and the rows whose records came after the
// rename: one on disk, which went along with the folder there, one not
// fetched yet, which the rename leaves where it is, and one in the trash.
TEST_F(DiskSteps, AKilledFolderRenameEndsWithTheRowsOfTheSameHistoryUncut) {
  int64_t rawId = 8000;
  // The history below the folder `x`, with the rename to `x`2 placed in the
  // provider's order before the last records and pulled after them; the
  // rows at x and x2 and below them, by their paths after the folder's name,
  // each with whether it is in the trash.
  const auto history = [&](const std::string& x, bool killed) {
    std::map<std::string, bool> out;
    // An earlier folder of the same name, deleted with what it held.
    post(x, 0x4000 | 0755);
    post(x + "/z.txt", 0x2000 | 0644);
    EXPECT_EQ(pull(), 0);
    event(EVENT_DELETED, x);
    EXPECT_EQ(pull(), 0);
    post(x, 0x4000 | 0755);
    for (const char* leaf : {"/f.txt", "/old.txt", "/gone.txt"}) post(x + leaf, 0x2000 | 0644);
    EXPECT_EQ(pull(), 0);
    postedCopy(x + "/f.txt", "f");
    event(EVENT_DELETED, x + "/old.txt");
    EXPECT_EQ(pull(), 0);
    const int64_t renamedAt = count("select max(microTime) from events where boxId = " + box()) + 1;
    post(x + "/late.txt", 0x2000 | 0644);
    post(x + "/bare.txt", 0x2000 | 0644);
    post(x + "/lategone.txt", 0x2000 | 0644);
    EXPECT_EQ(pull(), 0);
    postedCopy(x + "/late.txt", "late");
    event(EVENT_DELETED, x + "/gone.txt");
    event(EVENT_DELETED, x + "/lategone.txt");
    EXPECT_EQ(pull(), 0);
    EXPECT_GT(count("select min(microTime) from files where name = '" + x + "/late.txt'"), renamedAt);
    const std::string live = one("select nodeId || '|' || serverId from files where boxId = " + box() + " and name = '" +
                                 x + "' and 0 = perms & 8388608");
    const size_t bar = live.find('|');
    if (bar == std::string::npos) {
      ADD_FAILURE() << "no live row " << x;
      return out;
    }
    SJson rename = rawEvent(++rawId, EVENT_RENAMED, std::stoll(live.substr(0, bar)), live.substr(bar + 1), x, x + "2");
    rename["microTime"] = std::to_string(renamedAt);
    seed(SJson::array({rename}));
    if (killed) {
      pullKilledAt("event.moved");
      EXPECT_EQ(notes(), 1) << "written down first";
      startAgain();
      EXPECT_EQ(notes(), 0);
    }
    EXPECT_EQ(pull(), 0);
    for (const std::string& r : rows("select name || '|' || (perms & 8388608 != 0) from files where boxId = " + box() +
                                     " and (name in ('" + x + "', '" + x + "2') or name like '" + x + "/%' or name like '" +
                                     x + "2/%')")) {
      const size_t bar = r.rfind('|');
      out["@" + r.substr(x.size(), bar - x.size())] = r.substr(bar + 1) == "1";
    }
    EXPECT_EQ(vt::readFile(local(x + "2/f.txt")), "f");
    return out;
  };
  const std::map<std::string, bool> uncut = history("t", false);
  EXPECT_EQ(uncut.size(), 9u);
  for (const char* kept : {"@2", "@2/f.txt", "@/bare.txt"}) EXPECT_EQ(uncut.count(kept) ? uncut.at(kept) : true, false) << kept;
  for (const char* trashed : {"@2/old.txt", "@2/gone.txt"}) EXPECT_EQ(uncut.count(trashed) ? uncut.at(trashed) : false, true) << trashed;
  EXPECT_EQ(history("k", true), uncut);
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
}

// A step of the pull cut by a kill between its change on disk and its rows,
// and a folder pass over its folder before the next start: the pass posts
// nothing of the pull's step (neither a new folder, a move, nor a deletion)
// and posts the user's own new folder, deletion and edit in the same folder
// as always. The start and the next pull then end the step.
TEST_F(DiskSteps, AFolderPassDuringACutStepPostsOnlyTheUsersOwnChanges) {
  struct Case {
    const char* label;
    const char* point;
    std::function<void(const std::string& p)> step;  // the records whose step is cut
  };
  const std::vector<Case> cases = {
      {"a folder made", "pull.folderMade", [&](const std::string& p) { post(p + "/n", 0x4000 | 0755); }},
      {"a file moved", "event.moved",
       [&](const std::string& p) { event(EVENT_RENAMED, p + "/a.txt", p + "/a.txt", p + "/b.txt"); }},
      {"a file removed", "event.removed", [&](const std::string& p) { event(EVENT_DELETED, p + "/a.txt"); }},
      {"a folder moved with its file", "event.moved",
       [&](const std::string& p) { event(EVENT_RENAMED, p + "/m", p + "/m", p + "/m2"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string p = "s" + std::to_string(++n);
    post(p, 0x4000 | 0755);
    for (const char* leaf : {"/a.txt", "/deleted.txt", "/edited.txt"}) post(p + leaf, 0x2000 | 0644);
    post(p + "/m", 0x4000 | 0755);
    post(p + "/m/f.txt", 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    for (const char* leaf : {"/a.txt", "/deleted.txt", "/edited.txt", "/m/f.txt"}) placed(p + leaf, leaf);
    c.step(p);
    // The user's own changes in the same folder.
    std::filesystem::create_directories(local(p + "/mine"));
    std::filesystem::remove(local(p + "/deleted.txt"));
    vt::writeFile(local(p + "/edited.txt"), "edited by the user");
    ASSERT_NO_FATAL_FAILURE(pullKilledAt(c.point));
    ASSERT_EQ(notes(), 1) << "cut between the disk and the rows";

    const std::string team = "Team/" + p;
    EXPECT_EQ(folderPassOver(rowId(p)), (std::vector<std::string>{"new " + team + "/mine", "remove " + team +
                                                                  "/deleted.txt", "version " + team + "/edited.txt"}));
    ASSERT_NO_FATAL_FAILURE(startAgain());
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(notes(), 0);
  }
}
// The steps of one pull share its transaction: each is written down before
// its change, and their rows are committed together, after which their notes
// go. A kill at each point inside that transaction (a step written down, a
// change on disk, the rows committed with the notes still there), with steps
// before it in the same transaction, ends after the next start and pull as
// the same pull uncut. Until that start every path whose disk is ahead of
// its rows is named as a step under way, and a folder pass posts nothing of
// what the cut pull did.
TEST_F(DiskSteps, AKillInsideATransactionOfStepsEndsAsTheSameRunUncut) {
  const char* const stepped[] = {"/n1", "/n2", "/n3", "/a", "/a2", "/c.txt", "/d.txt", "/g.txt"};
  // The history below `x`, cut at `point` when one is given: what the rows
  // and the disk hold there after it, by their paths after `x`.
  const auto history = [&](const std::string& x, const std::string& point) {
    post(x, 0x4000 | 0755);
    post(x + "/a", 0x4000 | 0755);
    for (const char* leaf : {"/a/f.txt", "/c.txt", "/g.txt"}) post(x + leaf, 0x2000 | 0644);
    EXPECT_EQ(pull(), 0);
    for (const char* leaf : {"/a/f.txt", "/c.txt", "/g.txt"}) postedCopy(x + leaf, leaf);
    // One pull: three folders made, a folder and a file moved, a file removed.
    for (const char* leaf : {"/n1", "/n2", "/n3"}) post(x + leaf, 0x4000 | 0755);
    event(EVENT_RENAMED, x + "/a", x + "/a", x + "/a2");
    event(EVENT_RENAMED, x + "/c.txt", x + "/c.txt", x + "/d.txt");
    event(EVENT_DELETED, x + "/g.txt");
    if (!point.empty()) {
      pullKilledAt(point.c_str());
      EXPECT_GT(notes(), 0) << "cut inside the transaction";
      for (const char* leaf : stepped) {
        const std::string path = x + leaf;
        if (exists(path) != (liveRowsNamed(path) > 0)) {
          EXPECT_TRUE(diskStepNames(creds_.boxId, path)) << path << ": its disk is ahead of its rows";
        }
      }
      EXPECT_EQ(folderPassOver(rowId(x)), std::vector<std::string>{});
      startAgain();
      EXPECT_EQ(notes(), 0);
    }
    EXPECT_EQ(pull(), 0);
    std::map<std::string, std::string> out;
    for (const auto& [path, trashed] : rowsBelow(x)) out["row " + path] = trashed ? "trash" : "live";
    for (const std::string& path : vt::treeOf(local(x))) out["disk /" + path] = vt::readFile(local(x + "/" + path));
    return out;
  };
  const std::map<std::string, std::string> uncut = history("u", "");
  EXPECT_EQ(uncut.count("row /a2/f.txt"), 1u);
  EXPECT_EQ(uncut.count("disk /n3"), 1u);
  const char* const points[] = {"pull.stepWrittenDown:1", "pull.stepWrittenDown:4", "pull.folderMade:2",
                                "event.moved:1",          "event.moved:2",          "event.removed",
                                "pull.batchCommitted"};
  int n = 0;
  for (const char* point : points) {
    SCOPED_TRACE(point);
    EXPECT_EQ(history("k" + std::to_string(++n), point), uncut);
  }
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
}
#endif

// A file's row whose versions were never on this disk, at a path where other
// bytes lie (a file of the user's, or another entry's old bytes left where
// the box put this file while this computer could not follow): a folder pass
// neither posts them as that file's content nor takes the file for wanted
// here because of them. They move aside under a conflict name, which the
// next pass posts as the user's new file. Bytes that are one of the file's
// versions are its own and stay.
TEST_F(DiskSteps, BytesThatWereNeverAFilesAreSetAsideAsTheUsers) {
  struct Case {
    const char* label;
    bool wanted;        // the row is subscribed (its content wanted here)
    const char* bytes;  // what lies at its path
    bool another;       // not one of its versions
  };
  const Case cases[] = {{"wanted here, another's bytes", true, "another file's old bytes", true},
                        {"not wanted here, another's bytes", false, "another file's old bytes", true},
                        {"wanted here, its own version", true, "its own", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string p = "b" + std::to_string(++n), a = p + "/a.txt";
    post(p, 0x4000 | 0755);
    post(a, 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    const int64_t version = postedCopy(a, "its own");
    exec("update files set objectName = (select objectName from versions where id = " + std::to_string(version) +
         "), state = state " + (c.wanted ? "| " : "& ~") + std::to_string(FILE_SUBSCRIBED) + " where id = " +
         std::to_string(rowId(a)));
    vt::writeFile(local(a), c.bytes);

    // Two passes: the one that sets the bytes aside may list the folder
    // before or after it did (the postings are only noted, no row comes).
    std::set<std::string> posts;
    for (int pass = 0; pass < 2; ++pass)
      for (const std::string& post : folderPassOver(rowId(p))) posts.insert(post);
    if (c.another) {
      EXPECT_EQ(posts, std::set<std::string>{"new Team/" + a + " (conflict)"});
      EXPECT_FALSE(exists(a));
      EXPECT_EQ(vt::readFile(local(a + " (conflict)")), c.bytes);
    } else {
      EXPECT_EQ(posts, std::set<std::string>{});
      EXPECT_EQ(vt::readFile(local(a)), c.bytes);
      EXPECT_FALSE(exists(a + " (conflict)"));
    }
  }
}

// A folder record whose name holds an entry of the user's here: a folder
// (with what the user put in it) becomes the box's as it is, a file or a link
// moves aside to a conflict name; either way one pull makes it, and no note of
// a step stays behind.
TEST_F(DiskSteps, AFolderRecordTakesTheUsersFolderAtItsNameAndMovesAFileAside) {
  struct Case {
    const char* label;
    std::function<void(const std::string&)> put;  // the user's entry at the folder's path
    bool aside;  // the user's entry goes to a conflict name
  };
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}, false},
      {"the user's folder", [&](const std::string& p) { vt::writeFile(local(p + "/mine.txt"), "mine"); }, false},
      {"the user's file", [&](const std::string& p) { vt::writeFile(local(p), "bytes"); }, true},
      {"a link", [&](const std::string& p) { std::filesystem::create_directory_symlink("nowhere", local(p)); }, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string p = "u" + std::to_string(++n);
    post(p, 0x4000 | 0755);
    c.put(p);
    ASSERT_EQ(pull(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(local(p)))) << "the box's folder is there";
    EXPECT_EQ(liveRowsNamed(p), 1);
    EXPECT_EQ(notes(), 0);
    EXPECT_EQ(exists(p + " (conflict)"), c.aside);
  }
  EXPECT_EQ(vt::readFile(local("u2/mine.txt")), "mine") << "the user's folder is the box's as it was";
}

// The member deleted p/d, whose deletion of y.txt in it comes later, and
// renamed p/g to p/d: the kept folder goes out of g's way with y.txt. When
// the user put an entry of their own in it meanwhile (a file, or a folder
// with a file), it goes to a conflict name, which the folder pass posts as
// the user's: nothing of theirs lies hidden under a name never synchronised.
// Without one it goes to the pull's own name, which no pass posts.
TEST_F(DiskSteps, AKeptFolderWithTheUsersEntriesGoesAsideToANameTheFolderPassPosts) {
  struct Case {
    const char* folder;
    const char* users;  // the user's entry in the kept folder ("" none)
  };
  for (const Case& c : {Case{"ka", "u.txt"}, Case{"kb", "mine/u.txt"}, Case{"kc", ""}}) {
    SCOPED_TRACE(c.folder);
    const std::string p = c.folder, d = p + "/d", y = d + "/y.txt", g = p + "/g", users = c.users;
    ASSERT_NO_FATAL_FAILURE(keptForAFile(p));
    const int64_t yRow = rowId(y);
    if (!users.empty()) {
      std::filesystem::create_directories(std::filesystem::path(local(d + "/" + users)).parent_path());
      vt::writeFile(local(d + "/" + users), "mine");
    }
    event(EVENT_RENAMED, g, g, d);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(vt::readFile(local(d)), "g") << "g has its place";
    const std::string yHere = one("select name from files where id = " + std::to_string(yRow));
    EXPECT_EQ(vt::readFile(local(yHere)), "y");
    const std::string aside = yHere.substr(0, yHere.rfind('/'));
    if (users.empty()) {
      EXPECT_EQ(aside.back(), '~') << "the pull's own name";
      EXPECT_EQ(folderPassOver(rowId(p)), std::vector<std::string>{});
    } else {
      EXPECT_EQ(aside, d + " (conflict)");
      EXPECT_EQ(vt::readFile(local(aside + "/" + users)), "mine");
      EXPECT_EQ(folderPassOver(rowId(p)), std::vector<std::string>{"new Team/" + aside});
      // Its row once posted: the pass over it posts the user's entry, and
      // nothing of what the box has live in it.
      exec("insert into files (microTime, boxId, nodeId, serverId, perms, objectName, name, state) values (0, " +
           box() + ", 0, -1, 16384, 'posted-" + p + "', '" + aside + "', 0)");
      EXPECT_EQ(folderPassOver(rowId(aside)),
                std::vector<std::string>{"new Team/" + aside + "/" + users.substr(0, users.find('/'))});
    }
  }
  EXPECT_TRUE(sentinelIntact());
}

// A move that is not made (another entry of the box still has the target's
// name, or the disk refuses the move) leaves no note behind: a later start
// cannot finish a move that never happened. Whatever the user did with the
// entry while the client was stopped (moved it where the move would have
// put it, deleted it, or deleted it and made a file of their own at the
// target), the row keeps the name it had: no second live row takes the
// other entry's path, and a deletion stays the user's deletion, for the
// next folder pass to find.
TEST_F(DiskSteps, AMoveThatIsNotMadeLeavesNothingForTheStartToFinish) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  struct Case {
    const char* label;
    bool refused;  // the folder refuses the move; else another entry of the box has the target's name
  };
  enum class User { MovesItThere, DeletesIt, DeletesItAndMakesTheTarget };
  struct Meanwhile {
    const char* label;
    User what;
  };
  const Case cases[] = {{"onto a name another entry of the box still has", false},
                        {"in a folder that refuses it", true}};
  const Meanwhile meanwhile[] = {{"the user moves it to the target", User::MovesItThere},
                                 {"the user deletes it", User::DeletesIt},
                                 {"the user deletes it and makes a file at the target", User::DeletesItAndMakesTheTarget}};
  int n = 0;
  for (const Case& c : cases)
    for (const Meanwhile& m : meanwhile) {
      SCOPED_TRACE(std::string(c.label) + ", " + m.label);
      const std::string folder = c.refused ? "ro" + std::to_string(++n) : "";
      const std::string in = folder.empty() ? "" : folder + "/";
      const std::string from = in + "a" + std::to_string(++n) + ".txt", to = in + "b" + std::to_string(n) + ".txt";
      if (c.refused) post(folder, 0x4000 | 0755);
      post(from, 0x2000 | 0644);
      if (!c.refused) post(to, 0x2000 | 0644);
      ASSERT_EQ(pull(), 0);
      postedCopy(from, "moved");
      if (!c.refused) postedCopy(to, "the other's");
      const std::string row = std::to_string(rowId(from));
      const int64_t held = count("select count(*) from settings where section = 'heldRecords'");
      if (c.refused) ::chmod(local(folder).c_str(), 0555);
      event(EVENT_RENAMED, from, from, to);
      ASSERT_EQ(pull(), 0);
      if (c.refused) ::chmod(local(folder).c_str(), 0755);
      EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), held + 1) << "the rename waits";
      EXPECT_EQ(notes(), 0);
      EXPECT_EQ(vt::readFile(local(from)), "moved");

      switch (m.what) {
        case User::MovesItThere:
          // The target then holds the very entry the move would have moved.
          std::filesystem::remove(local(to));
          std::filesystem::rename(local(from), local(to));
          break;
        case User::DeletesIt:
          std::filesystem::remove(local(from));
          break;
        case User::DeletesItAndMakesTheTarget:
          std::filesystem::remove(local(from));
          vt::writeFile(local(to), "the user's");
          break;
      }
      ASSERT_NO_FATAL_FAILURE(startAgain());
      EXPECT_EQ(one("select name || '|' || (perms & 8388608 != 0) from files where id = " + row), from + "|0")
          << "nothing finished";
      EXPECT_EQ(liveRowsNamed(to), c.refused ? 0 : 1);
      EXPECT_EQ(notes(), 0);
      if (m.what != User::MovesItThere) {
        EXPECT_FALSE(exists(from)) << "the user's deletion stands";
      }
      if (m.what == User::DeletesItAndMakesTheTarget) {
        EXPECT_EQ(vt::readFile(local(to)), "the user's");
      }
    }
}

// The notes of an earlier program ("<box>|<row id>" for a move, with the
// folder it went through first when it was taken along by its folder's move;
// "<box>|folder|<path>" for a folder made) are finished at the start as that
// program wrote them: the rows of a move made on disk follow it, a move not
// made changes nothing, a folder made without its row goes, and a folder
// taken along whose move on was not made keeps its rows with it (a file the
// user made at the name it was to go on to stays the user's).
TEST_F(DiskSteps, AnEarlierProgramsNotesAreFinishedAtStart) {
  struct Note {
    std::string key;  // after "<box>|": a row's name (its id then) or "folder|<path>"
    SJson value;
  };
  struct Case {
    const char* label;
    std::vector<std::string> folders;  // posted and pulled first
    std::function<void()> onDisk;      // what the earlier program did on disk before it ended
    std::vector<Note> notes;
    std::map<std::string, std::string> rowsAfter;  // a row by its name before, and its name after
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"a move made on disk", {"m", "m/s"}, [&] { std::filesystem::rename(local("m"), local("m2")); },
       {{"m", SJson{{"box", "Team"}, {"from", "m"}, {"to", "m2"}}}},
       {{"m", "m2"}, {"m/s", "m2/s"}},
       [&] { EXPECT_TRUE(std::filesystem::is_directory(local("m2/s"))); }},
      {"a move not made", {"n"}, [] {}, {{"n", SJson{{"box", "Team"}, {"from", "n"}, {"to", "n2"}}}}, {{"n", "n"}},
       [&] { EXPECT_TRUE(std::filesystem::is_directory(local("n"))); }},
      {"a folder made without its row", {}, [&] { std::filesystem::create_directories(local("e")); },
       {{"folder|e", SJson{{"box", "Team"}, {"folder", "e"}}}}, {},
       [&] { EXPECT_FALSE(exists("e")) << "a folder without a row is gone"; }},
      {"a folder taken along, its move on not made", {"d", "d/g"},
       [&] {
         std::filesystem::rename(local("d"), local("f"));
         vt::writeFile(local("g"), "the user's");
       },
       {{"d/g", SJson{{"box", "Team"}, {"from", "d/g"}, {"to", "g"}, {"via", "f/g"}}},
        {"d", SJson{{"box", "Team"}, {"from", "d"}, {"to", "f"}}}},
       {{"d", "f"}, {"d/g", "f/g"}},
       [&] {
         EXPECT_EQ(vt::readFile(local("g")), "the user's");
         EXPECT_TRUE(std::filesystem::is_directory(local("f/g")));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& folder : c.folders) post(folder, 0x4000 | 0755);
    ASSERT_EQ(pull(), 0);
    std::map<std::string, int64_t> ids;
    for (const auto& [name, after] : c.rowsAfter) ids[name] = rowId(name);
    c.onDisk();
    for (const Note& n : c.notes) {
      const std::string key =
          box() + "|" + (n.key.rfind("folder|", 0) == 0 ? n.key : std::to_string(rowId(n.key)));
      exec("insert into settings (section, key, value) values ('pullMoves', '" + key + "', '" + n.value.dump() + "')");
    }

    ASSERT_NO_FATAL_FAILURE(startAgain());
    for (const auto& [name, after] : c.rowsAfter)
      EXPECT_EQ(one("select name from files where id = " + std::to_string(ids[name])), after) << name;
    c.check();
    EXPECT_EQ(notes(), 0);
  }
}

// The folders the steps of one transaction walked to are held for its later
// steps, but not past a folder moved or removed meanwhile: a folder made at a
// path whose folder was moved aside and made again goes into the new one.
TEST_F(DiskSteps, AFolderMovedAsideWithinATransactionIsWalkedToAgain) {
  std::filesystem::create_directories(local("a"));
  const auto makeFolder = [&](const std::string& to) {
    DiskStep s;
    s.kind = DiskStep::Kind::Folder;
    s.boxId = std::stoll(box());
    s.boxName = "Team";
    s.to = to;
    return runDiskStep(s);
  };
  std::string aside;
  {
    const OwnTransaction steps;
    EXPECT_EQ(makeFolder("a/x"), 0);
    aside = setAsideLocal("Team", "a", TEXT_NAME_IN_WAY);
    EXPECT_FALSE(aside.empty());
    EXPECT_EQ(makeFolder("a"), 0);
    EXPECT_EQ(makeFolder("a/y"), 0);
  }
  EXPECT_TRUE(std::filesystem::is_directory(local("a/y")));
  EXPECT_TRUE(std::filesystem::is_directory(local(aside + "/x")));
  EXPECT_FALSE(exists(aside + "/y"));
  EXPECT_EQ(notes(), 0);
}

// Makes the folders `path` below the folder `top` and a file `leaf` in the
// last one, each by its name from the one above (the path may be longer than
// the system takes at once), or with `make` false takes them away again.
void deepPath(const std::string& top, const std::string& path, const std::string& leaf, bool make) {
  std::vector<UniqueFd> folders;
  folders.emplace_back(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  for (size_t start = 0; start <= path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    names.push_back(path.substr(start, slash - start));
    if (make) (void)::mkdirat(folders.back().get(), names.back().c_str(), 0755);
    folders.emplace_back(::openat(folders.back().get(), names.back().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folders.back()) << names.back();
    start = slash + 1;
  }
  if (make) {
    UniqueFd file(::openat(folders.back().get(), leaf.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    return;
  }
  ASSERT_EQ(::unlinkat(folders.back().get(), leaf.c_str(), 0), 0);
  for (size_t i = names.size(); i-- > 0;) ASSERT_EQ(::unlinkat(folders[i].get(), names[i].c_str(), AT_REMOVEDIR), 0);
}

// A look at an entry of the box says the same inside a write transaction (in
// one step from the box folder held for it) as outside one (a walk down the
// folders): what is there, nothing where it or a folder on its way is missing
// or a file holds a folder's place, and a link on the way refused.
TEST_F(DiskSteps, ALookAtAnEntrySaysTheSameInsideATransactionAsOutside) {
  std::filesystem::create_directories(local("a"));
  vt::writeFile(local("f.txt"), "f");
  vt::writeFile(local("a/g.txt"), "g");
  const std::string outside = homePath("outside");
  vt::writeFile(outside + "/x.txt", "x");
  std::filesystem::create_symlink(outside + "/x.txt", local("ln"));
  std::filesystem::create_directory_symlink(outside, local("dl"));
  std::filesystem::create_directory_symlink(outside, local("a/dl"));
  std::filesystem::create_directory_symlink("a", local("il"));  // a link to a folder of the box
  vt::writeFile(local("a/\xff\xfe \\ odd.txt"), "o");
  // A path longer than the system takes at once, each of its names short enough.
  std::string deep = "d";
  for (int i = 0; i < 24; ++i) deep += "/" + std::string(200, static_cast<char>('a' + i));
  deepPath(local(""), deep, "deep.txt", true);
  struct Case {
    std::string path;
    int err;
    mode_t type;  // S_IFMT of what is there, 0 for nothing
  };
  const std::vector<Case> cases = {
      {"f.txt", 0, S_IFREG},      {"a", 0, S_IFDIR},           {"a/g.txt", 0, S_IFREG},
      {"none.txt", 0, 0},         {"none/x.txt", 0, 0},        {"f.txt/x", 0, 0},
      {"ln", 0, S_IFLNK},         {"dl/x.txt", ELOOP, 0},      {"a/dl/x.txt", ELOOP, 0},
      {"dl", 0, S_IFLNK},         {"il/g.txt", ELOOP, 0},      {"a/il/g.txt", 0, 0},
      {"a/\xff\xfe \\ odd.txt", 0, S_IFREG},
      {std::string(256, 'n'), ENAMETOOLONG, 0},
      {deep + "/deep.txt", 0, S_IFREG},
      {deep + "/none/x.txt", 0, 0},
  };
  const auto look = [](const std::string& path) {
    struct stat st {};
    const int err = lookInBox("Team", path, &st);
    return std::make_pair(err, static_cast<mode_t>(st.st_mode & S_IFMT));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(look(c.path), std::make_pair(c.err, c.type));
    const OwnTransaction inside;
    EXPECT_EQ(look(c.path), std::make_pair(c.err, c.type));
  }
  deepPath(local(""), deep, "deep.txt", false);
}

// The box has a file at the conflict name the kept folder would take, whose
// bytes are not here (yet): the kept folder with the user's entry goes to
// another conflict name, and no folder pass posts that file's deletion or
// takes the folder for it.
TEST_F(DiskSteps, AKeptFolderGoesAsideToAConflictNameTheBoxHasNoRowAt) {
  const std::string p = "kd", d = p + "/d", g = p + "/g", taken = d + " (conflict)";
  ASSERT_NO_FATAL_FAILURE(keptForAFile(p, taken));
  const int64_t takenRow = rowId(taken);
  ASSERT_FALSE(exists(taken)) << "its bytes are not here";
  vt::writeFile(local(d + "/u.txt"), "mine");
  event(EVENT_RENAMED, g, g, d);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(vt::readFile(local(d)), "g") << "g has its place";
  EXPECT_EQ(one("select name from files where id = " + std::to_string(takenRow)), taken);
  EXPECT_FALSE(exists(taken + "/u.txt")) << "not under the name of the box's file";
  EXPECT_EQ(vt::readFile(local(d + " (conflict 2)/u.txt")), "mine");
  const std::vector<std::string> posts = folderPassOver(rowId(p));
  EXPECT_EQ(posts, std::vector<std::string>{"new Team/" + d + " (conflict 2)"});
  EXPECT_TRUE(sentinelIntact());
}

// The same for a folder of the user's in the way of a member's rename: it
// goes aside to a conflict name at which the box has no row.
TEST_F(DiskSteps, AUsersFolderInARenamesWayGoesAsideToAConflictNameTheBoxHasNoRowAt) {
  const std::string p = "ku", g = p + "/g", t = p + "/t", taken = t + " (conflict)";
  post(p, 0x4000 | 0755);
  post(g, 0x2000 | 0644);
  post(taken, 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy(g, "g");
  const int64_t takenRow = rowId(taken);
  ASSERT_FALSE(exists(taken)) << "its bytes are not here";
  std::filesystem::create_directories(local(t));
  vt::writeFile(local(t + "/u.txt"), "mine");
  event(EVENT_RENAMED, g, g, t);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(vt::readFile(local(t)), "g") << "g has its place";
  EXPECT_EQ(one("select name from files where id = " + std::to_string(takenRow)), taken);
  EXPECT_FALSE(exists(taken + "/u.txt")) << "not under the name of the box's file";
  EXPECT_EQ(folderPassOver(rowId(p)), std::vector<std::string>{"new Team/" + t + " (conflict 2)"});
  EXPECT_TRUE(sentinelIntact());
}

}  // namespace

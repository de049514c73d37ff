// What records applied out of the provider's order leave is where the box names it by the pass's end: a folder the pull kept on disk for what was in it goes once it can, and gives its place to a file of its name; a rename that becomes a member's late names its entry only until the renames after it; a folder's late rename takes along the rows its later records named in it; a late rename that waits names what came into its entry by its new name. A folder the user deleted here, the deletion not pulled back yet, stays deleted when a late rename above it is compared. An entry moved out of a folder before that folder's deletion does not go with it, and a folder kept below an entry that left the disk stays where it is until emptied. A row in the trash stays below the folder that held it when a late file of that folder's name is renamed, and a folder in the trash takes the name a rename that becomes a member's late gave it, with what lay in it; a folder moved into a new folder of its old name, then deleted, lies in the trash by the path that move gave it once the rename before the move comes. An entry that left a folder before its deletion comes back from the trash, whatever name its row there took since. A file kept apart by the name of another entry is fetched once that entry leaves the name on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "support/nooverride.h"
#include "sync/pull/events_fixture.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/holdnote.h"

namespace {

using SJson = vt::Standin::Json;

class Converge : public vt::EventsHome {
 protected:
  SJson on(int64_t type, const std::string& name, const std::string& d1 = "", const std::string& d2 = "",
           const std::string& email = "friend@vantoro.test") {
    const auto [node, id] = numbers(name);
    return stamped(rawEvent(++nextId_, type, node, std::to_string(id), d1, d2, email));
  }
  int64_t kept() const { return count("select count(*) from settings where section = 'pullOverlay' and key like '%|kept|%'"); }
  int64_t held() const { return count("select count(*) from settings where section = 'heldRecords'"); }
  // A member's rename of `name` from another node (a node's records come in
  // the order of their numbers), at `at` in the provider's order.
  void renameLate(int64_t id, const std::string& name, const std::string& to, int64_t at) {
    SJson rename = rawFileEvent(id, EVENT_RENAMED, name, name, to);
    rename["nodeId"] = "4";
    rename["microTime"] = std::to_string(at);
    raw(SJson::array({rename}));
  }
  // A place in the provider's order right after `folder`'s record, with a
  // record after it pulled already: a record there comes late.
  int64_t placeBehindALaterRecord(const std::string& folder) {
    const int64_t at = madeAt(folder) + 1;
    post("H", 0x4000 | 0755);
    EXPECT_EQ(pull(), 0);
    EXPECT_GT(madeAt("H"), at) << "the rename comes after a record after it";
    return at;
  }
  int64_t nextId_ = 700;
};

// A folder deleted while the deletion of a file in it comes late stays on
// disk for the file. When that deletion comes, the folder the kept one lies
// in is read-only, so the kept one cannot go with the file; once it can, it
// goes at the next pass's end: nothing the pull made is left without a row
// for a folder pass to post as the user's.
TEST_F(Converge, AFolderKeptForAFileGoesOnceTheFolderItLiesInLetsIt) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  post("D", 0x4000 | 0755);
  post("D/P", 0x4000 | 0755);
  post("D/P/doc.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("D/P/doc.txt", "doc");
  // From a node whose records come late.
  SJson docGoes = on(EVENT_DELETED, "D/P/doc.txt");
  docGoes["nodeId"] = "4";
  raw(SJson::array({on(EVENT_DELETED, "D/P")}));
  ASSERT_EQ(pull(), 0);
  ASSERT_TRUE(exists("D/P/doc.txt")) << "kept for the file, whose deletion is still to come";
  ::chmod(local("D").c_str(), 0555);
  raw(SJson::array({docGoes}));
  ASSERT_EQ(pull(), 0);
  EXPECT_FALSE(exists("D/P/doc.txt"));
  ::chmod(local("D").c_str(), 0755);
  ASSERT_EQ(pull(), 0);
  EXPECT_FALSE(exists("D/P"));
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
}

// A member whose record comes late renames a folder, and another member
// renames it back after that. The first rename waits for its member, goes
// into the history only once the wait is over (the later one was made), and
// becomes a member's rename when the record comes: it names the folder only
// until the rename after it, so the folder stays where that one put it.
TEST_F(Converge, ARenameThatBecomesAMembersLateLeavesItsEntryWhereTheRenamesAfterItPutIt) {
  vt::FakeClock clock(unixMicros());
  post("F", 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  const std::string f = std::to_string(rowId("F"));
  const SJson member = stamped(SJson{{"table", "users"}, {"nodeId", "3"}, {"id", std::to_string(++nextId_)},
                                     {"roleId", "4"}, {"email", "late@vantoro.test"}});
  raw(SJson::array({on(EVENT_RENAMED, "F", "F", "E", "late@vantoro.test"), on(EVENT_RENAMED, "F", "E", "F")}));
  ASSERT_EQ(pull(), 0);
  clock.advanceMs((HELD_BOUND_S + HELD_LONGEST_PAUSE_S) * 1000);
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
  raw(SJson::array({member}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select name from files where id = " + f), "F");
  EXPECT_TRUE(exists("F"));
  EXPECT_FALSE(exists("E"));
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
}

// A member whose record comes late renames a folder, and another member
// then deletes it with the folder in it. The deletions are made while the
// rename waits for its member, which then counts for no member, so both rows
// lie in the trash by their old names; when the record comes, the rename is
// the member's, and the folder in the trash takes the name it gave, with
// the folder that lay in it.
TEST_F(Converge, AFolderInTheTrashTakesTheNameOfARenameThatBecomesAMembersLateWithWhatLayInIt) {
  vt::FakeClock clock(unixMicros());
  post("T", 0x4000 | 0755);
  post("T/D", 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  const std::string t = std::to_string(rowId("T")), d = std::to_string(rowId("T/D"));
  const SJson member = stamped(SJson{{"table", "users"}, {"nodeId", "3"}, {"id", std::to_string(++nextId_)},
                                     {"roleId", "4"}, {"email", "late@vantoro.test"}});
  raw(SJson::array({on(EVENT_RENAMED, "T", "T", "U", "late@vantoro.test"),
                    on(EVENT_DELETED, "T/D"), on(EVENT_DELETED, "T")}));
  ASSERT_EQ(pull(), 0);
  clock.advanceMs((HELD_BOUND_S + HELD_LONGEST_PAUSE_S) * 1000);
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(held(), 0);
  raw(SJson::array({member}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select name from files where id = " + t), "U");
  EXPECT_EQ(one("select name from files where id = " + d), "U/D");
  EXPECT_EQ(count("select count(*) from files where perms & 8388608 = 0 and id in (" + t + ", " + d + ")"), 0);
  EXPECT_FALSE(exists("T"));
  EXPECT_FALSE(exists("U"));
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
}


// The member moved y.txt into f/d and deleted f/d, whose deletion of y.txt
// comes later: f/d stays on disk for y.txt. A file of the name f/d comes
// meanwhile and has its place at once, the kept folder going out of its way
// with y.txt; once y.txt's deletion takes it away, the kept folder goes.
TEST_F(Converge, AKeptFolderGivesItsNameToAFileAndGoesOnceWhatItHeldHasGone) {
  post("f", 0x4000 | 0755);
  post("f/d", 0x4000 | 0755);
  post("y.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("y.txt", "y");
  event(EVENT_RENAMED, "y.txt", "y.txt", "f/d/y.txt");
  ASSERT_EQ(pull(), 0);
  event(EVENT_DELETED, "f/d");
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(vt::readFile(local("f/d/y.txt")), "y");
  ASSERT_EQ(kept(), 1) << "f/d stays on disk for y.txt";
  const auto [yNode, yId] = numbers("f/d/y.txt");
  post("f/d", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(count("select count(*) from files where name = 'f/d' and perms & 8404992 = 0"), 1);
  EXPECT_FALSE(std::filesystem::is_directory(local("f/d"))) << "the kept folder went out of the file's way";
  raw(SJson::array({stamped(rawEvent(++nextId_, EVENT_DELETED, yNode, std::to_string(yId), "f/d/y.txt"))}));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(kept(), 0);
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  EXPECT_TRUE(sentinelIntact());
}

// The member moved y.txt into f/d, deleted f/d, whose deletion of y.txt
// comes later, and renamed another entry to f/d: a file, or a folder with a
// file in it. f/d stays on disk for y.txt, out of the way: the renamed entry
// takes its place at once, and y.txt goes with its deletion when that comes.
TEST_F(Converge, AnEntryTakesTheNameOfAKeptFolderAtOnceAndWhatTheFolderHeldGoesWhenItsChangeComes) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "a file");
    const std::string f = folder ? "ff" : "fe", place = f + "/d", y = f + "/d/y.txt", g = f + "/g";
    post(f, 0x4000 | 0755);
    post(place, 0x4000 | 0755);
    post(y, 0x2000 | 0644);
    post(g, folder ? 0x4000 | 0755 : 0x2000 | 0644);
    if (folder) post(g + "/in.txt", 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    postedCopy(y, "y");
    postedCopy(folder ? g + "/in.txt" : g, "g");
    const int64_t yRow = rowId(y), gRow = rowId(g);
    const auto [yNode, yId] = numbers(y);
    event(EVENT_DELETED, place);
    ASSERT_EQ(pull(), 0);
    ASSERT_EQ(vt::readFile(local(y)), "y") << "kept for y.txt";
    event(EVENT_RENAMED, g, g, place);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(held(), 0) << "nothing waits for the kept folder";
    EXPECT_EQ(one("select name from files where id = " + std::to_string(gRow)), place);
    EXPECT_EQ(vt::readFile(local(folder ? place + "/in.txt" : place)), "g");
    const std::string yHere = one("select name from files where id = " + std::to_string(yRow));
    EXPECT_EQ(vt::readFile(local(yHere)), "y") << "y.txt is still live, kept out of the way at " << yHere;

    raw(SJson::array({stamped(rawEvent(++nextId_, EVENT_DELETED, yNode, std::to_string(yId), y))}));
    ASSERT_EQ(pull(), 0);
    EXPECT_FALSE(exists(yHere));
    EXPECT_EQ(count("select perms & 8388608 from files where id = " + std::to_string(yRow)), 8388608);
    EXPECT_EQ(kept(), 0);
    EXPECT_EQ(vt::readFile(local(folder ? place + "/in.txt" : place)), "g");
    EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  }
  EXPECT_TRUE(sentinelIntact());
}

// The member moved y.txt into f/d, deleted f/d, whose deletion of y.txt
// comes later, and made a new file or folder by the name f/d. f/d stays on
// disk for y.txt, and the new entry takes its place at once, as an entry
// renamed there does: a file finds the kept folder gone out of its way with
// y.txt, a folder (nothing on disk of its own) becomes the kept one. y.txt
// goes with its deletion when that comes.
TEST_F(Converge, ANewEntryTakesTheNameOfAKeptFolderAtOnce) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "a file");
    const std::string f = folder ? "nf" : "ne", place = f + "/d", y = f + "/d/y.txt";
    post(f, 0x4000 | 0755);
    post(place, 0x4000 | 0755);
    post(y, 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    postedCopy(y, "y");
    const int64_t yRow = rowId(y);
    const auto [yNode, yId] = numbers(y);
    event(EVENT_DELETED, place);
    ASSERT_EQ(pull(), 0);
    ASSERT_EQ(vt::readFile(local(y)), "y") << "kept for y.txt";
    post(place, folder ? 0x4000 | 0755 : 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(held(), 0) << "nothing waits for the kept folder";
    EXPECT_EQ(count("select count(*) from files where boxId = " + box() + " and name = '" + place +
                    "' and 0 = perms & 8388608"),
              1);
    EXPECT_EQ(std::filesystem::is_directory(local(place)), folder) << "the place is the new entry's";
    const std::string yHere = one("select name from files where id = " + std::to_string(yRow));
    EXPECT_EQ(vt::readFile(local(yHere)), "y") << "y.txt is still live, at " << yHere;
    EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});

    raw(SJson::array({stamped(rawEvent(++nextId_, EVENT_DELETED, yNode, std::to_string(yId), y))}));
    ASSERT_EQ(pull(), 0);
    EXPECT_FALSE(exists(yHere));
    EXPECT_EQ(kept(), 0);
    EXPECT_EQ(std::filesystem::is_directory(local(place)), folder);
    EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  }
  EXPECT_TRUE(sentinelIntact());
}

// The member deleted f/d, whose deletion of y.txt in it comes later, and
// made a file by the name f/d or renamed f/g to it. The kept folder is not
// on disk: y.txt's content was never fetched here (the folder went from the
// disk with the deletion, kept for y.txt's row alone), or the user removed
// it. The file takes the name at once all the same, y.txt's row going out
// of its way as it would on disk; y.txt goes with its deletion when that comes.
TEST_F(Converge, AFileTakesTheNameOfAKeptFolderNotOnDiskAtOnce) {
  struct Case {
    const char* label;
    bool fetched;  // y.txt's content was here, and the user removed the kept folder
    bool renamed;  // f/g renamed to f/d, else a new file of that name
  };
  const Case cases[] = {{"never made here, a new file", false, false},
                        {"never made here, a file renamed", false, true},
                        {"removed by the user, a new file", true, false},
                        {"removed by the user, a file renamed", true, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string f = "nd" + std::to_string(++n), place = f + "/d", y = place + "/y.txt", g = f + "/g";
    post(f, 0x4000 | 0755);
    post(place, 0x4000 | 0755);
    post(y, 0x2000 | 0644);
    if (c.renamed) post(g, 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    if (c.fetched) postedCopy(y, "y");
    if (c.renamed) postedCopy(g, "g");
    const int64_t yRow = rowId(y);
    const auto [yNode, yId] = numbers(y);
    event(EVENT_DELETED, place);
    ASSERT_EQ(pull(), 0);
    ASSERT_EQ(kept(), 1) << "kept for y.txt";
    if (c.fetched) std::filesystem::remove_all(local(place));
    ASSERT_FALSE(exists(place));
    if (c.renamed)
      event(EVENT_RENAMED, g, g, place);
    else
      post(place, 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(held(), 0) << "nothing waits for the kept folder";
    EXPECT_EQ(count("select count(*) from files where boxId = " + box() + " and name = '" + place +
                    "' and perms & 8404992 = 0"),
              1);
    if (c.renamed) {
      EXPECT_EQ(vt::readFile(local(place)), "g");
    }
    EXPECT_NE(one("select name from files where id = " + std::to_string(yRow)).rfind(place + "/", 0), 0u)
        << "y.txt's row lies below no file";

    raw(SJson::array({stamped(rawEvent(++nextId_, EVENT_DELETED, yNode, std::to_string(yId), y))}));
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(count("select perms & 8388608 from files where id = " + std::to_string(yRow)), 8388608);
    EXPECT_EQ(kept(), 0);
    EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  }
  EXPECT_TRUE(sentinelIntact());
}

// A hostile member makes a folder by the name the kept folder f/d went
// aside to, while y.txt still lies in it. That folder is the member's own
// from then on: y.txt going does not take it away, and rows and disk agree.
TEST_F(Converge, AMembersFolderByTheNameAKeptFolderWentAsideToStaysTheirs) {
  post("f", 0x4000 | 0755);
  post("f/d", 0x4000 | 0755);
  post("f/d/y.txt", 0x2000 | 0644);
  post("f/g", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("f/d/y.txt", "y");
  postedCopy("f/g", "g");
  const int64_t yRow = rowId("f/d/y.txt");
  const auto [yNode, yId] = numbers("f/d/y.txt");
  event(EVENT_DELETED, "f/d");
  ASSERT_EQ(pull(), 0);
  event(EVENT_RENAMED, "f/g", "f/g", "f/d");
  ASSERT_EQ(pull(), 0);
  const std::string yHere = one("select name from files where id = " + std::to_string(yRow));
  const std::string aside = yHere.substr(0, yHere.rfind('/'));
  ASSERT_NE(aside, "f/d") << "kept out of the way";
  post(aside, 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  raw(SJson::array({stamped(rawEvent(++nextId_, EVENT_DELETED, yNode, std::to_string(yId), "f/d/y.txt"))}));
  ASSERT_EQ(pull(), 0);
  EXPECT_FALSE(exists(yHere));
  EXPECT_EQ(count("select count(*) from files where boxId = " + box() + " and name = '" + aside + "' and 0 = perms & " +
                  std::to_string(FILE_PERM_DELETED)),
            1);
  EXPECT_TRUE(exists(aside)) << "the member's folder stays";
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  EXPECT_TRUE(sentinelIntact());
}

// The member renamed g to z/g, made z/g/d/b.txt, then moved z/g into w.
// The last rename comes first and waits for w, which is read-only here;
// the file's record comes next, and goes below g/d, where the box's g is
// here; the first rename comes last. It takes g along with the file's row,
// which its record named in it; the waiting rename then takes both into w.
TEST_F(Converge, AFoldersLateRenameTakesAlongTheRowsItsLaterRecordsNamedInIt) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  for (const char* folder : {"g", "g/d", "z", "w"}) post(folder, 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  const int64_t renamedAt = count("select max(microTime) from files where boxId = " + box()) + 1;
  ::chmod(local("w").c_str(), 0555);
  SJson last = rawFileEvent(9101, EVENT_RENAMED, "g", "z/g", "w/g");
  last["microTime"] = std::to_string(renamedAt + 2);
  raw(SJson::array({last}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(held(), 1) << "the last rename waits for w";
  postLagging("z/g/d/b.txt", renamedAt + 1, 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  const std::string b = std::to_string(rowId("g/d/b.txt"));
  ASSERT_NE(b, "0") << "the file's row lies below g/d here";
  renameLate(1, "g", "z/g", renamedAt);
  ASSERT_EQ(pull(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(local("z/g/d")));
  EXPECT_EQ(one("select name from files where id = " + b), "z/g/d/b.txt");
  ::chmod(local("w").c_str(), 0755);
  clock.advanceMs((HELD_LONGEST_PAUSE_S + 1) * 1000);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(local("w/g/d")));
  EXPECT_EQ(one("select name from files where id = " + b), "w/g/d/b.txt");
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  EXPECT_TRUE(sentinelIntact());
}

// The member renamed a to c and b to a, then made a/x. The folder's record
// comes first and goes below a here; the rename of b comes next and waits,
// a having its new name still, its record being one that comes after a later
// one was applied. The pass that only holds it still ends with x in b, as the
// box names it; the first rename then lets the held one through, x along.
TEST_F(Converge, ALateRenameThatOnlyWaitsStillBringsWhatCameIntoItsEntryWhereTheBoxNamesIt) {
  for (const char* folder : {"a", "b"}) post(folder, 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  const int64_t renamedAt = count("select max(microTime) from files where boxId = " + box()) + 1;
  postLagging("a/x", renamedAt + 2);
  ASSERT_EQ(pull(), 0);
  const std::string x = std::to_string(rowId("a/x"));
  ASSERT_NE(x, "0");
  SJson second = rawFileEvent(9101, EVENT_RENAMED, "b", "b", "a");
  second["microTime"] = std::to_string(renamedAt + 1);
  raw(SJson::array({second}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(held(), 1) << "a still has the name";
  EXPECT_EQ(one("select name from files where id = " + x), "b/x");
  EXPECT_TRUE(std::filesystem::is_directory(local("b/x")));
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  renameLate(1, "a", "c", renamedAt);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(one("select name from files where id = " + x), "a/x");
  EXPECT_TRUE(std::filesystem::is_directory(local("a/x")));
  EXPECT_TRUE(std::filesystem::is_directory(local("c")));
  EXPECT_FALSE(exists("b"));
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
}

// The user deleted the folder F/sub here, and the deletion is on its way to
// the provider: its row is in the trash, no deletion of it pulled. A
// member's rename of F that comes late has the compare look at what lay in
// F. The folder stays deleted: only a row that went to the trash with a
// folder the box deleted comes back when the box has it live.
TEST_F(Converge, AFolderTheUserDeletedStaysDeletedWhenALateRenameOfItsFolderIsCompared) {
  post("F", 0x4000 | 0755);
  post("F/sub", 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  const int64_t renamedAt = placeBehindALaterRecord("F/sub");
  const std::string sub = std::to_string(rowId("F/sub"));
  ASSERT_EQ(::rmdir(local("F/sub").c_str()), 0);
  exec("update files set perms = perms | 8388608 where id = " + sub);
  renameLate(9201, "F", "G", renamedAt);
  ASSERT_EQ(pull(), 0);
  ASSERT_TRUE(std::filesystem::is_directory(local("G")));
  EXPECT_FALSE(exists("G/sub"));
  EXPECT_FALSE(exists("F"));
  EXPECT_EQ(count("select perms & 8388608 from files where id = " + sub), 8388608);
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
}

// The member moved p into f, then out of it into w, then deleted f. The
// deletion comes first; the move out next, and waits (w read-only here); the
// move into f comes last. p was not in f when f went: it stays where it is, its file
// with it, until the move out takes it into w.
TEST_F(Converge, AnEntryMovedOutOfAFolderBeforeItsDeletionDoesNotGoWithThatFolder) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  for (const char* folder : {"f", "p", "w"}) post(folder, 0x4000 | 0755);
  post("p/x.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("p/x.txt", "x");
  const std::string p = std::to_string(rowId("p"));
  const int64_t movedAt = count("select max(microTime) from files where boxId = " + box()) + 1;
  ::chmod(local("w").c_str(), 0555);
  // Each from a node of its own: a node's records come in the order of their numbers.
  SJson out = rawFileEvent(1, EVENT_RENAMED, "p", "f/p", "w/p");
  out["nodeId"] = "5";
  out["microTime"] = std::to_string(movedAt + 1);
  SJson gone = rawFileEvent(9301, EVENT_DELETED, "f");
  gone["microTime"] = std::to_string(movedAt + 2);
  raw(SJson::array({gone}));
  ASSERT_EQ(pull(), 0);
  ASSERT_FALSE(exists("f"));
  raw(SJson::array({out}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(held(), 1) << "the move out waits for w";
  renameLate(1, "p", "f/p", movedAt);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(vt::readFile(local("p/x.txt")), "x");
  EXPECT_EQ(one("select name || '|' || (perms & 8388608) from files where id = " + p), "p|0");
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  ::chmod(local("w").c_str(), 0755);
  clock.advanceMs((HELD_LONGEST_PAUSE_S + 1) * 1000);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(vt::readFile(local("w/p/x.txt")), "x");
  EXPECT_EQ(one("select name || '|' || (perms & 8388608) from files where id = " + p), "w/p|0");
  EXPECT_FALSE(exists("p"));
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
}

// The member moved P into D, then deleted P/k/x.txt, P/k and D. The
// deletions of k and D come first: k stays on disk at P/k for x.txt. The
// move comes next and takes P off the disk with D, but for what is still
// live in it: P/k stays where it is on disk, and is the box's deleted folder
// there still, not a folder of the user's. Once x.txt's deletion comes, k
// and P go, and nothing the pull made is left for a folder pass to post.
TEST_F(Converge, AFolderKeptBelowAnEntryThatLeftTheDiskStaysWhereItIsAndGoesWhenEmptied) {
  for (const char* folder : {"D", "P", "P/k"}) post(folder, 0x4000 | 0755);
  post("P/k/x.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("P/k/x.txt", "x");
  const int64_t movedAt = count("select max(microTime) from files where boxId = " + box()) + 1;
  SJson fileGoes = rawFileEvent(2, EVENT_DELETED, "P/k/x.txt");
  fileGoes["nodeId"] = "4";
  fileGoes["microTime"] = std::to_string(movedAt + 1);
  SJson kGoes = rawFileEvent(9311, EVENT_DELETED, "P/k");
  kGoes["microTime"] = std::to_string(movedAt + 2);
  SJson dGoes = rawFileEvent(9312, EVENT_DELETED, "D");
  dGoes["microTime"] = std::to_string(movedAt + 3);
  raw(SJson::array({kGoes, dGoes}));
  ASSERT_EQ(pull(), 0);
  ASSERT_TRUE(exists("P/k/x.txt")) << "kept for the file, whose deletion is still to come";
  renameLate(1, "P", "D/P", movedAt);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(vt::readFile(local("P/k/x.txt")), "x");
  EXPECT_EQ(count("select count(*) from settings where section = 'pullOverlay' and value like '%\"to\":\"P/k\"%'"), 1)
      << "the folder kept for x.txt is where it is on disk";
  EXPECT_TRUE(logLines("keeping folder without a row").empty()) << "the kept folder is the box's";
  raw(SJson::array({fileGoes}));
  ASSERT_EQ(pull(), 0);
  EXPECT_FALSE(exists("P"));
  EXPECT_EQ(kept(), 0);
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
}

// The member moved G into P, made the folder P/G/y, renamed P/G back to G
// and deleted P. The first rename waits while P is read-only, what came
// after it waits behind it. When P heals, the first rename meets P's
// deletion still to come: G left P before that deletion, so it did not go
// with it and stays live at G, with what it holds.
TEST_F(Converge, AnEntryMovedOutOfAFolderBeforeTheFolderIsDeletedStaysLive) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  post("P", 0x4000 | 0755);
  post("G", 0x4000 | 0755);
  post("G/x.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  placed("G/x.txt", "x");
  const std::string g = std::to_string(rowId("G"));
  ::chmod(local("P").c_str(), 0555);
  const SJson into = on(EVENT_RENAMED, "G", "G", "P/G");
  SJson made = stamped(fileRecord("P/G/y", 0x4000 | 0755));
  made["nodeId"] = "3";
  made["id"] = std::to_string(++nextId_);
  raw(SJson::array({into, made, on(EVENT_RENAMED, "G", "P/G", "G"), on(EVENT_DELETED, "P")}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(held(), 4);
  ::chmod(local("P").c_str(), 0755);
  clock.advanceMs((HELD_LONGEST_PAUSE_S + HELD_TICK_S) * 1000);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(one("select name || '|' || (perms & 8388608) from files where id = " + g), "G|0");
  EXPECT_EQ(vt::readFile(local("G/x.txt")), "x");
  EXPECT_TRUE(std::filesystem::is_directory(local("G/y")));
  EXPECT_FALSE(exists("P"));
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  EXPECT_TRUE(sentinelIntact());
}

// The member made x/P in the folder x, deleted both, made a file x and
// renamed it to y. The rename comes before the records of P and of the file
// (their node lags): P's row goes to the trash while the rename waits, the
// kind of what it renames not known then. Once the file's record comes, P
// lies in the trash below x, where its folder had it: a file's rename takes
// nothing below its path along.
TEST_F(Converge, ARowInTheTrashStaysBelowItsFolderWhenALateFileOfThatNameIsRenamed) {
  post("x", 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  const int64_t at = madeAt("x") + 1;
  const auto [node, id] = numbers("x");
  const auto timed = [](SJson record, int64_t microTime) {
    record["microTime"] = std::to_string(microTime);
    return record;
  };
  // P and the file lag on node 9, numbered 1 and 2 there.
  raw(SJson::array({timed(rawEvent(9301, EVENT_DELETED, node, std::to_string(id)), at + 2)}));
  ASSERT_EQ(pull(), 0);
  raw(SJson::array({timed(rawEvent(9302, EVENT_DELETED, 9, "1"), at + 1),
                    timed(rawEvent(9303, EVENT_RENAMED, 9, "2", "x", "y"), at + 4)}));
  ASSERT_EQ(pull(), 0);
  postLagging("x/P", at);
  ASSERT_EQ(pull(), 0);
  postLagging("x", at + 3, 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(one("select name || '|' || (perms & 8388608) from files where nodeId = 9 and serverId = 2"), "y|0");
  EXPECT_EQ(one("select name || '|' || (perms & 8388608) from files where nodeId = 9 and serverId = 1"),
            "x/P|8388608");
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
}

// The member moved e into f and out again, deleted f, made a new folder f
// and renamed it to g. The deletion comes first, the move into f next (e
// goes to the trash with the folder it went into, as far as known then),
// then the rename to g, and the move out last; the new f's record comes
// before the move into f, or after it. The records tell that e had left f
// when f was deleted: it never goes into the new f, and comes back live at
// the end, though its row in the trash has followed the new f's rename by
// its path.
TEST_F(Converge, AnEntryThatLeftAFolderBeforeItsDeletionComesBackWhenANewFolderOfThatNameIsRenamed) {
  struct Case {
    std::string f, e, g;
    bool newFolderFirst;
  };
  int64_t lagging = 0;  // the new folders' numbers on node 9, in the order they come
  for (const Case& c : {Case{"f", "e", "g", true}, Case{"h", "k", "j", false}}) {
    SCOPED_TRACE(c.f);
    post(c.f, 0x4000 | 0755);
    post(c.e, 0x4000 | 0755);
    ASSERT_EQ(pull(), 0);
    const std::string e = std::to_string(rowId(c.e));
    const auto [eNode, eId] = numbers(c.e);
    const auto [fNode, fId] = numbers(c.f);
    const int64_t at = count("select max(microTime) from files where boxId = " + box()) + 1;
    const auto timed = [](SJson record, int64_t microTime, const char* node) {
      record["microTime"] = std::to_string(microTime);
      record["nodeId"] = node;
      return record;
    };
    raw(SJson::array({timed(rawEvent(++nextId_, EVENT_DELETED, fNode, std::to_string(fId)), at + 3, "3")}));
    ASSERT_EQ(pull(), 0);
    const auto newFolder = [&] {
      postLagging(c.f, at + 4);
      ++lagging;
      ASSERT_EQ(pull(), 0);
    };
    if (c.newFolderFirst) newFolder();
    SJson into = rawEvent(++nextId_, EVENT_RENAMED, eNode, std::to_string(eId), c.e, c.f + "/" + c.e);
    raw(SJson::array({timed(into, at + 1, c.newFolderFirst ? "4" : "6")}));
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(one("select perms & 8388608 from files where id = " + e), "8388608")
        << "gone with " << c.f << ", as far as known: not into the new one";
    EXPECT_FALSE(exists(c.f + "/" + c.e));
    if (!c.newFolderFirst) newFolder();
    raw(SJson::array({timed(rawEvent(++nextId_, EVENT_RENAMED, 9, std::to_string(lagging), c.f, c.g), at + 5, "3")}));
    ASSERT_EQ(pull(), 0);
    SJson out = rawEvent(++nextId_, EVENT_RENAMED, eNode, std::to_string(eId), c.f + "/" + c.e, c.e);
    raw(SJson::array({timed(out, at + 2, c.newFolderFirst ? "5" : "7")}));
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(held(), 0);
    EXPECT_EQ(one("select name || '|' || (perms & 8388608) from files where id = " + e), c.e + "|0");
    EXPECT_TRUE(std::filesystem::is_directory(local(c.e)));
    EXPECT_TRUE(std::filesystem::is_directory(local(c.g)));
    EXPECT_FALSE(exists(c.f));
    EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  }
}

// The member renamed T to U, made a new T and moved U into it, then deleted
// T/U. The move into T and the deletion come first: by the path it has here
// the move puts the folder into itself, and counts for no member. When the
// rename to U comes, the move is the member's after all, and the folder lies
// in the trash by the path it had at its deletion.
TEST_F(Converge, AFolderInTheTrashTakesTheNameOfAMoveThatCountsOnceTheRenameBeforeItComes) {
  post("T", 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  const int64_t renamedAt = placeBehindALaterRecord("T");
  const std::string t = std::to_string(rowId("T"));
  raw(SJson::array({on(EVENT_RENAMED, "T", "U", "T/U"), on(EVENT_DELETED, "T")}));
  ASSERT_EQ(pull(), 0);
  renameLate(9202, "T", "U", renamedAt);
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select name from files where id = " + t), "T/U");
  EXPECT_EQ(count("select perms & 8388608 from files where id = " + t), 8388608);
  EXPECT_FALSE(exists("T"));
  EXPECT_FALSE(exists("U"));
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
}

// A second file of the name of an entry here is kept apart, its content not
// fetched while the name is the other's. The entry leaves the name, a file
// or a folder, deleted or renamed away: the file kept apart has it to itself
// and is fetched. A folder deleted and kept on disk for a file still live in
// it holds the name until it goes, with that file's deletion.
TEST_F(Converge, AFileKeptApartByANameIsFetchedOnceTheEntryThatHadItLeavesTheDisk) {
  exec("update boxes set state = state | " + std::to_string(BOX_LOCAL_COPIES) + " where id = " + box());
  struct Case {
    const char* label;
    bool folder;
    bool renamed;
    bool liveInside;  // the folder holds a file whose deletion comes after the folder's, in the next pull
  };
  const std::vector<Case> cases = {
      {"a file deleted", false, false, false},
      {"a file renamed away", false, true, false},
      {"a folder deleted", true, false, false},
      {"a folder renamed away", true, true, false},
      {"a folder deleted and kept on disk for a file in it", true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string p = "k" + std::to_string(++n), name = p + "/a.txt";
    post(p, 0x4000 | 0755);
    post(name, c.folder ? 0x4000 | 0755 : 0x2000 | 0644);
    if (c.liveInside) post(name + "/f.txt", 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    if (!c.folder) placed(name, "a");
    if (c.liveInside) placed(name + "/f.txt", "f");
    const int64_t apart = keptApartBy(name);
    const auto fetched = [&] {
      return (count("select state from files where id = " + std::to_string(apart)) & FILE_SUBSCRIBED) != 0;
    };
    ASSERT_FALSE(fetched());
    if (c.renamed) {
      event(EVENT_RENAMED, name, name, p + "/b.txt");
    } else {
      event(EVENT_DELETED, name);
    }
    ASSERT_EQ(pull(), 0);
    if (c.liveInside) {
      EXPECT_EQ(vt::readFile(local(name + "/f.txt")), "f") << "kept for the file";
      EXPECT_FALSE(fetched()) << "the kept folder holds the name";
      event(EVENT_DELETED, name + "/f.txt");
      ASSERT_EQ(pull(), 0);
    }
    EXPECT_TRUE(fetched());
    EXPECT_FALSE(exists(name));
  }
  EXPECT_TRUE(sentinelIntact());
}

}  // namespace

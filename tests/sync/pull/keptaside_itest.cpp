// Folders the box deleted and the pull keeps on disk for what is still live in them are the pull's while nothing in them is the user's: the folder pass posts none of them, where they lie or inside a folder gone aside to a conflict name; it posts the user's own entries beside them, and one that holds an entry of the user's (or a folder the user makes where one is off disk) as the user's new folder at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sync/pull/events_fixture.h"
#include "sync/pull/folderpass.h"

namespace {

using vt::folderPassOver;

class KeptFolders : public vt::EventsHome {
 protected:
  // `p`/d and `p`/d/e deleted alone, each kept on disk for a file in it
  // whose deletion is still to come, and the file `p`/g beside them.
  void keptInsideKept(const std::string& p) {
    post(p, 0x4000 | 0755);
    for (const std::string& folder : {p + "/d", p + "/d/e"}) post(folder, 0x4000 | 0755);
    for (const std::string& file : {p + "/d/y.txt", p + "/d/e/z.txt", p + "/g"}) post(file, 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    for (const std::string& file : {p + "/d/y.txt", p + "/d/e/z.txt", p + "/g"}) postedCopy(file, file);
    event(EVENT_DELETED, p + "/d/e");
    ASSERT_EQ(pull(), 0);
    event(EVENT_DELETED, p + "/d");
    ASSERT_EQ(pull(), 0);
    ASSERT_TRUE(exists(p + "/d/e/z.txt")) << "kept for z.txt";
  }
  // The folder row `path` as the user's folder posted.
  void postedFolder(const std::string& path) {
    exec("insert into files (microTime, boxId, nodeId, serverId, perms, objectName, name, state) values (0, " + box() +
         ", 0, -1, 16384, 'posted-" + path + "', '" + path + "', 0)");
  }
  // The live row of `path` (a deleted one of the name may come first).
  int64_t liveRowId(const std::string& path) const {
    return std::stoll(one("select id from files where boxId = " + box() + " and name = '" + path +
                          "' and 0 = perms & " + std::to_string(FILE_PERM_DELETED)));
  }
  int64_t keptFolders() const {
    return count("select count(*) from settings where section = '" + std::string(PULL_OVERLAY) +
                 "' and key like '%|kept|%'");
  }
  // The member's deletions of the files, as they come; their rows are found
  // at `here` (where the pull put them, in the same order) when given.
  void deleted(const std::vector<std::string>& files, const std::vector<std::string>& here = {}) {
    for (size_t i = 0; i < files.size(); ++i) {
      const auto [node, id] = numbers(here.empty() ? files[i] : here[i]);
      raw(vt::Standin::Json::array({stamped(rawEvent(++nextId_, EVENT_DELETED, node, std::to_string(id), files[i]))}));
    }
  }
  int64_t nextId_ = 900;
};

// Kept where it lies with nothing of the user's in it, the folder is no new
// folder of the user's, nor is the one kept inside it: the pass over the
// folder above posts only the user's own folder beside them. Once what the
// box had in them has left, the one the user put a file in stays for it
// alone: theirs from then on, the pass posts it; the other goes.
TEST_F(KeptFolders, AKeptFolderIsNotPostedAsTheUsersWhileTheBoxHasEntriesInIt) {
  ASSERT_NO_FATAL_FAILURE(keptInsideKept("p"));
  std::filesystem::create_directories(local("p/mine"));
  EXPECT_EQ(folderPassOver(rowId("p")), std::vector<std::string>{"new Team/p/mine"});

  vt::writeFile(local("p/d/u.txt"), "mine");
  deleted({"p/d/y.txt", "p/d/e/z.txt"});
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(vt::readFile(local("p/d/u.txt")), "mine");
  EXPECT_FALSE(exists("p/d/e")) << "the pull's, gone with what it was kept for";
  EXPECT_EQ(folderPassOver(rowId("p")), (std::vector<std::string>{"new Team/p/d", "new Team/p/mine"}));
  EXPECT_TRUE(sentinelIntact());
}

// The user put a file in p/d; the member renamed p/g to p/d. p/d goes aside
// to a conflict name, the user's folder while it holds their file, which the pass posts
// with the user's file; p/d/e inside it stays the pull's, kept for z.txt,
// and is posted neither with it nor when the pass goes over the folder. It
// goes when z.txt's deletion comes, as where it lay.
TEST_F(KeptFolders, AKeptFolderInsideOneGoneAsideToAConflictNameStaysThePulls) {
  ASSERT_NO_FATAL_FAILURE(keptInsideKept("q"));
  vt::writeFile(local("q/d/u.txt"), "mine");
  const int64_t zRow = rowId("q/d/e/z.txt");
  const auto [zNode, zId] = numbers("q/d/e/z.txt");
  event(EVENT_RENAMED, "q/g", "q/g", "q/d");
  ASSERT_EQ(pull(), 0);
  const std::string aside = "q/d (conflict)";
  ASSERT_EQ(vt::readFile(local(aside + "/u.txt")), "mine");
  EXPECT_EQ(folderPassOver(rowId("q")), std::vector<std::string>{"new Team/" + aside});
  postedFolder(aside);
  EXPECT_EQ(folderPassOver(rowId(aside)), std::vector<std::string>{"new Team/" + aside + "/u.txt"});

  const std::string zHere = one("select name from files where id = " + std::to_string(zRow));
  ASSERT_EQ(zHere, aside + "/e/z.txt");
  raw(vt::Standin::Json::array({stamped(rawEvent(++nextId_, EVENT_DELETED, zNode, std::to_string(zId), "q/d/e/z.txt"))}));
  ASSERT_EQ(pull(), 0);
  EXPECT_FALSE(exists(aside + "/e")) << "the pull's kept folder went with what it was kept for";
  EXPECT_EQ(vt::readFile(local(aside + "/u.txt")), "mine");
  EXPECT_TRUE(sentinelIntact());
}

// The user put a file in v/d and the member renamed v/g to v/d: v/d went
// aside to a conflict name with the user's file. The user takes the file
// away before any pass posts the folder: what is left in it is the box's
// alone, so the folder is the pull's again and no pass posts it. Once the
// deletions of the box's files come, nothing is left in it and it goes, as
// the kept folder would where it lay.
TEST_F(KeptFolders, AKeptFolderGoneAsideGoesOnceNeitherTheBoxNorTheUserHasAnythingInIt) {
  ASSERT_NO_FATAL_FAILURE(keptInsideKept("v"));
  vt::writeFile(local("v/d/u.txt"), "mine");
  event(EVENT_RENAMED, "v/g", "v/g", "v/d");
  ASSERT_EQ(pull(), 0);
  const std::string aside = "v/d (conflict)";
  ASSERT_EQ(vt::readFile(local(aside + "/u.txt")), "mine");
  std::filesystem::remove(local(aside + "/u.txt"));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(folderPassOver(rowId("v")), std::vector<std::string>{}) << "nothing of the user's is in it any more";

  deleted({"v/d/y.txt", "v/d/e/z.txt"}, {aside + "/y.txt", aside + "/e/z.txt"});
  ASSERT_EQ(pull(), 0);
  EXPECT_FALSE(exists(aside)) << "the pull's, gone with what it was kept for";
  EXPECT_EQ(keptFolders(), 0);
  EXPECT_EQ(folderPassOver(rowId("v")), std::vector<std::string>{});
  EXPECT_TRUE(sentinelIntact());
}

// A member deletes the folder d without the file in it, twice over, each
// time renaming a file of theirs to d: each kept folder goes out of the way
// of the file that takes the name with what is live in it, and comes back
// to it once the name is free; no rename waits.
TEST_F(KeptFolders, EveryKeptFolderOfANameGoesOutOfTheWayOfTheNextEntry) {
  const auto deleteLive = [&](const std::string& name) {
    const std::string numbers = one("select nodeId || '|' || serverId from files where boxId = " + box() +
                                    " and name = '" + name + "' and perms & 8388608 = 0");
    ASSERT_FALSE(numbers.empty()) << name;
    const size_t bar = numbers.find('|');
    raw(vt::Standin::Json::array({stamped(
        rawEvent(++nextId_, EVENT_DELETED, std::stoll(numbers.substr(0, bar)), numbers.substr(bar + 1), name))}));
    ASSERT_EQ(pull(), 0);
  };
  // Each kept folder's file fetched here, or in the rows alone.
  for (const bool fetched : {true, false}) {
    SCOPED_TRACE(fetched ? "fetched" : "in the rows alone");
    const std::string p = fetched ? "on" : "rows";
    post(p, 0x4000 | 0755);
    const std::string d = p + "/d";
    const std::vector<std::string> kept{"y.txt", "z.txt"}, renamed{p + "/g", p + "/h"};
    for (size_t round = 0; round < kept.size(); ++round) {
      SCOPED_TRACE(kept[round]);
      const std::string file = d + "/" + kept[round];
      const std::string& other = renamed[round];
      post(d, 0x4000 | 0755);
      for (const std::string& f : {file, other}) post(f, 0x2000 | 0644);
      ASSERT_EQ(pull(), 0);
      postedCopy(other, other);
      if (fetched) postedCopy(file, file);
      ASSERT_NO_FATAL_FAILURE(deleteLive(d));
      ASSERT_EQ(exists(file), fetched) << "kept for it";
      event(EVENT_RENAMED, other, other, d);
      ASSERT_EQ(pull(), 0);
      EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
      EXPECT_EQ(vt::readFile(local(d)), other);
      // The member deletes the file that took the name.
      if (round + 1 < kept.size()) {
        ASSERT_NO_FATAL_FAILURE(deleteLive(d));
        ASSERT_FALSE(exists(d));
      }
    }
    // Each kept file lies where its row names it, off the name d.
    for (const std::string& file : kept) {
      const std::string here = one("select name from files where boxId = " + box() + " and name like '" + p + "/%/" +
                                   file + "' and perms & 8388608 = 0");
      EXPECT_FALSE(here.empty()) << file;
      EXPECT_NE(here, d + "/" + file);
      EXPECT_EQ(exists(here), fetched) << here;
    }
  }
  EXPECT_TRUE(sentinelIntact());
}

// The user puts a file in the kept folder inside a kept folder: it reaches
// the box at once, as a file in a new folder of the user's would. Each kept
// folder on its way is posted as the user's new folder at its place, then
// the file in it; the box's files in them stay where they are. Once their
// deletions come, the folders stay, the user's, with the user's file.
TEST_F(KeptFolders, AUsersEntryInAKeptFolderReachesTheBoxAtOnce) {
  ASSERT_NO_FATAL_FAILURE(keptInsideKept("r"));
  vt::writeFile(local("r/d/e/u.txt"), "mine");
  EXPECT_EQ(folderPassOver(rowId("r")), std::vector<std::string>{"new Team/r/d"});
  postedFolder("r/d");
  EXPECT_EQ(folderPassOver(liveRowId("r/d")), std::vector<std::string>{"new Team/r/d/e"});
  postedFolder("r/d/e");
  EXPECT_EQ(folderPassOver(liveRowId("r/d/e")), std::vector<std::string>{"new Team/r/d/e/u.txt"});

  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(keptFolders(), 0) << "the user's folders now, kept by the pull no more";
  deleted({"r/d/y.txt", "r/d/e/z.txt"});
  ASSERT_EQ(pull(), 0);
  EXPECT_FALSE(exists("r/d/y.txt"));
  EXPECT_FALSE(exists("r/d/e/z.txt"));
  EXPECT_EQ(vt::readFile(local("r/d/e/u.txt")), "mine");
  EXPECT_EQ(folderPassOver(liveRowId("r/d")), std::vector<std::string>{});
  EXPECT_TRUE(sentinelIntact());
}

// A folder the box deleted is kept for a file of the box still live in it,
// and is not on disk: the file was never fetched here, or the user removed
// the folder with it. The user makes a folder of that name: it is the
// user's new folder, posted at once; the kept folder becomes it, the box's
// file staying in it until its own deletion comes.
TEST_F(KeptFolders, AFolderTheUserMakesWhereAKeptFolderIsNotOnDiskIsPosted) {
  const struct {
    const char* why;
    std::string top;
    bool fetched;
  } cases[] = {{"its file never fetched", "s", false}, {"removed by the user", "t", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string k = c.top + "/k", z = c.top + "/k/z.txt";
    post(c.top, 0x4000 | 0755);
    post(k, 0x4000 | 0755);
    post(z, 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    if (c.fetched) postedCopy(z, z);
    event(EVENT_DELETED, k);
    ASSERT_EQ(pull(), 0);
    ASSERT_EQ(keptFolders(), 1);
    std::filesystem::remove_all(local(k));
    ASSERT_EQ(pull(), 0);

    std::filesystem::create_directories(local(k));
    EXPECT_EQ(folderPassOver(rowId(c.top)), std::vector<std::string>{"new Team/" + k});
    postedFolder(k);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(keptFolders(), 0);
    deleted({z});
    ASSERT_EQ(pull(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(local(k)));
    EXPECT_EQ(folderPassOver(rowId(c.top)), std::vector<std::string>{});
  }
  EXPECT_TRUE(sentinelIntact());
}

// A kept folder of a long name holding a file of the user's goes aside to
// its conflict name cut short to fit, the next free one when a member's file
// not fetched here has the first: never to a name the box gives a live entry.
TEST_F(KeptFolders, AKeptFolderOfALongNameGoesAsideToAConflictNameCutShort) {
  const std::string longName(250, 'k');
  const std::string first = longName.substr(0, 255 - 11) + " (conflict)";
  const std::string second = longName.substr(0, 255 - 13) + " (conflict 2)";
  post(longName, 0x4000 | 0755);
  for (const std::string& file : {longName + "/y.txt", std::string("r.txt"), first}) post(file, 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  for (const std::string& file : {longName + "/y.txt", std::string("r.txt")}) postedCopy(file, file);
  event(EVENT_DELETED, longName);
  ASSERT_EQ(pull(), 0);
  ASSERT_TRUE(exists(longName + "/y.txt")) << "kept for it";
  vt::writeFile(local(longName + "/u.txt"), "mine");
  event(EVENT_RENAMED, "r.txt", "r.txt", longName);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(vt::readFile(local(longName)), "r.txt");
  EXPECT_EQ(vt::readFile(local(second + "/u.txt")), "mine");
  EXPECT_FALSE(exists(first)) << "the box's entry, not fetched here";
  EXPECT_TRUE(sentinelIntact());
}

}  // namespace

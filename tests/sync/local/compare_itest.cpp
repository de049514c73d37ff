// The decision for each folder entry, over a real box on disk and its rows: one table of situations, the absence life cycle in network mode, dates in two zones.
#include "sync/local/compare.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "core/datapaths.h"
#include "sync/local/dbwalk.h"
#include "sync/local/folderscan_fixture.h"
#include "sync/local/postingrecord.h"

namespace fs = std::filesystem;

namespace {

class EntryComparison : public vt::FolderHome {
 protected:
  // One walk of the folder `dir` of box `boxId`, as its thread runs it.
  int64_t pass(int64_t boxId, const std::string& dir, int64_t folderRow) {
    adds.clear();
    dels.clear();
    claim(folderRow);
    return dbFsSync(boxId, boxName(boxId), dir, adds, dels);
  }
  static std::vector<std::string> names(const SyncEntryList& list, bool withDeletable) {
    std::vector<std::string> out;
    for (const syncEntry& e : list) {
      std::string n = e.fs.name.empty() ? e.db.name : e.fs.name;
      out.push_back(n.substr(n.rfind('/') + 1) + (withDeletable ? ":" + std::to_string(e.deletable) : ""));
    }
    return out;
  }
  // The file's version rows with their checksum in upper case, as another client may write it.
  void upperSum(int64_t fileId) const {
    Raw(dbFile()).exec("update versions set chkSum = upper(chkSum) where fileId = " + std::to_string(fileId));
  }
  SyncEntryList adds, dels;
};

TEST_F(EntryComparison, DecisionTable) {
  vt::FakeClock clock;
  int64_t b = box("B");
  std::string outside = homePath("outside.txt");
  vt::writeFile(outside, "outside");
  int64_t now = fakeNow();
  // Each case works in a folder of its own, B/c<n>; names in the
  // expectations are relative to it.
  struct Case {
    const char* name;
    bool network;
    std::function<void(const std::string& dir, const std::string& rel)> setup;
    std::vector<std::string> posts;
    std::vector<std::string> adds;
    std::vector<std::string> dels;  // name:deletable
    bool digestStorable = true;
  };
  auto disk = [&](const std::string& rel) { return boxRoot() + rel; };
  std::vector<Case> cases = {
      {"new file", false, [&](auto&, auto& rel) { vt::writeFile(disk(rel + "/x"), "new"); }, {}, {"x"}, {}},
      {"new folder", false, [&](auto&, auto& rel) { fs::create_directories(disk(rel + "/sub")); }, {}, {"sub"}, {}},
      {"new file, young, network", true,
       [&](auto&, auto& rel) {
         vt::writeFile(disk(rel + "/x"), "new");
         setTimes(rel + "/x", now - 5);
       },
       {}, {}, {}, false},
      {"new file, old, network", true,
       [&](auto&, auto& rel) {
         vt::writeFile(disk(rel + "/x"), "new");
         setTimes(rel + "/x", now - 60);
       },
       {}, {"x"}, {}},
      {"placed file missing", false, [&](auto& dir, auto&) { rowFor(b, dir + "/x"); }, {}, {}, {"x:1"}},
      {"file never on this disk", false, [&](auto& dir, auto&) { rowFor(b, dir + "/x", FILE_SUBSCRIBED, 0); }, {}, {},
       {}},
      {"file posted from here missing", false,
       [&](auto& dir, auto&) { rowFor(b, dir + "/x", FILE_SUBSCRIBED, VERSION_MADE_HERE); }, {}, {}, {"x:1"}},
      {"folder missing", false, [&](auto& dir, auto&) { folder(b, dir + "/sub", false); }, {}, {}, {"sub:1"}},
      {"zap, file present", false,
       [&](auto& dir, auto&) { file(b, dir + "/x", "zap", FILE_SUBSCRIBED | FILE_ZAP_REQUEST); }, {}, {}, {"x:1"}},
      {"zap, file present, network", true,
       [&](auto& dir, auto&) { file(b, dir + "/x", "zap", FILE_SUBSCRIBED | FILE_ZAP_REQUEST); }, {}, {}, {"x:1"}},
      {"changed but young, network", true,
       [&](auto& dir, auto& rel) {
         file(b, dir + "/x", "old");
         vt::writeFile(disk(rel + "/x"), "new content");
         setTimes(rel + "/x", now - 5);
       },
       {}, {}, {}, false},
      {"changed and old, network", true,
       [&](auto& dir, auto& rel) {
         file(b, dir + "/x", "old");
         vt::writeFile(disk(rel + "/x"), "new content");
         setTimes(rel + "/x", now - 60);
       },
       {"version x"}, {}, {}},
      {"folder became file", false,
       [&](auto& dir, auto& rel) {
         folder(b, dir + "/sub", false);
         vt::writeFile(disk(rel + "/sub"), "file now");
       },
       {"remove sub"}, {"sub"}, {}},
      {"unsubscribed row, file on disk", false, [&](auto& dir, auto&) { file(b, dir + "/x", "u", 0); },
       {"subscribe x"}, {}, {}},
      {"unsubscribed row, newest version corrupt", false,
       [&](auto& dir, auto&) { file(b, dir + "/x", "u", 0, VERSION_CACHED | VERSION_CORRUPT); }, {}, {}, {}},
      // Numbered below it on its node: the older one, though it came later.
      {"unsubscribed row, newest version corrupt, an older one arrived after it", false,
       [&](auto& dir, auto&) {
         const int64_t id = file(b, dir + "/x", "u", 0, VERSION_CACHED | VERSION_CORRUPT);
         Raw(dbFile()).exec("insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, "
                            "objectName, state) values (1, " + std::to_string(id) + ", 1, 8, 1, '2025-01-01 00:00:00', "
                            "'', 1, 'late" + dir + "', 0)");
       },
       {}, {}, {}},
      {"file became folder", false,
       [&](auto& dir, auto& rel) {
         rowFor(b, dir + "/x");
         fs::create_directories(disk(rel + "/x"));
       },
       {"remove x"}, {"x"}, {}},
      {"touched, same content", false,
       [&](auto& dir, auto& rel) {
         file(b, dir + "/x", "same");
         setTimes(rel + "/x", now - 60);
       },
       {}, {}, {}},
      {"touched, same content, sum stored in upper case", false,
       [&](auto& dir, auto& rel) {
         upperSum(file(b, dir + "/x", "same"));
         setTimes(rel + "/x", now - 60);
       },
       {}, {}, {}},
      {"content changed", false,
       [&](auto& dir, auto& rel) {
         file(b, dir + "/x", "old");
         vt::writeFile(disk(rel + "/x"), "new content");
       },
       {"version x"}, {}, {}},
      {"same size and date, other content", false,
       [&](auto& dir, auto& rel) {
         file(b, dir + "/x", "aaaa");
         vt::writeFile(disk(rel + "/x"), "bbbb");
         setTimes(rel + "/x", now - 120);
       },
       {}, {}, {}},
      {"owner execute bit set", false,
       [&](auto& dir, auto& rel) {
         file(b, dir + "/x", "run");
         fs::permissions(disk(rel + "/x"), fs::perms::owner_exec, fs::perm_options::add);
       },
       {"perm x"}, {}, {}},
      {"row without the known-mode bit", false,
       [&](auto& dir, auto& rel) {
         vt::writeFile(disk(rel + "/x"), "m");
         setTimes(rel + "/x", now - 120);
         rowFor(b, dir + "/x", FILE_SUBSCRIBED, VERSION_CACHED, 0x2000);
       },
       {"perm x"}, {}, {}},
      {"ignored names", false,
       [&](auto&, auto& rel) {
         for (const char* n : {".hidden", "x~", "~lock", "Thumbs.db", "desktop.ini"}) vt::writeFile(disk(rel + "/" + n), "i");
       },
       {}, {}, {}},
      {"file replaced by a link", false,
       [&](auto& dir, auto& rel) {
         rowFor(b, dir + "/x");
         fs::create_symlink(outside, disk(rel + "/x"));
       },
       {}, {}, {"x:1"}},
      {"links to the outside, dangling link", false,
       [&](auto&, auto& rel) {
         fs::create_symlink(outside, disk(rel + "/lf"));
         fs::create_symlink(homePath(""), disk(rel + "/ld"));
         fs::create_symlink(homePath("nowhere"), disk(rel + "/dangling"));
       },
       {}, {}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = "c" + std::to_string(++n);
    std::string rel = "B/" + dir;
    int64_t row = folder(b, dir);
    setSetting("enableNetworkMode", c.network ? "1" : "0");
    c.setup(dir, rel);
    clearPosts();
    int64_t hashesBefore = fileChkSumCount();
    ASSERT_EQ(pass(b, dir, row), 0);
    std::vector<std::string> expected;
    for (const std::string& p : c.posts) {
      size_t sp = p.find(' ');
      std::string verb = p.substr(0, sp), target = p.substr(sp + 1);
      expected.push_back(verb + " " + (verb == "subscribe" ? dir + "/" + target : rel + "/" + target));
    }
    EXPECT_EQ(posts(), expected);
    EXPECT_EQ(names(adds, false), c.adds);
    EXPECT_EQ(names(dels, true), c.dels);
    EXPECT_EQ(threadBlock().digestStorable == 1, c.digestStorable);
    for (const syncEntry& a : adds) {
      if (a.fs.size >= 0) {
        EXPECT_EQ(a.fs.chkSum, getFileChkSum(a.fs.name, false));
      }
    }
    if (std::string(c.name).find("link") != std::string::npos) {
      EXPECT_EQ(fileChkSumCount(), hashesBefore);
    }
  }
  EXPECT_EQ(vt::readFile(outside), "outside");

  // With chkSum "1" the unchanged-looking file is read and its new content posted.
  setSetting("enableNetworkMode", "0");
  setSetting("chkSum", "1");
  int64_t row = folder(b, "sum");
  file(b, "sum/x", "aaaa");
  vt::writeFile(boxRoot() + "B/sum/x", "bbbb");
  setTimes("B/sum/x", now - 120);
  upperSum(file(b, "sum/y", "unchanged"));
  clearPosts();
  ASSERT_EQ(pass(b, "sum", row), 0);
  EXPECT_EQ(posts(), std::vector<std::string>{"version B/sum/x"});
}

// A placement cut short after its move but before its record leaves the
// file's newest version on disk under a row that names the old one: the
// comparison records it instead of posting the same change again.
TEST_F(EntryComparison, TheNewestVersionFoundOnDiskIsRecordedNotPostedAgain) {
  // The parked post below goes into the data folder's post/, where the pass
  // looks for it, not into the current folder.
  ASSERT_EQ(setDataPaths(dataDir()), 0);
  int64_t b = box("B");
  Raw(dbFile()).exec("update boxes set uid = 'u1' where id = " + std::to_string(b));
  const std::string newest = "newest content";
  std::string newestSum = HashOfString(newest, "sha-1"), capitals = newestSum;
  for (char& ch : newestSum) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (char& ch : capitals) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string onDisk;
    int64_t serverId;    // of the newest version row
    std::string chkSum;  // of the newest version row
    bool recorded;
    bool ownPostParked = false;  // this client's post of it lost its reply: post/<id>/posting is there
    bool olderArrivesLate = false;  // a version the provider took before it is stored after it
  } cases[] = {
      {"equal content", newest, 12, newestSum, true},
      {"equal content, digest in capitals", newest, 12, capitals, true},
      {"other content", "my own edit", 12, newestSum, false},
      {"newest not at the provider yet", newest, 0, newestSum, false},
      // The provider took the version's own request, the program was killed
      // before the reply: only the post can send the chunks it still lacks.
      {"own post parked after a lost reply", newest, 12, newestSum, false, true},
      {"an older version arrived after it", newest, 12, newestSum, true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "r" + std::to_string(++n), rel = "B/" + dir + "/x";
    int64_t row = folder(b, dir);
    int64_t id = file(b, dir + "/x", "old");
    const std::string object = std::string(39, 'a') + std::to_string(n);
    Raw(dbFile()).exec("insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, "
                       "objectName, state) values (2, " + std::to_string(id) + ", 1, " + std::to_string(c.serverId) +
                       ", " + std::to_string(newest.size()) + ", '2026-03-04 05:06:07', '" + c.chkSum + "', 1, '" +
                       object + "', 0)");
    // Same time as the file's first version and a higher number, but on node
    // 2: after that one, before the newest (numbers count within a node).
    if (c.olderArrivesLate)
      Raw(dbFile()).exec("insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, "
                         "objectName, state) values (1, " + std::to_string(id) + ", 2, 900, 3, '2025-01-01 00:00:00', "
                         "'', 1, '" + std::string(39, 'b') + std::to_string(n) + "', 0)");
    vt::writeFile(boxRoot() + rel, c.onDisk);
    if (c.ownPostParked) {
      PostingRecord parked{id, "", static_cast<int64_t>(newest.size()), "2026-03-04 05:06:07", newestSum, 1};
      const std::string folder = dataPaths().post + std::to_string(id) + "/";
      fs::create_directories(folder);
      ASSERT_EQ(writePostingRecord(folder, parked), 0);
    }
    clearPosts();
    ASSERT_EQ(pass(b, dir, row), 0);
    const std::string fileObject = one("select objectName from files where id = " + std::to_string(id));
    const std::string stored = dataDir() + "/cache/u1/aa/" + object;
    if (c.recorded) {
      EXPECT_TRUE(posts().empty());
      EXPECT_EQ(fileObject, object);
      EXPECT_EQ(one("select state & 8 from versions where objectName = '" + object + "'"), "8");
      EXPECT_EQ(vt::readFile(stored), newest);  // the store holds what the stored bit promises
      EXPECT_EQ(fileDateText(rel, 0), "2026-03-04 05:06:07");
      // The next pass finds nothing to do.
      ASSERT_EQ(pass(b, dir, row), 0);
      EXPECT_TRUE(posts().empty());
    } else {
      EXPECT_EQ(posts(), std::vector<std::string>{"version " + rel});
      EXPECT_NE(fileObject, object);
      EXPECT_FALSE(fs::exists(stored));
    }
  }
}

TEST_F(EntryComparison, InvalidNamesAreReportedAndLeftOut) {
  int64_t b = box("B");
  int64_t row = folder(b, "d");
  for (const char* n : {"a:b", "con", "ok.txt"}) vt::writeFile(boxRoot() + "B/d/" + n, "x");
  ASSERT_EQ(pass(b, "d", row), 0);
  EXPECT_EQ(names(adds, false), std::vector<std::string>{"ok.txt"});
  std::vector<std::string> notices;
  for (const auto& e : recorder().events(AEV_NOTIFICATION)) notices.push_back(e.file);
  ASSERT_EQ(notices.size(), 2u);
  for (const char* n : {"a:b", "con"}) {
    bool found = false;
    for (const std::string& t : notices) found = found || t.find(std::string("\"") + n + "\"") != std::string::npos;
    EXPECT_TRUE(found) << n;
  }
}

// In network mode an absence is confirmed only 30 s after it was first
// seen; an entry that came back in between starts afresh next time.
TEST_F(EntryComparison, AbsenceLifeCycleInNetworkMode) {
  vt::FakeClock clock;
  setSetting("enableNetworkMode", "1");
  int64_t b = box("B");
  int64_t row = folder(b, "d");
  rowFor(b, "d/gone");
  auto sighting = [&](const std::string& name) {
    auto r = rows("select value from settings where section = 'fileDeleted' and key = 'B/d/" + name + "'");
    return r.empty() ? std::string("none") : r[0];
  };
  std::string first = std::to_string(fakeNow());
  ASSERT_EQ(pass(b, "d", row), 0);
  EXPECT_EQ(names(dels, true), std::vector<std::string>{"gone:0"});
  EXPECT_EQ(sighting("gone"), first);
  clock.advanceMs(10000);
  ASSERT_EQ(pass(b, "d", row), 0);
  EXPECT_EQ(names(dels, true), std::vector<std::string>{"gone:0"});
  clock.advanceMs(21000);
  ASSERT_EQ(pass(b, "d", row), 0);
  EXPECT_EQ(names(dels, true), std::vector<std::string>{"gone:1"});
  EXPECT_EQ(sighting("gone"), "none");

  // A blink: missing once, back, missing again much later.
  Raw(dbFile()).exec("update files set perms = perms | 8388608 where name = 'd/gone'");
  file(b, "d/blink", "blink");
  fs::rename(boxRoot() + "B/d/blink", homePath("blink"));
  ASSERT_EQ(pass(b, "d", row), 0);
  EXPECT_EQ(names(dels, true), std::vector<std::string>{"blink:0"});
  fs::rename(homePath("blink"), boxRoot() + "B/d/blink");
  setTimes("B/d/blink", fakeNow() - 120);
  ASSERT_EQ(pass(b, "d", row), 0);
  EXPECT_TRUE(dels.empty());
  EXPECT_EQ(sighting("blink"), "none");
  clock.advanceMs(40000);
  fs::remove(boxRoot() + "B/d/blink");
  ASSERT_EQ(pass(b, "d", row), 0);
  EXPECT_EQ(names(dels, true), std::vector<std::string>{"blink:0"});
}

// st_mtime is UTC already: the text is the same in every zone, the local
// seconds follow the zone.
TEST_F(EntryComparison, DatesInTwoZones) {
  int64_t b = box("B");
  (void)b;
  vt::writeFile(boxRoot() + "B/t.txt", "t");
  const int64_t utc = 1767225600;  // 2026-01-01 00:00:00 UTC
  struct timeval tv[2] = {{utc, 0}, {utc, 0}};
  ASSERT_EQ(utimes((boxRoot() + "B/t.txt").c_str(), tv), 0);
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  struct Zone {
    const char* tz;
    int64_t offset;
  } zones[] = {{"UTC", 0}, {"Asia/Kolkata", 19800}};
  for (const Zone& z : zones) {
    SCOPED_TRACE(z.tz);
    setenv("TZ", z.tz, 1);
    tzset();
    EXPECT_EQ(fileDateText("B/t.txt", 0), "2026-01-01 00:00:00");
    EXPECT_EQ(newestFileDate("B/t.txt", 0), utc + z.offset);
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace

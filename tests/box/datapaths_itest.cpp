// Object-store and restore paths, the checksum of a local file, and the box-path guard, below a private data folder.
#include "box/restore.h"
#include "core/datapaths.h"
#include "core/saveto.h"
#include "crypto/hash.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "box/box_fixture.h"

namespace {

namespace fs = std::filesystem;
using vt::BoxHome;

class LocalPaths : public BoxHome {
 protected:
  std::string data() const { return dataDir() + "/"; }
  // Builds the object name from microTime, so rows with different times get different names. The
  // highest id is that of the row just inserted.
  int64_t addVersionRow(int64_t fileId, int64_t microTime) {
    Raw raw(dbFile());
    raw.exec("insert into versions (microTime, fileId, size, modDate, chkSum, userId, objectName) values (" +
             std::to_string(microTime) + ", " + std::to_string(fileId) + ", 1, 1, 'x', 1, 'o" +
             std::to_string(microTime) + "')");
    return std::stoll(raw.one("select max(id) from versions"));
  }
};

TEST_F(LocalPaths, CachePathIsTwoLevelsBelowTheUidAndMakesItsFolders) {
  // The first two characters, "4f", name the second folder level, and the file keeps the full
  // name.
  std::string name = "4fabcdef0123456789";
  std::string path = getCachePath("u1", name);
  EXPECT_EQ(path, data() + "cache/u1/4f/" + name);
  EXPECT_TRUE(fs::is_directory(data() + "cache/u1/4f"));
  // The folders hold private data, so group and others must get no permissions at all.
  for (const std::string& folder : {data() + "cache/u1", data() + "cache/u1/4f"})
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  // Only the folders are made; the object file is left to the caller. Asking again with the
  // folders in place gives the same path.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(getCachePath("u1", name), path);
}

TEST_F(LocalPaths, CachePathRefusesNamesThatLeaveTheStore) {
  struct Case {
    // The uid must be a single plain folder name, and the object name must be long enough: 15
    // characters are refused, the 18 of the other cases pass.
    std::string uid, object;
  } cases[] = {{"..", "4fabcdef0123456789"}, {"a/b", "4fabcdef0123456789"}, {"", "4fabcdef0123456789"},
               {"u1", "../../../../evil1"},  {"u1", "short"},              {"u1", "123456789012345"},
               {"u1", ""},                   {"u\n1", "4fabcdef0123456789"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid + " " + c.object);
    EXPECT_EQ(getCachePath(c.uid, c.object), "");
  }
  // A refused call must not create even the uid's folder.
  EXPECT_FALSE(fs::exists(data() + "cache/u1"));
  EXPECT_FALSE(fs::exists(dataDir() + "/evil1"));
}

TEST_F(LocalPaths, RestorePathNamesTheCopyByTheVersionsPosition) {
  Raw(dbFile()).exec("insert into files (boxId, name, perms) values (1, 'docs/report.final.pdf', 0)");
  int64_t file = std::stoll(one("select max(id) from files"));
  std::vector<int64_t> ids;
  // Inserted out of time order, so position and id differ: ids[0] has time 400 and is fourth,
  // ids[1] has 100 and is first, ids[2] has 300 and is third.
  for (int64_t t : {400, 100, 300, 200}) ids.push_back(addVersionRow(file, t));
  // ids[2] has the third smallest microTime.
  std::string e65;
  // 65 two-byte characters, 130 bytes in all.
  for (int i = 0; i < 65; ++i) e65 += "\xC3\xA9";
  struct Case {
    int64_t versionId;
    // The position goes before the last extension; a leading dot or a blank after the dot does not
    // count as one, and an unknown version gets 0. In the two-byte case "_1.pdf" takes 6 of 255
    // bytes and leaves 249 for the stem. After 120 letters that is 129 bytes, which would split a
    // character, so 128 are kept.
    std::string fileName, leaf;
  } cases[] = {
      {ids[2], "docs/report.final.pdf", "report.final_3.pdf"},
      {ids[1], "docs/report.final.pdf", "report.final_1.pdf"},
      {ids[0], "noext", "noext_4"},
      {ids[0], "a/.hidden", ".hidden_4"},
      {ids[0], "a/name. with blank", "name. with blank_4"},
      {ids[0], "", "_4"},
      {987654, "x.txt", "x_0.txt"},
      // Names near the 255-byte limit give way in the stem, never mid-character.
      {ids[1], std::string(251, 'a') + ".txt", std::string(249, 'a') + "_1.txt"},
      {ids[1], "d/" + std::string(120, 'a') + e65 + "x.pdf", std::string(120, 'a') + e65.substr(0, 128) + "_1.pdf"},
      {ids[1], "x." + std::string(253, 'e'), "x_1." + std::string(236, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    EXPECT_EQ(getRestorePath("u1", c.versionId, c.fileName, 0),
              data() + "tmp/restored/u1/" + std::to_string(c.versionId) + "/" + c.leaf);
  }
  // With 0 as last argument the path is only computed. The call below passes 1 and makes the
  // version's folder, but not the file.
  EXPECT_FALSE(fs::exists(data() + "tmp/restored/u1"));
  std::string made = getRestorePath("u1", ids[2], "docs/report.final.pdf", 1);
  EXPECT_TRUE(fs::is_directory(data() + "tmp/restored/u1/" + std::to_string(ids[2])));
  EXPECT_FALSE(fs::exists(made));
}

TEST_F(LocalPaths, RestorePathRefusesUnusableNames) {
  EXPECT_EQ(getRestorePath("..", 1, "x.txt", 1), "");
  // The folder part of a name is normally dropped, as with "docs/", but one that climbs with ".."
  // is refused instead of being reduced to "x.txt".
  EXPECT_EQ(getRestorePath("u1", 1, "../x.txt", 1), "");
  EXPECT_FALSE(fs::exists(data() + "tmp/x.txt"));
  EXPECT_FALSE(fs::exists(data() + "tmp/restored/u1"));
}

TEST_F(LocalPaths, ChecksumIsLowerCaseSha1OfRegularFilesOnly) {
  vt::writeFile(boxRoot() + "Team/f.txt", "hello");
  fs::create_directories(boxRoot() + "Team/dir");
  std::string expected = HashOfString("hello", "sha-1");
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(expected.begin(), expected.end(), expected.begin(), [](unsigned char c) { return std::tolower(c); });
  ASSERT_EQ(expected.size(), 40u);
  EXPECT_EQ(getFileChkSum("Team/f.txt", false), expected);
  // With true the path is taken as a full path, with false as one below the box root.
  EXPECT_EQ(getFileChkSum(boxRoot() + "Team/f.txt", true), expected);
  EXPECT_EQ(getFileChkSum("Team/dir", false), "");
  EXPECT_EQ(getFileChkSum("Team/missing", false), "");
  EXPECT_EQ(getFileChkSum("../Vantoro/Team/f.txt", false), "");
  // Nobody writes to this pipe, so an ordinary open for reading would wait forever.
  ASSERT_EQ(mkfifo((boxRoot() + "Team/fifo").c_str(), 0600), 0);
  EXPECT_EQ(getFileChkSum("Team/fifo", false), "");  // never blocks on a pipe
}

TEST_F(LocalPaths, BoxLocalPathStaysInsideTheBoxFolder) {
  fs::create_directories(boxRoot() + "Team/a");
  fs::create_directories(home() + "/outside");
  fs::create_symlink(home() + "/outside", boxRoot() + "Team/link");
  std::string out;
  EXPECT_TRUE(boxLocalPath("Team", "a/b.txt", &out));
  EXPECT_EQ(out, boxRoot() + "Team/a/b.txt");
  // Climbing out, absolute, empty and doubled-slash paths are refused, and so is "link/x.txt",
  // whose text looks harmless but whose folder is a link leading out of the box.
  for (const char* bad : {"../../evil.txt", "a/../../x", "/etc/passwd", "", "link/x.txt", "a//b"}) {
    EXPECT_FALSE(boxLocalPath("Team", bad, &out)) << bad;
    // The successful call above left a path in out; a refusal must clear it, so a caller who
    // ignores the result cannot use the old one.
    EXPECT_EQ(out, "");
  }
  // The box name is checked as well, since it too becomes part of the path.
  EXPECT_FALSE(boxLocalPath("..", "x.txt", &out));
  EXPECT_FALSE(boxLocalPath("a/b", "x.txt", &out));
}

}  // namespace

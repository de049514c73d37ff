// The folder digest against real folders and rows, the digest check of a folder thread, and links that must never carry anything out of a box.
#include "sync/local/folderscan.h"

#include <unistd.h>

#include <algorithm>

#include "core/lang.h"
#include "support/apprecorder.h"
#include "sync/local/boxpath.h"
#include "sync/local/folderscan_fixture.h"

namespace fs = std::filesystem;

namespace {

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class FolderDigest : public vt::FolderHome {
 protected:
  std::string digest(int64_t boxId, const std::string& folder, int64_t* result = nullptr) {
    int64_t r = -1;
    std::string d = hashScan(boxId, "B", folder, &r);
    if (result) *result = r;
    EXPECT_EQ(r, 0);
    return d;
  }
  // The current version of the row follows the file on disk.
  void refreshRow(int64_t boxId, const std::string& name) {
    std::string rel = "B/" + name;
    Raw(dbFile()).exec("update versions set size = " + std::to_string(boxFileSize(rel)) + ", modDate = '" +
                       fileDateText(rel, 0) + "' where fileId = (select id from files where boxId = " +
                       std::to_string(boxId) + " and name = '" + name + "')");
  }
};

// The digest's lines as UTF-16LE units: one unit a character, a pair beyond
// the first plane, U+FFFD for a byte that starts no sequence and for a
// sequence cut off at the end.
TEST(FolderDigestUnits, Utf16leOfEveryLengthOfSequence) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"a|1", std::string("a\0|\0" "1\0", 6)},
      {"\xc3\xa9", std::string("\xe9\x00", 2)},
      {"\xe2\x82\xac", std::string("\xac\x20", 2)},
      {"\xf0\x9f\x98\x80", std::string("\x3d\xd8\x00\xde", 4)},
      {"\xff" "a", std::string("\xfd\xff" "a\0", 4)},
      {"a\xe2\x82", std::string("a\0\xfd\xff", 4)},
  };
  for (const Case& c : cases) EXPECT_EQ(utf16leBytes(c.in), c.out) << c.in;
}

TEST_F(FolderDigest, ChangesWithEveryEntryOnDisk) {
  int64_t b = box("B");
  folder(b, "d");
  file(b, "d/a.txt", "alpha");
  file(b, "d/\xc3\xa9t\xc3\xa9.txt", "summer");
  folder(b, "d/sub");
  std::string base = digest(b, "d");
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(digest(b, "d"), base);

  // The digest is a SHA-1 over the UTF-16LE lines, in listing order.
  std::vector<std::string> lines;
  for (const std::string& l : logLines("Adding ")) lines.push_back(l.substr(l.find("Adding ") + 7));
  lines.resize(3);
  std::string bytes;
  for (const std::string& l : lines) bytes += utf16leBytes(l);
  EXPECT_EQ(lowerAscii(HashOfMemory(bytes.data(), static_cast<int64_t>(bytes.size()), "sha-1")), lowerAscii(base));
  bool plain = false;
  for (const std::string& l : lines)
    if (l.rfind("a.txt|5|", 0) == 0) plain = l.size() > 8 && l.substr(l.size() - 8) == "|2002000";
  EXPECT_TRUE(plain);

  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"touch", [&] { setTimes("B/d/a.txt", fakeNow() - 7); refreshRow(b, "d/a.txt"); }},
      {"resize", [&] { vt::writeFile(boxRoot() + "B/d/a.txt", "alphabet"); refreshRow(b, "d/a.txt"); }},
      {"add", [&] { file(b, "d/new.txt", "new"); }},
      {"delete", [&] { fs::remove(boxRoot() + "B/d/new.txt"); }},
      {"chmod u+x", [&] { fs::permissions(boxRoot() + "B/d/a.txt", fs::perms::owner_exec, fs::perm_options::add); }},
  };
  std::string last = base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    std::string now = digest(b, "d");
    EXPECT_FALSE(now.empty());
    EXPECT_NE(now, last);
    last = now;
  }
}

TEST_F(FolderDigest, NoDigestWhenAnEntryDiffersFromItsRow) {
  int64_t b = box("B");
  folder(b, "d");
  file(b, "d/a.txt", "alpha");
  vt::writeFile(boxRoot() + "B/d/norow.txt", "x");
  int64_t result = -1;
  EXPECT_EQ(digest(b, "d", &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(logLines("no db entry for norow.txt").empty());
  fs::remove(boxRoot() + "B/d/norow.txt");
  vt::writeFile(boxRoot() + "B/d/a.txt", "changed");
  EXPECT_EQ(digest(b, "d"), "");
  // A folder that cannot be listed: 69, or 98 in network mode.
  int64_t r = 0;
  EXPECT_EQ(hashScan(b, "B", "missing", &r), "");
  EXPECT_EQ(r, 69);
  setSetting("enableNetworkMode", "1");
  EXPECT_EQ(hashScan(b, "B", "missing", &r), "");
  EXPECT_EQ(r, 98);
}

// A rescan's digest check of an unchanged folder reads no file and posts
// nothing, whatever script the folder's name is written in.
TEST_F(FolderDigest, UnchangedFolderIsSkipped) {
  int64_t b = box("B");
  for (const std::string& name : scriptFolderNames()) {
    SCOPED_TRACE(name);
    int64_t d = filledFolder(b, name);
    clearPosts();
    runFolderThread(-d);  // the first check finds no stored digest: a full pass stores one
    std::string stored = one("select objectName from files where id = " + std::to_string(d));
    ASSERT_FALSE(stored.empty());
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(digest(b, name), stored);
    clearLog();
    int64_t hashes = fileChkSumCount();
    runFolderThread(-d);
    EXPECT_FALSE(logLines("Skipping B/" + name).empty());
    EXPECT_TRUE(logLines("Starting dbFsSync").empty());
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(fileChkSumCount(), hashes);
    EXPECT_EQ(one("select objectName from files where id = " + std::to_string(d)), stored);
    EXPECT_EQ(one("select state & 117440512 from files where id = " + std::to_string(d)), "0");
    EXPECT_EQ(lockedValueAdd(&appState.folderThreadCount, 0), 0);
  }
}

// Links below a box folder are not part of the box: nothing is read, posted
// or changed through them, in the digest or in a full pass.
TEST_F(FolderDigest, LinksAreNeverFollowed) {
  int64_t b = box("B");
  int64_t d = folder(b, "d");
  file(b, "d/a.txt", "alpha");
  fs::create_directories(homePath("outdir"));
  vt::writeFile(homePath("outdir/secret"), "secret");
  std::string before = digest(b, "d");
  fs::create_symlink(homePath("outdir/secret"), boxRoot() + "B/d/lfile");
  fs::create_symlink(homePath("outdir"), boxRoot() + "B/d/ldir");
  fs::create_symlink(homePath("nowhere"), boxRoot() + "B/d/dangling");
  EXPECT_EQ(digest(b, "d"), before);
  EXPECT_EQ(boxFileSize("B/d/lfile"), -1);
  EXPECT_EQ(boxFileSize("B/d/ldir"), -1);
  int64_t hashes = fileChkSumCount();
  runFolderThread(d);
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(fileChkSumCount(), hashes);
  EXPECT_EQ(vt::readFile(homePath("outdir/secret")), "secret");
  EXPECT_TRUE(fs::is_symlink(boxRoot() + "B/d/ldir"));
  // A folder reached through a link below the box is not a box folder.
  EXPECT_FALSE(isBoxFolderOnDisk("B/d/ldir"));
  EXPECT_TRUE(isBoxFolderOnDisk("B/d"));
  // The user learns of each link once, however often the folder is looked at.
  runFolderThread(d);
  for (const char* link : {"B/d/lfile", "B/d/ldir", "B/d/dangling"}) {
    auto lines = logLines(std::string("Skipping the symbolic link ") + link + ": links are not synchronised");
    ASSERT_EQ(lines.size(), 1u) << link;
    EXPECT_NE(lines[0].find(": INFO: "), std::string::npos) << lines[0];
  }
}

// The content checksum reads the file itself (never through a link) and
// agrees with the library's own file hash at every size.
TEST_F(FolderDigest, ChecksumOfBoxFiles) {
  box("B");
  const int64_t mib = 1 << 20;
  std::string outside = homePath("outside.bin");
  vt::writeFile(outside, "outside");
  for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{8191}, mib - 1, mib, mib + 1, 3 * mib + 17}) {
    SCOPED_TRACE(size);
    std::string content(static_cast<size_t>(size), '\0');
    for (int64_t i = 0; i < size; ++i) content[static_cast<size_t>(i)] = static_cast<char>((i * 131) ^ (i >> 9));
    vt::writeFile(boxRoot() + "B/f.bin", content);
    std::string expected = lowerAscii(HashOfFile(boxRoot() + "B/f.bin", "sha-1"));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(getFileChkSum("B/f.bin", false), expected);
    EXPECT_EQ(getFileChkSum(boxRoot() + "B/f.bin", true), expected);
  }
  fs::create_symlink(outside, boxRoot() + "B/link.bin");
  int64_t before = fileChkSumCount();
  EXPECT_EQ(getFileChkSum("B/link.bin", false), "");
  EXPECT_EQ(getFileChkSum("B", false), "");
  EXPECT_EQ(getFileChkSum("B/missing", false), "");
  EXPECT_EQ(fileChkSumCount(), before);
}

// The folder is scanned every few seconds: an invalid name is told once, a
// new or renamed one when it appears, and one that went and came back anew.
TEST_F(FolderDigest, AnInvalidNameIsToldOnceWhileItStays) {
  const int64_t id = box("B");
  forgetToldInvalidNames();
  vt::AppEventRecorder recorder;
  struct Scan {
    std::vector<std::string> add, remove;
    std::vector<std::string> told;
  } scans[] = {
      {{"a:b", "c?d"}, {}, {"a:b", "c?d"}},
      {{}, {}, {}},
      {{}, {}, {}},
      {{"e*f"}, {}, {"e*f"}},                 // a new one beside them
      {{"a|b"}, {"a:b"}, {"a|b"}},            // renamed to another invalid name
      {{}, {"c?d"}, {}},                      // gone
      {{"c?d"}, {}, {"c?d"}},                 // back
      {{}, {"a|b", "c?d", "e*f"}, {}},
      {{"a:b"}, {}, {"a:b"}},
  };
  int step = 0;
  for (const Scan& scan : scans) {
    SCOPED_TRACE(step++);
    for (const std::string& name : scan.remove) fs::remove(boxRoot() + "B/" + name);
    for (const std::string& name : scan.add) vt::writeFile(boxRoot() + "B/" + name, "x");
    recorder.clear();
    SyncEntryList adds, dels;
    ASSERT_EQ(fsDbSync(id, "B", adds, dels, 0), 0);
    std::vector<std::string> told;
    for (const vt::RecordedEvent& e : recorder.events(AEV_NOTIFICATION)) told.push_back(e.file);
    std::vector<std::string> expected;
    for (const std::string& name : scan.told) expected.push_back(appTextFmt(124, {{"FILE", name}}));
    std::sort(told.begin(), told.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(told, expected);
  }
  forgetToldInvalidNames();
}

}  // namespace

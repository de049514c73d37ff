// The diagnostics archive: its members and their order, the blanked database copy, the masked log and settings, the file listing, a clean tmp/.
#include "box/diagnostics.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <regex>

#include "box/box_fixture.h"
#include "core/appstate.h"

namespace {

using vt::BoxHome;
namespace fs = std::filesystem;

struct Member {
  std::string name;
  std::string data;
};

// Returns the members in archive order, so a caller can check the order as well as the contents.
// If the archive cannot be opened, the test is marked as failed but goes on with an empty list.
std::vector<Member> readZip(const std::string& path) {
  std::vector<Member> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) {
    archive_read_free(a);
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  archive_entry* e = nullptr;
  // Any status other than ARCHIVE_OK ends the loop, the normal end as well as an error, so a
  // damaged archive shows up as missing members.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Member m;
    m.name = archive_entry_pathname(e);
    char buf[65536];
    // The count is signed because archive_read_data returns 0 at the end of a member and a
    // negative value on error; both stop the inner loop.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.data.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(m));
  }
  // The entry belongs to the archive handle, so name and data are copied into the Member before
  // this call frees both.
  archive_read_free(a);
  return out;
}

// Points the process-wide log settings at the test's own home and switches logging to diagnostics
// mode, the state in which createCleanDbCopy is called here.
class Diagnostics : public BoxHome {
 protected:
  void SetUp() override {
    BoxHome::SetUp();
    // The old values must be saved before they are overwritten, because appState outlives the test
    // and TearDown puts them back.
    oldLogFile_ = appState.logFile;
    oldLevel_ = appState.logLevel;
    appState.logFile = logFile();
    appState.logLevel = LL_VERB;
    setLogPath(tmp() + "vantoro-log");  // diagnostics mode
  }
  void TearDown() override {
    // A test may end while the log still goes to tmp/, so the path is set back before the base
    // class tears down.
    setLogPath(logFile());
    appState.logFile = oldLogFile_;
    appState.logLevel = oldLevel_;
    BoxHome::TearDown();
  }
  std::string tmp() const { return dataDir() + "/tmp/"; }
  std::string zip() const { return tmp() + "vantoro-diagnostics.zip"; }
  std::vector<std::string> names(const std::vector<Member>& members) {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.name);
    return out;
  }
  // The pointer leads into the given vector and holds only while that vector lives unchanged. It
  // is null when no member has the name, so callers assert on it before reading data where a miss
  // is possible.
  const Member* member(const std::vector<Member>& members, const std::string& name) {
    for (const auto& m : members)
      if (m.name == name) return &m;
    return nullptr;
  }

  std::string oldLogFile_;
  int64_t oldLevel_ = 0;
};

const char* kKey1 = "A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90";
const char* kKey2 = "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100";
// The codes carry characters with a meaning in regular expressions. Unescaped, "code+with" would
// match "codeewith" but not itself, and the open parentheses of the second code would not even
// compile.
const char* kCode1 = "code+with+plus1";
const char* kCode2 = "code(with(paren";

TEST_F(Diagnostics, TheArchiveHoldsEverythingWithTheSecretsGone) {
  int64_t one = addBox("Team", "uidteam");
  int64_t two = addBox("Second", "uidsecond");
  Raw raw(dbFile());
  raw.exec(std::string("update boxes set boxKey = '") + kKey1 + "', accessCode = '" + kCode1 +
           "' where id = " + std::to_string(one));
  raw.exec(std::string("update boxes set boxKey = '") + kKey2 + "', accessCode = '" + kCode2 +
           "' where id = " + std::to_string(two));
  // An empty file and one of five bytes give the sizes 0 and 5 in the listing, so an empty file
  // can be told from a folder, which shows "-".
  vt::writeFile(boxRoot() + "Team/docs/empty.txt", "");
  vt::writeFile(boxRoot() + "Team/docs/five.txt", "12345");
  // This box folder stays empty. The listing expected below names neither it nor "Team", since box
  // folders themselves get no line.
  fs::create_directories(boxRoot() + "Second");
  vt::writeFile(dataDir() + "/vantoro.ini", "\xEF\xBB\xBFkeyTest = 0A0B\nemail = ann@example.com\nvantixPass = "
                                            "C0FFEE\nproxyPass = BEEF\nsmtpPass = F00D\nname = Ann\n");
  vt::writeFile(dataDir() + "/error.log.txt", std::string("failed with ") + kCode2 + "\n");
  logMsg(LL_INFO, std::string("debug line with ") + kKey1 + " and " + kCode1);

  ASSERT_EQ(createCleanDbCopy(), 0);

  auto members = readZip(zip());
  EXPECT_EQ(names(members), (std::vector<std::string>{"vantoro-log.txt", "vantoro.sqlite", "vantoro-filelist.txt",
                                                      "vantoro.ini", "stats.txt", "error-log.txt"}));

  // The database copy: keys and codes blank, and their bytes nowhere in the file.
  const Member* db = member(members, "vantoro.sqlite");
  ASSERT_NE(db, nullptr);
  // The raw bytes are searched because SQLite can leave old values in freed space after an update;
  // a query that returns blanks would not prove them gone.
  for (const char* secret : {kKey1, kKey2, kCode1, kCode2})
    EXPECT_EQ(db->data.find(secret), std::string::npos) << secret;
  // SQLite opens a database by path, so the member is written out first, and outside tmp/, whose
  // contents are compared at the end.
  vt::writeFile(homePath("copy.sqlite"), db->data);
  Raw copy(homePath("copy.sqlite"));
  // Raw joins the columns with "|", so "Team||" is a name followed by an empty key and an empty
  // code.
  EXPECT_EQ(copy.rows("select name, boxKey, accessCode from boxes order by id"),
            (std::vector<std::string>{"Team||", "Second||"}));
  EXPECT_EQ(copy.one("select count(*) from users"), "2");

  // Every secret masked in the logs and settings; the settings keep the rest.
  for (const char* name : {"vantoro-log.txt", "error-log.txt", "vantoro.ini", "vantoro-filelist.txt", "stats.txt"}) {
    const Member* m = member(members, name);
    ASSERT_NE(m, nullptr) << name;
    // The settings' values are searched for in each text member, not just in vantoro.ini, since a
    // log could repeat them.
    for (const char* secret : {kKey1, kKey2, kCode1, kCode2, "C0FFEE", "BEEF", "F00D", "0A0B"})
      EXPECT_EQ(m->data.find(secret), std::string::npos) << name << " holds " << secret;
  }
  EXPECT_NE(member(members, "vantoro-log.txt")->data.find("debug line with ---BOXKEY--- and ---ACCESSCODE---"),
            std::string::npos);
  EXPECT_EQ(member(members, "error-log.txt")->data, "failed with ---ACCESSCODE---\n");
  // Comparing the whole text also shows that the byte order mark, the line order and the harmless
  // lines survive the masking.
  EXPECT_EQ(member(members, "vantoro.ini")->data,
            "\xEF\xBB\xBFkeyTest = ---SECRET---\nemail = ann@example.com\nvantixPass = ---SECRET---\nproxyPass = "
            "---SECRET---\nsmtpPass = ---SECRET---\nname = Ann\n");

  // The listing: folders with "-", sizes right-aligned, nine permission bits in base 2.
  std::string list = member(members, "vantoro-filelist.txt")->data;
  // Columns are split by tabs: date and time, a size field 12 wide, ten binary digits and the
  // path. The path may hold neither tab nor line break.
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t[ \d-]{12}\t[01]{10}\t[^\t\n]+\n)");
  std::set<std::string> paths;
  // Text after the last line break would not be visited here, and an empty listing runs no round
  // at all.
  for (size_t s = 0, e; (e = list.find('\n', s)) != std::string::npos; s = e + 1) {
    std::string l = list.substr(s, e - s + 1);
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    // The path lies between the last tab and the line break. With 50 characters and the tab at 40
    // it takes 50 - 40 - 2 = 8, which leaves out both the tab and the break.
    paths.insert(l.substr(l.rfind('\t') + 1, l.size() - l.rfind('\t') - 2));
  }
  EXPECT_EQ(paths, (std::set<std::string>{"Team/docs", "Team/docs/empty.txt", "Team/docs/five.txt"}));
  EXPECT_NE(list.find("\t           -\t"), std::string::npos);
  EXPECT_NE(list.find("\t           0\t"), std::string::npos);
  EXPECT_NE(list.find("\t           5\t"), std::string::npos);

  // tmp/ holds the archive (and the restored folder it had before) only.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"vantoro-diagnostics.zip", "restored"}));
  // Only the owner may read or write the archive, mode 0600. The mask with perms::all drops the
  // bits above the nine permission bits.
  EXPECT_EQ(fs::status(zip()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Logging is back where it was before diagnostics mode.
  EXPECT_EQ(logPath(), logFile());
}

TEST_F(Diagnostics, WithoutBoxesTheArchiveStillHoldsTheLogTheCopyAndAnEmptyListing) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\xBFe" would
  // read the "e" of "email" as part of the number.
  vt::writeFile(dataDir() + "/vantoro.ini", "\xEF\xBB\xBF" "email = ann@example.com\n");
  logMsg(LL_INFO, "diagnostics without boxes");
  ASSERT_EQ(createCleanDbCopy(), 0);
  auto members = readZip(zip());
  auto got = names(members);
  // Only the first four members are compared, so what follows them is left open. The min keeps the
  // range valid if the archive held fewer.
  std::vector<std::string> head(got.begin(), got.begin() + std::min<size_t>(4, got.size()));
  EXPECT_EQ(head, (std::vector<std::string>{"vantoro-log.txt", "vantoro.sqlite", "vantoro-filelist.txt", "vantoro.ini"}));
  EXPECT_EQ(member(members, "vantoro-filelist.txt")->data, "");
  EXPECT_NE(member(members, "vantoro-log.txt")->data.find("diagnostics without boxes"), std::string::npos);
  EXPECT_EQ(member(members, "error-log.txt"), nullptr);
}

TEST_F(Diagnostics, AnArchiveThatCannotBeCreatedLeavesNoTemporaryFiles) {
  addBox("Team", "uidteam");
  // Creating a folder under the archive's name makes opening it for writing fail, and creates tmp/
  // on the way.
  fs::create_directories(zip());  // a folder in the archive's place
  EXPECT_EQ(createCleanDbCopy(), 70);
  EXPECT_EQ(logLines("failed to create zip file ").size(), 1u);
  // These are the working names inside tmp/, where the error log is error.log.txt; the archive
  // calls it error-log.txt.
  for (const char* name : {"vantoro.sqlite", "vantoro-filelist.txt", "vantoro-log", "vantoro-log.txt", "stats.txt",
                           "error.log.txt", "vantoro.ini"})
    EXPECT_FALSE(fs::exists(tmp() + name)) << name;
}

TEST_F(Diagnostics, FileListLineFormat) {
  vt::writeFile(boxRoot() + "Team/f.txt", "abc");
  // Set explicitly so that the umask of the test run cannot change the expected digits.
  fs::permissions(boxRoot() + "Team/f.txt", fs::perms(0640));
  FindEntry entry;
  ASSERT_EQ(stat((boxRoot() + "Team/f.txt").c_str(), &entry.status), 0);
  entry.status.st_mtime = 0;
  FILE* f = tmpfile();
  ASSERT_EQ(writeFileListLine(entry, boxRoot() + "Team", "f.txt", f), 0);
  entry.isLink = true;
  ASSERT_EQ(writeFileListLine(entry, boxRoot() + "Team", "f.txt", f), 0);
  rewind(f);
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  std::string text(buf, n);
  // The date column depends on the local time zone, so its 19 characters are taken from the output
  // and reused; the rest is compared exactly.
  std::string date = text.substr(0, 19);
  // Mode 0640 is 110100000 in binary, after a leading 0 for a plain file. Setting isLink changes
  // the permission column only; size and path stay.
  EXPECT_EQ(text, date + "\t           3\t0110100000\tTeam/f.txt\n" + date + "\t           3\t1000110100\tTeam/f.txt\n");
}

}  // namespace

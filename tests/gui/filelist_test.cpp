// The file list, the version details and the trash list without a display:
// rows read from a real database into lists in memory, checked column by
// column, with the selection kept across refills by file id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "box/box_fixture.h"
#include "core/appevents.h"
#include "core/queue.h"
#include "gui/boxtree.h"
#include "gui/fakelist.h"
#include "gui/filelist.h"
#include "gui/mainwindow.h"
#include "gui/versions.h"
#include "store/dbconst.h"

namespace {

using namespace vt::listids;
constexpr int64_t kDetails = 13;
constexpr int64_t kDocumentIcon = 905;
constexpr int64_t kFile = 0x81A4, kFolder = 0x41ED;

// Makes an SQL string literal by doubling each single quote, so '/in'.txt goes into the statement
// as '''/in''.txt'. Percent signs, underscores and backslashes pass through unchanged, which lets
// the listing test store them as real file names.
std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}
// Splits a row's text at its newlines. The result starts with one empty string, so empty text
// still gives one column and a trailing newline gives an empty last one. Empty cells therefore
// keep their place, and a test can tell an empty mark column from an absent one.
std::vector<std::string> columns(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text)
    if (c == '\n')
      out.emplace_back();
    else
      out.back() += c;
  return out;
}
// Red goes into the lowest byte and blue into the third, so rgb(0x27, 0x53, 0x0E) is 0x0E5327 and
// not 0x27530E.
int64_t rgb(int64_t r, int64_t g, int64_t b) { return r | (g << 8) | (b << 16); }

// Fixture that joins a real database to a main window state whose three views are in-memory lists.
// Tests write rows with the helpers, call show() to fill the file list, and optionally pick() to
// fill the details, then compare the text of the fake rows. Rows written after show() need another
// refill before they can be seen.
class FileList : public vt::BoxHome {
 protected:
  void SetUp() override {
    vt::BoxHome::SetUp();
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not outlive a change to the environment. hadTz_ keeps an unset variable apart from an
    // empty one.
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    oldTz_ = tz ? tz : "";
    // In the Etc zones the sign is reversed: Etc/GMT-2 is two hours ahead of UTC and has no summer
    // time. Stored 10:00:00 is thus expected as 12:00:00 on any machine.
    setenv("TZ", "Etc/GMT-2", 1);
    appState.appEventQueue = queueNew(0, aevFreeQueued);
    guiState().mainWindow.reset();
    MainWindowState& mw = mainWindowState();
    mw.tree = kTree;
    mw.files = kFiles;
    mw.details = kDetails;
    mw.activeView = kTree;
    mw.icons.folder = kFolderIcon;
    mw.icons.document = kDocumentIcon;
    auto t = std::make_unique<vt::FakeList>();
    auto f = std::make_unique<vt::FakeList>();
    auto d = std::make_unique<vt::FakeList>();
    // The raw pointers are taken before the moves below empty the unique_ptrs. The window state
    // owns the lists, so these pointers are good only until TearDown resets it.
    tree_ = t.get(), files_ = f.get(), details_ = d.get();
    mw.treeView = std::move(t);
    mw.filesView = std::move(f);
    mw.detailsView = std::move(d);
    box_ = addBox("Box");
    user_ = std::stoll(one("select id from users where boxId = " + std::to_string(box_)));
    // The box itself is a folder row with an empty name. The listing test expects it not to turn
    // up among its own children.
    add(kFolder, "");
  }
  void TearDown() override {
    // This destroys the fake lists too, so tree_, files_ and details_ must not be used after it.
    // The fixture's own state goes first and the base class's last, the reverse of SetUp.
    guiState().mainWindow.reset();
    (void)queueFree(std::move(appState.appEventQueue));
    // The time zone belongs to the whole process, so it is put back for tests that run later, and
    // removed again if it was not set before.
    if (hadTz_)
      setenv("TZ", oldTz_.c_str(), 1);
    else
      unsetenv("TZ");
    vt::BoxHome::TearDown();
  }

  // Adds a file or folder row and returns its id, read back as the highest id in the table. That
  // holds as long as new rows get rising ids and nothing else writes in between. The default empty
  // object name means the row points to no current version.
  int64_t add(int64_t perms, const std::string& name, int64_t state = 0, const std::string& object = "") {
    Raw raw(dbFile());
    raw.exec("insert into files (boxId, name, perms, state, objectName) values (" + std::to_string(box_) + ", " +
             q(name) + ", " + std::to_string(perms) + ", " + std::to_string(state) + ", " + q(object) + ")");
    return std::stoll(raw.one("select max(id) from files"));
  }
  // A file whose current version is `object` (given state and size).
  int64_t file(const std::string& name, int64_t fState = FILE_SUBSCRIBED, int64_t vState = VERSION_CACHED,
               int64_t size = 10, const std::string& object = "cur") {
    // The file row and the version row get the same object name, and this match is what makes the
    // version the current one.
    int64_t id = add(kFile, name, fState, object);
    version(id, object, vState, 100, size);
    return id;
  }
  // Adds one version row. A negative user stands for the box's own user, while any other number is
  // stored as given, even if no such user exists. modDate is UTC text. The time is a plain
  // integer, so a test that needs a null time has to write its own SQL or update the row
  // afterwards.
  void version(int64_t fileId, const std::string& object, int64_t state, int64_t microTime, int64_t size = 10,
               const std::string& parent = "", const std::string& modDate = "2016-05-18 10:00:00",
               int64_t user = -1) {
    Raw(dbFile()).exec("insert into versions (microTime, fileId, size, modDate, chkSum, userId, parent, objectName, "
                       "state) values (" + std::to_string(microTime) + ", " + std::to_string(fileId) + ", " +
                       std::to_string(size) + ", " + q(modDate) + ", 'x', " +
                       std::to_string(user < 0 ? user_ : user) + ", " + q(parent) + ", " + q(object) + ", " +
                       std::to_string(state) + ")");
  }
  // Records an event about a file: subjectId holds the file's id, and microTime is in microseconds
  // since 1970.
  void event(int64_t fileId, int64_t type, int64_t microTime) {
    Raw(dbFile()).exec("insert into events (microTime, boxId, type, userId, subjectId) values (" +
                       std::to_string(microTime) + ", " + std::to_string(box_) + ", " + std::to_string(type) +
                       ", " + std::to_string(user_) + ", " + std::to_string(fileId) + ")");
  }
  // The tree shows one item, selected: the box, a folder or the Recovery item.
  void show(const std::string& path, bool trash = false) {
    // The entry in treeList and the row in tree_ are replaced together, since both are addressed
    // by index 0. activeView is left alone, so a test can check that a refill does not change it.
    MainWindowState& mw = mainWindowState();
    treeEntry e;
    e.boxId = box_;
    e.boxName = "Box";
    e.filePath = path;
    e.perms = trash ? 0 : kFolder;
    e.isTrash = trash ? 1 : 0;
    mw.treeList = {e};
    tree_->rows.clear();
    tree_->insert(0, 0, path, 0);
    tree_->select(0);
    updateFiles();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& r : files_->rows) out.push_back(columns(r.text)[1]);
    return out;
  }
  std::vector<std::string> rowOf(const std::string& name) const {
    for (const auto& r : files_->rows)
      if (columns(r.text)[1] == name) return columns(r.text);
    return {};
  }
  // Gives -1 for a name that is not listed, which as a selection index means no row. Code that
  // indexes the rows with the result needs a name known to be present.
  int64_t indexOf(const std::string& name) const {
    for (size_t i = 0; i < files_->rows.size(); ++i)
      if (columns(files_->rows[i].text)[1] == name) return static_cast<int64_t>(i);
    return -1;
  }
  // Selects one file row as a click would, then the details follow.
  // As the user's click on a row does (its file-selection event).
  void pick(const std::string& name) {
    // The selection, the active view and the last index are all set before updateDetails() runs,
    // so the details are filled from the same state a real click leaves behind.
    files_->select(indexOf(name));
    mainWindowState().activeView = kFiles;
    mainWindowState().lastFileIndex = indexOf(name);
    (void)updateDetails();
  }

  int64_t box_ = 0, user_ = 0;
  vt::FakeList *tree_ = nullptr, *files_ = nullptr, *details_ = nullptr;

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(FileList, ListsDirectChildrenFoldersFirstInByteOrder) {
  // The names are picked to trip a careless path query: % and _ are wildcards in LIKE, the quote
  // ends an SQL string, the backslash is a common escape sign, and Docs and docs differ only in
  // case. If % acted as a wildcard, showing that folder would also bring in the children of
  // others.
  for (const char* f : {"a", "B", "%", "_", "'", "\\", "Docs", "docs", "a/sub", "x%y"}) add(kFolder, f);
  for (const char* f : {"c.txt", "A.txt", "a/x.txt", "a/sub/deep.txt", "%/in%.txt", "_/in_.txt", "'/in'.txt",
                        "\\/in\\.txt", "Docs/Up.txt", "docs/low.txt", "x%y/z.txt"})
    (void)file(f);
  (void)add(kFile, "nover.txt", FILE_SUBSCRIBED);
  (void)add(kFile, "gone.txt", 0, "") ;
  // The deleted bit is added to the permissions and the other bits stay. gone.txt must then be
  // missing from the root's list, though its row still exists.
  Raw(dbFile()).exec("update files set perms = perms | " + std::to_string(FILE_PERM_DELETED) +
                     " where name = 'gone.txt'");

  struct Case {
    std::string shown;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"%", "'", "B", "Docs", "\\", "_", "a", "docs", "x%y", "A.txt", "c.txt", "nover.txt"}},
      {"a", {"sub", "x.txt"}},
      {"%", {"in%.txt"}},
      {"_", {"in_.txt"}},
      {"'", {"in'.txt"}},
      {"\\", {"in\\.txt"}},
      {"Docs", {"Up.txt"}},
      {"docs", {"low.txt"}},
  };
  for (const Case& c : cases) {
    show(c.shown);
    EXPECT_EQ(names(), c.want) << "shown: " << c.shown;
    const auto& list = mainWindowState().fileList;
    // Entries and rows are parallel, with the same index meaning the same file. The loop below
    // relies on equal lengths.
    ASSERT_EQ(list.size(), files_->rows.size());
    for (size_t i = 0; i < list.size(); ++i) {
      // The entry keeps the full path while the row shows only the last part: under a, the row sub
      // belongs to the entry a/sub.
      EXPECT_EQ(list[i].filePath, (c.shown.empty() ? "" : c.shown + "/") + c.want[i]);
      EXPECT_EQ(files_->rows[i].icon, (list[i].perms & FILE_PERM_FOLDER) ? kFolderIcon : kDocumentIcon);
    }
  }
  show("");
  // A subscribed file without any version row shows the waiting arrow and leaves size and date
  // empty.
  EXPECT_EQ(rowOf("nover.txt"), (std::vector<std::string>{"\u21BB", "nover.txt", "", ""}));
}

TEST_F(FileList, StatusSymbolsPublishMarksSizesAndDates) {
  // Each case sets the file state and the version state apart, as either can decide the symbol.
  // Posting wins over a cached version, a download counts whether the file or the version carries
  // it, and an unsubscribed file gets no symbol even when its version is cached. Sizes go by 1024:
  // 1536 bytes is 1.5 KB. A size of 0 is left blank here, while the version details show 0 B.
  struct Case {
    std::string name;
    int64_t fState, vState, size;
    std::string symbol, sizeText;
  } cases[] = {
      {"unsubscribed", 0, VERSION_CACHED, 0, "", ""},
      {"posting", FILE_SUBSCRIBED | FILE_POSTING_VERSION, VERSION_CACHED, 512, "\u2191", "512 B"},
      {"local", FILE_SUBSCRIBED, VERSION_CACHED, 1536, "\u2714", "1.5 KB"},
      {"fdown", FILE_SUBSCRIBED | FILE_DOWNLOADING, 0, 1048576, "\u2193", "1 MB"},
      {"vdown", FILE_SUBSCRIBED, VERSION_DOWNLOADING, 10, "\u2193", "10 B"},
      {"waiting", FILE_SUBSCRIBED, 0, 10, "\u21BB", "10 B"},
  };
  for (const Case& c : cases) (void)file(c.name, c.fState, c.vState, c.size);
  show("");
  for (const Case& c : cases) {
    std::vector<std::string> row = rowOf(c.name);
    // Four columns means no publish mark, since the fifth is added only when there is one.
    ASSERT_EQ(row.size(), 4u) << c.name;
    EXPECT_EQ(row[0], c.symbol) << c.name;
    EXPECT_EQ(row[2], c.sizeText) << c.name;
    EXPECT_EQ(row[3], "2016-05-18 12:00:00") << c.name;
  }
}

TEST_F(FileList, PublishMarksByTheNewestMarkedVersion) {
  // Versions get the times 100, 101 and so on in the order listed. A request flag on the file
  // counts at its current version: in pastunpub cur (101) is newer than the published old (100),
  // so x wins, while in newunpub the published new (101) is newer than cur (100), so the tick
  // wins. There the tick stands alone; twoold, without the file flag, reads Past Version.
  struct Case {
    std::string name;
    int64_t fState;
    std::vector<std::pair<std::string, int64_t>> versions;  // object, state; oldest first; "cur" is current
    std::string mark;                                       // "-" for no fifth column
  } cases[] = {
      {"published", FILE_SUBSCRIBED, {{"cur", VERSION_PUBLISHED}}, "\u2714"},
      {"handed", FILE_SUBSCRIBED, {{"cur", VERSION_PUBLISH_HANDED}}, "\u2191"},
      {"vrequest", FILE_SUBSCRIBED, {{"cur", VERSION_PUBLISH_REQUEST}}, "\u21BB"},
      {"frequest", FILE_SUBSCRIBED | FILE_PUBLISH_REQUEST, {{"cur", 0}}, "\u21BB"},
      {"unpublish", FILE_SUBSCRIBED | FILE_UNPUBLISH_REQUEST, {{"old", 0}, {"cur", 0}}, "x"},
      {"past", FILE_SUBSCRIBED, {{"old", VERSION_PUBLISHED}, {"cur", 0}}, "\u2714 Past Version"},
      // The newest version decides: here the pending unpublish.
      {"pastunpub", FILE_SUBSCRIBED | FILE_UNPUBLISH_REQUEST, {{"old", VERSION_PUBLISHED}, {"cur", 0}}, "x"},
      {"newunpub", FILE_SUBSCRIBED | FILE_UNPUBLISH_REQUEST, {{"cur", 0}, {"new", VERSION_PUBLISHED}}, "\u2714"},
      {"two", FILE_SUBSCRIBED, {{"old", VERSION_PUBLISHED}, {"cur", VERSION_PUBLISH_REQUEST}}, "\u21BB"},
      {"twoold", FILE_SUBSCRIBED, {{"cur", VERSION_PUBLISH_REQUEST}, {"new", VERSION_PUBLISHED}},
       "\u2714 Past Version"},
      {"plain", FILE_SUBSCRIBED, {{"cur", VERSION_CACHED}}, "-"},
  };
  for (const Case& c : cases) {
    // The file always points to cur, whatever its place in the list, so the current version need
    // not be the newest.
    int64_t id = add(kFile, c.name, c.fState, "cur");
    // Written newest first, so that the database's own reading order
    // (by row id) would let the oldest decide.
    for (size_t i = c.versions.size(); i-- > 0;)
      version(id, c.versions[i].first, c.versions[i].second, 100 + static_cast<int64_t>(i));
  }
  show("");
  for (const Case& c : cases) {
    std::vector<std::string> row = rowOf(c.name);
    const treeEntry& e = mainWindowState().fileList[static_cast<size_t>(indexOf(c.name))];
    if (c.mark == "-") {
      EXPECT_EQ(row.size(), 4u) << c.name;
      EXPECT_EQ(e.isPublished, 0) << c.name;
    } else {
      ASSERT_EQ(row.size(), 5u) << c.name;
      EXPECT_EQ(row[4], c.mark) << c.name;
      EXPECT_EQ(e.isPublished, 1) << c.name;
    }
  }
}

// Which version is the newest goes by its posting time, whatever the order
// the rows were written in: a version not yet posted (time 0) is newer than
// every posted one, one without a time older than all, and of two posted at
// the same time the later written. A file whose shown version is gone still
// gets the mark of an older one, beside an empty size and date.
TEST_F(FileList, PublishMarksByPostingTime) {
  struct Version {
    std::string object;
    int64_t state;
    // Kept as SQL text so that a case can store null, which is not the same as 0 here.
    const char* microTime;  // SQL: a number or null
  };
  // In posted, old at 300 beats cur at 200 although cur was written later, so the mark is that of
  // a past version. In nocurrent no row is named cur, which leaves the size empty but still finds
  // the mark on old.
  struct Case {
    std::string name;
    std::vector<Version> versions;  // in the order written
    std::string mark, size;
  } cases[] = {
      {"unposted", {{"cur", VERSION_PUBLISH_REQUEST, "0"}, {"old", VERSION_PUBLISHED, "100"}}, "\u21BB", "10 B"},
      {"posted", {{"old", VERSION_PUBLISHED, "300"}, {"cur", VERSION_PUBLISH_HANDED, "200"}}, "\u2714 Past Version",
       "10 B"},
      {"untimed", {{"cur", VERSION_PUBLISH_HANDED, "100"}, {"old", VERSION_PUBLISHED, "null"}}, "\u2191", "10 B"},
      {"sametime", {{"old", VERSION_PUBLISHED, "100"}, {"cur", VERSION_PUBLISH_HANDED, "100"}}, "\u2191", "10 B"},
      {"nocurrent", {{"old", VERSION_PUBLISHED, "100"}}, "\u2714 Past Version", ""},
  };
  for (const Case& c : cases) {
    const int64_t id = add(kFile, c.name, FILE_SUBSCRIBED, "cur");
    for (const Version& v : c.versions)
      Raw(dbFile()).exec("insert into versions (microTime, fileId, size, modDate, chkSum, userId, objectName, state) "
                         "values (" + std::string(v.microTime) + ", " + std::to_string(id) +
                         ", 10, '2016-05-18 10:00:00', 'x', " + std::to_string(user_) + ", " + q(v.object) + ", " +
                         std::to_string(v.state) + ")");
  }
  show("");
  for (const Case& c : cases) {
    std::vector<std::string> row = rowOf(c.name);
    ASSERT_EQ(row.size(), 5u) << c.name;
    EXPECT_EQ(row[2], c.size) << c.name;
    EXPECT_EQ(row[4], c.mark) << c.name;
  }
}

TEST_F(FileList, SelectionFollowsTheFileThroughARefill) {
  (void)file("b.txt");
  (void)file("c.txt");
  show("");
  pick("b.txt");
  (void)file("a.txt");
  // a.txt sorts in front, so b.txt moves from index 0 to 1. A selection kept by index would now
  // point to a.txt; both the list and lastFileIndex have to follow the file.
  updateFiles();
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(files_->selected(), 1);
  EXPECT_EQ(mainWindowState().lastFileIndex, 1);
  treeEntry* e = getFileEntryFromTree();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->filePath, "b.txt");
  EXPECT_EQ(details_->count(), 1);

  // Another tree item: nothing stays selected.
  add(kFolder, "d");
  (void)file("d/b.txt");
  // This folder holds another file also shown as b.txt. Its id differs, so matching by name would
  // wrongly keep it selected.
  show("d");
  EXPECT_EQ(files_->selected(), -1);
  EXPECT_EQ(getFileEntryFromTree(), nullptr);
  EXPECT_EQ(details_->count(), 0);

  // A refill is no choice of the user's: the tree item just picked stays
  // what the box commands act on.
  mainWindowState().activeView = kTree;
  show("");
  EXPECT_EQ(mainWindowState().activeView, kTree);
  ASSERT_NE(getFileEntryFromTree(), nullptr);
  // The entry built by show() carries no file id, so 0 tells that the tree item came back and not
  // one of the listed files.
  EXPECT_EQ(getFileEntryFromTree()->fileId, 0);
}

TEST_F(FileList, VersionDetailsNumbersParentsAndColours) {
  const int64_t green = rgb(0x27, 0x53, 0x0E), greenBack = rgb(0xD5, 0xED, 0xC7);
  const int64_t black = rgb(1, 1, 1), grey = rgb(0x88, 0x88, 0x88), light = rgb(0xF0, 0xF0, 0xF0);
  const int64_t red = rgb(0x9C, 0x2C, 0x13), redBack = rgb(0xF8, 0xCC, 0xCE);

  int64_t chained = add(kFile, "chained.txt", FILE_SUBSCRIBED, "v3");
  version(chained, "v1", VERSION_CACHED, 100, 0);
  version(chained, "v2", VERSION_CACHED, 200, 512, "v1");
  version(chained, "v3", VERSION_CACHED | VERSION_PUBLISHED, 300, 1536, "v2");
  show("");
  pick("chained.txt");
  ASSERT_EQ(details_->count(), 3);
  const auto& versions = mainWindowState().versionList;
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : details_->rows) rows.push_back(columns(r.text));
  // The columns are number, size, date, the parent's number, the member and the marks. v3 has
  // number 3 and its parent v2 has number 2; a version without a parent shows 0.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"3", "1.5 KB", "2016-05-18 12:00:00", "2", "ann@example.com",
                                               "\u2714"}));
  EXPECT_EQ(rows[1][0], "2");
  EXPECT_EQ(rows[1][3], "1");
  EXPECT_EQ(rows[2][0], "1");
  EXPECT_EQ(rows[2][1], "0 B");
  EXPECT_EQ(rows[2][3], "0");
  EXPECT_EQ(versions[0].objectName, "v3");
  EXPECT_EQ(versions[2].objectName, "v1");
  EXPECT_EQ(details_->rows[0].front, green);
  EXPECT_EQ(details_->rows[0].back, greenBack);
  // These versions are cached but not current, so they are black on the light ground, while the
  // current v3 is green.
  for (int i : {1, 2}) {
    EXPECT_EQ(details_->rows[i].front, black);
    EXPECT_EQ(details_->rows[i].back, light);
  }

  // A spoiled version is marked as such (and grey: its content is not here).
  int64_t spoiled = add(kFile, "spoiled.txt", FILE_SUBSCRIBED, "s1");
  version(spoiled, "s1", VERSION_CACHED, 100);
  version(spoiled, "s2", VERSION_CORRUPT, 200, 10, "s1");
  show("");
  pick("spoiled.txt");
  ASSERT_EQ(details_->count(), 2);
  EXPECT_EQ(columns(details_->rows[0].text)[5], "\u2717");
  EXPECT_EQ(details_->rows[0].front, grey);
  EXPECT_EQ(columns(details_->rows[1].text)[5], "");

  // Not subscribed: all grey. A missing member row hides its version.
  int64_t off = add(kFile, "off.txt", 0, "b");
  version(off, "a", VERSION_CACHED, 100);
  version(off, "b", VERSION_CACHED, 200, 10, "a");
  version(off, "ghost", VERSION_CACHED, 300, 10, "b", "2016-05-18 10:00:00", 9999);
  show("");
  pick("off.txt");
  ASSERT_EQ(details_->count(), 2);
  // Even b, which is current and cached, is grey here, because the file is not subscribed.
  for (const auto& r : details_->rows) EXPECT_EQ(std::make_pair(r.front, r.back), std::make_pair(grey, light));

  // microTime 0 stays on top; a conflict is red; kept but absent shows its arrow.
  int64_t mixed = add(kFile, "mixed.txt", FILE_SUBSCRIBED, "m2");
  version(mixed, "m0", 0, 0, 10, "m2");
  version(mixed, "m1", VERSION_KEPT | VERSION_DOWNLOADING, 100);
  // m2 has the 0x8000 bit alone and is expected red although it is the current version, so the
  // conflict outranks the green. m4 has 0x10000 as well and is expected black.
  version(mixed, "m2", VERSION_CACHED | 0x8000, 200, 10, "m1");
  version(mixed, "m3", VERSION_KEPT, 300, 10, "m2");
  version(mixed, "m4", VERSION_CACHED | 0x8000 | 0x10000, 400, 10, "m3");
  show("");
  pick("mixed.txt");
  ASSERT_EQ(details_->count(), 5);
  std::vector<std::string> first;
  for (const auto& r : details_->rows) first.push_back(columns(r.text)[0]);
  // The unposted m0 shows a question mark but still takes up a number, so the posted versions run
  // from 2 for m1 to 5 for m4.
  EXPECT_EQ(first, (std::vector<std::string>{"?", "5", "4  \u21BB", "3", "2  \u2193"}));
  EXPECT_EQ(columns(details_->rows[0].text)[3], "0");  // m2 is listed after it
  EXPECT_EQ(columns(details_->rows[1].text)[3], "4");
  EXPECT_EQ(mainWindowState().versionList[0].objectName, "m0");
  // m0 is green although the file row names m2 as current.
  EXPECT_EQ(details_->rows[0].front, green);
  EXPECT_EQ(details_->rows[1].front, black);  // settled conflict
  EXPECT_EQ(details_->rows[2].front, grey);
  EXPECT_EQ(std::make_pair(details_->rows[3].front, details_->rows[3].back), std::make_pair(red, redBack));
  // The selected row is looked up in versionList by index, and an index of -1 gives a null
  // pointer.
  details_->select(0);
  ASSERT_NE(getSelectedVersion(), nullptr);
  EXPECT_EQ(getSelectedVersion()->objectName, "m0");
  details_->select(-1);
  EXPECT_EQ(getSelectedVersion(), nullptr);

  // Two selected rows leave the pane empty.
  files_->rows[static_cast<size_t>(indexOf("off.txt"))].selected = true;
  (void)updateDetails();
  // mixed.txt is still selected from pick(), so marking off.txt as well makes two.
  EXPECT_EQ(details_->count(), 0);
  EXPECT_TRUE(mainWindowState().versionList.empty());
}

TEST(VersionMenu, PublishItemsFollowRoleAndVersion) {
  const int64_t pub = 0x10, sub = FILE_SUBSCRIBED, trash = FILE_PERM_DELETED;
  // Publishing needs the role bit and a cached version that is not yet published. Unpublishing
  // needs the role bit and a published version, cached or not. The last two cases differ only in
  // the deleted bit: an unsubscribed file has its menu closed, unless it is in the trash.
  struct Case {
    int64_t role, fState, perms, vState;
    bool open, publish, unpublish, localOff;
  } cases[] = {
      {pub, sub, 0, VERSION_CACHED, true, true, false, false},
      {pub, sub, 0, VERSION_CACHED | VERSION_PUBLISHED, true, false, true, false},
      {pub, sub, 0, VERSION_PUBLISHED, true, false, true, false},
      {pub, sub, 0, 0, true, false, false, false},
      {0, sub, 0, VERSION_CACHED, true, false, false, false},
      {0, sub, 0, VERSION_CACHED | VERSION_PUBLISHED, true, false, false, false},
      {pub, sub, 0, VERSION_KEPT, true, false, false, true},
      {pub, 0, trash, VERSION_CACHED | VERSION_KEPT, true, true, false, true},
      {pub, 0, 0, VERSION_CACHED | VERSION_KEPT, false, false, false, false},
  };
  for (const Case& c : cases) {
    VersionMenuState m = versionMenuState(c.role, c.fState, c.perms, c.vState);
    EXPECT_EQ(m.open, c.open) << c.vState;
    EXPECT_EQ(m.publish, c.publish) << c.vState;
    EXPECT_EQ(m.unpublish, c.unpublish) << c.vState;
    EXPECT_EQ(m.localOff, c.localOff) << c.vState;
    // One version can never offer both items, whatever the states.
    EXPECT_FALSE(m.publish && m.unpublish);
  }
}

TEST_F(FileList, TrashListsDeletedFilesWithTheirNewestDeletion) {
  const int64_t deleted = kFile | FILE_PERM_DELETED;
  const int64_t t10 = 1463565600000000;  // 2016-05-18 10:00:00 UTC
  // The trash is one flat list, so the row must show the whole path and not just plan.txt.
  int64_t plan = add(deleted, "docs/old/plan.txt", 0, "p");
  version(plan, "p", 0, 100, 1536);
  event(plan, EVENT_DELETED, t10);
  for (const char* n : {"C.txt", "b.txt", "A.txt"}) {
    int64_t id = add(deleted, n, 0, "x");
    version(id, "x", 0, 100, 10);
    event(id, EVENT_DELETED, t10);
  }
  // A file whose removal from the server has been requested no longer belongs in the trash, though
  // it has a version and a deletion event.
  int64_t purged = add(deleted, "purged.txt", FILE_SERVER_DELETE_REQUEST, "x");
  version(purged, "x", 0, 100);
  event(purged, EVENT_DELETED, t10);
  // A rename is its only event, so there is no deletion to date it by and it must stay out.
  int64_t noEvent = add(deleted, "noevent.txt", 0, "x");
  version(noEvent, "x", 0, 100);
  event(noEvent, EVENT_RENAMED, t10);
  event(add(deleted, "noversion.txt"), EVENT_DELETED, t10);
  // It has a deletion event but not the deleted bit, so the event alone must not bring it into the
  // list.
  int64_t live = file("live.txt");
  event(live, EVENT_DELETED, t10);
  // Deleted, restored, deleted again: the later date and the newest size.
  int64_t again = add(deleted, "again.txt", 0, "a2");
  version(again, "a1", 0, 100, 10);
  // The later deletion is written first, so taking the last row written would show 12:00. The
  // expected 13:00 is one hour after t10, shifted by the two hours of the zone.
  event(again, EVENT_DELETED, t10 + 3600000000);
  version(again, "a2", 0, 200, 2048);
  event(again, EVENT_DELETED, t10);

  show("", true);
  // Unlike the folder listing, the trash ignores case: b.txt comes before C.txt.
  EXPECT_EQ(names(), (std::vector<std::string>{"A.txt", "again.txt", "b.txt", "C.txt", "docs/old/plan.txt"}));
  EXPECT_EQ(columns(files_->rows[4].text),
            (std::vector<std::string>{"", "docs/old/plan.txt", "1.5 KB", "2016-05-18 12:00:00"}));
  EXPECT_EQ(columns(files_->rows[1].text),
            (std::vector<std::string>{"", "again.txt", "2 KB", "2016-05-18 13:00:00"}));
  for (const auto& r : files_->rows) EXPECT_EQ(r.icon, kDocumentIcon);
  for (const treeEntry& e : mainWindowState().fileList) {
    EXPECT_EQ(e.isTrash, 1);
    EXPECT_NE(e.fileId, 0);
  }
  Raw(dbFile()).exec("update files set state = " + std::to_string(FILE_SERVER_DELETE_REQUEST) +
                     " where name = 'b.txt'");
  // Only the state of b.txt changed in the database, and a refill is enough to drop it from the
  // list.
  updateFiles();
  EXPECT_EQ(names(), (std::vector<std::string>{"A.txt", "again.txt", "C.txt", "docs/old/plan.txt"}));
}

// The size shown is the newest version's by the provider's order, which a
// row's place in the table does not give: records are numbered per node, so
// a tie in time goes to the node, not to the row stored last; and an own
// version still on its way has no time yet but is made on top of the rest.
TEST_F(FileList, TrashSizeIsTheNewestVersionsByTheProvidersOrder) {
  struct Version {
    std::optional<int64_t> microTime;  // none: not posted, or its record not pulled back
    int64_t nodeId, serverId, size;
  };
  // In tie.txt both times are 300, so node 2 wins over node 1 despite the other's higher serverId
  // of 9. In late.txt the time 300 beats 200, and serverId 40 does not matter. A version without a
  // time is newest whether its serverId is -1 or 0, giving 3072 bytes as 3 KB and 4096 as 4 KB.
  const struct Case {
    const char* name;
    std::vector<Version> versions;  // in the order they were stored here
    const char* size;
  } cases[] = {
      {"tie.txt", {{300, 2, 5, 2048}, {300, 1, 9, 1024}}, "2 KB"},
      {"late.txt", {{300, 2, 3, 2048}, {200, 1, 40, 1024}}, "2 KB"},
      {"posting.txt", {{100, 1, 7, 1024}, {std::nullopt, 0, -1, 3072}}, "3 KB"},
      {"unposted.txt", {{100, 1, 7, 1024}, {300, 2, 8, 2048}, {std::nullopt, 0, 0, 4096}}, "4 KB"},
  };
  for (const Case& c : cases) {
    const int64_t id = add(kFile | FILE_PERM_DELETED, c.name, 0, "o");
    event(id, EVENT_DELETED, 1463565600000000);
    int64_t n = 0;
    for (const Version& v : c.versions) {
      // The objects are named o1, o2 and so on, while the file points to o. No version is the
      // current one, so the size can come only from the ordering of the versions.
      const std::string object = "o" + std::to_string(++n);
      version(id, object, 0, v.microTime.value_or(0), v.size);
      // version() writes neither nodeId nor serverId and cannot store null, so the row is
      // completed here. Without this step a missing time would stay 0.
      Raw(dbFile()).exec("update versions set nodeId = " + std::to_string(v.nodeId) + ", serverId = " +
                         std::to_string(v.serverId) + (v.microTime ? "" : ", microTime = null") +
                         " where objectName = '" + object + "' and fileId = " + std::to_string(id));
    }
  }
  show("", true);
  for (const Case& c : cases) {
    const std::vector<std::string> row = rowOf(c.name);
    ASSERT_EQ(row.size(), 4u) << c.name;
    EXPECT_EQ(row[2], c.size) << c.name;
  }
}

}  // namespace

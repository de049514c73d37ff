// The activity history's decisions without a window: texts and pictures by
// kind, rows from a real database, filter times across a daylight-saving
// change, type masks, details, the exported text and the search delay.
#include "gui/history/activity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "box/box_fixture.h"
#include "core/clock.h"
#include "core/lang.h"
#include "gui/grid/grid.h"
#include "support/testsupport.h"
#include "support/zone.h"

namespace activitytest {

// Fills an entry with fixed values, so that a test varies just the event, the permissions, the
// name and the state. subject carries the prefix "full/" and subjectName does not, which tells the
// two apart wherever one of them is shown.
historyEntry entry(int64_t ev, int64_t perms, const std::string& name, int64_t state = 0) {
  historyEntry e;
  e.ev = ev;
  e.type = perms;
  e.subjectName = name;
  e.subject = "full/" + name;
  e.date = "2026-01-01 10:00:00";
  e.actor = "ann@example.com";
  e.box = "Team";
  e.state = state;
  e.detail = "d1";
  e.detail2 = "d2";
  return e;
}

// A grid freed at the end of the test.
struct OffGrid {
  // Made without a window. The destructor frees the grid even when a failed ASSERT leaves the test
  // early.
  gridInstance* g = gridCreate(0, 0, 500, 460, GRID_AUTOWIDTH);
  ~OffGrid() { gridFree(g); }
};

class ActivityRows : public ::testing::Test {
 protected:
  // The expected texts are written out in English, so the language has to be loaded before any row
  // is filled.
  void SetUp() override { ASSERT_EQ(loadAppLanguage("en"), 0); }
};

TEST_F(ActivityRows, EachKindHasItsTextAndPicture) {
  // The two differ in the 0x4000 directory bit; the low bits are the modes 0644 and 0755.
  constexpr int64_t kFile = 0x1a4, kFolder = 0x4000 | 0x1ed;
  struct Case {
    int64_t ev, perms, text, image;
  };
  // Where a file and a folder both have a text, the folder's number is the file's plus 13, as with
  // 203 and 216. A text of 0 stands for a row with a picture but no words.
  const Case cases[] = {
      {0x4000000, kFile, 203, AI_NEW_FILE},         {0x4000000, kFolder, 216, AI_NEW_FOLDER},
      {0x1, kFile, 204, AI_DELETED_FILE},           {0x1, kFolder, 217, AI_DELETED_FOLDER},
      {0x2, kFile, 205, AI_CHANGED_FILE},           {0x2, kFolder, 218, AI_CHANGED_FOLDER},
      {0x8, kFile, 207, AI_DELETED_FILE},           {0x8, kFolder, 220, AI_DELETED_FOLDER},
      {0x200, kFile, 213, AI_UNPUBLISHED},          {0x200, kFolder, 0, AI_UNPUBLISHED},
      {0x10, 3, 208, AI_MEMBER_CHANGED},            {0x20, 3, 209, AI_MEMBER_CHANGED},
      {0x40, 3, 210, AI_MEMBER_CHANGED},            {0x80, kFile, 211, AI_PUBLISHED},
      {0x100, 3, 212, AI_MEMBER_REVOKED},           {0x400, 3, 214, AI_NEW_MEMBER},
      {0x1000000, 0, 201, AI_NEW_BOX},              {0x2000000, 3, 202, AI_NEW_MEMBER},
      {0x8000000, kFile, 215, AI_CHANGED_FILE},
  };
  std::vector<historyEntry> events;
  for (const Case& c : cases) {
    ActivityKind kind;
    ASSERT_TRUE(activityKindOf(c.ev, c.perms, &kind)) << c.ev;
    EXPECT_EQ(kind.text, c.text) << std::hex << c.ev << " perms " << c.perms;
    EXPECT_EQ(kind.image, c.image) << std::hex << c.ev << " perms " << c.perms;
    // The names n0, n1 and so on are unique, so a row in the wrong place fails the name comparison
    // further down.
    events.push_back(entry(c.ev, c.perms, "n" + std::to_string(events.size())));
  }
  ActivityKind kind;
  // An attribute change has no kind, for a file or for a folder, so callers must check the result
  // before they use kind.
  EXPECT_FALSE(activityKindOf(0x4, 0x1a4, &kind));
  EXPECT_FALSE(activityKindOf(0x4, 0x4000, &kind));

  // The rows: the attribute change left out, everything else in order with
  // its picture and its index in the list.
  events.insert(events.begin() + 3, entry(0x4, kFile, "attributes"));
  // The same event and permissions as the last case; the 0x8000 in the state alone turns it into a
  // conflict, with its own picture and an addition to the text.
  events.push_back(entry(0x8000000, kFile, "both.txt", 0x8000));
  OffGrid grid;
  ASSERT_EQ(activityFillGrid(grid.g, events), 0);
  const auto& images = activityRowImages();
  // 19 cases, the attribute change and the conflict make 21 events, of which 20 become rows.
  ASSERT_EQ(grid.g->rows.size(), events.size() - 1);
  size_t r = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].ev == 0x4) continue;
    const gridRow& row = *grid.g->rows[r++];
    // The row number and the list index part after the skipped entry: row 3 holds event 4. Whoever
    // goes from a row back to its entry must use userValue, not the row's position.
    EXPECT_EQ(row.userValue, static_cast<int64_t>(i));
    // The first column is the row's own text and the cells begin with the second, so cell 1 is the
    // third column.
    EXPECT_EQ(row.cells.at(1).text, events[i].subjectName);
    if (i + 1 == events.size()) {
      EXPECT_EQ(row.text, "New File Version (conflict)");
      EXPECT_EQ(row.icon, images[AI_CONFLICT]);
      continue;
    }
    // Undoes the shift of the inserted entry: events 0 to 2 are cases 0 to 2, event 4 is case 3.
    const Case& c = cases[i < 3 ? i : i - 1];
    EXPECT_EQ(row.text, c.text ? appText(c.text) : "") << i;
    EXPECT_EQ(row.icon, images[static_cast<size_t>(c.image)]) << i;
  }
  EXPECT_EQ(grid.g->rows[9]->text, "") << "a folder's unpublish has no text";
  EXPECT_EQ(grid.g->columns[0].title, "Activity");
  EXPECT_EQ(grid.g->columns[4].title, "Box");
  for (int64_t image : images) {
    EXPECT_EQ(imageWidth(image), 24);
    EXPECT_EQ(imageHeight(image), 24);
  }
}

TEST_F(ActivityRows, OutsideTextsStayInTheirCells) {
  std::vector<historyEntry> events = {entry(0x4000000, 0x1a4, "a\tb\rc\nd.txt")};
  events[0].actor = "x\ty@example.com";
  events[0].box = "Box\twith\ttabs";
  OffGrid grid;
  ASSERT_EQ(activityFillGrid(grid.g, events), 0);
  ASSERT_EQ(grid.g->rows.size(), 1u);
  const gridRow& row = *grid.g->rows[0];
  // Five columns are the row text and four cells. With tabs in three of the fields, a tab taken as
  // a column break would give more, here and in lastColumn.
  ASSERT_EQ(row.cells.size(), 4u);
  EXPECT_EQ(row.cells[1].text, "a b c d.txt");
  EXPECT_EQ(row.cells[2].text, "x y@example.com");
  EXPECT_EQ(row.cells[3].text, "Box with tabs");
  EXPECT_EQ(grid.g->lastColumn, 4);
}

TEST_F(ActivityRows, DetailsOfTheSelectedRowAndAStaleIndex) {
  std::vector<historyEntry> events = {entry(0x4000000, 0x1a4, "one.txt"), entry(0x1, 0x1a4, "two.txt")};
  OffGrid grid;
  activityFillGrid(grid.g, events);
  // With no row selected the details are empty, although the grid has rows.
  EXPECT_EQ(activityDetails(grid.g, events), "");
  grid.g->rows[1]->selected = 1;
  // The details show the full subject, while the grid's cell shows the short subjectName.
  EXPECT_EQ(activityDetails(grid.g, events),
            "Action: File Deleted\nDetail / Information: full/two.txt\nValue 1: d1\nValue 2: d2\nDate: "
            "2026-01-01 10:00:00");
  // The list was refilled meanwhile, shorter: the row's index is gone.
  events.resize(1);
  // The selected row still holds index 1 while the list now has one entry. The index must be
  // checked against the list before it is used, or this would read past its end.
  EXPECT_EQ(activityDetails(grid.g, events), "please refresh search");
}

TEST_F(ActivityRows, ExportQuotesGuardsFormulasAndKeepsFiveColumns) {
  OffGrid grid;
  activityFillGrid(grid.g, {});
  // An empty grid still exports its heading line, closed by CR LF.
  EXPECT_EQ(activityExportText(grid.g),
            "\"Activity\"\t\"Date / Time\"\t\"Detail / Information\"\t\"User\"\t\"Box\"\r\n");
  // A spreadsheet takes a cell that begins with =, +, - or @ as a formula, so these names get an
  // apostrophe in front. A quote inside a name is doubled.
  std::vector<historyEntry> events = {entry(0x4000000, 0x1a4, "=1+1"), entry(0x4000000, 0x1a4, "say \"hi\".txt"),
                                      entry(0x4000000, 0x1a4, "tab\there.txt"), entry(0x4000000, 0x1a4, "@cmd"),
                                      entry(0x4000000, 0x1a4, "-2+3"), entry(0x4000000, 0x1a4, "+x")};
  activityFillGrid(grid.g, events);
  const std::string text = activityExportText(grid.g);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    // The last line needs its CR LF too: without it the search finds nothing and the test stops
    // here.
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), 7u);
  const std::string rest = "\t\"ann@example.com\"\t\"Team\"";
  // The activity text stands without quotes in the data lines, while the other four columns are
  // quoted.
  EXPECT_EQ(lines[1], "New File\t\"2026-01-01 10:00:00\"\t\"'=1+1\"" + rest);
  EXPECT_EQ(lines[2], "New File\t\"2026-01-01 10:00:00\"\t\"say \"\"hi\"\".txt\"" + rest);
  EXPECT_EQ(lines[3], "New File\t\"2026-01-01 10:00:00\"\t\"tab here.txt\"" + rest);
  EXPECT_EQ(lines[4], "New File\t\"2026-01-01 10:00:00\"\t\"'@cmd\"" + rest);
  EXPECT_EQ(lines[5], "New File\t\"2026-01-01 10:00:00\"\t\"'-2+3\"" + rest);
  EXPECT_EQ(lines[6], "New File\t\"2026-01-01 10:00:00\"\t\"'+x\"" + rest);
  for (const std::string& line : lines) {
    size_t tabs = 0;
    for (char c : line) tabs += c == '\t';
    // Four tabs are five columns. The tab in the third name became a space when the grid was
    // filled, so it adds none.
    EXPECT_EQ(tabs, 4u) << line;
  }
}

TEST(ActivitySearchDelay, ThreeKeystrokesMakeOneSearchAfterTheLast) {
  SearchDelay delay;
  // -1 says that no search is waiting.
  EXPECT_EQ(delay.remaining(0), -1);
  delay.typed(10000);
  delay.typed(10300);
  EXPECT_FALSE(delay.due(11000));
  delay.typed(10600);
  // 12000 is 2000 ms after the first keystroke but only 1400 ms after the last, so this fails if a
  // later keystroke does not restart the wait.
  EXPECT_FALSE(delay.due(12000));
  EXPECT_FALSE(delay.due(12100)) << "exactly 1500 ms is not yet more";
  EXPECT_EQ(delay.remaining(12100), 1);
  // The last keystroke at 10600 plus 1500 gives 12100, and the delay has to be exceeded. Answering
  // true also uses up the waiting search.
  EXPECT_TRUE(delay.due(12101));
  EXPECT_FALSE(delay.due(15000)) << "once";
  EXPECT_EQ(delay.remaining(15000), -1);
}

TEST(ActivityFilters, TypeMasks) {
  EXPECT_EQ(activityTypeMask(0), 0);
  // File events: the bits 0x1, 0x2, 0x4, 0x8, 0x80, 0x200, 0x4000000 and 0x8000000. The attribute
  // change 0x4 is among them, so it is the filling of the grid that keeps it out.
  EXPECT_EQ(activityTypeMask(1), 0xC00028F);
  // Member events: 0x10, 0x20, 0x40, 0x100, 0x400 and 0x2000000. The new box, 0x1000000, is in
  // neither mask.
  EXPECT_EQ(activityTypeMask(2), 0x2000570);
  // A choice outside the list gives the same 0 as all types.
  EXPECT_EQ(activityTypeMask(-1), 0);
  EXPECT_EQ(activityTypeMask(3), 0);
}

TEST(ActivityFilters, PeriodsAreLocalMidnightsAcrossTheSpringChange) {
  // The expected seconds hold for this zone alone, so the test must not depend on the machine's
  // own.
  vt::ScopedZone zone("Europe/Berlin");
  // Monday 2026-03-30 12:00 summer time; the clocks went forward on Sunday.
  vt::FakeClock clock(1774864800LL * 1000000);
  struct Case {
    int64_t period, utcSeconds;
  };
  // Periods 2, 3 and 4 go back 7, 30 and 90 calendar days. Subtracting multiples of 86 400 s would
  // miss midnight by an hour, since the clock change lies in between.
  const Case cases[] = {
      {0, 1774821600},  // 2026-03-30 00:00 summer time
      {1, 1774738800},  // 2026-03-29 00:00 winter time: 23 hours earlier
      {2, 1774220400},  // 2026-03-23 00:00
      {3, 1772233200},  // 2026-02-28 00:00
      {4, 1767049200},  // 2025-12-30 00:00
  };
  for (const Case& c : cases)
    EXPECT_EQ(activitySinceUTC(activitySinceLocal(c.period, 0)), c.utcSeconds * 1000000) << c.period;
  // Since last viewed: the time given, 7 200 s ahead of UTC in summer; a
  // time never given is the present.
  const int64_t lastViewedLocal = (1774864800LL - 3600 + 7200) * 1000000 + 250;
  // The 250 microseconds come back unchanged, so the conversion does not round to seconds.
  EXPECT_EQ(activitySinceUTC(activitySinceLocal(5, lastViewedLocal)), (1774864800LL - 3600) * 1000000 + 250);
  EXPECT_EQ(activitySinceUTC(activitySinceLocal(5, 0)), 1774864800LL * 1000000);
  EXPECT_EQ(activitySinceUTC(activitySinceLocal(-1, 0)), 1774864800LL * 1000000);
}

// Entries of a real database as the window's filters ask for them.
class ActivityDb : public vt::BoxHome {
 protected:
  static constexpr int64_t kNow = 1767225600;  // the fake clock's start
  // Microseconds, as the database's microTime columns hold them; a larger argument is an older
  // time.
  static int64_t ago(int64_t seconds) { return (kNow - seconds) * 1000000; }

  void SetUp() override {
    BoxHome::SetUp();
    const int64_t box = addBox("Team", "uidteam");
    Raw raw(dbFile());
    const std::string b = std::to_string(box);
    // The times set here run from 100 down to 24 seconds ago, which fixes the order the tests
    // expect, oldest first.
    raw.exec("update boxes set microTime = " + std::to_string(ago(100)) + " where id = " + b);
    // Must come before Bob is added, or his row would get this time as well.
    raw.exec("update users set microTime = " + std::to_string(ago(90)) + " where boxId = " + b);
    raw.exec("insert into users (microTime, boxId, roleId, email, name) values (" + std::to_string(ago(80)) + ", " +
             b + ", 3, 'bob@example.com', 'Bob')");
    const std::string bob = raw.one("select max(id) from users");
    raw.exec("insert into files (microTime, boxId, name, perms) values (" + std::to_string(ago(70)) + ", " + b +
             ", 'docs', 16877)");
    raw.exec("insert into files (microTime, boxId, name, perms) values (" + std::to_string(ago(60)) + ", " + b +
             ", 'docs/a.txt', 420)");
    // The file was added after the folder, so the highest id is docs/a.txt.
    const std::string file = raw.one("select max(id) from files");
    raw.exec("insert into versions (microTime, fileId, size, modDate, chkSum, userId, parent, objectName) values (" +
             std::to_string(ago(50)) + ", " + file + ", 1, 1, 'x', " + bob + ", '', 'v1xxxxxxxxxxxxxx')");
    // The type also sets the time: 0x1 lies 39 seconds back, 0x4 36 and 0x10 24. The subject is
    // Bob for 0x10 and the file for the others.
    for (int64_t type : {0x1, 0x4, 0x10})
      raw.exec("insert into events (microTime, boxId, type, userId, subjectId, detail1, detail2) values (" +
               std::to_string(ago(40 - type)) + ", " + b + ", " + std::to_string(type) + ", " + bob + ", " +
               (type == 0x10 ? bob : file) + ", '3', '4')");
  }

  std::vector<int64_t> listed(int64_t mask) {
    std::vector<historyEntry> events;
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(getEvents(events, ago(1000), 0, mask, "", ""), 0);
    OffGrid grid;
    activityFillGrid(grid.g, events);
    std::vector<int64_t> out;
    // Goes through the grid rather than reading the events directly, so the result holds what a
    // user would see, in row order.
    for (const auto& row : grid.g->rows) out.push_back(events[static_cast<size_t>(row->userValue)].ev);
    return out;
  }

  // A member of the fixture, so the time already stands still when SetUp fills the database.
  vt::FakeClock clock_;
};

TEST_F(ActivityDb, MasksOfTheKindFilterAndNewBoxesOnlyWithAllTypes) {
  const std::vector<int64_t> all = listed(activityTypeMask(0));
  // The attribute change (0x4) is never listed.
  EXPECT_EQ(all, (std::vector<int64_t>{0x1000000, 0x2000000, 0x2000000, 0x4000000, 0x4000000, 0x8000000, 0x1, 0x10}));
  EXPECT_EQ(listed(activityTypeMask(1)), (std::vector<int64_t>{0x4000000, 0x4000000, 0x8000000, 0x1}));
  EXPECT_EQ(listed(activityTypeMask(2)), (std::vector<int64_t>{0x2000000, 0x2000000, 0x10}));
}

}  // namespace activitytest

// What the manage boxes window decides without a window: the usage line and
// its chart colours, the cells that keep a row at four columns, and the rows
// made from the provider's box list and the boxes held here.
#include "gui/dialogs/manageboxes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/lang.h"
#include "support/testsupport.h"

namespace {

// The tests compare whole English sentences such as the usage line and "Invited by Ann Lee", so
// the English texts are loaded before each one. A failed load is fatal in SetUp, and googletest
// then leaves the test body out.
class ManageBoxesLogic : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(loadAppLanguage("en"), 0); }
};

TEST_F(ManageBoxesLogic, UsageLineBasisAndColours) {
  struct Case {
    double current;
    // Both sizes are in MB: 4500 of 5000 reads 4.5 GB of 5.0 GB when divided by 1000, and 4608 of
    // 5120 gives the same line when divided by 1024.
    int64_t max;
    // Null where a row is only about the basis and the colour; the text is then not compared.
    const char* text;
    const char* basis;
    Colour used;
  };
  const Colour green = RGBA(69, 139, 0, 255), olive = RGBA(113, 140, 3, 255), red = RGBA(208, 21, 0, 255);
  // The colour follows the used share, and the rows sit on its edges: 890 of 1000 is 89% and
  // green, 900 is exactly 90% and already olive, 949.9 is still olive, 950 is 95% and red.
  const Case cases[] = {
      {4500, 5000, "You are currently using 4.5 GB of\nyour 5.0 GB Vantoro space.", "basis 1000", olive},
      {4608, 5120, "You are currently using 4.5 GB of\nyour 5.0 GB Vantoro space.", "basis 1024", olive},
      {890, 1000, "You are currently using 890.0 MB of\nyour 1.0 GB Vantoro space.", "basis 1000", green},
      {900, 1000, nullptr, "basis 1000", olive},
      {949.9, 1000, nullptr, "basis 1000", olive},
      {950, 1000, nullptr, "basis 1000", red},
      {0, 3000, "You are currently using 0 B of\nyour 3.0 GB Vantoro space.", "basis 1000", green},
  };
  for (const Case& c : cases) {
    // Started anew for each row and before the call, so that the basis is looked for in what this
    // call logs.
    vt::LogCapture log(3);
    const BoxUsage usage = boxUsage(c.current, c.max);
    if (c.text) {
      EXPECT_EQ(usage.text, c.text) << c.current;
    }
    EXPECT_NE(log.text().find(std::string("Calculate sizes on ") + c.basis), std::string::npos) << log.text();
    // Fatal, because the lines below index both segments.
    ASSERT_EQ(usage.segments.size(), 2u);
    EXPECT_EQ(usage.segments[0].colour, c.used) << c.current;
    EXPECT_DOUBLE_EQ(usage.segments[0].value, c.current);
    EXPECT_DOUBLE_EQ(usage.segments[1].value, static_cast<double>(c.max) - c.current);
    EXPECT_EQ(usage.segments[1].colour, RGBA(187, 187, 187, 255));
  }
  // The fraction stays.
  const BoxUsage fraction = boxUsage(4500.5, 5000);
  EXPECT_DOUBLE_EQ(fraction.segments[0].value, 4500.5);
  // 5000 - 4500.5 leaves 499.5; rounding either segment to whole MB would show here.
  EXPECT_DOUBLE_EQ(fraction.segments[1].value, 499.5);
  // No quota: no line, one segment in the window's colour.
  const BoxUsage none = boxUsage(12, 0);
  EXPECT_EQ(none.text, "");
  ASSERT_EQ(none.segments.size(), 1u);
  EXPECT_DOUBLE_EQ(none.segments[0].value, 1.0);
  EXPECT_EQ(none.segments[0].colour, RGBA(240, 240, 240, 255));
  // Above the quota: the used segment alone is left to fill the ring.
  const BoxUsage over = boxUsage(6000, 5000);
  EXPECT_EQ(over.segments[0].colour, red);
  // 5000 - 6000 is negative, so whatever draws the segments has to accept a value that is not
  // positive.
  EXPECT_LE(over.segments[1].value, 0);
}

TEST_F(ManageBoxesLogic, CellsKeepTheirColumnAndTheirLines) {
  struct Case {
    const char* in;
    const char* cell;
    const char* back;
  };
  // A tab would start a new column and a line break a new line, so the cell replaces both. The
  // bytes E2 86 B5 are the UTF-8 return arrow, which with the space before it turns back into a
  // line break. Tabs and lone carriage returns become plain spaces and do not come back, and CR LF
  // returns as LF alone.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a\tb", "a b", "a b"},
      {"one\ntwo", "one \xE2\x86\xB5two", "one\ntwo"},
      {"one\r\ntwo\n", "one \xE2\x86\xB5two \xE2\x86\xB5", "one\ntwo\n"},
      {"old\rmac", "old mac", "old mac"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manageBoxCell(c.in), c.cell) << c.in;
    EXPECT_EQ(manageBoxCellLines(manageBoxCell(c.in)), c.back) << c.in;
  }
}

TEST_F(ManageBoxesLogic, RowsFromTheListAndTheHeldBoxes) {
  // Eight entries give five rows: the one without uid, the second "friendbox" and the bare string
  // drop out. In the raw string, \n and \t are JSON escapes that become real characters when
  // parsed.
  const BoxListJson list = BoxListJson::parse(R"([
    {"zuid": "heldheldheld", "name": "Mine", "description": "provider's words", "data": "OwnerAddress=me@x.test\n"},
    {"zuid": "friendbox", "name": "Plans", "description": "two\nlines",
     "data": "Sender=Friend\nOwnerAddress=friend@x.test\nCreationDate=2026/01/02 03:04:05\n"},
    {"zuid": "stranger", "name": "Far", "description": "", "data": "OwnerAddress=far@x.test\n"},
    {"zuid": "invited", "name": "a\tb", "description": "", "data": "Sender=Ann\tLee\nCreationDate=d\n"},
    {"zuid": "mineelse", "name": "Mine too", "description": "", "data": "OwnerAddress=me2@x.test\n"},
    {"name": "no uid", "description": "", "data": ""},
    {"zuid": "friendbox", "name": "Plans again", "description": "", "data": ""},
    "not an entry"
  ])");
  std::map<std::string, HeldBox> held;
  held["heldheldheld"] = HeldBox{"Mine\tlocal words\tMe\t2026/01/01 00:00:00", 7, true};
  // Held here but not in the provider's list, so it makes no row.
  held["gone"] = HeldBox{"Gone\t\t\t", 8, true};
  std::vector<std::string> asked;
  // Records each address looked up, and answers with an empty name for addresses it does not know.
  auto ownerName = [&asked](const std::string& address) {
    asked.push_back(address);
    return address == "friend@x.test" ? std::string("Friend\tUser") : std::string();
  };
  vt::LogCapture log(2);
  const std::vector<ManageBoxRow> rows = manageBoxRows(list, held, "me@x.test,me2@x.test", ownerName);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].key, "heldheldheld");
  // A held box shows its own stored text, here "local words", and not the provider's description.
  EXPECT_EQ(rows[0].text, held["heldheldheld"].text);
  EXPECT_TRUE(rows[0].checked);
  EXPECT_EQ(rows[0].icon, MBI_OWN_BOX);

  EXPECT_EQ(rows[1].key, "friendbox");
  EXPECT_EQ(rows[1].text, "Plans\ttwo \xE2\x86\xB5lines\tFriend User\t2026/01/02 03:04:05");
  EXPECT_FALSE(rows[1].checked);
  EXPECT_EQ(rows[1].icon, MBI_GREY_BOX);
  // No member row names the owner: the address stands.
  EXPECT_EQ(rows[2].text, "Far\t\tfar@x.test\t");
  EXPECT_EQ(rows[2].icon, MBI_GREY_BOX);
  // No owner address: an invitation, by its sender; a tab cannot add a column.
  EXPECT_EQ(rows[3].text, "a b\t\tInvited by Ann Lee\td");
  EXPECT_EQ(rows[3].icon, MBI_ENVELOPE);
  EXPECT_EQ(rows[4].icon, MBI_OWN_BOX);
  // The held box and the invitation cause no lookup; the others are asked for once each, in list
  // order.
  EXPECT_EQ(asked, (std::vector<std::string>{"friend@x.test", "far@x.test", "me2@x.test"}));
  EXPECT_NE(log.text().find("box list entry without uid skipped: no uid"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("box list entry with a uid listed before skipped: friendbox"), std::string::npos);
  // Three tabs make four columns, whatever the names and descriptions contained.
  for (const ManageBoxRow& r : rows) EXPECT_EQ(std::count(r.text.begin(), r.text.end(), '\t'), 3) << r.text;
}

}  // namespace

// The user's box list (read, changed, written back whole) and the invitation templates.
#include "box/box_fixture.h"
#include "crypto/recode.h"
#include "protocol/boxlist.h"
#include "protocol/proto.h"

namespace {

// Runs the add, remove and template calls against a fake provider that holds the list as JSON and
// can be told to fail a read or a write. The tests compare the whole stored list, so order and
// untouched entries count too, and they look at the recorded calls to see whether a write took
// place. Adding reports its errors to the caller, while removing returns 0 even when it could not
// change the list.
class BoxList : public vt::BoxHome {
 protected:
  // Empty ids are left out rather than stored as "", which gives entries that carry just one of
  // the two keys.
  static BoxListJson entry(const std::string& zuid, const std::string& uid, const std::string& name) {
    BoxListJson e = BoxListJson::object();
    if (!zuid.empty()) e["zuid"] = zuid;
    if (!uid.empty()) e["uid"] = uid;
    e["name"] = name;
    return e;
  }
};

TEST_F(BoxList, AddAppendsInMemberOrderUnlessTheHexUidIsListed) {
  provider().boxList = BoxListJson::array({entry("Z1", "H1", "one"), entry("HX", "", "only zuid")});
  ASSERT_EQ(addToBoxList("Z2", "H2", "two", "second", "data2"), 0);
  EXPECT_EQ(provider().boxList.dump(),
            R"([{"zuid":"Z1","uid":"H1","name":"one"},{"zuid":"HX","name":"only zuid"},)"
            R"({"zuid":"Z2","uid":"H2","name":"two","description":"second","data":"data2"}])");
  // Listed by its "uid": nothing is written. An entry with the same value only
  // as "zuid" does not count.
  provider().calls.clear();
  EXPECT_EQ(addToBoxList("other", "H1", "again", "", ""), 0);
  EXPECT_TRUE(provider().callsOf("setBoxList").empty());
  EXPECT_FALSE(logLines("not updating already existing box H1").empty());
  // "HX" is in the list as a zuid but not as a uid, so the entry is appended and the list grows
  // from 3 to 4.
  ASSERT_EQ(addToBoxList("Z3", "HX", "three", "", ""), 0);
  EXPECT_EQ(provider().boxList.size(), 4u);
}

TEST_F(BoxList, AddFailures) {
  provider().getListCode = PROTO_NO_CONNECTION;
  EXPECT_EQ(addToBoxList("Z", "H", "n", "", ""), PROTO_NO_CONNECTION);
  provider().getListCode = 0;
  provider().setListCode = 31;
  EXPECT_EQ(addToBoxList("Z", "H", "n", "", ""), 31);
  EXPECT_TRUE(provider().boxList.empty());
  auto dialogs = recorder().messages();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].code, PROTO_NO_CONNECTION);
  EXPECT_EQ(dialogs[1].code, 31);
  // A list that is not an array is never replaced by a new one.
  provider().setListCode = 0;
  provider().boxList = BoxListJson::object({{"unexpected", true}});
  EXPECT_NE(addToBoxList("Z", "H", "n", "", ""), 0);
  // The one recorded write is the refused one from above, since the calls were not cleared; the
  // malformed list added none.
  EXPECT_TRUE(provider().callsOf("setBoxList").size() == 1u);
  EXPECT_EQ(provider().boxList.dump(), R"({"unexpected":true})");
}

TEST_F(BoxList, RemoveTakesTheFirstEntryOfThatUid) {
  std::string hex = "00112233445566778899AABBCCDDEEFF00112233";
  std::string z = hexToZBase32(hex);
  provider().boxList = BoxListJson::array(
      {entry("keep", "K", "keep"), entry("", hex, "hex only"), entry("dup", "D1", "first"), entry("dup", "D2", "second")});
  // This entry has no zuid, so it can be found only through the z-base-32 form of its hex uid.
  EXPECT_EQ(removeFromBoxList(z), 0);
  EXPECT_EQ(removeFromBoxList("dup"), 0);
  EXPECT_EQ(provider().boxList.dump(),
            R"([{"zuid":"keep","uid":"K","name":"keep"},{"zuid":"dup","uid":"D2","name":"second"}])");
  provider().calls.clear();
  EXPECT_EQ(removeFromBoxList("absent"), 0);
  EXPECT_TRUE(provider().callsOf("setBoxList").empty());
  provider().getListCode = PROTO_NO_CONNECTION;
  // Neither a failed read nor a refused write shows in the result; the list keeps its two entries.
  EXPECT_EQ(removeFromBoxList("keep"), 0);
  provider().getListCode = 0;
  provider().setListCode = 31;
  EXPECT_EQ(removeFromBoxList("keep"), 0);
  EXPECT_EQ(provider().boxList.size(), 2u);
}

TEST_F(BoxList, Templates) {
  int64_t id = addBox("Templ");
  EXPECT_EQ(getBoxTemplate(id), "");
  EXPECT_EQ(setBoxTemplate(id, "Hi, it's me\n<NAME>"), 1);
  EXPECT_EQ(getBoxTemplate(id), "Hi, it's me\n<NAME>");
  // An unknown box id also gives 1, yet nothing can be read back for it.
  EXPECT_EQ(setBoxTemplate(9999, "nobody"), 1);
  EXPECT_EQ(getBoxTemplate(9999), "");
  EXPECT_FALSE(logLines("Updating template for boxId [" + std::to_string(id) + "]...").empty());
  EXPECT_FALSE(logLines("Retrieving invitation template for boxId [" + std::to_string(id) + "]...").empty());
}

}  // namespace

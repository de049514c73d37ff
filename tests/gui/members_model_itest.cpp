// The window-side model of members and boxes: who may do what with whom, and the rows the windows list, on a real database.
#include <algorithm>
#include <string>
#include <vector>

#include "box/box_fixture.h"
#include "box/listing.h"
#include "box/user.h"
#include "gui/model/members.h"
#include "store/boxcreds.h"

namespace {

using Raw = vt::DbHome::Raw;

// "i r x f s": which controls a table row expects (invite, reInvite, remove, roles, fields); "-" for off.
std::string controlsText(const MemberControls& c) {
  std::string out;
  out += c.invite ? 'i' : '-';
  out += c.reInvite ? 'r' : '-';
  out += c.remove ? 'x' : '-';
  out += c.roles ? 'o' : '-';
  out += c.fields ? 'f' : '-';
  out += c.save ? 's' : '-';
  return out;
}

// ---- the rule over the permission bits, headless --------------------------------------

TEST(MemberRules, EachBitOpensItsControls) {
  struct Case {
    int64_t perms;
    bool owner, self, any;
    const char* expected;
  };
  const Case cases[] = {
      // No member to show: only "Invite user..." can be open.
      {PERM_INVITE, false, false, false, "i-----"},
      {PERM_WRITE | PERM_REMOVE_MEMBERS, false, false, false, "------"},
      // Each bit alone, for another member.
      {0, false, false, true, "------"},
      {PERM_READ, false, false, true, "------"},
      {PERM_WRITE, false, false, true, "----f-"},
      {PERM_INVITE, false, false, true, "ir-o--"},
      {PERM_REMOVE_MEMBERS, false, false, true, "--x---"},
      {PERM_PUBLISH | PERM_SERVER_DELETE, false, false, true, "------"},
      // Every bit: the owner is never invited again, removed or given another role.
      {PERMS_OWNER, false, false, true, "irxof-"},
      {PERMS_OWNER, true, false, true, "i---f-"},
      // Nor do users remove themselves or change their own role.
      {PERMS_OWNER, false, true, true, "ir--f-"},
      {PERMS_OWNER, true, true, true, "i---f-"},
      {PERM_REMOVE_MEMBERS, false, true, true, "------"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(controlsText(memberControls(c.perms, c.owner, c.self, c.any)), c.expected)
        << std::hex << "perms 0x" << c.perms << " owner " << c.owner << " self " << c.self << " any " << c.any;
}

TEST(MemberRules, OnlyTheWriteBitLetsAChangeEnableSave) {
  EXPECT_TRUE(mayChangeMembers(PERM_WRITE));
  EXPECT_TRUE(mayChangeMembers(PERMS_READ_WRITE));
  EXPECT_FALSE(mayChangeMembers(PERMS_READ));
  EXPECT_FALSE(mayChangeMembers(PERM_INVITE | PERM_REMOVE_MEMBERS | PERM_PUBLISH));
}

TEST(MemberRules, TheOwnerAndWhoAcceptedCountAsAccepted) {
  struct Case {
    int64_t roleId, state;
    bool owner, accepted;
  };
  const Case cases[] = {
      {ROLE_OWNER, 0, true, true},
      {ROLE_READ, 0, false, false},
      {ROLE_READ, USER_ACTIVATED, false, true},
      {ROLE_ADMINISTRATOR, USER_ACTIVATED | 0x1, false, true},
      {ROLE_READ_WRITE, ~USER_ACTIVATED, false, false},
  };
  for (const Case& c : cases) {
    MemberRow m;
    m.roleId = c.roleId;
    m.state = c.state;
    EXPECT_EQ(memberIsOwner(m), c.owner) << c.roleId;
    EXPECT_EQ(memberAccepted(m), c.accepted) << c.roleId << " " << c.state;
  }
}

// ---- the rows, from a real database ----------------------------------------------------

class WindowModel : public vt::BoxHome {
 protected:
  void SetUp() override {
    BoxHome::SetUp();
    box_ = addBox("Team");
    own_ = std::stoll(one("select id from users where boxId = " + std::to_string(box_)));
  }
  int64_t addMember(int64_t box, const std::string& email, int64_t serverId, int64_t role, const std::string& name,
                    const std::string& notes, int64_t state = 0) {
    Raw raw(dbFile());
    raw.exec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes, state) values (9, " +
             std::to_string(box) + ", 3, " + std::to_string(serverId) + ", " + std::to_string(role) + ", '" + email +
             "', '" + name + "', '" + notes + "', " + std::to_string(state) + ")");
    return std::stoll(raw.one("select max(id) from users"));
  }
  int64_t box_ = 0;
  int64_t own_ = 0;
};

// What each static role's stored bits let its holder do with another member
// who is not the owner: the roles table of a new database against the rule.
TEST_F(WindowModel, EachStaticRolesBitsAndWhatTheyAllow) {
  struct Case {
    int64_t roleId, perms;
    const char* expected;
  };
  const Case cases[] = {
      {ROLE_READ, PERMS_READ, "------"},
      {ROLE_READ_WRITE, PERMS_READ_WRITE, "----f-"},
      {ROLE_READ_WRITE_PUBLISH, PERMS_READ_WRITE_PUBLISH, "----f-"},
      {ROLE_ADMINISTRATOR, PERMS_ADMINISTRATOR, "irxof-"},
      {ROLE_OWNER, PERMS_OWNER, "irxof-"},
  };
  for (const Case& c : cases) {
    const int64_t stored = std::stoll(one("select perms from roles where id = " + std::to_string(c.roleId)));
    EXPECT_EQ(stored, c.perms) << c.roleId;
    EXPECT_EQ(controlsText(memberControls(stored, false, false, true)), c.expected) << c.roleId;
  }
}

TEST_F(WindowModel, TheListShowsMembersByNameWithOwnerAndAcceptedMarks) {
  addMember(box_, "adam@example.com", 500, ROLE_READ, "adam", "", USER_ACTIVATED);
  addMember(box_, "bob@example.com", 0, ROLE_READ_WRITE, "Bob\tB", "");
  addMember(box_, "gone@example.com", 500, ROLE_REVOKED, "Gone", "", USER_ACTIVATED);
  const int64_t other = addBox("Other", "", 0, "cy@example.com", "0123456789abcdef", ROLE_READ);
  addMember(other, "dan@example.com", 500, ROLE_READ, "Dan", "");

  std::vector<std::string> shown;
  for (const MemberListEntry& e : memberListEntries(box_))
    shown.push_back(e.name + "|" + e.email + "|" + e.accepted + "|" + std::to_string(e.id > 0));
  const std::vector<std::string> expected = {
      "adam|adam@example.com|\xE2\x9C\x94|1",         // letter case ignored in the order
      "Ann (Owner)|ann@example.com|\xE2\x9C\x94|1",  // the owner counts as accepted
      "Bob\tB|bob@example.com||1",                    // a tab in a name stays
  };
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(memberListEntries(box_)[1].id, own_);
  EXPECT_TRUE(memberListEntries(9999).empty());
}

TEST_F(WindowModel, TheShownMemberHasOnlyTheNotesOfAPendingInvitation) {
  const std::string packed = packUserNotes("see you", "Invitation", "<p>body</p>");
  struct Case {
    int64_t serverId;
    std::string stored, shown;
  };
  const Case cases[] = {
      {SERVERID_UNPOSTED, packed, "see you"},  // not at the provider yet: the mail is packed in
      {SERVERID_POSTED, packed, packed},       // once posted the notes are what they say
      {500, "plain notes", "plain notes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string email = "m" + std::to_string(n++) + "@example.com";
    const int64_t id = addMember(box_, email, c.serverId, ROLE_READ, "M", c.stored, USER_ACTIVATED);
    MemberRow m;
    ASSERT_TRUE(loadShownMember(id, m));
    EXPECT_EQ(m.id, id);
    EXPECT_EQ(m.email, email);
    EXPECT_EQ(m.notes, c.shown) << c.serverId;
    EXPECT_EQ(m.serverId, c.serverId);
    EXPECT_EQ(m.roleId, ROLE_READ);
    EXPECT_EQ(m.state, USER_ACTIVATED);
  }
  MemberRow untouched;
  untouched.name = "kept";
  EXPECT_FALSE(loadShownMember(99999, untouched));
  EXPECT_EQ(untouched.name, "kept");
}

// The owner's role is never offered, nor a role a server defined; the
// cheapest comes first.
TEST_F(WindowModel, AssignableRolesLeaveOutTheOwnersAndTheServers) {
  Raw(dbFile()).exec("insert into roles (id, boxLangId, perms, serverId) values (101, 60, 2, 7)");
  std::vector<RoleChoice> roles;
  ASSERT_EQ(listAssignableRoles(roles), 0);
  std::vector<int64_t> ids;
  for (const RoleChoice& r : roles) ids.push_back(r.id);
  std::vector<int64_t> expected;
  for (const std::string& row : rows("select id from roles where serverId is null and id != 5 order by perms"))
    expected.push_back(std::stoll(row));
  EXPECT_EQ(ids, expected);
  for (int64_t id : {ROLE_READ, ROLE_READ_WRITE, ROLE_READ_WRITE_PUBLISH, ROLE_ADMINISTRATOR})
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  EXPECT_EQ(std::find(ids.begin(), ids.end(), ROLE_OWNER), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), 101), ids.end());
  EXPECT_EQ(roles[static_cast<size_t>(std::find(ids.begin(), ids.end(), ROLE_READ) - ids.begin())].langId,
            ROLE_NAME_READ);
}

TEST_F(WindowModel, HistoryFiltersListEveryBoxAndAddressOnce) {
  addBox("alpha", "", BOX_DELETED, "ann@example.com");
  const int64_t beta = addBox("Beta", "", 0, "Carl@example.com");
  addMember(box_, "bob@example.com", 500, ROLE_READ, "Bob", "");
  addMember(beta, "ann@example.com", 500, ROLE_READ, "Ann again", "");
  std::vector<BoxChoice> boxes;
  ASSERT_EQ(listBoxesByName(boxes), 0);
  std::vector<std::string> names;
  for (const BoxChoice& b : boxes) names.push_back(b.name + "=" + std::to_string(b.id == getBoxId(b.name)));
  // A deleted box stays among the filters: its events are still there.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha=0", "Beta=1", "Team=1"}));
  std::vector<std::string> emails;
  ASSERT_EQ(listMemberAddresses(emails), 0);
  EXPECT_EQ(emails, (std::vector<std::string>{"ann@example.com", "bob@example.com", "Carl@example.com"}));
}

TEST_F(WindowModel, EmptyTablesGiveEmptyListsNotFaults) {
  Raw(dbFile()).exec("delete from users; delete from boxes");
  std::vector<BoxChoice> boxes{{1, "stale"}};
  std::vector<std::string> emails{"stale"};
  std::vector<HeldBoxRow> held(1);
  std::vector<MemberRow> members(1);
  EXPECT_EQ(listBoxesByName(boxes), 0);
  EXPECT_EQ(listMemberAddresses(emails), 0);
  EXPECT_EQ(listHeldBoxes(held), 0);
  EXPECT_EQ(listBoxMembers(box_, members), 0);
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(emails.empty());
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(members.empty());
}

TEST_F(WindowModel, InviteCompletionAndTheOwnerCheck) {
  addMember(box_, "bob@example.com", 500, ROLE_OWNER, "Bob", "");  // a second owner row, as a pull may bring
  std::vector<std::string> emails, names;
  ASSERT_EQ(listMemberContacts(emails, names), 0);
  EXPECT_EQ(emails, (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Bob"}));
  struct Case {
    int64_t boxId;
    const char* email;
    bool owner;
  };
  const Case cases[] = {
      {box_, "ann@example.com", true},
      {box_, "ANN@example.COM", true},  // typed in another case
      {box_, "ann@example.co", false},
      {box_, "%", false},               // no pattern: a name is only a name
      {box_ + 1, "ann@example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isBoxOwnerAddress(c.boxId, c.email), c.owner) << c.email;
}

TEST_F(WindowModel, BoxLookUpsByNameUidAndId) {
  const int64_t gone = addBox("Gone_1", "uidgone", BOX_DELETED);
  Raw(dbFile()).exec("update boxes set microTime = 1234 where id = " + std::to_string(box_));
  struct NameCase {
    const char* name;
    bool recorded;
  };
  // A deleted box still holds its name; the name is compared exactly.
  for (const NameCase& c : {NameCase{"Team", true}, NameCase{"team", false}, NameCase{"Gone_1", true},
                            NameCase{"Gone%", false}, NameCase{"Gone_", false}, NameCase{"", false}})
    EXPECT_EQ(boxNameRecorded(c.name), c.recorded) << c.name;

  std::string name = "kept";
  EXPECT_EQ(boxNameByUid("uidgone", name), 0);
  EXPECT_EQ(name, "Gone_1");
  name = "kept";
  EXPECT_EQ(boxNameByUid("nouid", name), DB_NO_ROW);
  EXPECT_EQ(name, "kept");

  int64_t microTime = -1;
  EXPECT_EQ(boxNameAndTime(box_, name, microTime), 0);
  EXPECT_EQ(name + "|" + std::to_string(microTime), "Team|1234");
  EXPECT_EQ(boxNameAndTime(gone, name, microTime), 0);
  EXPECT_EQ(name + "|" + std::to_string(microTime), "Gone_1|0");
  name = "kept";
  microTime = 7;
  EXPECT_EQ(boxNameAndTime(gone + 100, name, microTime), DB_NO_ROW);
  EXPECT_EQ(name + "|" + std::to_string(microTime), "kept|7");
}

TEST_F(WindowModel, HeldBoxesCarryTheirOwnerAndWhetherItIsTheUser) {
  // A box the user was invited to: the owner's row is someone else's.
  const int64_t invited = addBox("Invited", "uidinv", 0, "ann@example.com", "0123456789abcdef", ROLE_READ);
  addMember(invited, "olga@example.com", 500, ROLE_OWNER, "Olga", "");
  // A box whose owner row never came.
  addBox("Lonely", "uidlonely", 0, "ann@example.com", "0123456789abcdef", ROLE_READ);
  Raw(dbFile()).exec("update boxes set uid = 'uidteam', description = 'ours', microTime = 5 where id = " +
                     std::to_string(box_));
  std::vector<HeldBoxRow> held;
  ASSERT_EQ(listHeldBoxes(held), 0);
  std::vector<std::string> seen;
  for (const HeldBoxRow& b : held)
    seen.push_back(b.uid + "|" + b.name + "|" + b.description + "|" + b.ownerName + "|" +
                   std::to_string(b.microTime) + "|" + (b.own ? "own" : "-") + "|" +
                   std::to_string(b.boxId == getBoxId(b.name)));
  EXPECT_EQ(seen, (std::vector<std::string>{"uidinv|Invited|desc|Olga|0|-|1", "uidlonely|Lonely|desc||0|-|1",
                                            "uidteam|Team|ours|Ann|5|own|1"}));
}

}  // namespace

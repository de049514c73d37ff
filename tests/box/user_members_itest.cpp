// Member rows, inviting, changing and revoking members, on a real database with a scripted provider.
#include "box/box_fixture.h"
#include "box/user.h"
#include "core/appstate.h"
#include "protocol/proto.h"

namespace {

using Raw = vt::DbHome::Raw;

// Tests the life of a member row: insertUser writes it, newUser invites, updateUser edits and
// revokeUser takes the member away. The serverId column carries the progress, with 0 for a member
// still waiting to be sent, -1 for one under way and a positive number for one the provider knows.
// While a member waits, the notes column also holds the invitation's subject and body in packed
// form. Helpers turn rows and events into strings joined by "|", so one comparison covers the
// columns listed. The scripted provider supplies the answers and records the requests.
class Members : public vt::BoxHome {
 protected:
  void SetUp() override {
    BoxHome::SetUp();
    box_ = addBox("Team");
    // A fresh box has one user row, the owner's, so this query finds exactly that one.
    own_ = std::stoll(one("select id from users where boxId = " + std::to_string(box_)));
  }
  std::string member(const std::string& email) {
    return one("select microTime, nodeId, serverId, roleId, email, name, notes from users where boxId = " +
               std::to_string(box_) + " and email = '" + email + "'");
  }
  // The search covers all boxes, so an address must be unique in the whole table to give a
  // definite id.
  int64_t memberId(const std::string& email) {
    return std::stoll(one("select id from users where email = '" + email + "'"));
  }
  // A member row as the pull or an earlier invitation left it.
  int64_t addMember(const std::string& email, int64_t serverId, int64_t role, const std::string& name,
                    const std::string& notes) {
    // The fixed microTime 9 and nodeId 3 show later whether a call rewrote the row or left these
    // columns alone.
    Raw(dbFile()).exec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (9, " +
                       std::to_string(box_) + ", 3, " + std::to_string(serverId) + ", " + std::to_string(role) +
                       ", '" + email + "', '" + name + "', '" + notes + "')");
    return memberId(email);
  }
  std::vector<std::string> events() {
    // NULL is spelled out so that a missing detail differs from an empty one.
    return rows("select boxId, userId, subjectId, type, ifnull(detail1, 'NULL'), ifnull(detail2, 'NULL'), serverId "
                "from events order by id");
  }
  // The acting user is the box owner, and the last field 0 means that the event has not been
  // posted.
  std::string ev(int64_t subject, int64_t type, const std::string& d1, const std::string& d2) {
    return std::to_string(box_) + "|" + std::to_string(own_) + "|" + std::to_string(subject) + "|" +
           std::to_string(type) + "|" + d1 + "|" + d2 + "|0";
  }
  int64_t box_ = 0;
  int64_t own_ = 0;
};

// ---- insertUser and getUsernameByEmail ------------------------------------------------------

TEST_F(Members, InsertUserUpdatesTheRowOfThatBoxAndExactAddress) {
  ASSERT_EQ(insertUser(11, box_, 2, 300, ROLE_READ, "bob@example.com", "Bob's", "it's"), 0);
  int64_t id = memberId("bob@example.com");
  EXPECT_EQ(member("bob@example.com"), "11|2|300|3|bob@example.com|Bob's|it's");
  // Zeros and empty strings overwrite the old values and do not mean "leave as is"; the row keeps
  // its id.
  ASSERT_EQ(insertUser(0, box_, 0, 0, 0, "bob@example.com", "", ""), 0);
  EXPECT_EQ(member("bob@example.com"), "0|0|0|0|bob@example.com||");
  EXPECT_EQ(memberId("bob@example.com"), id);
  // The comparison is exact: another letter case is another row.
  ASSERT_EQ(insertUser(0, box_, 0, -1, ROLE_READ, "Bob@example.com", "", ""), 0);
  // The three are the owner, bob and Bob.
  EXPECT_EQ(one("select count(*) from users where boxId = " + std::to_string(box_)), "3");
  EXPECT_EQ(insertUser(0, box_, 0, 0, ROLE_READ, "x", "", ""), 0);
}

TEST_F(Members, UsernameByEmail) {
  addMember("carol@example.com", 5, ROLE_READ, "Carol", "");
  addMember("dave@example.com", 6, ROLE_READ, "", "");
  // The given address is lowered before the search. A member without a name, or no member at all,
  // yields the lowered address instead.
  EXPECT_EQ(getUsernameByEmail("Carol@Example.com"), "Carol");
  EXPECT_EQ(getUsernameByEmail("Dave@Example.com"), "dave@example.com");
  EXPECT_EQ(getUsernameByEmail("Nobody@Example.com"), "nobody@example.com");
  // The quotes are treated as data: the text matches no member and comes back as it was given.
  EXPECT_EQ(getUsernameByEmail("x' or '1'='1"), "x' or '1'='1");
}

// ---- newUser ------------------------------------------------------------------------------

TEST_F(Members, NewUserStatesByProviderAnswer) {
  struct Case {
    std::string label;
    bool sendNow;
    int64_t boxServerId;
    int64_t answer;
    int64_t result;
    // The packed form gives the lengths of notes and subject, then the three texts without
    // separators: 5 for hello, 7 for Subject, and the rest is the body.
    std::string row;  // serverId|notes
    bool requested;
  } cases[] = {
      {"stored only", false, 77, 0, 0, "-1|hello", false},
      {"sent", true, 77, 0, 0, "-1|hello", true},
      {"unreachable", true, 77, PROTO_NO_CONNECTION, 58, "0|5,7:helloSubject Body ", true},
      {"refused", true, 77, 33, 33, "0|5,7:helloSubject Body ", true},
      {"box not posted", true, 0, 0, 0, "0|5,7:helloSubject Body ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A box whose serverId is 0 is unknown to the provider, so the last case sends no request and
    // keeps the invitation packed.
    Raw(dbFile()).exec("update boxes set serverId = " + std::to_string(c.boxServerId));
    Raw(dbFile()).exec("delete from users where email = 'bob@example.com'");
    provider().calls.clear();
    provider().newUserCode = c.answer;
    // Address, name and notes are trimmed and the address is lowered, but the body keeps its
    // blanks, as the packed row and the request both show.
    EXPECT_EQ(newUser(box_, ROLE_READ_WRITE, "  Bob@Example.COM ", " Bob ", " hello ", "Subject", " Body ", c.sendNow),
              c.result);
    // The part of c.row before the bar is the serverId and the part after it the notes; microTime
    // and nodeId are 0 for a new invitation.
    EXPECT_EQ(member("bob@example.com"), "0|0|" + c.row.substr(0, c.row.find('|')) + "|4|bob@example.com|Bob|" +
                                             c.row.substr(c.row.find('|') + 1));
    auto requests = provider().callsOf("newUser");
    ASSERT_EQ(requests.size(), c.requested ? 1u : 0u);
    if (c.requested) {
      EXPECT_EQ(requests[0].email, "bob@example.com");
      EXPECT_EQ(requests[0].roleId, ROLE_READ_WRITE);
      // The request carries the plain notes even in the cases where the row ends up packed.
      EXPECT_EQ(requests[0].notes, "hello");
      EXPECT_EQ(requests[0].subject, "Subject");
      EXPECT_EQ(requests[0].body, " Body ");
      EXPECT_EQ(requests[0].serverId, 77);
    }
  }
}

// A member whose invitation could not even be attempted is not left in the
// sending state, which nothing picks up again.
TEST_F(Members, NewUserWithoutUsableCredentialsKeepsTheInvitationForLater) {
  struct Case {
    std::string sql;
    int64_t result;
  } cases[] = {{"update boxes set email = 'gone@example.com'", DB_NO_ROW},
               {"update boxes set state = 64", DB_NO_ROW},
               {"update boxes set accessCode = ''", PROTO_BROKEN_CREDENTIALS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // The first two cases share a result code, so the length of the SQL text keeps the box names
    // apart. A new box for each case also keeps the earlier damage out of the next one.
    int64_t box = addBox("B" + std::to_string(c.result) + std::to_string(c.sql.size()));
    Raw(dbFile()).exec(c.sql + " where id = " + std::to_string(box));
    EXPECT_EQ(newUser(box, ROLE_READ, "eve@example.com", "Eve", "n", "s", "b", true), c.result);
    // The error is returned, yet the member is stored as waiting: 1,1 are the lengths of n and s,
    // and b is the body.
    EXPECT_EQ(one("select serverId || '|' || notes from users where boxId = " + std::to_string(box) +
                  " and email = 'eve@example.com'"),
              "0|1,1:nsb");
  }
  EXPECT_TRUE(provider().callsOf("newUser").empty());
}

TEST_F(Members, NewUserRefusalsAndReinvitation) {
  // Box id 0, role 0 and an address that is empty after trimming are refused before a row is
  // written; the owner remains the only user.
  EXPECT_EQ(newUser(0, ROLE_READ, "a@example.com", "", "", "", "", true), 77);
  EXPECT_EQ(newUser(box_, 0, "a@example.com", "", "", "", "", true), 77);
  EXPECT_EQ(newUser(box_, ROLE_READ, "   ", "", "", "", "", true), 77);
  EXPECT_EQ(one("select count(*) from users"), "1");

  int64_t id = addMember("gone@example.com", 812, ROLE_REVOKED, "Old", "old notes");
  // A revoked member's row is reused: the id stays, while role, name, notes and the old serverId
  // 812 are replaced, the last by -1.
  ASSERT_EQ(newUser(box_, ROLE_READ, "gone@example.com", "New", "new notes", "", "", true), 0);
  EXPECT_EQ(memberId("gone@example.com"), id);
  EXPECT_EQ(member("gone@example.com"), "0|0|-1|3|gone@example.com|New|new notes");
}

// ---- updateUser -------------------------------------------------------------------------------

TEST_F(Members, UpdateUserRecordsOneEventPerChange) {
  int64_t bob = addMember("bob@example.com", 500, ROLE_READ, "Bob", "likes tea");
  // Values are trimmed before they are compared, so blanks alone are no change and leave no event.
  EXPECT_EQ(updateUser(bob, " Bob ", " likes tea ", ROLE_READ), 0);
  EXPECT_TRUE(events().empty());
  // A change of letter case in the name counts as a change. The events come in the order role,
  // name, notes, with old and new values.
  EXPECT_EQ(updateUser(bob, "bob", "it's coffee", ROLE_READ_WRITE), 1);
  EXPECT_EQ(events(), (std::vector<std::string>{ev(bob, EVENT_MEMBER_ROLE, "3", "4"),
                                                 ev(bob, EVENT_MEMBER_NAME, "Bob", "bob"),
                                                 ev(bob, EVENT_MEMBER_NOTES, "likes tea", "it's coffee")}));
  EXPECT_EQ(member("bob@example.com"), "9|3|500|4|bob@example.com|bob|it's coffee");
  // The event is stored without a time of its own.
  EXPECT_EQ(one("select microTime is null from events limit 1"), "1");
  EXPECT_EQ(updateUser(99999, "x", "y", 1), 0);
}

TEST_F(Members, UpdateUserNeverChangesTheOwnersRole) {
  // The result is 1 on account of the new name; the requested role is passed over without an
  // event.
  EXPECT_EQ(updateUser(own_, "Annie", "", ROLE_READ), 1);
  EXPECT_EQ(events(), std::vector<std::string>{ev(own_, EVENT_MEMBER_NAME, "Ann", "Annie")});
  EXPECT_EQ(one("select roleId from users where id = " + std::to_string(own_)), "5");
}

TEST_F(Members, UpdateUserOfAWaitingMemberKeepsTheInvitationText) {
  int64_t bob = addMember("bob@example.com", 0, ROLE_READ, "Bob", packUserNotes("old", "Subj", "Body"));
  // The comparison uses the notes taken out of the packed text, so old equals old although the
  // column holds more.
  EXPECT_EQ(updateUser(bob, "Bob", "old", ROLE_READ), 0);
  EXPECT_EQ(updateUser(bob, "Bob", "new", ROLE_READ), 1);
  EXPECT_EQ(events(), std::vector<std::string>{ev(bob, EVENT_MEMBER_NOTES, "old", "new")});
  // Only the notes part is exchanged and the length rewritten: 3 for new, 4 for Subj, with the
  // body following unchanged.
  EXPECT_EQ(member("bob@example.com"), "9|3|0|3|bob@example.com|Bob|3,4:newSubjBody");
}

// ---- revokeUser ---------------------------------------------------------------------------

TEST_F(Members, RevokeUser) {
  EXPECT_EQ(revokeUser(own_), 0);
  EXPECT_FALSE(logLines("Refusing to delete and owner").empty());
  EXPECT_EQ(revokeUser(4242), 0);

  // A member that never reached the provider goes with its unposted member events.
  int64_t waiting = addMember("wait@example.com", 0, ROLE_READ, "W", "0,0:");
  Raw raw(dbFile());
  // Types 1 and 2048 are not removed with the member, so they must survive the call beside the
  // five that go.
  for (int64_t type : {1, 16, 32, 64, 256, 1024, 2048})
    raw.exec("insert into events (boxId, type, userId, subjectId) values (" + std::to_string(box_) + ", " +
             std::to_string(type) + ", " + std::to_string(own_) + ", " + std::to_string(waiting) + ")");
  // This one has a serverId and so is already posted; it stays although its type 16 is among those
  // removed.
  raw.exec("insert into events (boxId, type, userId, subjectId, serverId) values (" + std::to_string(box_) +
           ", 16, 1, " + std::to_string(waiting) + ", 8)");
  EXPECT_EQ(revokeUser(waiting), 1);
  EXPECT_EQ(member("wait@example.com"), "<none>");
  EXPECT_EQ(rows("select type, serverId from events order by id"),
            (std::vector<std::string>{"1|0", "2048|0", "16|8"}));
  // The provider never knew this member, so there is nothing to push.
  EXPECT_FALSE(appState.pushNow);

  // A posted member is revoked through an event, once per call.
  raw.exec("delete from events");
  int64_t posted = addMember("posted@example.com", 700, ROLE_READ, "P", "");
  EXPECT_EQ(revokeUser(posted), 1);
  EXPECT_TRUE(appState.pushNow);
  // A repeated call is not filtered out: it succeeds again and adds a second event.
  EXPECT_EQ(revokeUser(posted), 1);
  EXPECT_EQ(events(), (std::vector<std::string>{ev(posted, EVENT_MEMBER_REVOKED, "", ""),
                                                 ev(posted, EVENT_MEMBER_REVOKED, "", "")}));
  // The row stays with role 0 and its serverId, unlike that of the waiting member, which was
  // deleted.
  EXPECT_EQ(member("posted@example.com"), "9|3|700|0|posted@example.com|P|");
}

}  // namespace

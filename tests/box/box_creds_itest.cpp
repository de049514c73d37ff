// Box credentials and the look-ups between a box's identifiers, on a real database.
#include <map>

#include "box/box_fixture.h"
#include "core/threadblock.h"
#include "crypto/recode.h"
#include "protocol/boxrequest.h"
#include "protocol/proto.h"
#include "store/boxcreds.h"
#include "store/boxuid.h"

namespace {

using vt::BoxHome;
using Raw = vt::DbHome::Raw;

class BoxCreds : public BoxHome {};

TEST_F(BoxCreds, LoadsEveryFieldAndNormalisesTheProviderUrl) {
  struct Case {
    std::string stored;
    std::string loaded;
  } cases[] = {{"https://p.test//", "https://p.test/"}, {"https://p.test", "https://p.test/"},
               {"https://p.test/", "https://p.test/"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    int64_t id = addBox("Box" + std::to_string(n++), "uid" + c.stored, BOX_LOCAL_COPIES, "ann@example.com",
                        "0123456789abcdef", ROLE_OWNER, 77, c.stored);
    BoxCredentials creds;
    creds.boxId = id;
    ASSERT_EQ(loadBoxCredentials(creds), 0);
    EXPECT_EQ(creds.providerUrl, c.loaded);
    EXPECT_EQ(creds.serverId, 77);
    EXPECT_EQ(creds.uid, "uid" + c.stored);
    EXPECT_EQ(creds.description, "desc");
    EXPECT_EQ(creds.objectName, "objname");
    EXPECT_EQ(creds.boxKey, "KEY");
    EXPECT_EQ(creds.email, "ann@example.com");
    EXPECT_EQ(creds.accessCode, "0123456789abcdef");
    EXPECT_EQ(creds.userServerId, 500);
    EXPECT_EQ(creds.perms, PERMS_OWNER);
    EXPECT_EQ(creds.roleId, ROLE_OWNER);
    EXPECT_EQ(creds.state, BOX_LOCAL_COPIES);
    EXPECT_EQ(std::to_string(creds.userId), one("select id from users where boxId = " + std::to_string(id)));
  }
}

TEST_F(BoxCreds, UnusableBoxesGive98AndLeaveTheRecordAlone) {
  int64_t deleted = addBox("Deleted", "", BOX_DELETED);
  int64_t noMember = addBox("NoMember", "", 0, "ann@example.com");
  Raw(dbFile()).exec("delete from users where boxId = " + std::to_string(noMember));
  int64_t revoked = addBox("Revoked", "", 0, "ann@example.com", "code", ROLE_REVOKED);
  for (int64_t id : {deleted, noMember, revoked, int64_t{12345}}) {
    SCOPED_TRACE(id);
    BoxCredentials creds;
    creds.boxId = id;
    creds.name = "untouched";
    EXPECT_EQ(loadBoxCredentials(creds), DB_NO_ROW);
    EXPECT_EQ(creds.name, "untouched");
  }
}

// Credentials that cannot be used still load, but the box is marked once and
// reported once; later loads neither report again nor end anything.
TEST_F(BoxCreds, BrokenCredentialsAreMarkedAndReportedOnce) {
  struct Case {
    std::string email, code, logged;
  } cases[] = {{"ann@example.com", "", "are empty"}, {"not an address", "0123", "are invalid"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email + "/" + c.code);
    recorder().clear();
    std::string name = "Broken" + std::to_string(n++);
    int64_t id = addBox(name, "", 0, c.email, c.code);
    for (int round = 0; round < 3; ++round) {
      BoxCredentials creds;
      creds.boxId = id;
      ASSERT_EQ(loadBoxCredentials(creds), 0);
      EXPECT_NE(creds.state & BOX_CREDS_BROKEN, 0);
      BoxCredentials worker;
      worker.boxId = id;
      EXPECT_EQ(loadUsableBoxCredentials(worker), DB_NO_ROW);
    }
    EXPECT_EQ(one("select state from boxes where id = " + std::to_string(id)), std::to_string(BOX_CREDS_BROKEN));
    auto reports = recorder().events(AEV_BROKEN_CREDENTIALS);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].stuff, id);
    EXPECT_EQ(reports[0].file, name);
    EXPECT_FALSE(logLines("box credentials of " + name + " " + c.logged).empty());
  }
  // Usable credentials are not marked, and a mark left from before goes again.
  int64_t good = addBox("Good", "", BOX_CREDS_BROKEN);
  BoxCredentials creds;
  creds.boxId = good;
  ASSERT_EQ(loadUsableBoxCredentials(creds), 0);
  EXPECT_EQ(creds.state, 0);
  EXPECT_EQ(one("select state from boxes where id = " + std::to_string(good)), "0");
}

// A record whose credentials break after loading (or that a caller filled
// itself) meets the check before the request: on every caller it is marked
// and reported through the same path, once; in diagnostics mode it is only
// logged, so the diagnostics session runs on.
TEST_F(BoxCreds, TheRequestCheckMarksAndReportsLikeTheLoad) {
  struct Case {
    bool diagnostics;
    const char* logged;
    std::string state;
    size_t reports;
  } cases[] = {{false, "got broken credentials of box ", std::to_string(BOX_CREDS_BROKEN), 1},
               {true, "ignoring broken credentials of box ", "0", 0}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diagnostics);
    recorder().clear();
    appState.diagnosticsMode = c.diagnostics;
    const std::string name = "Later" + std::to_string(n++);
    int64_t id = addBox(name, "", 0, "ann@example.com", "0123456789abcdef");
    BoxCredentials creds;
    creds.boxId = id;
    ASSERT_EQ(loadBoxCredentials(creds), 0);
    ASSERT_EQ(verifyBoxCreds(creds), 0);
    creds.accessCode.clear();
    for (int round = 0; round < 3; ++round) EXPECT_EQ(verifyBoxCreds(creds), PROTO_BROKEN_CREDENTIALS);
    EXPECT_EQ(one("select state from boxes where id = " + std::to_string(id)), c.state);
    EXPECT_EQ(recorder().events(AEV_BROKEN_CREDENTIALS).size(), c.reports);
    EXPECT_FALSE(logLines(c.logged + name).empty());
  }
  appState.diagnosticsMode = false;
}

TEST_F(BoxCreds, LookUps) {
  int64_t a = addBox("Alpha", "zuidalpha");
  int64_t b = addBox("Beta", "zuidbeta", BOX_DELETED, "bob@example.com", "c", ROLE_READ);
  EXPECT_EQ(getUidFromBoxId(a), "zuidalpha");
  EXPECT_EQ(getUidFromBoxId(999), "");
  EXPECT_EQ(getBoxId("Alpha"), a);
  EXPECT_EQ(getBoxId("alpha"), 0);   // exact, case-sensitive
  EXPECT_EQ(getBoxId("Beta"), 0);    // deleted
  EXPECT_EQ(getBoxId(""), 0);
  EXPECT_EQ(getBoxId("Alpha' or '1'='1"), 0);
  EXPECT_EQ(getBoxOwner(a), "ann@example.com");
  EXPECT_EQ(getBoxOwner(b), "");
  EXPECT_EQ(countBoxes(), 2);
  std::map<std::string, int64_t> roles{{"5", 1}};
  EXPECT_EQ(getRoleMap(roles), "");
  EXPECT_EQ(roles, (std::map<std::string, int64_t>{{"1", 56}, {"2", 57}, {"3", 58}, {"4", 81}, {"5", 82}}));
}

TEST_F(BoxCreds, GeneratedCodesAreSixteenFreshHexDigits) {
  std::string a = generateCode();
  std::string b = generateCode();
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEFabcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST_F(BoxCreds, UidOfABoxListEntry) {
  std::string hex = "00112233445566778899AABBCCDDEEFF00112233";
  std::string converted = hexToZBase32(hex);
  ASSERT_EQ(converted.size(), 32u);
  EXPECT_EQ(getBoxUidFromJson({{"zuid", "given"}, {"uid", hex}}), "given");
  EXPECT_EQ(getBoxUidFromJson({{"zuid", ""}, {"uid", hex}}), converted);
  EXPECT_EQ(getBoxUidFromJson({{"uid", hex}}), converted);
  EXPECT_EQ(getBoxUidFromJson({{"zuid", 5}, {"uid", hex}}), converted);
  EXPECT_EQ(getBoxUidFromJson(BoxListJson::object()), "");
}

}  // namespace

namespace {

TEST_F(BoxCreds, CredentialCheckBeforeEveryRequest) {
  struct Case {
    std::string email, code;
    int64_t result;
  } cases[] = {{"ann@example.com", "c0de", 1}, {"ann@example.com", "", 0}, {"", "c0de", 0},
               {"ann", "c0de", 0}, {"a@b@c.com", "c0de", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email + "/" + c.code);
    EXPECT_EQ(verifyCredsOf(c.email, c.code, "Box"), c.result);
  }
  EXPECT_EQ(logLines("got broken credentials of box Box").size(), 4u);
  // Nothing ends the process: the box model reports such a box once itself.
  EXPECT_TRUE(recorder().events(AEV_BROKEN_CREDENTIALS).empty());
}

// Without an account and without a reachable provider, nothing is created:
// the account's requests answer the login's code, box requests "no connection".
class WithoutProvider : public vt::DbHome {};

TEST_F(WithoutProvider, RequestsAnswerNoConnection) {
  openMain();
  // Without an account in the settings no session can log in; the flag is
  // left as the caller set it.
  int64_t reused = 7;
  EXPECT_EQ(getSession(reused), PROTO_INVALID_LOGIN);
  EXPECT_EQ(reused, 7);
  EXPECT_EQ(threadBlock().sdkSession, nullptr);
  int64_t serverId = 0, micro = 0, error = 0;
  EXPECT_EQ(postNewBox("n", "d", "code", "key", serverId, micro, error), "");
  EXPECT_EQ(error, PROTO_INVALID_LOGIN);
  EXPECT_EQ(serverId, 0);
  EXPECT_EQ(postGetBoxList(), nullptr);
  EXPECT_EQ(threadBlock().sdkLastError, PROTO_INVALID_LOGIN);
  EXPECT_EQ(postSetBoxList(BoxListJson::array()), PROTO_INVALID_LOGIN);
  // Usable credentials of a provider that nothing answers for.
  BoxCredentials creds;
  creds.email = "ann@example.com";
  creds.accessCode = "0123456789abcdef";
  creds.boxKey = std::string(64, 'A');
  creds.providerUrl = "https://127.0.0.1:1/";
  EXPECT_EQ(postDeleteBox(creds), PROTO_NO_CONNECTION);
  EXPECT_EQ(postNewUser(creds, 0, 1, "a@b.c", "", "", "", ""), PROTO_NO_CONNECTION);
}

}  // namespace

// Box, member, event and box-list requests against the provider stand-in, and the box model's operations on top of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "box/box.h"
#include "box/restore.h"
#include "box/user.h"
#include "core/datapaths.h"
#include "core/saveto.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "protocol/boxlist.h"
#include "protocol/container.h"
#include "protocol/filerequests.h"
#include "protocol/proto_fixture.h"
#include "store/boxuid.h"

namespace {

using SJson = vt::Standin::Json;

class BoxRequests : public vt::ProtoHome {
 protected:
  std::string one(const std::string& sql) { return Raw(dbFile()).one(sql); }

  // The stand-in's record of a box, by its server id.
  SJson standinBox(int64_t serverId) {
    SJson all = standin_.control("GET", "boxes");
    for (const auto& b : all["boxes"])
      if (b["id"] == serverId) return b;
    return SJson();
  }
  // The demo account's stored box list at the stand-in.
  SJson storedBoxList() {
    SJson all = standin_.control("GET", "accounts");
    for (const auto& a : all["accounts"])
      if (a.value("userName", "") == "demo") return a.value("boxList", SJson::array());
    return SJson();
  }
  // The decrypted data of the last logged SDK transaction `op`.
  SJson lastDecrypted(const std::string& op) {
    auto entries = standin_.log("sdk", op);
    return entries.empty() ? SJson() : entries.back()["decrypted"];
  }
};

// The box model's create, invite, list and delete, each through the real
// requests to the stand-in.
TEST_F(BoxRequests, BoxModelCreatesInvitesListsAndDeletesAtTheProvider) {
  ASSERT_EQ(newBox("Projects", "Plans\nand more"), 0);
  const int64_t boxId = std::stoll(one("select id from boxes where name = 'Projects'"));
  BoxCredentials creds;
  creds.boxId = boxId;
  ASSERT_EQ(loadBoxCredentials(creds), 0);
  ASSERT_GT(creds.serverId, 0);
  EXPECT_TRUE(isValidObjectName(creds.objectName));
  EXPECT_NE(one("select microTime from boxes where id = " + std::to_string(boxId)), "0");
  EXPECT_EQ(creds.uid, makeBoxUid(creds.serverId, getSetting("providerUrl"), BOX_UID_ZBASE32));

  // "createBox": the owner's member data, name and notes encrypted under the box key.
  SJson created = lastDecrypted("createBox");
  std::vector<std::string> keys;
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"userEmail", "userName", "userNotes", "userCode", "cipher"}));
  EXPECT_EQ(created["userEmail"], getSetting("email"));
  EXPECT_EQ(created["userCode"], creds.accessCode);
  const std::string iv = created["cipher"].get<std::string>().substr(12);
  EXPECT_EQ(independentDecrypt(creds.boxKey, iv, created["userName"]), getSetting("name"));
  EXPECT_EQ(independentDecrypt(creds.boxKey, iv, created["userNotes"]), "vantoro Owner");
  SJson atProvider = standinBox(creds.serverId);
  ASSERT_TRUE(atProvider.is_object());
  EXPECT_EQ(atProvider["objectName"], creds.objectName);

  // The box list holds the new box (its container is looked at below).
  auto read = postGetBoxList();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0]["name"], "Projects");
  EXPECT_EQ(log().find(creds.accessCode), std::string::npos);

  // An invitation: the provider's part of it.
  standin_.clearLog();
  (void)newUser(boxId, ROLE_READ_WRITE, "friend@vantoro.test", "Friend", "", "Join us", "Hello", true);
  auto invites = standin_.log("box", "boxInvite");
  ASSERT_EQ(invites.size(), 1u);
  const SJson& inv = invites[0]["data"];
  EXPECT_EQ(inv["userRole"], ROLE_READ_WRITE);
  EXPECT_EQ(inv["userRoleNodeId"], 0);
  const std::string inviteIv = inv["cipher"].get<std::string>().substr(12);
  EXPECT_EQ(independentDecrypt(creds.boxKey, inviteIv, inv["userName"]), "Friend");
  EXPECT_EQ(independentDecrypt(creds.boxKey, inviteIv, inv["userNotes"]), " ") << "empty notes travel as one blank";
  SJson friendMember;
  SJson box = standinBox(creds.serverId);
  for (const auto& m : box["members"])
    if (m["email"] == "friend@vantoro.test") friendMember = m;
  ASSERT_TRUE(friendMember.is_object());
  EXPECT_EQ(friendMember["roleId"], ROLE_READ_WRITE);
  EXPECT_EQ(friendMember["accessCode"], inv["userCode"]);
  EXPECT_EQ(log().find(inv["userCode"].get<std::string>()), std::string::npos);
  EXPECT_EQ(one("select serverId from users where email = 'friend@vantoro.test'"), std::to_string(SERVERID_POSTED))
      << "the invitation went out whole";

  // Deletion at the provider, then here.
  ASSERT_EQ(deleteBox(boxId), 0);
  EXPECT_EQ(standinBox(creds.serverId)["deleted"], true);
  auto deletes = standin_.log("box", "deleteBox");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["data"]["boxName"], "Projects");
  EXPECT_EQ(one("select count(*) from boxes where id = " + std::to_string(boxId)), "0");
  EXPECT_TRUE(storedBoxList().empty()) << "the box left the user's box list";
  EXPECT_TRUE(standin_.violations().empty());
}

// The containers of a new box and of an invitation: registered at the
// clearing service, the owner's in the box list, the member's mailed.
TEST_F(BoxRequests, OwnerContainerAndInvitationMail) {
  ASSERT_EQ(newBox("Shared", "For friends"), 0);
  const int64_t boxId = std::stoll(one("select id from boxes where name = 'Shared'"));
  BoxCredentials creds;
  creds.boxId = boxId;
  ASSERT_EQ(loadBoxCredentials(creds), 0);

  SJson tx = standin_.control("GET", "transactions")["transactions"];
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0]["protocol"], "XO");
  EXPECT_EQ(tx[0]["recipient"], getSetting("email"));
  SJson list = storedBoxList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["uid"], makeBoxUid(creds.serverId, getSetting("providerUrl"), BOX_UID_HEX));
  EXPECT_EQ(list[0]["zuid"], creds.uid);
  EXPECT_EQ(list[0]["name"], "Shared");
  const std::string container = list[0]["data"];
  EXPECT_EQ(containerValue(container, "OwnerAddress"), getSetting("email")) << "the creator owns the new box";
  EXPECT_EQ(containerValue(container, "BoxId"), std::to_string(creds.serverId));
  EXPECT_EQ(log().find(containerValue(container, "AccessCode")), std::string::npos);

  ASSERT_EQ(newUser(boxId, ROLE_READ, "friend@vantoro.test", "Friend", "note", "Join us", "Hello", true), 0);
  tx = standin_.control("GET", "transactions")["transactions"];
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_EQ(tx[1]["protocol"], "X");
  EXPECT_EQ(tx[1]["recipient"], "friend@vantoro.test");
  SJson mails = standin_.control("GET", "mails")["mails"];
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["recipients"], SJson::array({"friend@vantoro.test"}));
}

// An event of every kind the client sends: plain details, encrypted details
// with their recipe, and the publish event with the cached copy as its file.
TEST_F(BoxRequests, EventsOfEveryKind) {
  BoxCredentials creds = makeBox("Events");
  ASSERT_GT(creds.serverId, 0);
  int64_t err = -1;
  const std::string fileObj = postNewFile(creds, "doc.txt", 0644, err);
  ASSERT_EQ(err, 0);
  SJson file, member;
  for (const auto& r : pulled(creds, "files"))
    if (r.value("objectName", "") == fileObj) file = r;
  std::string friendCode;
  ASSERT_EQ(postBoxInvite(creds, 0, ROLE_READ_WRITE, "friend@vantoro.test", "Friend", "", friendCode), 0);
  for (const auto& r : pulled(creds, "users"))
    if (r.value("email", "") == "friend@vantoro.test") member = r;
  ASSERT_TRUE(member.is_object());
  const std::string dir = dataPath("uploads/v/");
  const std::string iv = GenerateRandomHEX(128);
  makeChunks(dir, "published text", creds.boxKey, iv);
  const std::string versionObj =
      postUpdateFile(creds, std::stoll(file["nodeId"].get<std::string>()), std::stoll(file["id"].get<std::string>()),
                     "", 14, "2026-01-01 00:00:00", "", dir, "cbc-aes-256|" + iv, err);
  ASSERT_EQ(err, 0);
  SJson version = pulled(creds, "versions").at(0);
  const std::string cached = getCachePath(creds.uid, versionObj);
  ASSERT_FALSE(cached.empty());
  vt::writeFile(cached, "published text");
  standin_.clearLog();

  struct Case {
    int64_t type;
    const SJson* subject;
    std::string detail1, detail2;
    bool encrypted;
  } cases[] = {
      {0x01, &file, "", "", false},
      {0x02, &file, "old name.txt", "new name.txt", true},
      {0x04, &file, "420", "384", false},
      {0x200, &file, "", "", false},
      {0x08, &file, "", "", false},
      {0x10, &member, "", "3", false},
      {0x20, &member, "Old Name", "New Name", true},
      {0x40, &member, "old notes", "new notes", true},
      {0x400, &member, "x", "y", false},
      {0x100, &member, "", "", false},
      {0x80, &version, "link", versionObj, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    standin_.clearLog();
    ASSERT_EQ(postNewEvent(creds, c.type, std::stoll((*c.subject)["nodeId"].get<std::string>()),
                           std::stoll((*c.subject)["id"].get<std::string>()), c.detail1, c.detail2),
              0)
        << lastBoxErrorText();
    auto posted = standin_.log("box", "event");
    ASSERT_EQ(posted.size(), 1u);
    const SJson& d = posted[0]["data"];
    EXPECT_EQ(d["type"], c.type);
    EXPECT_EQ(d.contains("cipher"), c.encrypted);
    if (c.encrypted) {
      const std::string eiv = d["cipher"].get<std::string>().substr(12);
      EXPECT_EQ(independentDecrypt(creds.boxKey, eiv, d["detail1"]), c.detail1);
      EXPECT_EQ(independentDecrypt(creds.boxKey, eiv, d["detail2"]), c.detail2);
    } else if (c.type == 0x80) {
      EXPECT_EQ(d["detail1"], c.detail1);
      EXPECT_EQ(d["detail2"], "") << "the publish event names its object through the file";
      EXPECT_EQ(posted[0]["files"]["file"]["size"], 14);
    } else {
      EXPECT_EQ(d["detail1"], c.detail1);
      EXPECT_EQ(d["detail2"], c.detail2);
      EXPECT_FALSE(posted[0].contains("files"));
    }
  }
  // A publish event whose object name could lead anywhere is not sent.
  EXPECT_EQ(postNewEvent(creds, 0x80, 1, 1, "link", "../../etc/passwd"), PROTO_INVALID_ARGUMENT);
}

// Box-list reads and writes, error 1 answered by one new login, and where
// failures are reported.
TEST_F(BoxRequests, BoxListReadWriteAndFailures) {
  BoxListJson list = BoxListJson::array();
  list.push_back({{"zuid", "z1"}, {"uid", "AB"}, {"name", "One"}, {"description", ""}, {"data", "x=1\n"}});
  ASSERT_EQ(postSetBoxList(list), 0);
  auto read = postGetBoxList();
  ASSERT_TRUE(read);
  EXPECT_EQ(nlohmann::json::parse(read->dump()), nlohmann::json::parse(list.dump()));

  // The provider forgets the session once: a new login, and the list comes.
  standin_.clearLog();
  standin_.fault(SJson{{"kind", "code"}, {"code", 1}, {"op", "getBoxList"}});
  read = postGetBoxList();
  ASSERT_TRUE(read);
  EXPECT_EQ(standin_.log("sdk", "login").size(), 2u);
  EXPECT_TRUE(recorder().messages().empty());

  // It keeps forgetting: one new login only, then the failure is reported.
  standin_.clearLog();
  standin_.fault(SJson{{"kind", "code"}, {"code", 1}, {"op", "getBoxList"}, {"count", 5}});
  EXPECT_EQ(postGetBoxList(), nullptr);
  EXPECT_EQ(threadBlock().sdkLastError, 1);
  EXPECT_EQ(standin_.log("sdk", "getBoxList").size(), 2u);
  auto shown = recorder().messages();
  ASSERT_EQ(shown.size(), 1u) << "the GUI thread shows the error dialog";
  EXPECT_EQ(shown[0].kind, vt::RecordedMessage::ErrorDialog);
  EXPECT_EQ(shown[0].code, 1);
  standin_.control("POST", "faults/clear");

  // On a worker the failure becomes an error event, never a dialog.
  recorder().clear();
  std::thread worker([this] {
    setThreadName("tPush");
    standin_.fault(SJson{{"kind", "code"}, {"code", 64}, {"op", "setBoxList"}});
    EXPECT_EQ(postSetBoxList(BoxListJson::array()), 64);
    standin_.fault(SJson{{"kind", "code"}, {"code", 64}, {"op", "getBoxList"}});
    EXPECT_EQ(postGetBoxList(), nullptr);
    freeThreadSession();
  });
  worker.join();
  EXPECT_TRUE(recorder().messages().empty());
  auto errors = recorder().events(AEV_ERROR);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].stuff, 64);

  // Metrics: figures, and no report for 77.
  JsonDoc metrics = postGetMetrics();
  ASSERT_TRUE(metrics);
  EXPECT_TRUE(metrics->contains("boxMax"));
  recorder().clear();
  standin_.fault(SJson{{"kind", "code"}, {"code", 77}, {"op", "getMetrics"}});
  EXPECT_EQ(postGetMetrics(), nullptr);
  EXPECT_EQ(threadBlock().sdkLastError, 77);
  EXPECT_TRUE(recorder().messages().empty());
  EXPECT_TRUE(recorder().events(AEV_ERROR).empty());
}

// A refused creation: the code reaches the box model, the user is told,
// except a worker meeting the provider's maintenance (53).
TEST_F(BoxRequests, RefusedCreation) {
  struct Case {
    int64_t code;
    std::string thread;
    size_t events;
  } cases[] = {{46, "main", 1}, {53, "main", 1}, {53, "tPush", 0}, {97, "tPush", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " on " + c.thread);
    recorder().clear();
    standin_.fault(SJson{{"kind", "code"}, {"code", c.code}, {"op", "createBox"}});
    int64_t serverId = -1, micro = -1, error = -1;
    std::string obj;
    std::thread t([&] {
      setThreadName(c.thread);
      obj = postNewBox("B", "", "0123456789ABCDEF", std::string(64, 'A'), serverId, micro, error);
      freeThreadSession();
    });
    t.join();
    EXPECT_EQ(obj, "");
    EXPECT_EQ(error, c.code);
    EXPECT_EQ(serverId, 0);
    EXPECT_EQ(recorder().events(AEV_ERROR).size(), c.events);
  }
  EXPECT_TRUE(standin_.control("GET", "transactions")["transactions"].empty());
}

}  // namespace

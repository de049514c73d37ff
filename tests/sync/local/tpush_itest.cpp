// The push thread against the provider stand-in over TLS: boxes, members, events, unpublish and publish requests, and the thread's wait.
#include "sync/local/tPush.h"

#include <gtest/gtest.h>

#include <thread>

#include "box/publish.h"
#include "box/user.h"
#include "core/clock.h"
#include "core/lang.h"
#include "push_fixture.h"
#include "store/boxuid.h"
#include "sync/workers.h"

namespace {

using SJson = vt::Standin::Json;

// Fixture for calling pushPass() in the test's own thread, which is why threadBlock().pushList can
// be read right after a pass. Its helpers write rows straight into the database, in the state a
// row has before the push thread has dealt with it.
class Push : public vt::PushHome {
 protected:
  // The kept boxes are held outside the fixture object, so they outlive a test. They are dropped
  // on both sides of each test so that a box kept in one cannot be stored into a row of another.
  void SetUp() override {
    PushHome::SetUp();
    pushForgetKeptBoxes();
  }
  void TearDown() override {
    pushForgetKeptBoxes();
    PushHome::TearDown();
  }

  // Adds a box as it stands before the provider knows it: serverId 0 and no uid, which is what
  // makes a pass create it. The own member row is added with it, also unconfirmed. The name goes
  // into the SQL text unescaped, so it must not contain a single quote.
  int64_t addLocalBox(const std::string& name) {
    Raw raw(dbFile());
    raw.exec("insert into boxes (providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
             "accessCode, state) values ('" + standin_.providerUrl() + "', 0, '', '" + name + "', 'about " + name +
             "', '', '" + GenerateRandomHEX(256) + "', '" + getSetting("email") + "', '" + generateCode() + "', 16)");
    // The id is looked up by name, so a name must be unused in the table when the helper is
    // called. BoxStepOutcomes reuses "Fresh" and deletes the earlier row first.
    int64_t id = std::stoll(raw.one("select id from boxes where name = '" + name + "'"));
    raw.exec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, " +
             std::to_string(id) + ", 0, 0, 5, '" + getSetting("email") + "', 'Demo', '')");
    return id;
  }
  // Adds a member not yet invited (serverId 0); a sent invitation turns that into -1. An empty
  // packedNotes counts as left out and is replaced by the default notes.
  int64_t addMember(int64_t boxId, const std::string& email, const std::string& packedNotes = "") {
    Raw raw(dbFile());
    raw.exec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, " +
             std::to_string(boxId) + ", 0, 0, 4, '" + email + "', 'Member', '" +
             (packedNotes.empty() ? packUserNotes("n", "s", "b") : packedNotes) + "')");
    // The highest id is the new row's only while nothing else inserts users. The thread test,
    // where a pass may run meanwhile, ignores the result.
    return std::stoll(raw.one("select max(id) from users"));
  }
  // Counts logged requests, so a test that expects an absolute number after earlier traffic calls
  // standin_.clearLog() first.
  size_t sent(const std::string& endpoint, const std::string& op) { return standin_.log(endpoint, op).size(); }
};

// Boxes go one a pass; the identity of a box made at the provider is kept
// when it cannot be stored, and stored by the next pass without a second box.
TEST_F(Push, NewBoxesGoOneAPassAndAKeptAnswerIsStoredWithoutASecondBox) {
  for (const char* n : {"One", "Two", "Three"}) addLocalBox(n);
  // Read before the first pass, so the log can be searched afterwards for the values the boxes
  // started with. Splitting at the first '|' is enough because the key is hex and cannot contain
  // one.
  const auto secrets = rows("select boxKey || '|' || accessCode from boxes");
  // With three boxes, pass 1 leaves one request sent and two rows at serverId 0, pass 2 leaves two
  // and one, pass 3 three and none.
  for (int pass = 1; pass <= 3; ++pass) {
    EXPECT_EQ(pushPass(), 0);
    EXPECT_EQ(sent("sdk", "createBox"), static_cast<size_t>(pass));
    EXPECT_EQ(num("select count(*) from boxes where serverId = 0"), 3 - pass);
  }
  const std::string uid = Raw(dbFile()).one("select uid from boxes where name = 'One'");
  // The uid is computed again from the stored serverId, which proves that the two columns belong
  // to the same box and were written together correctly.
  EXPECT_EQ(uid, makeBoxUid(num("select serverId from boxes where name = 'One'"), "", 21));
  EXPECT_FALSE(Raw(dbFile()).one("select objectName from boxes where name = 'One'").empty());
  for (const auto& pair : secrets) {
    const std::string key = pair.substr(0, pair.find('|')), code = pair.substr(pair.find('|') + 1);
    EXPECT_EQ(log().find(key), std::string::npos) << "a box key in the log";
    EXPECT_EQ(log().find(code), std::string::npos) << "an access code in the log";
  }

  addLocalBox("Four");
  standin_.clearLog();
  // The trigger aborts an update that sets serverId, so the provider makes the box but its number
  // cannot be stored. It is dropped before the second pass, which then has to use the kept answer.
  Raw(dbFile()).exec("create trigger holdBox before update of serverId on boxes begin select raise(abort, 'held'); end");
  EXPECT_EQ(pushPass(), 0);
  EXPECT_EQ(num("select serverId from boxes where name = 'Four'"), 0);
  Raw(dbFile()).exec("drop trigger holdBox");
  EXPECT_EQ(pushPass(), 0);
  // The log was cleared before the held pass, so this count covers both passes: the second one
  // stored the number without asking for another box.
  EXPECT_EQ(sent("sdk", "createBox"), 1u) << "one box at the provider";
  auto boxes = standin_.control("GET", "boxes")["boxes"];
  EXPECT_EQ(num("select serverId from boxes where name = 'Four'"), boxes.back()["id"].get<int64_t>());
}

// What stops or shortens a pass at its first step, and what goes on.
TEST_F(Push, BoxStepOutcomes) {
  BoxCredentials docs = makeBox("Docs");
  // rowKept tells whether the local box survives the fault. invites shows whether the pass got as
  // far as the members step, since one member of Docs is waiting in each case.
  struct Case {
    const char* what;
    SJson fault;
    bool rowKept;
    size_t invites;
  } cases[] = {
      {"code 46: given up, members go on", SJson{{"kind", "code"}, {"code", 46}, {"op", "createBox"}}, false, 1},
      {"no connection: the pass stops", SJson{{"kind", "empty"}, {"op", "createBox"}}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A box left at serverId 0 by an earlier case would be sent as well and spoil the createBox
    // count. Boxes go before users because the next statement finds orphaned members by their
    // missing box.
    Raw(dbFile()).exec("delete from boxes where serverId = 0");
    Raw(dbFile()).exec("delete from users where boxId not in (select id from boxes) or email = 'm@vantoro.test'");
    threadBlock().pushList.clear();
    int64_t box = addLocalBox("Fresh");
    addMember(docs.boxId, "m@vantoro.test");
    standin_.clearLog();
    standin_.fault(c.fault);
    EXPECT_EQ(pushPass(), 0);
    EXPECT_EQ(num("select count(*) from boxes where id = " + std::to_string(box)), c.rowKept ? 1 : 0);
    EXPECT_EQ(sent("box", "boxInvite"), c.invites);
    EXPECT_EQ(sent("sdk", "createBox"), 1u);
  }
  // A refused password: nothing is sent, nothing is asked for.
  standin_.clearLog();
  threadBlock().pushList.clear();
  // The last case kept its box at serverId 0 and its member uninvited, so there is work waiting
  // here. The empty logs therefore come from the refused password and not from a lack of rows.
  appState.passwordValid = false;
  EXPECT_EQ(pushPass(), 0);
  EXPECT_TRUE(standin_.log("box").empty());
  EXPECT_TRUE(standin_.log("sdk", "createBox").empty());
  EXPECT_TRUE(threadBlock().pushList.empty());
}

TEST_F(Push, MembersAreInvitedInRowOrderOnlyWhereTheOwnRoleMayWrite) {
  BoxCredentials docs = makeBox("Docs");
  // A box where the own role is Read: its member is never sent.
  Raw(dbFile()).exec("insert into boxes (providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
                     "accessCode, state) values ('" + standin_.providerUrl() + "', 999, 'uidread', 'ReadOnly', '', "
                     "'', '" + docs.boxKey + "', '" + docs.email + "', 'code', 16)");
  const int64_t readBox = num("select id from boxes where name = 'ReadOnly'");
  // The own row is confirmed (nodeId 1, serverId 1), so that only its role, 3 instead of the 5 an
  // owner's row gets in addLocalBox, can hold the member back.
  Raw(dbFile()).exec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, " +
                     std::to_string(readBox) + ", 1, 1, 3, '" + docs.email + "', 'Demo', '')");
  const int64_t hidden = addMember(readBox, "hidden@vantoro.test");
  addMember(docs.boxId, "a@vantoro.test", packUserNotes("", "", ""));
  addMember(docs.boxId, "b@vantoro.test");
  addMember(docs.boxId, "c@vantoro.test");

  EXPECT_EQ(pushPass(), 0);
  auto invites = standin_.log("box", "boxInvite");
  ASSERT_EQ(invites.size(), 3u);
  EXPECT_EQ(invites[0]["data"]["userEmail"], "a@vantoro.test");
  EXPECT_EQ(invites[1]["data"]["userEmail"], "b@vantoro.test");
  EXPECT_EQ(invites[2]["data"]["userEmail"], "c@vantoro.test");
  // The list gets one entry for each invitation and does not merge equal ones: three members of
  // one box give the same uid three times.
  EXPECT_EQ(threadBlock().pushList, std::vector<std::string>(3, docs.uid));
  // -1 means sent but not yet confirmed: the real numbers arrive with a pull. The hidden member
  // stays at 0, not sent.
  EXPECT_EQ(num("select count(*) from users where serverId = -1"), 3);
  EXPECT_EQ(num("select serverId from users where id = " + std::to_string(hidden)), 0);
}

TEST_F(Push, AnInvitationAnsweredWithoutJsonIsDroppedAndTheNextWaitsForTheNextPass) {
  BoxCredentials docs = makeBox("Docs");
  const int64_t first = addMember(docs.boxId, "first@vantoro.test");
  const int64_t second = addMember(docs.boxId, "second@vantoro.test");
  standin_.fault(SJson{{"kind", "notJson"}, {"op", "boxInvite"}});
  EXPECT_EQ(pushPass(), 0);
  // The row is deleted, so this invitation is not tried again, and the error event below is what
  // remains of it. The second member is untouched at 0, which shows that the step ended at the bad
  // answer.
  EXPECT_EQ(num("select count(*) from users where id = " + std::to_string(first)), 0);
  EXPECT_EQ(num("select serverId from users where id = " + std::to_string(second)), 0);
  auto errors = events_->events(AEV_ERROR);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().file, appTextFmt(259, {{"EMAIL", "first@vantoro.test"}}));
  EXPECT_EQ(errors.back().stuff, 59);

  EXPECT_EQ(pushPass(), 0);
  EXPECT_EQ(num("select serverId from users where id = " + std::to_string(second)), -1);
}

// Events wait for their subject's confirmation, skip a vanished subject, go
// out in id order, and a revocation's subject is a member.
TEST_F(Push, EventsWaitForTheirSubjectAndGoOutInOrder) {
  BoxCredentials docs = makeBox("Docs");
  Remote remote = remoteFile(docs, "gone.txt");
  // nodeId 0 and serverId -1 make the file unconfirmed. The event has no subject number to send
  // yet, so it has to stay behind.
  const int64_t file = addFileRow(docs.boxId, "gone.txt", 0, -1);
  addEventRow(docs.boxId, 8, file);
  standin_.clearLog();
  EXPECT_EQ(pushPass(), 0);
  EXPECT_TRUE(pushes("event").empty());
  EXPECT_EQ(pullRequests(), std::vector<std::string>{docs.uid}) << "a pull brings the subject's numbers";

  // Writes the provider's numbers into the row by hand, as a pull would have done, which releases
  // the waiting event.
  Raw(dbFile()).exec("update files set nodeId = " + std::to_string(remote.nodeId) + ", serverId = " +
                     std::to_string(remote.id) + " where id = " + std::to_string(file));
  // No file has the id 99999. The event sits between the released one and the four below, so it
  // also shows that a vanished subject does not block later events.
  const int64_t orphan = addEventRow(docs.boxId, 2, 99999, "x", "y");
  std::vector<Remote> more;
  for (int i = 0; i < 4; ++i) {
    more.push_back(remoteFile(docs, "f" + std::to_string(i)));
    addEventRow(docs.boxId, 4, addFileRow(docs.boxId, "f" + std::to_string(i), more.back().nodeId, more.back().id),
                "a", "b");
  }
  standin_.clearLog();
  EXPECT_EQ(pushPass(), 0);
  auto posted = pushes("event");
  ASSERT_EQ(posted.size(), 5u);
  EXPECT_EQ(posted[0]["data"]["type"], 8);
  EXPECT_EQ(posted[0]["data"]["subjectId"], remote.id);
  // Index 0 is the released type 8 event, so the four files are shifted by one: posted[1] belongs
  // to more[0], posted[4] to more[3].
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(posted[i]["data"]["subjectId"], more[i - 1].id) << i;
  EXPECT_EQ(threadBlock().pushList, std::vector<std::string>(5, docs.uid));
  EXPECT_EQ(num("select count(*) from events where id = " + std::to_string(orphan)), 0);
  EXPECT_EQ(num("select count(*) from events where serverId = 0"), 0);

  // A revocation: a file row with the member's id and no numbers would stop
  // the pass if the subject were looked for among the files.
  addMember(docs.boxId, "leaving@vantoro.test");
  // This pass sends the invitation, so that the provider has a record of the member whose numbers
  // can be read below.
  EXPECT_EQ(pushPass(), 0);
  // Stays null if the provider does not list the member; the assertion then ends the test before
  // the fields are read.
  SJson rec;
  for (const auto& r : pulled(docs, "users"))
    if (r.value("email", "") == "leaving@vantoro.test") rec = r;
  ASSERT_FALSE(rec.is_null());
  const int64_t member = num("select id from users where email = 'leaving@vantoro.test'");
  Raw(dbFile()).exec("update users set nodeId = " + rec["nodeId"].get<std::string>() + ", serverId = " +
                     rec["id"].get<std::string>() + " where id = " + std::to_string(member));
  // "or replace" is needed because files and users number their rows separately, so one of the
  // files added above may already have this id.
  Raw(dbFile()).exec("insert or replace into files (id, boxId, nodeId, serverId, name, perms) values (" +
                     std::to_string(member) + ", " + std::to_string(docs.boxId) + ", 0, -1, 'decoy', 8192)");
  addEventRow(docs.boxId, 0x100, member);
  standin_.clearLog();
  EXPECT_EQ(pushPass(), 0);
  posted = pushes("event");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["data"]["subjectId"], std::stoll(rec["id"].get<std::string>()));
}

TEST_F(Push, UnpublishRequestsInTwoBoxesAndARefusalKeepsBoth) {
  BoxCredentials docs = makeBox("Docs");
  BoxCredentials other = makeBox("Other");
  Remote a = remoteFile(docs, "a.txt");
  Remote b = remoteFile(other, "b.txt");
  // 0x800 is the unpublish request in a file's state, the same bit as the 2048 in the queries
  // below.
  const int64_t fa = addFileRow(docs.boxId, "a.txt", a.nodeId, a.id, 0x800);
  const int64_t fb = addFileRow(other.boxId, "b.txt", b.nodeId, b.id, 0x800);

  standin_.clearLog();
  // The fault is used up by this pass: the next one succeeds without the faults being cleared.
  standin_.fault(SJson{{"kind", "code"}, {"code", 43}, {"op", "push"}});
  EXPECT_EQ(pushPass(), 0);
  EXPECT_EQ(num("select count(*) from files where state & 2048 != 0"), 2) << "both keep the request";

  standin_.clearLog();
  // Drops the events of the refused pass, so that the two counted below come from the successful
  // one.
  events_->clear();
  EXPECT_EQ(pushPass(), 0);
  auto posted = pushes("event");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["data"]["type"], 0x200);
  EXPECT_EQ(posted[0]["data"]["subjectId"], a.id);
  EXPECT_EQ(posted[1]["data"]["subjectId"], b.id);
  EXPECT_EQ(num("select count(*) from files where state & 2048 != 0"), 0);
  EXPECT_EQ(threadBlock().pushList, (std::vector<std::string>{docs.uid, other.uid}));
  auto modified = events_->events(AEV_MODIFIED);
  ASSERT_EQ(modified.size(), 2u);
  EXPECT_EQ(modified[0].fileInfo->filePath, "a.txt");
  EXPECT_EQ(modified[1].fileInfo->boxName, "Other");
  (void)fa;
  (void)fb;
}

TEST_F(Push, PublishRequestsAreHandedOverOnceWithTheirLink) {
  BoxCredentials docs = makeBox("Docs");
  const int64_t deep = addFileRow(docs.boxId, "a/b/c.txt", 1, 10);
  // Same file name in another folder. The link starts with the hash of the whole path, so the two
  // files still get different links.
  const int64_t other = addFileRow(docs.boxId, "x/c.txt", 1, 11);
  const int64_t v1 = addVersionRow(deep, 1, 20, std::string(40, 'a'), 5, 0x100);
  const int64_t v2 = addVersionRow(other, 1, 21, std::string(40, 'b'), 5, 0x100);
  const int64_t v3 = addVersionRow(other, 1, 22, std::string(40, 'c'), 5, 0x100);
  // Has the request bit but no provider numbers (nodeId 0, serverId -1), so it must not be handed
  // over and keeps 0x100.
  const int64_t unconfirmed = addVersionRow(deep, 0, -1, std::string(40, 'd'), 5, 0x100);

  EXPECT_EQ(pushPass(), 0);
  auto requests = uploadRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].file, sha1Hex("a/b/c.txt") + "/c.txt");
  EXPECT_EQ(requests[0].boxName, "Docs");
  EXPECT_EQ(requests[0].objectName, std::string(40, 'a'));
  EXPECT_EQ(requests[0].serverVersionId, 20);
  EXPECT_EQ(requests[1].file, sha1Hex("x/c.txt") + "/c.txt");
  EXPECT_NE(requests[0].file, requests[1].file);
  // The hand-over adds 0x200 to the request bit 0x100, giving 0x300. That mark keeps the next pass
  // from queuing the version again.
  for (int64_t v : {v1, v2, v3}) EXPECT_EQ(num("select state from versions where id = " + std::to_string(v)), 0x300);
  EXPECT_EQ(num("select state from versions where id = " + std::to_string(unconfirmed)), 0x100);
  EXPECT_EQ(pushPass(), 0);
  EXPECT_TRUE(uploadRequests().empty()) << "handed over once";
  EXPECT_EQ(uploadRequestText(requests[0]).find("boxId:" + std::to_string(docs.boxId) + " boxName [Docs] file ["), 0u);

  // At shutdown the closed queue refuses: the request is freed, the version stays unmarked.
  const int64_t late = addVersionRow(deep, 1, 23, std::string(40, 'f'), 5, 0x100);
  // Opened again right after the pass, since the queue belongs to the shared appState.
  appState.uploadQueue->closed = true;
  EXPECT_EQ(pushPass(), 0);
  appState.uploadQueue->closed = false;
  EXPECT_EQ(num("select state from versions where id = " + std::to_string(late)), 0x100);
  EXPECT_NE(log().find("The upload queue refused request"), std::string::npos);
  EXPECT_NE(log().find("Deleting request boxId:" + std::to_string(docs.boxId)), std::string::npos);
}

// Where a row cannot move on, the step ends instead of selecting it again
// and again: an event whose box has no confirmed own member, and a version
// whose hand-over mark cannot be written.
TEST_F(Push, RowsThatCannotMoveOnEndTheStep) {
  BoxCredentials docs = makeBox("Docs");
  Remote remote = remoteFile(docs, "e.txt");
  const int64_t file = addFileRow(docs.boxId, "e.txt", remote.nodeId, remote.id);
  // Takes the confirmation away from the own member, while the event's user below is another,
  // confirmed member. The event is then held up by the own row alone.
  Raw(dbFile()).exec("update users set serverId = -1 where id = " + std::to_string(docs.userId));
  Raw(dbFile()).exec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, " +
                     std::to_string(docs.boxId) + ", 1, 7, 4, 'other@vantoro.test', 'Other', '')");
  const int64_t actor = num("select max(id) from users");
  Raw(dbFile()).exec("insert into events (microTime, boxId, serverId, type, userId, subjectId) values (1, " +
                     std::to_string(docs.boxId) + ", 0, 4, " + std::to_string(actor) + ", " + std::to_string(file) +
                     ")");
  standin_.clearLog();
  // The step is called directly, and its return is the main check: selecting the same event again
  // and again would never come back.
  EXPECT_EQ(pushEvents(), 0);
  EXPECT_TRUE(pushes("event").empty());
  EXPECT_EQ(num("select count(*) from events where serverId = 0"), 1);

  Raw(dbFile()).exec("update users set serverId = 1 where id = " + std::to_string(docs.userId));
  Raw(dbFile()).exec("delete from events");
  const int64_t v = addVersionRow(file, 1, 30, std::string(40, 'a'), 5, 0x100);
  // The request enters the queue before the mark is written, so a failing mark leaves one request
  // queued and the version still at 0x100.
  Raw(dbFile()).exec("create trigger holdMark before update of state on versions begin select raise(abort, 'held'); end");
  EXPECT_EQ(pushPublishRequests(), 0);
  EXPECT_EQ(uploadRequests().size(), 1u) << "queued once, not endlessly";
  Raw(dbFile()).exec("drop trigger holdMark");
  EXPECT_EQ(num("select state from versions where id = " + std::to_string(v)), 0x100);
}

// The thread: a pass at once, the next on pushNow without waiting out the
// period, the pull requests after each pass, and the end on quit.
TEST_F(Push, ThreadPassesOnPushNowAndEndsOnQuit) {
  BoxCredentials docs = makeBox("Docs");
  vt::FakeClock clock;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    pushThread(&appState);
    ended = true;
  });
  // Waits until the first pass is over and the thread is in its wait. A member added earlier could
  // be invited by that first pass and would prove nothing about pushNow.
  ASSERT_TRUE(vt::waitUntil([&] { return log().find("ms for next run") != std::string::npos; }, 20000));
  addMember(docs.boxId, "late@vantoro.test");
  // Set after the row is written; the other way round, the pass could run before the member
  // exists.
  appState.pushNow = true;
  EXPECT_TRUE(vt::waitUntil([&] { return num("select serverId from users where email = 'late@vantoro.test'") == -1; },
                            20000));
  // Reading the pull requests takes them off their queue, so they are collected across the polls
  // instead of being compared inside one.
  std::vector<std::string> asked;
  EXPECT_TRUE(vt::waitUntil([&] {
    for (auto& u : pullRequests()) asked.push_back(u);
    return !asked.empty();
  }, 20000));
  EXPECT_EQ(asked, std::vector<std::string>{docs.uid});
  addMember(docs.boxId, "timed@vantoro.test");
  // Again the member comes first and then the clock moves, 61 s at once, so that the pass is
  // started by the end of the period and not by pushNow.
  clock.advanceMs(61000);
  EXPECT_TRUE(vt::waitUntil([&] { return num("select serverId from users where email = 'timed@vantoro.test'") == -1; },
                            20000)) << "the period ends on the hooked clock";
  appState.quitFlag = true;
  EXPECT_TRUE(vt::waitUntil([&] { return ended.load(); }, 20000));
  t.join();
  // appState is shared with the other tests, whose passes would otherwise find the quit flag set.
  // It is reset only after the join, when the thread no longer reads it.
  appState.quitFlag = false;
}

}  // namespace

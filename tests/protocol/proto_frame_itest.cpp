// The box endpoint's frame against the provider stand-in: the reply envelope and the client's reactions to the provider's failure codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/startup.h"
#include "core/threadblock.h"
#include "net/pool.h"
#include "protocol/boxrequest.h"
#include "protocol/filerequests.h"
#include "protocol/proto_fixture.h"

namespace {

using SJson = vt::Standin::Json;

class BoxFrame : public vt::ProtoHome {
 protected:
  void SetUp() override {
    vt::ProtoHome::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check
    // makeBox would run on a half-prepared home.
    if (HasFatalFailure()) return;
    creds_ = makeBox("Team Box");
    // makeBox reports trouble with ADD_FAILURE and still returns credentials, so this fatal check
    // is what keeps the test body from running without a box.
    ASSERT_GT(creds_.serverId, 0);
    standin_.clearLog();
    recorder().clear();
  }
  // Reads the local row's state bits through a connection of its own, so it sees what the client
  // really wrote to the database file. The answer comes as text, hence the stoll.
  int64_t boxState() { return std::stoll(one("select state from boxes where id = " + std::to_string(creds_.boxId))); }
  std::string one(const std::string& sql) { return Raw(dbFile()).one(sql); }

  BoxCredentials creds_;
};

// Failure replies of a new-file post and what the user is told.
TEST_F(BoxFrame, FailureCodesReachTheCallerAndTheUser) {
  struct Case {
    const char* what;
    SJson fault;
    // The code the client hands on, which need not be the provider's: a failure with code 0 comes
    // out as 99, an empty reply as 58 and an HTML page as 59.
    int64_t code;
    std::string notice;  // the notification's text, "" for none
  } cases[] = {
      {"outdated client", SJson{{"kind", "code"}, {"code", 4}}, 4,
       "Outdated vantix software!\n\nStatus-Code 4.\n\nPlease update your installation with the most recent version "
       "from your vantix provider. Unfortunately, this version is no longer working."},
      {"box full", SJson{{"kind", "code"}, {"code", 47}}, 47, "The vantoro \"Team Box\" is over its size limit."},
      {"no right", SJson{{"kind", "code"}, {"code", 43}, {"desc", "no right here"}}, 43, ""},
      {"failure without a code", SJson{{"kind", "code"}, {"code", 0}}, 99, ""},
      {"empty reply", SJson{{"kind", "empty"}}, 58, ""},
      {"HTML page", SJson{{"kind", "notJson"}}, 59, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The checks below count events and log lines, so leftovers of the previous case would spoil
    // them.
    recorder().clear();
    clearLog();
    SJson fault = c.fault;
    fault["op"] = "newFile";
    standin_.fault(fault);
    // Starts at a value that no case expects, so a call that left it untouched would fail the
    // check.
    int64_t err = -1;
    EXPECT_EQ(postNewFile(creds_, "a.txt", 0644, err), "");
    EXPECT_EQ(err, c.code);
    EXPECT_EQ(threadBlock().sdkLastError, c.code);
    auto notes = recorder().events(AEV_NOTIFICATION);
    if (c.notice.empty()) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].file, c.notice);
    }
    // The one case whose fault carries a description, which must arrive unchanged as the thread's
    // last error text.
    if (c.code == 43) {
      EXPECT_EQ(threadBlock().sdkLastErrorText, "no right here");
    }
    if (c.code == 59) {
      EXPECT_EQ(logLines("Unable to parse [").size(), 1u);
    }
    // None of these failures may cost the user the box; compare code 48 in the next test.
    EXPECT_EQ(boxState() & BOX_DELETED, 0);
  }
}

// 48: the box is marked deleted and gone, and reported once per run, however
// many requests meet it.
TEST_F(BoxFrame, VanishedBoxIsMarkedAndReportedOnce) {
  // The count of 3 matches the three posts below, so each of them meets the 48.
  standin_.fault(SJson{{"kind", "code"}, {"code", 48}, {"op", "*"}, {"count", 3}});
  for (int i = 0; i < 3; ++i) {
    int64_t err = -1;
    EXPECT_EQ(postNewFile(creds_, "a.txt", 0644, err), "");
    EXPECT_EQ(err, 48);
  }
  // Compared with the whole mask, because a mere non-zero test would pass with only some of its
  // bits set.
  EXPECT_EQ(boxState() & BOX_MASK_GONE_DELETED, BOX_MASK_GONE_DELETED);
  auto gone = recorder().events(AEV_BOX_GONE);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].stuff, creds_.boxId);
  EXPECT_EQ(gone[0].file, "Team Box");
}

// Two threads meeting 48 at once report the box once.
TEST_F(BoxFrame, VanishedBoxIsReportedOnceAcrossThreads) {
  // Four threads with two requests each make the 8.
  standin_.fault(SJson{{"kind", "code"}, {"code", 48}, {"op", "*"}, {"count", 8}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      setThreadName("folder" + std::to_string(t));
      // Each thread opens the database in its own thread block. A failed ASSERT leaves only the
      // lambda, so the other threads run on and the joins are still reached.
      ASSERT_EQ(openDb(threadBlock().db, ""), 0);
      for (int i = 0; i < 2; ++i) (void)postDeleteBox(creds_);
      (void)closeDb(threadBlock().db);
    });
  // The events may be counted only after every thread has ended, or a late second report would be
  // missed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(recorder().events(AEV_BOX_GONE).size(), 1u);
}

// 10: the provider no longer accepts this member. The box leaves the
// records, but its folder with the user's files stays.
TEST_F(BoxFrame, RefusedMemberRemovesTheBoxButKeepsItsFiles) {
  installBoxModelHandlers();  // as the start-up does
  // Takes the handler out again on every way out of the test, also when an ASSERT returns early;
  // otherwise it would stay set for later tests in the same process.
  struct Uninstall {
    ~Uninstall() { setBoxGoneHandler({}); }
  } uninstall;
  vt::writeFile(boxRoot() + "Team Box/notes.txt", "mine");
  BoxCredentials wrong = creds_;
  wrong.accessCode = "0000000000000000";
  int64_t err = -1;
  EXPECT_EQ(postNewFile(wrong, "a.txt", 0644, err), "");
  EXPECT_EQ(err, 10);
  EXPECT_EQ(one("select count(*) from boxes where id = " + std::to_string(creds_.boxId)), "0");
  EXPECT_EQ(vt::readFile(boxRoot() + "Team Box/notes.txt"), "mine");
  auto notes = recorder().events(AEV_NOTIFICATION);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].file,
            "The vantoro \"Team Box\" has been removed because the user credentials were invalid. This happens when a "
            "user is removed.");
  EXPECT_TRUE(standin_.log("sdk", "setBoxList").empty()) << "the box-list entry stays";
}

// Broken credentials send nothing and end nothing.
TEST_F(BoxFrame, BrokenCredentialsSendNothing) {
  // Each case spoils one thing and leaves the rest valid: the address, the access code, or the
  // state flag.
  struct Case {
    std::string email, code;
    int64_t state;
  } cases[] = {{"not an address", creds_.accessCode, 0},
               {creds_.email, "", 0},
               {creds_.email, creds_.accessCode, BOX_CREDS_BROKEN}};
  for (const auto& c : cases) {
    BoxCredentials b = creds_;
    b.email = c.email;
    b.accessCode = c.code;
    b.state |= c.state;
    int64_t err = -1;
    EXPECT_EQ(postNewFile(b, "a", 0644, err), "");
    EXPECT_EQ(err, 99);
    EXPECT_EQ(postChunks(b, "0123456789abcdef0123456789abcdef01234567", dataPath("uploads/1/"), 1), 99);
    EXPECT_EQ(postFileRequest(b, "0123456789abcdef0123456789abcdef01234567", 1), 99);
    EXPECT_EQ(postDeleteBox(b), 99);
    EXPECT_EQ(postNewEvent(b, 1, 1, 1, "", ""), 99);
    std::string code;
    EXPECT_EQ(postBoxInvite(b, 0, 3, "friend@vantoro.test", "F", "", code), 99);
  }
  EXPECT_TRUE(standin_.log("box").empty());
  // Every caller marks the box through the one path, and the user hears of it once.
  auto reports = recorder().events(AEV_BROKEN_CREDENTIALS);
  // Three cases with six calls each make 18 refusals, yet one report.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].stuff, creds_.boxId);
  ASSERT_EQ(sqlQuery("select state from boxes where id = ?", {creds_.boxId}), 0);
  EXPECT_NE(sqlInt64(0) & BOX_CREDS_BROKEN, 0) << "the box is marked";
  (void)sqlFinish();
}

// A provider that answers with a crafted object name: the name is refused and
// nothing appears outside the data folder.
class CraftedReplies : public vt::DbHome {};

TEST_F(CraftedReplies, ObjectNamesThatLeadOutsideAreRefused) {
  ASSERT_EQ(InitCryptoDLL(), 1);
  ASSERT_EQ(setDataPaths(dataDir()), 0);
  openMain();
  vt::TempDir certDir("srvcert");
  auto pair = vt::issueServerCert(certDir.path(), {"localhost"}, {"127.0.0.1"});
  vt::HttpTestServer server(pair.first, pair.second);
  ASSERT_TRUE(server.ok());
  (void)vantixSetCaFile(vt::testCa().cert);
  (void)CURL_Pool_ReleaseAllHandles();
  // Taken after the setup, so that files made by the setup do not count as strays.
  const auto before = vt::outsideDataFolder(home());
  // The last name leads nowhere but is refused as well, so the check covers more than slashes and
  // dots.
  for (const char* name : {"../../x", "a/b", "..", "/etc/passwd", "0123456789"}) {
    SCOPED_TRACE(name);
    SJson reply = {{"status", "OK"}, {"code", 0}, {"desc", ""}, {"objectName", name}};
    std::string enc;
    // The whole reply travels inside the provider URL, so every byte is escaped, "/" as "%2F" for
    // example; a bare slash or quote would break the path. The unsigned type keeps bytes from 0x80
    // up at two hex digits.
    for (unsigned char ch : reply.dump()) {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", ch);
      enc += buf;
    }
    BoxCredentials c;
    c.boxId = 1;
    c.serverId = 5;
    c.providerUrl = server.url("/reply/" + enc + "/");
    c.email = "ann@example.com";
    c.accessCode = "0123456789abcdef";
    c.boxKey = std::string(64, 'A');
    c.name = "Box";
    int64_t err = -1;
    EXPECT_EQ(postNewFile(c, "a.txt", 0644, err), "");
    EXPECT_EQ(err, 59);
    const std::string dir = dataDir() + "/uploads/1/";
    // Written anew in each round, since the folder is removed at the round's end.
    vt::writeFile(dir + "1_" + std::string(40, 'A'), "chunk");
    EXPECT_EQ(postUpdateFile(c, 1, 1, "", 5, "", "", dir, "cbc-aes-256|" + std::string(32, '0'), err), "");
    EXPECT_EQ(err, 59);
    EXPECT_TRUE(std::filesystem::exists(dir + "1_" + std::string(40, 'A'))) << "the chunk stays for a retry";
    std::filesystem::remove_all(dir);
  }
  EXPECT_EQ(vt::outsideDataFolder(home()), before);
  // The comparison above sees only what lies under home(), so the "x" of the first name is looked
  // for here separately.
  EXPECT_FALSE(std::filesystem::exists(vt::tempRoot() + "/x"));
}

}  // namespace

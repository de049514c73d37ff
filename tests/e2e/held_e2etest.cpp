// Two whole clients and the stand-in: what a member sent that cannot be applied yet waits and is applied later, also after a restart or a kill, a deletion the disk refuses is given back to no member, and a rename that waits for its folder goes when the user changes the file first.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "store/dbconst.h"
#include "support/e2eclient.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

using SJson = vt::E2eClient::Json;

class HeldE2e : public vt::E2ePair {
 protected:
  std::string aFile(const std::string& rel) { return a().boxFile(box(), rel); }
  std::string bFile(const std::string& rel) { return b().boxFile(box(), rel); }
  static std::string held(vt::E2eClient& c) { return c.one("select count(*) from settings where section = 'heldRecords'"); }
  static std::string waiting(vt::E2eClient& c) {
    return c.one("select count(*) from settings where section = 'waitingRenames'");
  }

  // Posts a file as member A and waits until both clients hold it; its bytes stay secret.
  SJson arrived(const std::string& name, const std::string& bytes, const SJson& extra = SJson::object()) {
    keepSecret({bytes.substr(0, 32)});
    return postArrived(name, bytes, {&a(), &b()}, extra);
  }
  // The record of one kind as a pull reply carries it: the first the test accepts.
  SJson storedBody(const std::string& kind, const std::function<bool(const SJson&)>& which) {
    const SJson all =
        standin().control("GET", "records?boxId=" + std::to_string(boxServerId()) + "&kind=" + kind)["records"];
    for (const SJson& r : all)
      if (which(r)) return r["body"];
    ADD_FAILURE() << "no such " << kind << " record";
    return SJson();
  }
  // The box's next `count` pull replies carry only `records` (their node lags).
  void onlyThese(const SJson& records, int count) {
    standin().fault(SJson{{"kind", "reply"}, {"op", "pull"}, {"boxId", boxServerId()}, {"count", count},
                          {"set", SJson{{"records", records}}}});
  }
};

// A version and a rename whose file record comes late (its node lags): each
// client holds them, B also across a restart, and applies them once the file
// comes; both end with the file's content under its new name.
TEST_F(HeldE2e, RecordsWhoseFileComesLateAreAppliedOnBothAlsoAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  ASSERT_FALSE(arrived("first.txt", vt::patternBytes(200, 11)).is_null());
  ASSERT_EQ(a().stop(), 0);
  ASSERT_EQ(b().stop(), 0);
  const std::string bytes = vt::patternBytes(300, 12);
  const SJson posted = postAsOwner("late.txt", bytes);
  ASSERT_TRUE(posted.contains("objectName"));
  eventAsOwner(EVENT_RENAMED, posted, "late.txt", "late2.txt");
  const std::string fileId = std::to_string(posted["fileId"].get<int64_t>());
  const SJson lagging = SJson::array(
      {storedBody("versions", [&](const SJson& r) { return r.value("objectName", "") == posted["objectName"]; }),
       storedBody("events", [&](const SJson& r) { return r.value("type", 0) == EVENT_RENAMED && r.value("subject", "") == fileId; })});
  for (vt::E2eClient* c : {&a(), &b()}) {
    onlyThese(lagging, c == &a() ? 2 : 1);
    ASSERT_TRUE(c->start()) << c->output();
    ASSERT_TRUE(vt::waitFor([&] { return held(*c) == "2"; }, 0)) << c->log();
  }
  ASSERT_EQ(b().stop(), 0);
  ASSERT_EQ(held(b()), "2") << "kept over the restart";
  ASSERT_TRUE(b().start()) << b().output();
  for (vt::E2eClient* c : {&a(), &b()}) {
    EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(c->boxFile(box(), "late2.txt"), bytes); }, vt::kDownloadFloorMs))
        << c->log();
    EXPECT_FALSE(fs::exists(c->boxFile(box(), "late.txt")));
    EXPECT_EQ(held(*c), "0");
    EXPECT_EQ(c->log().find("Aborting due to"), std::string::npos);
  }
  keepSecret({bytes.substr(0, 32), "late.txt", "late2.txt"});
}

// In a folder B may not write (B runs without root's right to write
// anywhere, as a user does), a member renames one file and deletes another,
// then posts a version of the renamed one: B holds all three, its rows stay
// as its disk has them, so nothing B posts gives the deleted file back to A;
// once the folder is writable, B makes the changes in order.
TEST_F(HeldE2e, ChangesAFolderRefusesWaitAndNoMemberGetsADeletedFileBack) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  ASSERT_EQ(b().stop(), 0);
  b().withoutWriteOverride();
  ASSERT_TRUE(b().start()) << b().output();
  ASSERT_TRUE(postAsOwner("ro", "", SJson{{"folder", true}}).contains("fileId"));
  const std::string x = vt::patternBytes(310, 21), z = vt::patternBytes(320, 22), x2 = vt::patternBytes(330, 23);
  const SJson xFile = arrived("ro/x.txt", x), zFile = arrived("ro/z.txt", z);
  ASSERT_FALSE(xFile.is_null());
  ASSERT_FALSE(zFile.is_null());
  ASSERT_EQ(::chmod(bFile("ro").c_str(), 0555), 0);
  eventAsOwner(EVENT_RENAMED, xFile, "ro/x.txt", "ro/y.txt");
  eventAsOwner(EVENT_DELETED, zFile);
  ASSERT_TRUE(postAsOwner("ro/y.txt", x2, SJson{{"fileNodeId", xFile["fileNodeId"]}, {"fileId", xFile["fileId"]},
                                                 {"parent", xFile["objectName"]}})
                  .contains("objectName"));
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(aFile("ro/y.txt"), x2) && !fs::exists(aFile("ro/z.txt")); },
                          vt::kDownloadFloorMs)) << a().log();
  ASSERT_TRUE(vt::waitFor([&] { return held(b()) == "3"; }, vt::kDownloadFloorMs)) << b().log();
  EXPECT_TRUE(vt::sameFile(bFile("ro/x.txt"), x));
  EXPECT_TRUE(vt::sameFile(bFile("ro/z.txt"), z));
  EXPECT_EQ(b().one("select perms & 8388608 from files where name = 'ro/z.txt'"), "0") << "the row stays live";

  // B's pass over the folder (a new file there brings it about) posts the
  // new file, and nothing that gives z.txt back.
  const std::string fresh = vt::patternBytes(340, 24);
  vt::writeFile(bFile("ro/fresh.txt"), fresh);
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(aFile("ro/fresh.txt"), fresh); },
                          vt::kClaimFloorMs + vt::kDownloadFloorMs)) << b().log();
  EXPECT_FALSE(fs::exists(aFile("ro/z.txt")));

  ASSERT_EQ(::chmod(bFile("ro").c_str(), 0755), 0);
  // Tried again on a pause that has grown to some 40 s by now.
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("ro/y.txt"), x2) && !fs::exists(bFile("ro/z.txt")); },
                          40000 + vt::kDownloadFloorMs)) << b().log();
  EXPECT_FALSE(fs::exists(bFile("ro/x.txt")));
  EXPECT_TRUE(vt::waitFor([&] { return held(b()) == "0"; }, 0));
  EXPECT_TRUE(vt::sameFile(b().home() + "/.local/share/Trash/files/z.txt", z));
  EXPECT_FALSE(fs::exists(aFile("ro/z.txt")));
  keepSecret({fresh.substr(0, 32), "x.txt", "z.txt", "fresh.txt"});
}

// B is killed (kill -9) right after its disk move of a rename that waited for
// its folder, before the rows: the restarted client finishes the rename, and
// neither client posts a removal of the file.
TEST_F(HeldE2e, ARenameThatWaitedSurvivesAKillDuringItsReplay) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string bytes = vt::patternBytes(350, 31);
  const SJson file = arrived("w.txt", bytes);
  ASSERT_FALSE(file.is_null());
  eventAsOwner(EVENT_RENAMED, file, "w.txt", "ghost/w.txt");
  ASSERT_TRUE(vt::waitFor([&] { return waiting(b()) == "1" && waiting(a()) == "1"; }, vt::kDownloadFloorMs))
      << b().log();
  ASSERT_EQ(b().stop(), 0);
  b().addEnv("VANTORO_CRASH_AT=event.moved");
  ASSERT_TRUE(b().start()) << b().output();
  ASSERT_TRUE(postAsOwner("ghost", "", SJson{{"folder", true}}).contains("fileId"));
  ASSERT_TRUE(vt::waitFor([&] { return !b().running(); }, vt::kDownloadFloorMs)) << b().log();
  EXPECT_TRUE(vt::sameFile(bFile("ghost/w.txt"), bytes)) << "moved, the rows not yet";
  EXPECT_EQ(waiting(b()), "1");
  b().dropEnv("VANTORO_CRASH_AT");
  ASSERT_TRUE(b().start()) << b().output();
  for (vt::E2eClient* c : {&a(), &b()}) {
    EXPECT_TRUE(vt::waitFor([&] { return c->one("select name from files where name like '%w.txt'") == "ghost/w.txt"; },
                            vt::kDownloadFloorMs)) << c->log();
    EXPECT_TRUE(vt::sameFile(c->boxFile(box(), "ghost/w.txt"), bytes));
    EXPECT_FALSE(fs::exists(c->boxFile(box(), "w.txt")));
    EXPECT_EQ(waiting(*c), "0");
  }
  // A later file reaches both: both passed over the box since.
  ASSERT_FALSE(arrived("after.txt", vt::patternBytes(360, 32)).is_null());
  for (const auto& e : standin().log("box", "event"))
    EXPECT_NE(e["data"].value("type", 0), EVENT_DELETED) << e.dump();
  keepSecret({bytes.substr(0, 32), "w.txt"});
}

// A rename waits for its folder on both clients; meanwhile B's user renames
// one file and deletes another: the renames that waited go, the members get
// B's changes, and the folder coming later moves nothing.
TEST_F(HeldE2e, TheUsersOwnRenameOrDeletionDropsARenameThatWaits) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string u = vt::patternBytes(370, 41), d = vt::patternBytes(380, 42);
  const SJson uFile = arrived("u.txt", u), dFile = arrived("d.txt", d);
  ASSERT_FALSE(uFile.is_null());
  ASSERT_FALSE(dFile.is_null());
  eventAsOwner(EVENT_RENAMED, uFile, "u.txt", "later/u.txt");
  eventAsOwner(EVENT_RENAMED, dFile, "d.txt", "later/d.txt");
  ASSERT_TRUE(vt::waitFor([&] { return waiting(b()) == "2"; }, vt::kDownloadFloorMs)) << b().log();
  fs::rename(bFile("u.txt"), bFile("mine.txt"));
  fs::remove(bFile("d.txt"));
  ASSERT_TRUE(vt::waitFor([&] { return waiting(b()) == "0"; }, vt::kClaimFloorMs + vt::kDownloadFloorMs)) << b().log();
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(aFile("mine.txt"), u) && !fs::exists(aFile("d.txt")); },
                          vt::kDownloadFloorMs)) << a().log();
  ASSERT_TRUE(postAsOwner("later", "", SJson{{"folder", true}}).contains("fileId"));
  ASSERT_FALSE(arrived("after.txt", vt::patternBytes(390, 43)).is_null());
  for (vt::E2eClient* c : {&a(), &b()}) {
    EXPECT_TRUE(vt::sameFile(c->boxFile(box(), "mine.txt"), u));
    EXPECT_FALSE(fs::exists(c->boxFile(box(), "later/u.txt")));
    EXPECT_FALSE(fs::exists(c->boxFile(box(), "later/d.txt")));
    EXPECT_FALSE(fs::exists(c->boxFile(box(), "d.txt")));
    EXPECT_EQ(waiting(*c), "0");
  }
  keepSecret({"u.txt", "mine.txt"});
}

}  // namespace

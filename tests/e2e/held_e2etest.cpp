// Two whole clients and the stand-in: what a member sent that cannot be applied yet waits and is applied later, also after a restart or a kill, a deletion the disk refuses is given back to no member, a rename that waits for its folder goes when the user changes the file first, a rename under a regular file freezes nothing of its file, a held folder change keeps the order of what happens inside it, and a flood of held records pushes out no other member's or other box's record.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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
  // The end of a client's log, which a flood makes long.
  static std::string logTail(vt::E2eClient& c) {
    const std::string log = c.log();
    return log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  }
  static int64_t heldCount(vt::E2eClient& c) {
    const std::string n = held(c);
    return n.empty() ? -1 : std::stoll(n);
  }
  // What a client holds apart from permission changes (members post one as
  // they place a file, at a moment of their own, and it waits behind a held
  // change of its file): "<table>" or "events <type>" of each, in order.
  static std::vector<std::string> heldKinds(vt::E2eClient& c) {
    return c.rows("select json_extract(value, '$.table') || coalesce(' ' || cast(json_extract(value, "
                  "'$.record.type') as integer), '') from settings where section = 'heldRecords' and "
                  "coalesce(cast(json_extract(value, '$.record.type') as integer), 0) != " +
                  std::to_string(EVENT_ATTRIBUTES) + " order by 1");
  }
  // Held renames that wait for their folder.
  static std::string waiting(vt::E2eClient& c) {
    return c.one("select count(*) from settings where section = 'heldRecords' and "
                 "json_extract(value, '$.wait.folder') is not null");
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
  // The box requests of one operation that B sent.
  std::vector<SJson> sentByB(const std::string& op) {
    std::vector<SJson> out;
    for (const SJson& e : standin().log("box", op))
      if (e["data"].value("email", "") == b().email()) out.push_back(e);
    return out;
  }

  // A file posted as member A while B's client is stopped, whose file record
  // comes late to B: B's next `count` pulls of the box carry only its
  // version. The member's reply; B runs again.
  SJson postWithLateFileRecord(const std::string& name, const std::string& bytes, int count) {
    keepSecret({bytes.substr(0, 32), name});
    const SJson posted = postAsOwner(name, bytes);
    if (!posted.contains("objectName")) return SJson();
    onlyThese(SJson::array({storedBody("versions",
                                       [&](const SJson& r) { return r.value("objectName", "") == posted["objectName"]; })}),
              count);
    EXPECT_TRUE(b().start()) << b().output();
    return posted;
  }
  // `count` version records by `author`, of files that never come, after a
  // member row of `author`, stored in the box through the stand-in's records
  // route. They come from a node of their own: B asks past a held record by
  // the highest number of its node, which would skip records of that node
  // stored before it.
  void storeFlood(int64_t boxId, const std::string& author, int count) {
    constexpr int kNode = 3;  // the stand-in numbers its own records on nodes 1 and 2
    constexpr int kBatch = 10000;
    SJson batch = SJson::array({SJson{{"table", "users"}, {"email", author}, {"roleId", "4"}}});
    for (int i = 1; i <= count; ++i) {
      char hex[41];
      std::snprintf(hex, sizeof hex, "%040x", i);
      batch.push_back(SJson{{"table", "versions"}, {"nodeId", kNode},           {"id", i},
                            {"fileNodeId", 1},     {"fileId", 900000000 + i}, {"size", "100"},
                            {"modDate", "2026-01-01 00:00:00"},                {"chkSum", hex},
                            {"email", author},     {"parent", ""},            {"objectName", std::string("flood") + hex},
                            {"cipher", std::string("cbc-aes-256|") + (hex + 8)}});
      if (batch.size() == kBatch || i == count) {
        const SJson stored = standin().control("POST", "records", SJson{{"boxId", boxId}, {"records", batch}});
        ASSERT_EQ(stored.value("records", SJson::array()).size(), batch.size()) << stored.dump().substr(0, 300);
        batch = SJson::array();
      }
    }
  }
  // B runs with bounds on held records low enough for a flood of a hundred to
  // overrun them both: the box bound below the author's, so that the flood
  // fills the box it comes in and each record past it is one the box must
  // refuse: the newest of the author with most, never the oldest held,
  // whoever's (A's genuine version has waited longest).
  static constexpr int kHeldPerAuthor = 50;
  static constexpr int kHeldPerBox = 40;
  static constexpr int kFlood = 100;
  void lowerBsHeldBounds() {
    b().addEnv("VANTORO_E2E_HELD_BOUNDS=" + std::to_string(kHeldPerAuthor) + "," + std::to_string(kHeldPerBox));
  }
  // The version of `name` that waited for its file is placed on B, `floodHeld`
  // records of the flood stay held (the rest were refused), and A's client
  // runs again. Prints the time since `start`.
  void expectAppliedBesideTheFlood(const std::string& name, const std::string& bytes, int64_t floodHeld,
                                   std::chrono::steady_clock::time_point start) {
    EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile(name), bytes); }, vt::kDownloadFloorMs))
        << held(b()) << "\n" << logTail(b());
    EXPECT_EQ(heldCount(b()), floodHeld) << "the flood is held up to the bound";
    std::printf("the version applied after %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(a().start()) << a().output();
  }
  // What a box folder holds: each entry by its path in the box, a folder as
  // "/", a file as its bytes.
  static std::map<std::string, std::string> diskOf(vt::E2eClient& c, const std::string& box) {
    std::map<std::string, std::string> out;
    const std::string root = c.boxRoot() + box;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      out[fs::relative(it->path(), root).string()] = it->is_directory(ec) ? "/" : vt::readFile(it->path().string());
    return out;
  }
  // The box's live rows as both clients number them.
  static std::vector<std::string> liveRows(vt::E2eClient& c) {
    return c.rows("select nodeId, serverId, name from files where perms & " + std::to_string(FILE_PERM_DELETED) +
                  " = 0 order by nodeId, serverId");
  }
};

// A version and a rename whose file record comes late (its node lags): each
// client holds them, also across a restart, and applies them once the file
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
    onlyThese(lagging, 2);
    ASSERT_TRUE(c->start()) << c->output();
    ASSERT_TRUE(vt::waitFor([&] { return held(*c) == "2"; }, 0)) << c->log();
    // Stopped while the other one starts: a pull of its own would take the
    // replies meant for the other.
    ASSERT_EQ(c->stop(), 0);
  }
  standin().control("POST", "faults/clear");
  for (vt::E2eClient* c : {&a(), &b()}) {
    ASSERT_EQ(held(*c), "2") << "kept over the restart";
    ASSERT_TRUE(c->start()) << c->output();
  }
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
// then posts a version of the renamed one: B holds the rename and the
// deletion, its rows stay as its disk has them, so nothing B posts gives the
// deleted file back to A. The version goes past the held rename (a rename
// moves the file with its content): it is stored at once, and placed once the
// folder is writable, when B makes the changes in order.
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
  const SJson x2Version = postAsOwner("ro/y.txt", x2, SJson{{"fileNodeId", xFile["fileNodeId"]},
                                                            {"fileId", xFile["fileId"]},
                                                            {"parent", xFile["objectName"]}});
  ASSERT_TRUE(x2Version.contains("objectName"));
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(aFile("ro/y.txt"), x2) && !fs::exists(aFile("ro/z.txt")); },
                          vt::kDownloadFloorMs)) << a().log();
  const std::string x2Rows =
      "select count(*) from versions where objectName = '" + x2Version["objectName"].get<std::string>() + "'";
  const std::vector<std::string> renameAndDeletion{"events 1", "events 2"};
  ASSERT_TRUE(vt::waitFor([&] { return heldKinds(b()) == renameAndDeletion && b().one(x2Rows) == "1"; },
                          vt::kDownloadFloorMs)) << b().log();
  EXPECT_TRUE(vt::sameFile(bFile("ro/x.txt"), x)) << "placed only once the folder is writable";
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
    EXPECT_TRUE(vt::waitFor([&] { return waiting(*c) == "0"; }, vt::kDownloadFloorMs)) << c->log();
  }
  // A later file reaches both: both passed over the box since. The restarted
  // B finished the rename in its rows before any folder pass: it posted the
  // file neither as new nor as removed.
  ASSERT_FALSE(arrived("after.txt", vt::patternBytes(360, 32)).is_null());
  for (const auto& e : standin().log("box", "event"))
    EXPECT_NE(e["data"].value("type", 0), EVENT_DELETED) << e.dump();
  EXPECT_TRUE(sentByB("newFile").empty());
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

// A member renames doc.txt to "x.txt/doc.txt", under the regular file x.txt:
// neither client can make it, and it freezes nothing of the file. The
// author's two edits through A's client reach B and are confirmed on A, the
// deletion through A's client takes doc.txt off both disks, x.txt stays as
// it was, and nothing of doc.txt stays held on either client.
TEST_F(HeldE2e, ARenameIntoARegularFileNeverFreezesItsFile) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string doc = vt::patternBytes(400, 51), x = vt::patternBytes(410, 52);
  const SJson docFile = arrived("doc.txt", doc);
  ASSERT_FALSE(docFile.is_null());
  ASSERT_FALSE(arrived("x.txt", x).is_null());
  eventAsOwner(EVENT_RENAMED, docFile, "doc.txt", "x.txt/doc.txt");
  ASSERT_TRUE(vt::waitFor([&] { return held(a()) == "1" && held(b()) == "1"; }, vt::kDownloadFloorMs))
      << a().log() << b().log();

  const std::string edits[] = {vt::patternBytes(420, 53), vt::patternBytes(430, 54)};
  for (const std::string& edit : edits) {
    keepSecret({edit.substr(0, 32)});
    vt::writeFile(aFile("doc.txt"), edit);
    ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("doc.txt"), edit); },
                            vt::kClaimFloorMs + vt::kDownloadFloorMs)) << b().log();
    EXPECT_TRUE(vt::waitFor([&] {
      return a().one("select v.serverId > 0 from versions v join files f on f.id = v.fileId where f.name = "
                     "'doc.txt' and v.chkSum = '" + vt::sha1Of(edit) + "'") == "1";
    }, 0)) << "A's version is confirmed\n" << a().log();
  }
  fs::remove(aFile("doc.txt"));
  EXPECT_TRUE(vt::waitFor([&] { return !fs::exists(bFile("doc.txt")); }, vt::kClaimFloorMs + vt::kDownloadFloorMs))
      << a().log() << b().log();
  EXPECT_TRUE(vt::sameFile(b().home() + "/.local/share/Trash/files/doc.txt", edits[1]));
  for (vt::E2eClient* c : {&a(), &b()}) {
    EXPECT_TRUE(vt::waitFor([&] { return held(*c) == "0"; }, 0)) << c->log();
    EXPECT_FALSE(fs::exists(c->boxFile(box(), "doc.txt")));
    EXPECT_TRUE(vt::sameFile(c->boxFile(box(), "x.txt"), x));
  }
  keepSecret({doc.substr(0, 32), x.substr(0, 32), "doc.txt", "x.txt"});
}

// B may write neither P nor Q. A member renames folder P/D to P/E, then
// P/E/x.txt to P/E/y.txt; and deletes folder Q/F with old.txt in it, then
// makes Q/F again with new.txt in it. B holds the folder changes and what follows
// them inside; once P and Q are writable it makes them in the provider's
// order: its disk and rows end as A's, and B never posts a new file or a
// deletion (which would give a member back what went, or take what came).
TEST_F(HeldE2e, AHeldFolderChangeKeepsTheOrderOfWhatHappensInside) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  ASSERT_EQ(b().stop(), 0);
  b().withoutWriteOverride();
  ASSERT_TRUE(b().start()) << b().output();
  const std::string x = vt::patternBytes(440, 55), old = vt::patternBytes(450, 56), fresh = vt::patternBytes(460, 57);
  ASSERT_TRUE(postAsOwner("P", "", SJson{{"folder", true}}).contains("fileId"));
  const SJson dFolder = postAsOwner("P/D", "", SJson{{"folder", true}});
  ASSERT_TRUE(postAsOwner("Q", "", SJson{{"folder", true}}).contains("fileId"));
  const SJson fFolder = postAsOwner("Q/F", "", SJson{{"folder", true}});
  ASSERT_TRUE(dFolder.contains("fileId") && fFolder.contains("fileId"));
  const SJson xFile = arrived("P/D/x.txt", x);
  ASSERT_FALSE(xFile.is_null());
  const SJson oldFile = arrived("Q/F/old.txt", old);
  ASSERT_FALSE(oldFile.is_null());
  ASSERT_EQ(::chmod(bFile("P").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(bFile("Q").c_str(), 0555), 0);

  eventAsOwner(EVENT_RENAMED, dFolder, "P/D", "P/E");
  eventAsOwner(EVENT_RENAMED, xFile, "P/E/x.txt", "P/E/y.txt");
  // A member's client deletes what lies in a folder before the folder.
  eventAsOwner(EVENT_DELETED, oldFile);
  eventAsOwner(EVENT_DELETED, fFolder);
  ASSERT_TRUE(postAsOwner("Q/F", "", SJson{{"folder", true}}).contains("fileId"));
  keepSecret({fresh.substr(0, 32)});
  ASSERT_TRUE(postAsOwner("Q/F/new.txt", fresh).contains("objectName"));
  ASSERT_TRUE(vt::waitFor([&] {
    return vt::sameFile(aFile("P/E/y.txt"), x) && vt::sameFile(aFile("Q/F/new.txt"), fresh) &&
           !fs::exists(aFile("P/D")) && !fs::exists(aFile("Q/F/old.txt"));
  }, vt::kDownloadFloorMs)) << a().log();
  // Both renames, and the deletion with the new folder, its file and the
  // file's version behind it.
  const std::vector<std::string> inOrder{"events 1", "events 2", "events 2", "files", "files", "versions"};
  ASSERT_TRUE(vt::waitFor([&] { return heldKinds(b()) == inOrder; }, vt::kDownloadFloorMs)) << b().log();
  EXPECT_TRUE(vt::sameFile(bFile("P/D/x.txt"), x));
  EXPECT_FALSE(fs::exists(bFile("P/E")));
  EXPECT_FALSE(fs::exists(bFile("Q/F/new.txt")));

  ASSERT_EQ(::chmod(bFile("P").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(bFile("Q").c_str(), 0755), 0);
  EXPECT_TRUE(vt::waitFor([&] { return held(b()) == "0" && diskOf(b(), box()) == diskOf(a(), box()); },
                          40000 + vt::kDownloadFloorMs)) << b().log();
  EXPECT_TRUE(vt::sameFile(bFile("P/E/y.txt"), x));
  EXPECT_TRUE(vt::sameFile(bFile("Q/F/new.txt"), fresh));
  EXPECT_FALSE(fs::exists(bFile("P/D")));
  EXPECT_FALSE(fs::exists(bFile("Q/F/old.txt")));
  EXPECT_TRUE(vt::waitFor([&] { return liveRows(b()) == liveRows(a()); }, 0));
  // A later file reaches B: B has passed over the box since.
  ASSERT_FALSE(arrived("after.txt", vt::patternBytes(470, 58)).is_null());
  EXPECT_EQ(sentByB("newFile").size(), 0u);
  for (const SJson& e : sentByB("event")) EXPECT_NE(e["data"].value("type", 0), EVENT_DELETED) << e.dump();
  keepSecret({x.substr(0, 32), old.substr(0, 32), "x.txt", "y.txt", "old.txt", "new.txt"});
}

// B holds a version of A's whose file record comes late while forged
// versions of files that never come, from a second member of the box, come
// past B's bounds: the box fills, the rest of the flood is refused, and none
// of it pushes A's version out; it is applied once its file comes. The flood
// is stored first, from a node of its own, so that B pulls it after the
// version and before the file record.
TEST_F(HeldE2e, AFloodOfAnotherMemberPushesOutNoGenuineRecord) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  ASSERT_EQ(a().stop(), 0);
  ASSERT_EQ(b().stop(), 0);
  lowerBsHeldBounds();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(storeFlood(boxServerId(), "flood@members.example", kFlood));
  const std::string bytes = vt::patternBytes(480, 59);
  ASSERT_TRUE(postWithLateFileRecord("late.txt", bytes, 1).contains("objectName"));
  // A's version held one of the box's places while the flood came.
  expectAppliedBesideTheFlood("late.txt", bytes, kHeldPerBox - 1, start);
}

// The same flood in a second box B holds, from a member of that box, while
// B's first box holds a version of A's whose file record stays away until
// the flood fills the second box: the version is applied once its file comes.
TEST_F(HeldE2e, AFloodInAnotherBoxPushesOutNoGenuineRecord) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  ASSERT_NO_FATAL_FAILURE(shareBoxNamed("Other"));
  ASSERT_EQ(a().stop(), 0);
  ASSERT_EQ(b().stop(), 0);
  lowerBsHeldBounds();
  const auto start = std::chrono::steady_clock::now();
  const std::string bytes = vt::patternBytes(490, 60);
  ASSERT_TRUE(postWithLateFileRecord("late.txt", bytes, 1000000).contains("objectName"));
  ASSERT_TRUE(vt::waitFor([&] { return held(b()) == "1"; }, vt::kDownloadFloorMs)) << b().log();
  ASSERT_NO_FATAL_FAILURE(storeFlood(boxServerId("Other"), "flood@members.example", kFlood));
  ASSERT_TRUE(vt::waitFor([&] { return heldCount(b()) == kHeldPerBox + 1; }, vt::kDownloadFloorMs))
      << held(b()) << "\n" << logTail(b());
  std::printf("the flood held after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  standin().control("POST", "faults/clear");
  expectAppliedBesideTheFlood("late.txt", bytes, kHeldPerBox, start);
}

}  // namespace

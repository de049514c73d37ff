// The box root deleted under a running client pauses and comes back whole; one deleted box folder leaves that box alone.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/e2eclient.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

using SJson = vt::E2eClient::Json;

// A new file waits for two folder claims (10-12 s each) before its content is
// at the provider; a rescan after the root came back makes every folder due,
// and the download thread places what the object store holds.
constexpr int64_t kPostedFloorMs = 30000;
constexpr int64_t kBackFloorMs = 15000;

class BoxRoot : public vt::E2ePair {
 protected:
  // The notices A showed that hold both texts.
  int notices(const std::string& text, const std::string& name) {
    int n = 0;
    for (const SJson& e : a().events(6)) {
      const std::string t = e.value("text", "");
      if (t.find(text) != std::string::npos && t.find(name) != std::string::npos) ++n;
    }
    return n;
  }
  int deleteEvents() {
    SJson r = standin().control("GET", "records?boxId=" + std::to_string(boxServerId()) + "&kind=events");
    int n = 0;
    if (r.is_object() && r.contains("records"))
      for (const auto& e : r["records"])
        if (e.value("type", 0) == 1) ++n;
    return n;
  }
  // Whether every file of a box on A's disk holds its bytes, and its version is at the provider.
  bool allThere(const std::string& boxName, const std::map<std::string, std::string>& files, bool posted) {
    for (const auto& [name, bytes] : files) {
      if (!vt::sameFile(a().boxFile(boxName, name), bytes)) return false;
      if (posted && a().one("select count(*) from files f join versions v on v.fileId = f.id join boxes b on b.id = "
                            "f.boxId where b.name = '" + boxName + "' and f.name = '" + name +
                            "' and v.serverId > 0") == "0")
        return false;
    }
    return true;
  }
};

TEST_F(BoxRoot, DeletedRootComesBackWholeAndADeletedBoxFolderLeavesThatBox) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  SJson made = a().action({{"action", "newBox"}, {"name", "Other"}, {"description", "second"}});
  ASSERT_EQ(made.value("rc", -1), 0) << made.dump() << a().log();
  const std::map<std::string, std::map<std::string, std::string>> boxes = {
      {box(), {{"top.txt", vt::patternBytes(2000, 41)}, {"Bücher/inner.txt", vt::patternBytes(3000, 42)}}},
      {"Other", {{"other.txt", vt::patternBytes(1000, 43)}}},
  };
  for (const auto& [boxName, files] : boxes)
    for (const auto& [name, bytes] : files) {
      fs::create_directories(fs::path(a().boxFile(boxName, name)).parent_path());
      vt::writeFile(a().boxFile(boxName, name), bytes);
    }
  for (const auto& [boxName, files] : boxes)
    ASSERT_TRUE(vt::waitFor([&, &boxName = boxName, &files = files] { return allThere(boxName, files, true); },
                            kPostedFloorMs)) << a().log();
  const std::string boxesBefore = a().one("select group_concat(id || ':' || name) from boxes order by id");

  // rm -rf of the whole root.
  fs::remove_all(a().boxRoot());
  for (const auto& [boxName, files] : boxes)
    EXPECT_TRUE(vt::waitFor([&, &boxName = boxName, &files = files] { return allThere(boxName, files, false); },
                            kBackFloorMs)) << a().log();
  EXPECT_EQ(a().one("select group_concat(id || ':' || name) from boxes order by id"), boxesBefore);
  EXPECT_EQ(notices("Synchronisation is paused", a().boxRoot()), 1);
  EXPECT_EQ(notices("has been removed. Therefore", ""), 0);
  EXPECT_EQ(deleteEvents(), 0) << "nothing was removed at the provider";
  // B, sharing the box, keeps every file.
  for (const auto& [name, bytes] : boxes.at(box()))
    EXPECT_TRUE(vt::waitFor([&, &name = name, &bytes = bytes] { return vt::sameFile(b().boxFile(box(), name), bytes); },
                            kPostedFloorMs)) << name;

  // rm -rf of one box folder: that box alone is left.
  fs::remove_all(a().boxRoot() + "Other");
  EXPECT_TRUE(vt::waitFor([&] { return a().one("select count(*) from boxes where name = 'Other'") == "0"; }, 2000))
      << a().log();
  // The notice reaches the event record through the program's event loop,
  // after the box row is gone: wait for it, then count it.
  EXPECT_TRUE(vt::waitFor([&] { return notices("has been removed. Therefore", "\"Other\"") > 0; }, 0)) << a().log();
  EXPECT_EQ(notices("has been removed. Therefore", "\"Other\""), 1);
  EXPECT_EQ(a().one("select count(*) from boxes where name = '" + box() + "'"), "1");
  EXPECT_TRUE(allThere(box(), boxes.at(box()), false));
  EXPECT_EQ(deleteEvents(), 0);
  EXPECT_EQ(a().one("pragma integrity_check"), "ok");
}

}  // namespace

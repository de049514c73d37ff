// Box-model tests on a small box with files, folders, versions, local copies and cached objects.
#pragma once
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "box/box_fixture.h"
#include "core/appstate.h"
#include "core/queue.h"
#include "crypto/hash.h"
#include "store/dbconst.h"

namespace vt {

// One box "Team" (uid "uidteam", the user its owner) holding:
//   folders a, a/b, a/b/d, A, A/B, p_q, pxq
//   a/b/c.txt  three versions: c1 (old, cached), c2 (kept, cached), c3 (current, cached)
//   a/b/d/e.txt, a/bc.txt, A/B/x.txt, p_q/1.txt, pxq/2.txt  one version each (current, cached)
//   a/b/gone.txt  deleted, one cached version
// Every live file has a local copy equal to its current version; every
// version has reached the provider.
class SubHome : public BoxHome {
 protected:
  void SetUp() override {
    BoxHome::SetUp();
    oldPullRequests_ = std::move(appState.pullRequestQueue);
    appState.pullRequestQueue = queueNew(0, [](QueueItem item) { (void)freeQueueString(std::move(item)); });
    box_ = addBox("Team", "uidteam");
    for (const char* folder : {"a", "a/b", "a/b/d", "A", "A/B", "p_q", "pxq"}) addFolder(folder);
    int64_t c = addFile("a/b/c.txt", obj("c3"));
    addVersion(c, obj("c1"), "c one", 100, VERSION_CACHED | VERSION_MADE_HERE);
    addVersion(c, obj("c2"), "c two", 200, VERSION_CACHED | VERSION_KEPT);
    addVersion(c, obj("c3"), "c three", 300, VERSION_CACHED);
    placeLocal("a/b/c.txt", "c three");
    for (const char* name : {"a/b/d/e.txt", "a/bc.txt", "A/B/x.txt", "p_q/1.txt", "pxq/2.txt"}) addSimple(name);
    int64_t gone = addFile("a/b/gone.txt", obj("g1"), FILE_PERM_DELETED);
    addVersion(gone, obj("g1"), "gone", 100, VERSION_CACHED | VERSION_DOWNLOADING);
    recorder().clear();
  }
  void TearDown() override {
    appState.pullRequestQueue = std::move(oldPullRequests_);
    BoxHome::TearDown();
  }

  // A valid object name made from a short tag.
  static std::string obj(const std::string& tag) { return tag + std::string(16 - tag.size(), 'x'); }
  static std::string sha1(const std::string& content) {
    std::string h = HashOfString(content, "sha-1");
    return h;  // upper-case hex, as the crypto library gives it
  }

  int64_t box() const { return box_; }
  std::string boxFolder() const { return boxRoot() + "Team/"; }
  std::string cacheFile(const std::string& objectName, const std::string& uid = "uidteam") const {
    return dataDir() + "/cache/" + uid + "/" + objectName.substr(0, 2) + "/" + objectName;
  }

  int64_t addFolder(const std::string& name, int64_t boxId = 0) {
    std::filesystem::create_directories(boxRoot() + boxName(boxId) + "/" + name);
    return insertFile(boxId ? boxId : box_, name, FILE_PERM_FOLDER | 0755, "", 0);
  }
  int64_t addFile(const std::string& name, const std::string& current, int64_t perms = 0, int64_t state = 0,
                  int64_t boxId = 0) {
    return insertFile(boxId ? boxId : box_, name, perms | 0644, current, state);
  }
  // A file with one current version, cached and placed.
  int64_t addSimple(const std::string& name, int64_t boxId = 0) {
    std::string content = "content of " + name;
    std::string tag = "s" + std::to_string(nextTag_++);
    int64_t id = addFile(name, obj(tag), 0, 0, boxId);
    addVersion(id, obj(tag), content, 100, VERSION_CACHED, boxId);
    placeLocal(name, content, boxId);
    return id;
  }
  // A version row; its object is put into the cache when the state has the cache bit.
  int64_t addVersion(int64_t fileId, const std::string& objectName, const std::string& content, int64_t microTime,
                     int64_t state, int64_t boxId = 0, int64_t serverId = 900) {
    Raw raw(dbFile());
    raw.exec("insert into versions (microTime, fileId, serverId, size, modDate, chkSum, userId, objectName, state) "
             "values (" + std::to_string(microTime) + ", " + std::to_string(fileId) + ", " + std::to_string(serverId) +
             ", " + std::to_string(content.size()) + ", 1, '" + sha1(content) + "', 1, '" + objectName + "', " +
             std::to_string(state) + ")");
    if (state & VERSION_CACHED) writeFile(cacheFile(objectName, uidOf(boxId)), content);
    return std::stoll(raw.one("select max(id) from versions"));
  }
  void placeLocal(const std::string& name, const std::string& content, int64_t boxId = 0) {
    writeFile(boxRoot() + boxName(boxId) + "/" + name, content);
  }
  std::string local(const std::string& name) const { return boxFolder() + name; }
  bool exists(const std::string& path) const { return std::filesystem::exists(path); }

  int64_t fileId(const std::string& name) const {
    return std::stoll(one("select id from files where boxId = " + std::to_string(box_) + " and name = '" + name + "'"));
  }
  int64_t fileState(const std::string& name) const {
    return std::stoll(one("select state from files where boxId = " + std::to_string(box_) + " and name = '" + name +
                          "'"));
  }
  int64_t versionState(const std::string& objectName) const {
    return std::stoll(one("select state from versions where objectName = '" + objectName + "'"));
  }
  int64_t versionId(const std::string& objectName) const {
    return std::stoll(one("select id from versions where objectName = '" + objectName + "'"));
  }
  // Names of the box's rows whose files.state has the bit.
  std::set<std::string> filesWith(int64_t bit) const {
    std::set<std::string> out;
    for (const auto& r : rows("select name from files where boxId = " + std::to_string(box_) + " and state & " +
                              std::to_string(bit) + " != 0"))
      out.insert(r);
    return out;
  }
  // The paths of the modified events, in order.
  std::vector<std::string> modifiedPaths() {
    std::vector<std::string> out;
    for (const auto& e : recorder().events(AEV_MODIFIED)) out.push_back(e.fileInfo ? e.fileInfo->filePath : "?");
    return out;
  }
  std::vector<std::string> pullRequests() {
    std::vector<std::string> out;
    while (auto s = queueTryPopAs<std::string>(appState.pullRequestQueue.get())) out.push_back(*s);
    return out;
  }

 private:
  std::string boxName(int64_t boxId) const {
    return boxId == 0 || boxId == box_ ? "Team" : one("select name from boxes where id = " + std::to_string(boxId));
  }
  std::string uidOf(int64_t boxId) const {
    return boxId == 0 || boxId == box_ ? "uidteam" : one("select uid from boxes where id = " + std::to_string(boxId));
  }
  int64_t insertFile(int64_t boxId, const std::string& name, int64_t perms, const std::string& current,
                     int64_t state) {
    Raw raw(dbFile());
    std::string quoted = name;
    raw.exec("insert into files (microTime, boxId, name, perms, objectName, state) values (" +
             std::to_string(nextMicro_++) + ", " + std::to_string(boxId) + ", '" + quoted + "', " +
             std::to_string(perms) + ", '" + current + "', " + std::to_string(state) + ")");
    return std::stoll(raw.one("select max(id) from files"));
  }

  int64_t box_ = 0;
  int64_t nextTag_ = 1;
  int64_t nextMicro_ = 1000;
  std::unique_ptr<WorkQueue> oldPullRequests_;
};

}  // namespace vt

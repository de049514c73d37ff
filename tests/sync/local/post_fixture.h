// Posting tests: a box at the provider stand-in with its local rows and box folder; entries built from
// real rows and real files, posted through the real postings, and checked at the stand-in.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/dates.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "sync/local/perms.h"
#include "sync/local/postfile.h"
#include "sync/pull_fixture.h"

namespace vt {

class PostHome : public PullHome {
 protected:
  void SetUp() override {
    PullHome::SetUp();
    if (HasFatalFailure()) return;
    appState.pullRequestQueue = std::make_unique<WorkQueue>();
    appState.pullQueue = std::make_unique<WorkQueue>();
    // The postings run on this thread as no folder thread: other suites may
    // have left folder-thread fields in its block.
    threadBlock().folderId = 0;
    threadBlock().folderState = 0;
    threadBlock().runAgain = 0;
  }

  void TearDown() override {
    if (HasFailure())
      for (const char* source : {"postversion.cpp", "postfile.cpp", "postrename.cpp", "postremove.cpp",
                                 "movedetect.cpp", "filerequests.cpp"})
        for (const auto& line : logLines(source)) std::cerr << line.substr(0, 400) << "\n";
    appState.pullRequestQueue.reset();
    appState.pullQueue.reset();
    PullHome::TearDown();
  }

  std::string disk(const std::string& path) const { return boxDir() + path; }

  // The disk side of a box entry as the folder comparison fills it.
  SyncSide diskSide(const std::string& path) const {
    SyncSide s;
    struct stat st {};
    if (::lstat(disk(path).c_str(), &st) != 0) {
      s.size = -1;
      return s;
    }
    s.name = "Team/" + path;
    s.perms = getFilePerms("Team/" + path, 0);
    s.size = S_ISDIR(st.st_mode) ? -2 : static_cast<int64_t>(st.st_size);
    s.date = FormatLocalDate(st.st_mtime);
    if (!S_ISDIR(st.st_mode)) s.chkSum = getFileChkSum(disk(path), true);
    return s;
  }

  // The entry of a row (db side from the row and its current version) with the disk side of `diskPath`.
  syncEntry entryOf(const std::string& rowPath, const std::string& diskPath = "") const {
    syncEntry e;
    e.boxId = creds_.boxId;
    e.boxName = "Team";
    Raw raw(dbFile());
    auto r = raw.rows("select f.id, f.nodeId, f.serverId, f.objectName, f.perms, f.state, ifnull(v.size, 0), "
                      "ifnull(v.modDate, ''), ifnull(v.chkSum, ''), ifnull(v.state, 0) from files f left join "
                      "versions v on v.fileId = f.id and v.objectName = f.objectName where f.boxId = " +
                      std::to_string(creds_.boxId) + " and f.name = '" + rowPath + "'");
    if (!r.empty()) {
      auto c = split(r[0]);
      e.id = std::stoll(c[0]);
      e.nodeId = std::stoll(c[1]);
      e.serverId = std::stoll(c[2]);
      e.objectName = c[3];
      e.db.name = "Team/" + rowPath;
      e.db.perms = std::stoll(c[4]);
      e.db.state = std::stoll(c[5]);
      e.db.size = std::stoll(c[6]);
      e.db.date = c[7];
      e.db.chkSum = c[8];
      e.db.vState = std::stoll(c[9]);
    }
    e.fs = diskSide(diskPath.empty() ? rowPath : diskPath);
    return e;
  }

  // Raw's rows come as "a|b|c".
  static std::vector<std::string> split(const std::string& row) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
      size_t bar = row.find('|', start);
      out.push_back(row.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    return out;
  }

  // A new entry on disk posted as new (postFile) and confirmed by a pull.
  syncEntry posted(const std::string& path) {
    syncEntry e = entryOf(path);
    e.db = SyncSide();
    EXPECT_EQ(postFile(e, creds_), 0) << path;
    (void)pull();
    return entryOf(path);
  }

  void makeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(disk(path)).parent_path());
    writeFile(disk(path), content);
  }

  std::vector<Json> records(const std::string& kind) {
    return standin_.control("GET", "records?boxId=" + std::to_string(creds_.serverId) + "&kind=" + kind)["records"];
  }
  std::vector<Json> versionsOfFile(int64_t serverId) {
    std::vector<Json> out;
    for (const Json& v : records("versions"))
      if (v["fileId"].get<int64_t>() == serverId) out.push_back(v);
    return out;
  }
  Json plain(const std::string& objectName) {
    return standin_.control("POST", "plain", Json{{"objectName", objectName}, {"boxKey", creds_.boxKey}});
  }
  size_t sent(const std::string& op) { return standin_.log("box", op).size(); }

  std::vector<std::string> pullRequests() {
    std::vector<std::string> out;
    while (queueLength(appState.pullRequestQueue.get()) > 0)
      if (auto s = queueTryPopAs<std::string>(appState.pullRequestQueue.get())) out.push_back(*s);
    return out;
  }

  // Boxes queued for a pull pass of their own (not left to the channel).
  std::vector<std::string> pullsAsked() {
    std::vector<std::string> out;
    while (queueLength(appState.pullQueue.get()) > 0)
      if (auto s = queueTryPopAs<std::string>(appState.pullQueue.get())) out.push_back(*s);
    return out;
  }

  std::string postDir() const { return dataDir() + "/post/"; }
  std::string uploadsDir() const { return dataDir() + "/uploads/"; }
};

}  // namespace vt

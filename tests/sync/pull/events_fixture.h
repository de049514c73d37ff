// Event tests: a second member with administrator rights posts files and events with the client's own requests; helpers for rows, disk and raw event records.
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/appstate.h"
#include "core/crashpoint.h"
#include "core/lang.h"
#include "core/threadblock.h"
#include "net/pool.h"
#include "protocol/filerequests.h"
#include "protocol/proto.h"
#include "store/dbconst.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/stepjournal.h"
#include "sync/pull_fixture.h"

namespace vt {

class EventsHome : public PullHome {
 protected:
  using Json = Standin::Json;

  void SetUp() override {
    PullHome::SetUp();
    if (HasFatalFailure()) return;
    std::string code;
    ASSERT_EQ(postBoxInvite(creds_, 0, ROLE_ADMINISTRATOR, "friend@vantoro.test", "Friend", "", code), 0);
    friend_ = creds_;
    friend_.email = "friend@vantoro.test";
    friend_.accessCode = code;
    ASSERT_EQ(pull(), 0);
    std::filesystem::create_directories(boxRoot() + "sentinel");
    writeFile(boxRoot() + "sentinel/keep", "keep");
  }
  void TearDown() override {
    std::lock_guard<std::mutex> lock(appState.textMutex);
    appState.placingPath.clear();
    appState.pendingNotices.clear();
    appState.currentNotice.clear();
    PullHome::TearDown();
  }

  std::string box() const { return std::to_string(creds_.boxId); }
  std::string local(const std::string& name) const { return boxDir() + name; }

  // Entries posted by the member "friend"; pull() brings their rows.
  void post(const std::string& name, int64_t perms) {
    int64_t err = -1;
    EXPECT_FALSE(postNewFile(friend_, name, perms, err).empty()) << name;
  }
  // A folder or file record of a member whose node lags: its place in the
  // provider's order is `microTime` (before changes pulled already), and it
  // comes with the next pull only.
  void postLagging(const std::string& name, int64_t microTime, int64_t perms = 0x4000 | 0755) {
    Json record = fileRecord(name, perms);
    record["nodeId"] = "9";
    record["id"] = std::to_string(++laggingId_);
    record["microTime"] = std::to_string(microTime);
    seed(Json::array({record}));
  }
  // When the record of the named row was made, in the provider's order.
  int64_t madeAt(const std::string& name) const {
    return std::stoll(one("select microTime from files where boxId = " + box() + " and name = '" + name + "'"));
  }
  int64_t rowId(const std::string& name) const {
    std::string id = one("select id from files where boxId = " + box() + " and name = '" + name + "' order by id");
    return id.empty() ? 0 : std::stoll(id);
  }
  std::pair<int64_t, int64_t> numbers(const std::string& name) const {
    auto r = rows("select nodeId || '|' || serverId from files where boxId = " + box() + " and name = '" + name +
                  "' order by id");
    if (r.empty()) return {0, 0};
    size_t bar = r[0].find('|');
    return {std::stoll(r[0].substr(0, bar)), std::stoll(r[0].substr(bar + 1))};
  }
  // An event of the member "friend" about the named file.
  void event(int64_t type, const std::string& name, const std::string& d1 = "", const std::string& d2 = "") {
    auto [node, id] = numbers(name);
    ASSERT_GT(id, 0) << name;
    ASSERT_EQ(postNewEvent(friend_, type, node, id, d1, d2), 0) << lastBoxErrorText();
  }
  // A second live file of the name of the entry `name` here, kept apart as
  // the pull keeps one once the wait for the name is over: its content not
  // fetched while the name is the other's. Its row.
  int64_t keptApartBy(const std::string& name) {
    exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values (" +
         std::to_string(madeAt(name) + 1) + ", " + box() + ", 4, " + std::to_string(++keptApartId_) + ", '" + name +
         "', " + std::to_string(0x2000 | 0644) + ", '" + newObjectName() + "', 0)");
    return std::stoll(one("select max(id) from files"));
  }
  // A version of the file that reached the provider, and the same content on disk.
  int64_t postedCopy(const std::string& name, const std::string& content, int64_t serverId = 0) {
    static int64_t next = 7000;
    const int64_t n = ++next;
    writeFile(local(name), content);
    std::string sum = HashOfString(content, "sha-1");
    exec("insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, parent, "
         "objectName, cipher, state) values (" + std::to_string(n) + ", " + std::to_string(rowId(name)) +
         ", 1, " + std::to_string(serverId ? serverId : n) + ", " + std::to_string(content.size()) +
         ", '2026-01-01 00:00:00', '" + sum + "', 1, '', '" + newObjectName() + "', '', 0)");
    return std::stoll(one("select max(id) from versions"));
  }

  // A file of the box placed here: its row wanted on disk, its version there.
  void placed(const std::string& name, const std::string& content) {
    const int64_t version = postedCopy(name, content);
    exec("update versions set state = state | " + std::to_string(VERSION_CACHED) + " where id = " +
         std::to_string(version));
    exec("update files set state = state | " + std::to_string(FILE_SUBSCRIBED) +
         ", objectName = (select objectName from versions where id = " + std::to_string(version) + ") where id = " +
         std::to_string(rowId(name)));
  }

  // A raw event record on node 3 (the stand-in numbers its own on node 1).
  Json rawEvent(int64_t id, int64_t type, int64_t subjectNode, const std::string& subject, const std::string& d1 = "",
                const std::string& d2 = "", const std::string& email = "friend@vantoro.test") const {
    std::string detail1 = d1, detail2 = d2, cipher;
    if (type & 0x62) {
      std::string iv = GenerateRandomHEX(128);
      int64_t err = 0;
      detail1 = d1.empty() ? "" : EncryptString("cbc-aes-256", d1, creds_.boxKey, &err, iv);
      detail2 = d2.empty() ? "" : EncryptString("cbc-aes-256", d2, creds_.boxKey, &err, iv);
      cipher = "cbc-aes-256|" + iv;
    }
    return Json{{"table", "events"}, {"nodeId", "3"}, {"id", std::to_string(id)}, {"microTime", "5"},
                {"type", std::to_string(type)}, {"email", email}, {"subject", subject},
                {"subjectNodeId", std::to_string(subjectNode)}, {"detail1", detail1}, {"detail2", detail2},
                {"cipher", cipher}};
  }
  // Records made here carry times in the order they are made, as the provider
  // gives them: by the provider's own clock (not the test's), among those
  // the member posts.
  Json stamped(Json record) {
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    lastStamp_ = std::max(now, lastStamp_ + 1);
    record["microTime"] = std::to_string(lastStamp_);
    return record;
  }
  Json rawFileEvent(int64_t id, int64_t type, const std::string& name, const std::string& d1 = "",
                    const std::string& d2 = "") const {
    auto [node, serverId] = numbers(name);
    return rawEvent(id, type, node, std::to_string(serverId), d1, d2);
  }

  // One pull in a child process that kills itself (SIGKILL) at the crash
  // point `point`, as a kill -9 there would; the parent's connection and
  // rows are left as the kill left them. Fails the test when the child did
  // not end that way.
  void pullKilledAt(const char* point) {
    (void)CURL_Pool_DeleteHandleByThreadName(threadBlock().threadName);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("VANTORO_CRASH_AT", point, 1);
      crashPointRearm();
      threadBlock().db = nullptr;
      if (openDb(threadBlock().db, "") != 0) _exit(3);
      (void)pullProcessor(creds_.uid);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }

  // What a new process does before its first pull, after a kill or a quit:
  // a connection of its own (what the pull thread kept in memory of the
  // lists is read again), and the start's recovery of the disk steps a kill
  // cut, before any folder pass.
  void startAgain() {
    ThreadBlock& tb = threadBlock();
    (void)closeDb(tb.db);
    tb.db = nullptr;
    ASSERT_EQ(openDb(tb.db, ""), 0);
    finishDiskSteps();
  }

  // Texts of the application events of one code.
  std::vector<std::string> eventTexts(int64_t type) {
    std::vector<std::string> out;
    for (const auto& e : recorder().events(type))
      out.push_back(e.fileInfo ? e.fileInfo->filePath : e.file);
    return out;
  }
  int64_t count(const std::string& sql) const { return std::stoll(one(sql)); }
  // The pull's steps written down and not gone yet: in its journal, and an
  // earlier program's in the settings.
  int64_t stepNotes() const {
    return count("select count(*) from settings where section = 'pullMoves'") +
           static_cast<int64_t>(journalNotes(0).size());
  }
  bool exists(const std::string& name) const {
    struct stat st {};
    return ::lstat(local(name).c_str(), &st) == 0;
  }
  // Where the box folder and the live rows disagree: an entry on disk with
  // no live row ("<path> (no live row)"), unless it is a folder kept for a
  // live row below it; a live folder row with no folder ("<path> (not on
  // disk)"). A live file row may have nothing on disk (its content is not
  // fetched yet).
  std::vector<std::string> diskAndRowsDisagree() const {
    std::vector<std::string> out;
    const std::vector<std::string> live =
        rows("select name from files where boxId = " + box() + " and name != '' and 0 = perms & 8388608");
    const auto liveBelow = [&](const std::string& path) {
      return std::any_of(live.begin(), live.end(), [&](const std::string& l) { return l.rfind(path + "/", 0) == 0; });
    };
    for (const std::string& path : treeOf(boxDir()))
      if (std::find(live.begin(), live.end(), path) == live.end() && !liveBelow(path))
        out.push_back(path + " (no live row)");
    for (const std::string& path : rows("select name from files where boxId = " + box() +
                                        " and name != '' and perms & 8404992 = 16384"))
      if (!std::filesystem::is_directory(local(path))) out.push_back(path + " (not on disk)");
    return out;
  }
  bool sentinelIntact() const {
    return readFile(boxRoot() + "sentinel/keep") == "keep" && treeOf(boxRoot() + "sentinel") ==
                                                                    std::vector<std::string>{"keep"};
  }
  static std::string blocked(const std::string& path) { return appTextFmt(186, {{"FILE", path}}); }
  // What the GUI does with a raised alert: keeps it until it is withdrawn.
  void keepRaisedAlerts() {
    std::lock_guard<std::mutex> lock(appState.textMutex);
    for (const auto& e : recorder().events(AEV_ALERT))
      if (e.stuff == 3) appState.pendingNotices[e.file] = 1;
  }

  BoxCredentials friend_;
  int64_t laggingId_ = 0;
  int64_t keptApartId_ = 7700;
  int64_t lastStamp_ = 0;
};

}  // namespace vt

// Push and upload tests: the stand-in over TLS with a box of the demo account, the queues the two threads use, and rows made to match records at the stand-in.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/appevents.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "protocol/filerequests.h"
#include "protocol/proto_fixture.h"
#include "support/apprecorder.h"
#include "sync/local/ulrequest.h"

namespace vt {

class PushHome : public ProtoHome {
 protected:
  void SetUp() override {
    ProtoHome::SetUp();
    // A failed ASSERT leaves only the base SetUp, so without this check setup would go on over a
    // half-built home.
    if (HasFatalFailure()) return;
    oldPullRequests_ = std::move(appState.pullRequestQueue);
    oldUploads_ = std::move(appState.uploadQueue);
    // The two queues hold different item types, so each gets its own function to free what a test
    // leaves queued.
    appState.pullRequestQueue = queueNew(0, [](QueueItem item) { (void)freeQueueString(std::move(item)); });
    appState.uploadQueue = queueNew(0, ulFreeQueued);
    appState.pushNow = false;
    // The push list belongs to the thread and outlives the fixture, so it is emptied at both ends
    // of a test.
    threadBlock().pushList.clear();
    events_ = std::make_unique<AppEventRecorder>();
  }
  void TearDown() override {
    events_.reset();
    threadBlock().pushList.clear();
    (void)queueFree(std::move(appState.pullRequestQueue));
    (void)queueFree(std::move(appState.uploadQueue));
    appState.pullRequestQueue = std::move(oldPullRequests_);
    appState.uploadQueue = std::move(oldUploads_);
    // SetUp does not touch this flag; a test that clears it would otherwise pass false on to the
    // next one.
    appState.passwordValid = true;
    ProtoHome::TearDown();
  }

  // All zeros with an empty name mean the lookup failed.
  struct Remote {
    int64_t nodeId = 0;
    int64_t id = 0;
    std::string objectName;
  };

  // A file announced at the stand-in, with its numbers there.
  Remote remoteFile(const BoxCredentials& creds, const std::string& name) {
    // Starting at -1 makes a call that never sets the error fail the check below.
    int64_t err = -1;
    std::string obj = postNewFile(creds, name, 0644, err);
    EXPECT_EQ(err, 0) << lastBoxErrorText();
    // The post yields only an object name, so the numbers come from pulling the records and
    // matching on it. They arrive as strings, hence stoll.
    for (const auto& r : pulled(creds, "files"))
      if (r.value("objectName", "") == obj)
        return {std::stoll(r["nodeId"].get<std::string>()), std::stoll(r["id"].get<std::string>()), obj};
    ADD_FAILURE() << "no file record for " << obj;
    return {};
  }

  // A version of a remote file whose first chunk the stand-in holds; the
  // other chunks stay in `dir`. Returns the version's numbers and object name.
  Remote remoteVersion(const BoxCredentials& creds, const Remote& file, const std::string& plain,
                       const std::string& dir, const std::string& iv, std::vector<std::string>* chunks = nullptr) {
    // The chunks must exist before the post, which is given their directory, and must use the same
    // iv that the cipher text names.
    auto names = makeChunks(dir, plain, creds.boxKey, iv);
    if (chunks) *chunks = names;
    int64_t err = -1;
    std::string obj = postUpdateFile(creds, file.nodeId, file.id, "", static_cast<int64_t>(plain.size()),
                                     "2026-01-02 03:04:05", sha1Lower(plain), dir, "cbc-aes-256|" + iv, err);
    EXPECT_EQ(err, 0) << lastBoxErrorText();
    for (const auto& r : pulled(creds, "versions"))
      if (r.value("objectName", "") == obj)
        return {std::stoll(r["nodeId"].get<std::string>()), std::stoll(r["id"].get<std::string>()), obj};
    ADD_FAILURE() << "no version record for " << obj;
    return {};
  }

  int64_t addFileRow(int64_t boxId, const std::string& name, int64_t nodeId, int64_t serverId, int64_t state = 0,
                     const std::string& objectName = "") {
    // Values are pasted into the SQL, so a name must not contain a single quote.
    Raw raw(dbFile());
    raw.exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values (1, " +
             std::to_string(boxId) + ", " + std::to_string(nodeId) + ", " + std::to_string(serverId) + ", '" + name +
             "', 8192, '" + objectName + "', " + std::to_string(state) + ")");
    return std::stoll(raw.one("select max(id) from files"));
  }
  int64_t addVersionRow(int64_t fileId, int64_t nodeId, int64_t serverId, const std::string& objectName, int64_t size,
                        int64_t state, const std::string& iv = "00112233445566778899AABBCCDDEEFF") {
    Raw raw(dbFile());
    raw.exec("insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, objectName, "
             "cipher, state) values (1, " + std::to_string(fileId) + ", " + std::to_string(nodeId) + ", " +
             std::to_string(serverId) + ", " + std::to_string(size) + ", '2026-01-02 03:04:05', 'x', 1, '" +
             objectName + "', 'cbc-aes-256|" + iv + "', " + std::to_string(state) + ")");
    return std::stoll(raw.one("select max(id) from versions"));
  }
  int64_t addEventRow(int64_t boxId, int64_t type, int64_t subjectId, const std::string& detail1 = "",
                      const std::string& detail2 = "") {
    Raw raw(dbFile());
    // Picks the box's own member, the users row whose email equals the box's; that row must exist
    // before an event is added.
    const std::string own = raw.one("select u.id from users u, boxes b where b.id = " + std::to_string(boxId) +
                                    " and u.boxId = b.id and u.email = b.email");
    raw.exec("insert into events (microTime, boxId, nodeId, serverId, type, userId, subjectId, detail1, detail2, "
             "state) values (1, " + std::to_string(boxId) + ", 0, 0, " + std::to_string(type) + ", " + own + ", " +
             std::to_string(subjectId) + ", '" + detail1 + "', '" + detail2 + "', 1048576)");
    return std::stoll(raw.one("select max(id) from events"));
  }
  // stoll throws on empty or non-numeric text, so the query must yield a number.
  int64_t num(const std::string& sql) const { return std::stoll(Raw(dbFile()).one(sql)); }
  std::vector<std::string> rows(const std::string& sql) const { return Raw(dbFile()).rows(sql); }

  // The uids on the pull-request queue, taken off it.
  std::vector<std::string> pullRequests() {
    // Reading empties the queue: a second call returns only what was queued since the first.
    std::vector<std::string> out;
    while (auto uid = queueTryPopAs<std::string>(appState.pullRequestQueue.get())) out.push_back(*uid);
    return out;
  }
  std::vector<ulRequest> uploadRequests() {
    std::vector<ulRequest> out;
    while (auto r = queueTryPopAs<ulRequest>(appState.uploadQueue.get())) out.push_back(*r);
    return out;
  }
  // The box pushes of one data type at the stand-in.
  std::vector<Json> pushes(const std::string& dataType) { return standin_.log("box", dataType); }

  static std::string sha1Lower(const std::string& content) {
    // Lower case lets the result be compared as text; the unsigned char cast keeps tolower defined
    // for negative chars.
    std::string h = HashOfString(content, "sha-1");
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h;
  }

  std::unique_ptr<AppEventRecorder> events_;

 private:
  std::unique_ptr<WorkQueue> oldPullRequests_;
  std::unique_ptr<WorkQueue> oldUploads_;
};

}  // namespace vt

// A box whose pull requests the benchmark answers itself, through the provider request hook: records made as the members' clients post them, numbered per kind and node as the provider numbers them, handed to the pull pass in replies as the provider cuts them.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/json.h"
#include "core/threadblock.h"
#include "crypto/kelvox.h"
#include "protocol/proto.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/pullpass.h"

namespace hookedbox {

inline const char* const kUid = "benchuid";
inline const char* const kBoxName = "Bench";
inline const char* const kBoxKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
inline const char* const kOwner = "owner@vantoro.test";
inline const char* const kMe = "me@vantoro.test";
// Perms a member's client posts for a folder and a file.
inline constexpr int64_t kFolderPerms = 0x2004000;
inline constexpr int64_t kFilePerms = 0x2002000;
// 2026-01-01 00:00:00 UTC: the box's first record, and the clock's start.
inline constexpr int64_t kStartMicros = 1767225600000000LL;
// Records one reply holds at most, as the provider cuts them.
inline constexpr size_t kPage = 5000;

// The client as the pull thread has it below `dir`: the crypto library, the
// data folder dir/data, the box root dir/boxes/ with the box's folder, the
// database (made on the first open, with the lookup indexes the program's
// main thread makes) and the box row, installed as an accepted invitation
// leaves it (new files wanted on disk). "" or what went wrong.
inline std::string prepareClient(const std::string& dir) {
  if (InitCryptoDLL() != 1) return "no crypto library";
  (void)mkDir(dir + "/data", false, 1);
  (void)setDataPaths(dir + "/data");
  (void)mkDir(dir + "/boxes", false, 1);
  (void)mkDir(dir + "/boxes/" + kBoxName, false, 1);
  setSetting("boxRoot", dir + "/boxes/");
  setThreadName("pull");
  if (openDb(threadBlock().db, "") != 0) return "no database";
  dbEnsureLookupIndexes(threadBlock().db);
  int64_t boxes = 0;
  if (sqlQuery("select count(*) from boxes where uid = ?", {kUid}, 1, 1) == 0) boxes = sqlInt64(0);
  (void)sqlFinish();
  if (boxes == 0 &&
      sqlExec("insert into boxes (providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
              "accessCode, state, microTime) values ('https://provider.test/', 77, ?, ?, '', 'boxobject', ?, ?, "
              "'0123456789abcdef', ?, 0)",
              {kUid, kBoxName, kBoxKey, kMe, BOX_LOCAL_COPIES}) != 0)
    return "no box row";
  return "";
}

inline std::string boxFolder(const std::string& dir) { return dir + "/boxes/" + kBoxName; }

// Makes the records of the box in the provider's order: each one gets the
// next microTime, and the next number of its kind on its node.
class Records {
 public:
  // The box's start: its owner, this computer's user and its top folder.
  std::vector<Json> start() {
    return {user(kOwner, 5), user(kMe, 4), entry("", true)};
  }

  Json user(const std::string& email, int64_t role, int64_t node = 1) {
    const auto [name, recipe] = encrypted("Name of " + email);
    return add("users", node,
               Json{{"roleNodeId", "1"}, {"roleId", std::to_string(role)}, {"email", email}, {"name", name},
                    {"notes", ""}, {"cipher", recipe}});
  }

  // A file or folder record of `path`; its numbers are kept by path.
  Json entry(const std::string& path, bool folder, int64_t node = 1) {
    const auto [name, recipe] = encrypted(path);
    Json r = add("files", node,
                 Json{{"perms", std::to_string(folder ? kFolderPerms : kFilePerms)}, {"objectName", objectName()},
                      {"name", name}, {"cipher", recipe}});
    numbers_[path] = {node, last_[key("files", node)]};
    return r;
  }

  // A version of the file at `path` (its first, or one on `parent`).
  Json version(const std::string& path, const std::string& parent = "", int64_t node = 1) {
    const auto& [fileNode, fileId] = numbers_.at(path);
    return add("versions", node,
               Json{{"fileNodeId", std::to_string(fileNode)}, {"fileId", std::to_string(fileId)}, {"size", "1234"},
                    {"modDate", "2026-01-01 00:00:00"}, {"chkSum", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                    {"email", kOwner}, {"parent", parent}, {"objectName", objectName()},
                    {"cipher", "cbc-aes-256|" + hex32(++serial_)}});
  }

  // The owner's rename of the entry made as `path` from `from` to `to`, as
  // a member's client posts it (both details under one recipe).
  Json rename(const std::string& path, const std::string& from, const std::string& to, int64_t node = 1) {
    const auto& [fileNode, fileId] = numbers_.at(path);
    const auto [d1, recipe] = encrypted(from);
    int64_t err = 0;
    const std::string d2 = EncryptString("cbc-aes-256", to, kBoxKey, &err, recipe.substr(recipe.find('|') + 1));
    return add("events", node,
               Json{{"type", "2"}, {"email", kOwner}, {"subject", std::to_string(fileId)},
                    {"subjectNodeId", std::to_string(fileNode)}, {"detail1", d1}, {"detail2", d2},
                    {"cipher", recipe}});
  }

  int64_t micros() const { return micro_; }

 private:
  static std::string key(const std::string& table, int64_t node) { return table + "|" + std::to_string(node); }
  static std::string hex32(int64_t n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%032llX", static_cast<unsigned long long>(n));
    return buf;
  }
  // 40 lower-case hex characters, never all digits.
  std::string objectName() {
    char buf[48];
    std::snprintf(buf, sizeof buf, "b%039llx", static_cast<unsigned long long>(++serial_));
    return buf;
  }
  std::pair<std::string, std::string> encrypted(const std::string& plain) {
    const std::string iv = hex32(++serial_ * 7919);
    int64_t err = 0;
    return {EncryptString("cbc-aes-256", plain, kBoxKey, &err, iv), "cbc-aes-256|" + iv};
  }
  Json add(const std::string& table, int64_t node, Json body) {
    const int64_t id = ++last_[key(table, node)];
    body["table"] = table;
    body["nodeId"] = std::to_string(node);
    body["id"] = std::to_string(id);
    body["microTime"] = std::to_string(++micro_);
    return body;
  }

  int64_t micro_ = kStartMicros;
  int64_t serial_ = 0;
  std::map<std::string, int64_t> last_;
  std::map<std::string, std::pair<int64_t, int64_t>> numbers_;
};

// Answers the pull's requests from a queue of records, up to a page per
// reply ("hasMore" while more wait); an empty queue gives a reply without
// records. The records are handed out in the order they were queued, which
// need not be the provider's order: a node's stream may come late.
class Provider {
 public:
  Provider() : hooks_(std::make_shared<ProviderRequestHooks>()) {
    hooks_->pull = [this](int64_t, const Json&) -> JsonDoc {
      Json records = Json::array();
      while (!queued_.empty() && records.size() < kPage) {
        records.push_back(std::move(queued_.front()));
        queued_.pop_front();
      }
      ++replies_;
      return std::make_unique<Json>(Json{{"status", "OK"},
                                         {"code", 0},
                                         {"desc", ""},
                                         {"version", "1"},
                                         {"records", std::move(records)},
                                         {"hasMore", queued_.empty() ? 0 : 1},
                                         {"boxMicroTime", std::to_string(kStartMicros)}});
    };
    setProviderRequestHooks(hooks_);
  }
  ~Provider() { setProviderRequestHooks(nullptr); }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  void queue(Json record) { queued_.push_back(std::move(record)); }
  void queue(std::vector<Json> records) {
    for (Json& r : records) queued_.push_back(std::move(r));
  }
  size_t waiting() const { return queued_.size(); }
  int64_t replies() const { return replies_; }

  // Pull passes until the box has every queued record (at most `passes`);
  // the number of passes.
  int pullAll(int passes = 1000) {
    int n = 1;
    while (pullProcessor(kUid) == 1 && n < passes) ++n;
    return n;
  }

 private:
  std::shared_ptr<ProviderRequestHooks> hooks_;
  std::deque<Json> queued_;
  int64_t replies_ = 0;
};

}  // namespace hookedbox

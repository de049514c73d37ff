// Download tests without a provider: a box "Docs" with rows made by hand, objects in the store, the download queue.
#pragma once
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "box/box_fixture.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/queue.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "store/boxcreds.h"
#include "store/dbconst.h"
#include "sync/pull/dlrequests.h"

namespace vt {

// Sets up local state for the download code: a box row, file and version rows, stored objects and
// a private download queue. makeBox has to run first, since it sets the box_ id that the row
// helpers and creds use. Encryption ties the parts together: key_ goes into the box row and iv_
// into each version's cipher text, so chunks encrypted with both can be decrypted from the rows
// alone. The queue and umask belong to the whole process, so they are swapped for each test and
// put back afterwards.
class DlHome : public BoxHome {
 protected:
  void SetUp() override {
    BoxHome::SetUp();
    ASSERT_EQ(InitCryptoDLL(), 1);
    ASSERT_EQ(setDataPaths(dataDir()), 0);
    std::filesystem::create_directories(dataDir() + "/downloads");
    oldQueue_ = std::move(appState.downloadQueue);
    appState.downloadQueue = queueNew(0, dlFreeQueued);
    appState.quitFlag = false;
    // Fixes the modes of new files whatever the caller's umask is: a file created with 0666 ends
    // up 0644.
    oldUmask_ = ::umask(022);
  }
  void TearDown() override {
    (void)queueFree(std::move(appState.downloadQueue));
    appState.downloadQueue = std::move(oldQueue_);
    ::umask(oldUmask_);
    BoxHome::TearDown();
  }

  // Box "Docs" (uid "uiddocs") with the user in the given role; its folder is made.
  int64_t makeBox(int64_t role = ROLE_OWNER) {
    box_ = addBox("Docs", "uiddocs", 0, "ann@example.com", "0123456789abcdef", role);
    Raw(dbFile()).exec("update boxes set boxKey = '" + key_ + "' where id = " + std::to_string(box_));
    std::filesystem::create_directories(boxRoot() + "Docs");
    addFile("", FILE_PERM_FOLDER, 0, obj("top"));  // the box's own folder row
    return box_;
  }
  BoxCredentials creds() {
    BoxCredentials c;
    c.boxId = box_;
    EXPECT_EQ(loadBoxCredentials(c), 0);
    return c;
  }

  // Pads a tag to a 16-character object name: "big1" gets twelve x's. A tag over 16 characters
  // makes the subtraction wrap and the string constructor throw.
  static std::string obj(const std::string& tag) { return tag + std::string(16 - tag.size(), 'x'); }
  static std::string sha1(const std::string& content) {
    std::string h = HashOfString(content, "sha-1");
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    return h;
  }

  // Without an object name, one is built from the first eight characters of the name, so "big.bin"
  // gives "fbig.bin" plus eight x's. Names that share those eight characters collide unless the
  // caller passes one.
  int64_t addFile(const std::string& name, int64_t perms = 0x2000 | 0x2000000, int64_t state = FILE_SUBSCRIBED,
                  const std::string& objectName = "") {
    Raw raw(dbFile());
    raw.exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values (1, " +
             std::to_string(box_) + ", 1, 50, '" + name + "', " + std::to_string(perms) + ", '" +
             (objectName.empty() ? obj("f" + name.substr(0, 8)) : objectName) + "', " + std::to_string(state) + ")");
    return std::stoll(raw.one("select max(id) from files"));
  }
  int64_t addFolder(const std::string& name, int64_t state = 0) {
    std::filesystem::create_directories(boxRoot() + "Docs/" + name);
    return addFile(name, FILE_PERM_FOLDER, state, obj("d" + name.substr(0, 8)));
  }
  // Size and checksum are computed from the content, but the content itself is not kept: the test
  // supplies it through storeObject or as chunks.
  int64_t addVersion(int64_t fileId, const std::string& objectName, const std::string& content, int64_t microTime,
                     int64_t state = 0, int64_t serverId = 900, const std::string& modDate = "2026-01-02 03:04:05") {
    Raw raw(dbFile());
    raw.exec("insert into versions (microTime, fileId, serverId, size, modDate, chkSum, userId, objectName, cipher, "
             "state) values (" + std::to_string(microTime) + ", " + std::to_string(fileId) + ", " +
             std::to_string(serverId) + ", " + std::to_string(content.size()) + ", '" + modDate + "', '" +
             sha1(content) + "', 1, '" + objectName + "', 'cbc-aes-256|" + iv_ + "', " + std::to_string(state) + ")");
    return std::stoll(raw.one("select max(id) from versions"));
  }
  std::string cacheFile(const std::string& objectName) const {
    return dataDir() + "/cache/uiddocs/" + objectName.substr(0, 2) + "/" + objectName;
  }
  // Writes only the file; a test that needs the version marked as cached passes that state to
  // addVersion.
  void storeObject(const std::string& objectName, const std::string& content) {
    writeFile(cacheFile(objectName), content);
  }
  std::string local(const std::string& name) const { return boxRoot() + "Docs/" + name; }
  int64_t num(const std::string& sql) const { return std::stoll(one(sql)); }
  // Uses lstat, so a link reports its own mode, not its target's; a missing path gives 0.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Every request on the download queue, taken off it.
  std::vector<dlRequest> drainQueue() {
    std::vector<dlRequest> out;
    while (auto r = queueTryPopAs<dlRequest>(appState.downloadQueue.get())) out.push_back(*r);
    return out;
  }

  int64_t box_ = 0;
  // 64 hex digits, the 32 bytes AES-256 needs; iv_ has 32, one 16-byte block.
  std::string key_ = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  std::string iv_ = "0F0E0D0C0B0A09080706050403020100";

 private:
  std::unique_ptr<WorkQueue> oldQueue_;
  mode_t oldUmask_ = 022;
};

}  // namespace vt

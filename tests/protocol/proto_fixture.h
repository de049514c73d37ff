// Protocol tests: a private data folder with its database, the provider stand-in logged into as the demo account, and one box at the stand-in whose own member is this client.
#pragma once
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/json.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "crypto/randomhex.h"
#include "protocol/boxrequest.h"
#include "protocol/proto.h"
#include "sdk/sdkrequest.h"
#include "sdk/session.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/dbtestutil.h"
#include "support/netservers.h"
#include "support/standin.h"

namespace vt {

class ProtoHome : public DbHome {
 protected:
  using Json = Standin::Json;

  void SetUp() override {
    DbHome::SetUp();
    ASSERT_EQ(InitCryptoDLL(), 1);
    ASSERT_TRUE(standin_.ok()) << standin_.output();
    forgetMachineKey();
    appState.machineKey = getMachineKey();
    ASSERT_EQ(setDataPaths(dataDir()), 0);
    for (const char* sub : {"downloads", "cache", "uploads", "post"})
      std::filesystem::create_directories(dataDir() + "/" + sub);
    boxRoot_ = homePath("Vantoro/");
    std::filesystem::create_directories(boxRoot_);
    appState.loginDone = false;
    appState.passwordValid = true;
    appState.quitFlag = false;
    {
      std::lock_guard<std::mutex> lock(appState.vanishedBoxMutex);
      appState.vanishedBoxes.clear();
    }
    Json conf = standin_.configuration();
    setSetting("boxRoot", boxRoot_);
    setSetting("providerUrl", standin_.providerUrl());
    setSetting("providerData", conf["providerData"].get<std::string>());
    setSetting("confChkSum", conf["confChkSum"].get<std::string>());
    setSetting("vantixUser", standin_.demo()["userName"].get<std::string>());
    setSetting("vantixPass", standin_.demo()["password"].get<std::string>());
    setSetting("email", standin_.demo()["email"].get<std::string>());
    setSetting("name", standin_.demo()["realName"].get<std::string>());
    openMain();
  }

  void TearDown() override {
    freeThreadSession();
    auto v = standin_.violations();
    EXPECT_TRUE(v.empty()) << v.front().dump();
    for (const char* key : {"boxRoot", "providerUrl", "providerData", "confChkSum", "vantixUser", "vantixPass",
                            "email", "name", "speedUpload", "speedDownload"})
      setSetting(key, "");
    appState.quitFlag = false;
    DbHome::TearDown();
  }

  // Creates a box at the stand-in with the demo account as owner (an SDK
  // "createBox" of its own, independent of the box model) and records it
  // locally with its own member row; returns its credentials.
  BoxCredentials makeBox(const std::string& name) {
    BoxCredentials creds;
    int64_t reused = 0;
    if (getSession(reused) != 0) {
      ADD_FAILURE() << "no session: " << threadBlock().sdkLastError;
      return creds;
    }
    std::string key = GenerateRandomHEX(256);
    std::string code = generateCode();
    std::string iv = GenerateRandomHEX(128);
    int64_t err = 0;
    OrderedJson req = OrderedJson::object();
    req["userEmail"] = getSetting("email");
    req["userName"] = EncryptString("cbc-aes-256", getSetting("name"), key, &err, iv);
    req["userNotes"] = EncryptString("cbc-aes-256", "vantoro Owner", key, &err, iv);
    req["userCode"] = code;
    req["cipher"] = "cbc-aes-256|" + iv;
    JsonDoc reply = getEncodedResponse(threadBlock().sdkSession, composeOrdered(req), "createBox", 1, 1, "", "");
    if (!reused) freeThreadSession();
    if (!reply) {
      ADD_FAILURE() << "createBox failed: " << threadBlock().sdkLastError;
      return creds;
    }
    int64_t serverId = std::stoll(jsonGetString(reply.get(), "boxId", "0"));
    std::string url = normaliseProviderUrl(getSetting("providerUrl"));
    Raw raw(dbFile());
    raw.exec("insert into boxes (providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
             "accessCode, state) values ('" + url + "', " + std::to_string(serverId) + ", 'uid" +
             std::to_string(serverId) + "', '" + name + "', 'desc', '" + jsonGetString(reply.get(), "objectName", "") +
             "', '" + key + "', '" + getSetting("email") + "', '" + code + "', 16)");
    int64_t id = std::stoll(raw.one("select id from boxes where name = '" + name + "'"));
    raw.exec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, " +
             std::to_string(id) + ", 1, 1, 5, '" + getSetting("email") + "', 'Demo', '')");
    std::filesystem::create_directories(boxRoot_ + name);
    creds.boxId = id;
    EXPECT_EQ(loadBoxCredentials(creds), 0);
    return creds;
  }

  // A pull of the box's records at the stand-in; returns the records of one table.
  std::vector<Json> pulled(const BoxCredentials& creds, const std::string& table) {
    BoxRequest req = boxRequestBase(creds, "pull");
    req["files"] = {0};
    req["users"] = {0};
    req["versions"] = {0};
    req["events"] = {0};
    JsonDoc reply = postToBox(creds.boxId, creds.providerUrl, composeBoxRequest(req), "");
    std::vector<Json> out;
    if (!reply) return out;
    Json records = Json::parse(jsonCompose(*reply))["records"];
    for (const auto& r : records)
      if (r.value("table", "") == table) out.push_back(r);
    return out;
  }

  // Decrypts with Python's own AES, so that client and check do not share the crypto library.
  static std::string independentDecrypt(const std::string& keyHex, const std::string& ivHex, const std::string& hex) {
    std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "from cryptography.hazmat.primitives import padding\n"
        "k, iv, c = (bytes.fromhex(a) for a in sys.argv[1:4])\n"
        "d = Cipher(algorithms.AES(k), modes.CBC(iv)).decryptor()\n"
        "p = d.update(c) + d.finalize()\n"
        "u = padding.PKCS7(128).unpadder()\n"
        "sys.stdout.write((u.update(p) + u.finalize()).hex() + '\\n')\n";
    std::string out;
    if (runProgram({"/usr/bin/python3", "-c", script, keyHex, ivHex, hex}, &out) != 0) return "<failed>";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return HexToString(out);
  }

  // Encrypts `plain` into numbered chunk files "<n>_<SHA-1>" in `dir` (ending
  // with "/") the way the upload road makes them; returns their names.
  static std::vector<std::string> makeChunks(const std::string& dir, const std::string& plain, const std::string& key,
                                             const std::string& iv) {
    std::filesystem::create_directories(dir);
    std::vector<std::string> names;
    const size_t size = 5242879;
    size_t count = plain.size() / size + 1;
    for (size_t n = 1; n <= count; ++n) {
      std::string piece = plain.substr((n - 1) * size, size);
      writeFile(dir + "plain", piece);
      int64_t err = 0;
      std::string text = kelvox_CipherFile(1, "cbc-aes-256", dir + "plain", key, dir + "enc", 2, iv, &err);
      EXPECT_EQ(err, 0) << text;
      std::string sum = HashOfFile(dir + "enc", "sha-1");
      std::string name = std::to_string(n) + "_" + sum;
      std::filesystem::rename(dir + "enc", dir + name);
      names.push_back(name);
    }
    std::filesystem::remove(dir + "plain");
    return names;
  }

  std::string dataPath(const std::string& rel) const { return dataDir() + "/" + rel; }
  const std::string& boxRoot() const { return boxRoot_; }

  Standin standin_;

 private:
  std::string boxRoot_;
};

// Every entry below a folder, relative, sorted; entries below a path that
// begins with `skip` (when given) are left out.
inline std::vector<std::string> treeOf(const std::string& dir, const std::string& skip = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), dir).string();
    if (!skip.empty() && rel.rfind(skip, 0) == 0) continue;
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What lies in a test's HOME outside its data folder and its log file.
inline std::vector<std::string> outsideDataFolder(const std::string& home) {
  std::vector<std::string> out;
  for (auto& e : treeOf(home, ".vantix/vantoro/"))
    if (e != "test.log") out.push_back(e);
  return out;
}


}  // namespace vt

// Box-model tests: a private data folder and box root, the database open on the thread "main", a scripted provider.
#pragma once
#include <filesystem>
#include <string>

#include "core/appstate.h"
#include "sdk/session.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/dbtestutil.h"
#include "support/fakeprovider.h"

namespace vt {

// Builds the surroundings for a box test before each test body and takes them down afterwards.
// Folders and account settings are put in place before openMain runs, and the scripted provider
// comes last; teardown drops the provider first and the base fixture last. Tests seed rows through
// addBox and read results back with one and rows, which use connections separate from the one
// openMain opens.
class BoxHome : public DbHome {
 protected:
  void SetUp() override {
    DbHome::SetUp();
    boxRoot_ = homePath("Vantoro/");
    std::filesystem::create_directories(boxRoot_);
    std::filesystem::create_directories(dataDir() + "/cache");
    std::filesystem::create_directories(dataDir() + "/tmp/restored");
    setSetting("boxRoot", boxRoot_);
    setSetting("providerUrl", "https://provider.test//");
    setSetting("email", "ann@example.com");
    setSetting("name", "Ann");
    // appState outlives a single test, so flags left by an earlier one are cleared here.
    appState.subscriptionsChanged = false;
    appState.pushNow = false;
    openMain();
    provider_ = std::make_unique<FakeProvider>();
  }
  void TearDown() override {
    provider_.reset();
    freeThreadSession();
    for (const char* key : {"boxRoot", "providerUrl", "email", "name"}) setSetting(key, "");
    appState.invalidNamePattern.reset();
    DbHome::TearDown();
  }

  // Valid only between SetUp and TearDown, since the pointer is empty outside them.
  FakeProvider& provider() { return *provider_; }
  const std::string& boxRoot() const { return boxRoot_; }

  // A box row with its own member row (role `role`); returns the box id.
  int64_t addBox(const std::string& name, const std::string& uid = "", int64_t state = 0,
                 const std::string& email = "ann@example.com", const std::string& accessCode = "0123456789abcdef",
                 int64_t role = ROLE_OWNER, int64_t serverId = 77, const std::string& providerUrl = "https://p.test/") {
    Raw raw(dbFile());
    raw.exec("insert into boxes (providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
             "accessCode, state) values ('" + providerUrl + "', " + std::to_string(serverId) + ", '" + uid + "', '" +
             name + "', 'desc', 'objname', 'KEY', '" + email + "', '" + accessCode + "', " + std::to_string(state) +
             ")");
    // The new id is found by name, so a test should give each box a different name.
    int64_t id = std::stoll(raw.one("select id from boxes where name = '" + name + "'"));
    // The member row is left out only if the email is empty and the role is 0; an empty email with
    // a nonzero role still gets one.
    if (!email.empty() || role != 0)
      raw.exec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, " +
               std::to_string(id) + ", 1, 500, " + std::to_string(role) + ", '" + email + "', 'Ann', '')");
    return id;
  }

  // Query on a connection of the test's own.
  std::string one(const std::string& sql) const { return Raw(dbFile()).one(sql); }
  std::vector<std::string> rows(const std::string& sql) const { return Raw(dbFile()).rows(sql); }

 private:
  std::string boxRoot_;
  std::unique_ptr<FakeProvider> provider_;
};

}  // namespace vt

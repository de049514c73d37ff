// Pull tests: a box at the provider stand-in recorded locally, records put into it by the stand-in's records route or by a second member, and pulls of it.
#pragma once
#include <cctype>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/programs.h"
#include "protocol/proto_fixture.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/pullpass.h"

namespace vt {

class PullHome : public ProtoHome {
 protected:
  void SetUp() override {
    ProtoHome::SetUp();
    if (HasFatalFailure()) return;
    creds_ = makeBox("Team");
    ASSERT_GT(creds_.serverId, 0);
    resetRefusedNotices();
    setDiskSpaceHook({});
    standin_.clearLog();
    recorder().clear();
  }

  void TearDown() override {
    if (HasFailure())
      for (const char* source : {"pulledrecords.cpp", "pulledevents.cpp", "fileevents.cpp", "setaside.cpp", "pullpass.cpp", "heldrecords.cpp",
                                  "tPull.cpp"})
        for (const auto& line : logLines(source)) std::cerr << line.substr(0, 400) << "\n";
    setDiskSpaceHook({});
    standin_.setConfig({{"pageSize", 200}, {"node", 0}});
    ProtoHome::TearDown();
  }

  // A name encrypted under the box key: {hex, recipe}.
  std::pair<std::string, std::string> enc(const std::string& plain) const {
    std::string iv = GenerateRandomHEX(128);
    int64_t err = 0;
    std::string hex = EncryptString("cbc-aes-256", plain, creds_.boxKey, &err, iv);
    return {hex, "cbc-aes-256|" + iv};
  }

  static std::string newObjectName() {
    std::string name = GenerateRandomHEX(160);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }

  // A file or folder record as the provider keeps them (all members strings).
  Json fileRecord(const std::string& name, int64_t perms = 0x4000) const {
    auto [hex, recipe] = enc(name);
    return Json{{"table", "files"}, {"name", hex}, {"perms", std::to_string(perms)},
                {"objectName", newObjectName()}, {"cipher", recipe}};
  }

  // Stores records at the stand-in as if members had posted them.
  Json seed(const Json& records) {
    return standin_.control("POST", "records", Json{{"boxId", creds_.serverId}, {"records", records}});
  }
  // Records sent exactly as given ahead of the stored ones in the next `count` replies.
  void raw(const Json& records, int count = 1) {
    standin_.control("POST", "records",
                     Json{{"boxId", creds_.serverId}, {"records", records}, {"raw", true}, {"count", count}});
  }

  int64_t pull() { return pullProcessor(creds_.uid); }

  std::string one(const std::string& sql) const {
    Raw raw(dbFile());
    return raw.one(sql);
  }
  std::vector<std::string> rows(const std::string& sql) const {
    Raw raw(dbFile());
    return raw.rows(sql);
  }
  void exec(const std::string& sql) const {
    Raw raw(dbFile());
    raw.exec(sql);
  }
  std::string boxDir() const { return boxRoot() + "Team/"; }

  // Waits (bounded) until `done` holds.
  static bool waitUntil(const std::function<bool()>& done, int64_t ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  BoxCredentials creds_;
};

}  // namespace vt

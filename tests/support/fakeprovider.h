// Test harness: an in-process provider that answers the box model's requests as a test scripts them, and records them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/proto.h"

namespace vt {

// For its lifetime the provider requests (box creation and deletion, member
// invitations, the box list) and the SDK's login are answered by this object
// instead of the network. Each answer is a result code the test sets: 0 is
// "accepted", 58 "cannot connect", any other code a refusal. The box list is
// kept here, so what a request wrote can be read back.
class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // Sets every answer at once (login, creation, invitation, deletion, list read and write).
  void answerAll(int64_t code);

  int64_t loginCode = 0;
  int64_t newBoxCode = 0;
  int64_t newUserCode = 0;
  int64_t deleteBoxCode = 0;
  int64_t getListCode = 0;
  int64_t setListCode = 0;

  // What an accepted creation hands out: server ids count up from here.
  int64_t nextServerId = 4711;
  int64_t microTime = 1767225600123456;

  BoxListJson boxList = BoxListJson::array();

  // One request as it arrived.
  struct Call {
    std::string request;  // "login", "newBox", "newUser", "deleteBox", "getBoxList", "setBoxList"
    std::string name;     // box name, or the invited member's name
    std::string email;    // the invited address, or the address of the box credentials
    int64_t serverId = 0; // the box's server id in the credentials
    int64_t roleId = 0;
    std::string notes, subject, body;
  };
  std::vector<Call> calls;
  // Requests of one kind, in order.
  std::vector<Call> callsOf(const std::string& request) const;
  // The object name an accepted creation gives the box of that server id.
  static std::string objectNameFor(int64_t serverId);
};

}  // namespace vt

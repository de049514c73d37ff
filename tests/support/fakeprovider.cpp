// Test harness: an in-process provider that answers the box model's requests as a test scripts them, and records them.
#include "support/fakeprovider.h"

#include "core/appevents.h"
#include "core/errors.h"
#include "core/threadblock.h"
#include "protocol/boxlist.h"
#include "sdk/session.h"
#include "store/boxcreds.h"
#include "store/boxuid.h"

namespace vt {

namespace {

// What the SDK leaves in the thread's block after a failed request.
int64_t failed(int64_t code) {
  // The hooks below read the error text back from this block right after the call, so the code and
  // text are stored before any of them reports the failure.
  threadBlock().sdkLastError = code;
  threadBlock().sdkLastErrorText = getErrorMessage(code);
  return code;
}

FakeProvider::Call call(const std::string& request, const std::string& name = "", const std::string& email = "",
                        int64_t serverId = 0) {
  FakeProvider::Call c;
  c.request = request;
  c.name = name;
  c.email = email;
  c.serverId = serverId;
  return c;
}

}  // namespace

FakeProvider::FakeProvider() {
  // The hooks capture this object's address, so it must not be copied and the destructor has to
  // take them out again.
  setSessionLoginHook([this] {
    calls.push_back(call("login"));
    return loginCode == 0 ? int64_t{0} : failed(loginCode);
  });
  auto hooks = std::make_shared<ProviderRequestHooks>();
  hooks->newBox = [this](const std::string& name, const std::string& description, const std::string&,
                         const std::string&, int64_t& serverId, int64_t& micro, int64_t& error) -> std::string {
    calls.push_back(call("newBox", name));
    // A refusal leaves the id and time outputs untouched and uses up no server id. The caller gets
    // the code in error, an AEV_ERROR event and an empty name.
    if (newBoxCode != 0) {
      error = failed(newBoxCode);
      aevPush(AEV_ERROR, error, threadBlock().sdkLastErrorText);
      return "";
    }
    // With the default start value the first accepted box gets 4711 and the next 4712.
    serverId = nextServerId++;
    micro = microTime;
    error = 0;
    // Like the provider's own creation: the owner's container goes into the
    // user's box list, whose result is not looked at.
    (void)addToBoxList(makeBoxUid(serverId, "", 21), makeBoxUid(serverId, "", 20), name, description,
                       "container of " + name);
    return objectNameFor(serverId);
  };
  hooks->newUser = [this](const BoxCredentials& creds, int64_t, int64_t roleId, const std::string& email,
                          const std::string& name, const std::string& notes, const std::string& subject,
                          const std::string& body) -> int64_t {
    // Credentials that do not verify are answered with 99 before anything is recorded, so an
    // invitation found in calls had passed this check.
    if (verifyCredsOf(creds.email, creds.accessCode, creds.name) != 0) return 99;
    Call c = call("newUser", name, email, creds.serverId);
    c.roleId = roleId;
    c.notes = notes;
    c.subject = subject;
    c.body = body;
    calls.push_back(c);
    return newUserCode == 0 ? 0 : failed(newUserCode);
  };
  hooks->deleteBox = [this](const BoxCredentials& creds) -> int64_t {
    if (verifyCredsOf(creds.email, creds.accessCode, creds.name) != 0) return 99;
    calls.push_back(call("deleteBox", creds.name, creds.email, creds.serverId));
    return deleteBoxCode == 0 ? 0 : failed(deleteBoxCode);
  };
  hooks->getBoxList = [this]() -> std::unique_ptr<BoxListJson> {
    calls.push_back(call("getBoxList"));
    // A failed read returns null, after the dialog; an accepted read of an empty list still
    // returns an object.
    if (getListCode != 0) {
      int64_t code = failed(getListCode);
      showErrorDialog(code, threadBlock().sdkLastErrorText);
      return nullptr;
    }
    // The caller gets a copy, so its edits reach the kept list only through setBoxList.
    return std::make_unique<BoxListJson>(boxList);
  };
  hooks->setBoxList = [this](const BoxListJson& list) -> int64_t {
    calls.push_back(call("setBoxList"));
    // A refused write is recorded too, but the kept list stays as it was.
    if (setListCode != 0) {
      int64_t code = failed(setListCode);
      showErrorDialog(code, threadBlock().sdkLastErrorText);
      return setListCode;
    }
    boxList = list;
    return 0;
  };
  setProviderRequestHooks(std::move(hooks));
}

FakeProvider::~FakeProvider() {
  setProviderRequestHooks(nullptr);
  setSessionLoginHook(nullptr);
  freeThreadSession();
}

void FakeProvider::answerAll(int64_t code) {
  // This overwrites codes set earlier, so a test that wants one exception calls it first and sets
  // the single field afterwards.
  loginCode = newBoxCode = newUserCode = deleteBoxCode = getListCode = setListCode = code;
}

std::vector<FakeProvider::Call> FakeProvider::callsOf(const std::string& request) const {
  std::vector<Call> out;
  for (const auto& c : calls)
    if (c.request == request) out.push_back(c);
  return out;
}

std::string FakeProvider::objectNameFor(int64_t serverId) {
  // The name depends on the id alone, so a test can work it out beforehand: 4711 gives
  // "0bject4711", ten characters, followed by thirty 'a' to reach 40.
  std::string s = "0bject" + std::to_string(serverId);
  while (s.size() < 40) s += 'a';
  return s;
}

}  // namespace vt

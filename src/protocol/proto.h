// The provider requests on boxes as a whole, their members, their events and the user's box list, and the credential check before every box request.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/result.h"

struct BoxCredentials;  // store/boxcreds.h

// The user's box list, and any of its entries. Members keep the order in
// which they were read or added, so a list that is read, changed and written
// back stays as other clients wrote it.
using BoxListJson = nlohmann::ordered_json;

// Result codes the box model looks at.
inline constexpr int64_t PROTO_INVALID_LOGIN = 10;      // "Invalid login or password." for a box request
inline constexpr int64_t PROTO_NO_OWN_BOXES = 46;       // the user may not create boxes of his own
inline constexpr int64_t PROTO_BOX_GONE = 48;           // the provider no longer knows the box
inline constexpr int64_t PROTO_NO_CONNECTION = 58;      // the provider cannot be reached
inline constexpr int64_t PROTO_INVALID_ARGUMENT = RC_INVALID;   // an argument that cannot be used (nothing was sent)
inline constexpr int64_t PROTO_NOT_SUPPORTED = 97;      // the provider does not support the function
inline constexpr int64_t PROTO_BROKEN_CREDENTIALS = RC_FAILURE;  // nothing was sent: the box credentials are unusable

// A decoded invitation, made by the protocol layer from an invitation
// container and completed by the accept-invitation window.
struct InvitationRecord {
  std::string container;      // the whole invitation text
  std::string recipient;      // the invited e-mail address
  std::string senderAddress;
  std::string sender;
  int64_t boxServerId = 0;
  int64_t boxPermissions = 0xffff;
  std::string boxName;        // replaced by the folder name the user chooses
  std::string boxDescription;
  std::string objectName;
  std::string boxKey;         // secret
  std::string providerUrl;
  std::string accessCode;     // secret
  std::string hexUid;
  std::string zUid;
  int64_t state = 0;          // 16 when the user asked for local copies
  uint8_t fromFile = 0;       // 1 when it came from an invitation file
};

// Creates a box at the provider with the local user as its owner and adds it
// to the user's box list. Returns the box's object name ("" on failure) and
// writes the provider's record number, its micro time and the error code (0
// on success, else the code of the failed step) to the outputs.
std::string postNewBox(const std::string& name, const std::string& description, const std::string& accessCode,
                       const std::string& boxKey, int64_t& serverId, int64_t& microTime, int64_t& error);

// Invites one new member into the box of `creds` and mails the invitation.
// 0 when the provider accepted and the mail went out; 99 when the credentials
// do not pass their check or the role cannot be read; 58 when the provider
// cannot be reached; otherwise the provider's or the mail's error code.
// Writes nothing to the database.
[[nodiscard]] int64_t postNewUser(const BoxCredentials& creds, int64_t roleNodeId, int64_t roleId,
                                  const std::string& email, const std::string& name, const std::string& notes,
                                  const std::string& subject, const std::string& body);

// Asks the provider to delete the box. 0 deleted; 99 without a request when
// the credentials are broken; otherwise the SDK's last error code.
[[nodiscard]] int64_t postDeleteBox(const BoxCredentials& creds);

// Event types whose two details travel encrypted under the box key (a name
// changed, a member's name or notes changed), and the publishing of a file,
// which carries the cached plain copy of the object named by detail2.
inline constexpr int64_t EVENT_ENCRYPTED_DETAILS = 0x62;
inline constexpr int64_t EVENT_PUBLISH = 0x80;

// Posts one event of the box. 0 accepted; 99 broken credentials; the crypto
// code when a detail cannot be encrypted and 77 when a publish event names no
// usable cached object (nothing is sent then); otherwise the box request's code.
[[nodiscard]] int64_t postNewEvent(const BoxCredentials& creds, int64_t type, int64_t subjectNodeId, int64_t subjectId,
                                   const std::string& detail1, const std::string& detail2);

// The provider's part of an invitation: registers the new member with a new
// random member code (written to userCode), the name and notes encrypted under
// the box key. 0 accepted; 99 broken credentials; the crypto code; 58 no
// connection; otherwise the provider's code.
[[nodiscard]] int64_t postBoxInvite(const BoxCredentials& creds, int64_t roleNodeId, int64_t roleId,
                                    const std::string& email, const std::string& name, const std::string& notes,
                                    std::string& userCode);

// The user's box list (the root is the array), or none; on failure the code
// stays in the thread's sdkLastError and the failure has been reported (error
// dialog on the GUI thread, else an error event). After error 1 it logs in
// again and asks once more.
std::unique_ptr<BoxListJson> postGetBoxList();

// The account's usage figures ("boxCurrent", "boxMax", megabytes), or none;
// the failure's code stays in the thread's sdkLastError, and every failure
// but 77 is reported (error dialog on the GUI thread, else an error event).
JsonDoc postGetMetrics();

// Writes the user's whole box list. 0 when the provider answered "OK", else
// the provider's or the SDK's code (reported like a failed read).
[[nodiscard]] int64_t postSetBoxList(const BoxListJson& list);

// The check every box request makes before it is sent: 1 when the e-mail
// address is a valid address and the access code is not empty, 0 (logged at
// CRIT) when they are broken. Callers send nothing for broken credentials and
// report the box through verifyBoxCreds.
[[nodiscard]] int64_t verifyCredsOf(const std::string& email, const std::string& accessCode,
                                    const std::string& boxName);

// Test seam: while installed, the provider requests above are answered by
// these functions instead of the network (an empty member answers as if the
// provider could not be reached). verifyCredsOf always runs for real.
struct ProviderRequestHooks {
  std::function<std::string(const std::string& name, const std::string& description, const std::string& accessCode,
                            const std::string& boxKey, int64_t& serverId, int64_t& microTime, int64_t& error)>
      newBox;
  std::function<int64_t(const BoxCredentials& creds, int64_t roleNodeId, int64_t roleId, const std::string& email,
                        const std::string& name, const std::string& notes, const std::string& subject,
                        const std::string& body)>
      newUser;
  std::function<int64_t(const BoxCredentials& creds)> deleteBox;
  std::function<std::unique_ptr<BoxListJson>()> getBoxList;
  std::function<int64_t(const BoxListJson& list)> setBoxList;
  // A box request whose "op" is "pull" (postToBox): the request as sent in,
  // the provider's reply out, judged as a reply from the network is; none
  // stands for a provider that cannot be reached.
  std::function<JsonDoc(int64_t boxId, const Json& request)> pull;
};
void setProviderRequestHooks(std::shared_ptr<ProviderRequestHooks> hooks);
// The hooks installed now (none outside tests).
std::shared_ptr<ProviderRequestHooks> providerRequestHooks();

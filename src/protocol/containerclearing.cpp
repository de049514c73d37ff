// The container operations that talk to the provider's clearing service:
// registering a new container's key and hash, and asking for the key of a
// container that the reader holds.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/result.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "crypto/randomhex.h"
#include "crypto/rsa.h"
#include "protocol/container.h"
#include "sdk/account.h"
#include "sdk/creationdate.h"
#include "sdk/sdkglobals.h"
#include "sdk/sdkrequest.h"
#include "sdk/sdksession.h"
#include "sdk/session.h"
#include "store/boxuid.h"

namespace {

// How long the clearing service keeps a container's key for its recipient.
constexpr int64_t kTransactionDays = 3;

// The thread's session for one operation, and the operation object on it;
// both freed when the operation ends (the session only when this operation
// logged in).
class ClearingCall {
 public:
  ClearingCall() = default;
  // Not copyable, because two copies would each free the same operation object and perhaps the
  // same session.
  ClearingCall(const ClearingCall&) = delete;
  ClearingCall& operator=(const ClearingCall&) = delete;
  // Runs on every return path of the callers. The operation object goes first, since it was made
  // on the session that may be freed right after it.
  ~ClearingCall() {
    if (op_) (void)vantixFreeOpObj(op_);
    if (opened_) freeThreadSession();
  }
  // 0 when the session and the operation object are there, else the code.
  int64_t open() {
    // Starts as 1 so that the session counts as someone else's, and is left alone, unless
    // getSession reports 0.
    int64_t reused = 1;
    int64_t rc = getSession(reused);
    if (rc != 0) return rc;
    // Noted before the operation object is made: if that step fails, the destructor still ends a
    // session opened here.
    opened_ = reused == 0;
    session_ = threadBlock().sdkSession;
    op_ = newOpObj(session_);
    if (!op_) {
      int64_t code = sdkLastError();
      // 99 stands in when no error was recorded, so a failure can't come back as 0.
      return code != 0 ? code : 99;
    }
    return 0;
  }
  // Both pointers are borrowed and end with this object; use them only after open() has returned
  // 0.
  SdkSession* session() const { return session_; }
  OpObject* op() const { return op_; }

 private:
  SdkSession* session_ = nullptr;
  OpObject* op_ = nullptr;
  bool opened_ = false;
};

std::string creationDateNow() { return formatCreationDate(unixSeconds()); }

}  // namespace

// Everything that can fail locally comes before the registration, so a bad address, a missing IV
// or a failed encryption leaves nothing at the clearing service. Each failure after the session is
// open returns with transactionId 0.
std::string composeVantoro(const std::string& providerUrl, const std::string& recipient,
                           const std::string& senderName, const std::string& senderAddress, int64_t serverId,
                           const std::string& boxName, const std::string& boxDescription,
                           const std::string& objectName, const std::string& boxKey, const std::string& accessCode,
                           const std::string& subject, int64_t permissions, const std::string& ownerAddress,
                           int64_t& transactionId, int64_t& error) {
  ClearingCall call;
  if (int64_t rc = call.open(); rc != 0) {
    error = rc;
    return "";
  }
  transactionId = 0;
  SdkSession* s = call.session();
  // Only a negative level stops here: "-1" is refused, while "0" and an empty text both read as 0
  // and go on.
  if (std::strtoll(s->identity.AuthLevel.c_str(), nullptr, 10) < 0) {
    VLOG(LL_CRIT, "the account is not sufficiently authenticated to invite");
    error = VNX_AUTH_LEVEL;
    return "";
  }
  if (CheckEmail(recipient, false) != 0) {
    VLOG(LL_WARN, "following emails failed validity check: '" + recipient + "'");
    error = VNX_BAD_RECIPIENT;
    return "";
  }
  ContainerContent c;
  c.recipient = recipient;
  // Trim serves the test only; a name with blanks around it is passed on as given.
  c.sender = Trim(senderName).empty() ? s->userRealName : senderName;
  c.senderAddress = !senderAddress.empty() ? senderAddress
                    : !s->replyAddress.empty() ? s->replyAddress
                                               : s->userMailaddress;
  c.ownerAddress = ownerAddress;
  c.creationDate = creationDateNow();
  c.certificate = s->identity.pubCert;
  c.boxId = serverId;
  c.permissions = permissions;
  c.boxName = boxName;
  c.boxDescription = boxDescription;
  // Both uids come from the same id and URL that go into the container. openContainerCredentials
  // recomputes the box uid from the opened URL, so a different URL here would make the reader
  // refuse the container.
  c.boxZUid = makeBoxUid(serverId, providerUrl, BOX_UID_ZBASE32);
  c.boxUid = makeBoxUid(serverId, providerUrl, BOX_UID_HEX);
  c.objectName = objectName;
  c.providerUrl = providerUrl;
  c.accessCode = accessCode;

  OpObject* op = call.op();
  op->containerKey = boxKey;
  // Must name the cipher that writeContainerText seals the credentials with.
  op->cipher = "cbc-aes-256";
  op->subject = subject;
  op->recipientAddress = recipient;
  int64_t ec = 0;
  // One IV serves both the operation object and the text, so the two must not be generated apart.
  op->iv = GenerateRandomHEX(128, &ec);
  if (op->iv.empty()) {
    error = ec != 0 ? ec : 99;
    VLOG(LL_CRIT, "Can not generate crypto IV for container [" + std::to_string(error) + "]");
    return "";
  }
  std::string text = writeContainerText(c, boxKey, op->iv, ec);
  if (text.empty()) {
    error = ec != 0 ? ec : 99;
    return "";
  }
  VLOG(LL_VERB, "container for box id:" + std::to_string(serverId) + " to " + recipient + ": " + redactSecret(text));
  // The text is final from here on. The reader sends the hash of its own copy with the key
  // request, so a later change to even one byte would give a hash other than the registered one.
  op->containerHash = containerHash(text);
  if (op->containerHash.empty()) {
    VLOG(LL_CRIT, "the container's hash cannot be made");
    error = VNX_UNREADABLE;
    return "";
  }
  VLOG(LL_VERB, "container hash " + redactSecret(op->containerHash));

  // Only the exact value 0xFFFFFF selects "XO"; 0xFFFFFE, one bit short, gives "X".
  const std::string ids = vantixInitTransaction(op, c.senderAddress, kTransactionDays,
                                                permissions == VNX_OWNER_PERMISSIONS ? "XO" : "X");
  // Reads the leading number of the answer; an empty or non-numeric answer gives 0 and counts as a
  // failure, and the text is then withheld.
  transactionId = std::strtoll(ids.c_str(), nullptr, 10);
  if (transactionId == 0) {
    error = sdkLastError();
    if (error == 0) error = 99;
    return "";
  }
  error = 0;
  return text;
}

// Sends a fresh session key and the container's hash under the clearing service's RSA key, gets
// the box key back sealed under that session key, and opens the credentials with it.
int64_t decryptVantoro(InvitationRecord* rec) {
  if (!rec) return RC_INVALID;
  ClearingCall call;
  if (int64_t rc = call.open(); rc != 0) return rc;
  const std::string hash = containerHash(rec->container);
  VLOG(LL_VERB, "container hash " + redactSecret(hash));
  if (hash.empty() || hash == "ERROR") return VNX_UNREADABLE;
  std::string cipher, iv;
  // An unaccepted cipher ends the call before any key is requested. The name and IV are not used
  // further here, as openContainerCredentials takes them from the "Cipher" line itself.
  if (int64_t rc = checkContainerCipher(containerValue(rec->container, "Cipher"), cipher, iv); rc != 0) return rc;

  int64_t ec = 0;
  // Made anew for each call and needed again below: it is what opens the messageKey of the reply.
  const std::string clearingSessionKey = GenerateRandomHEX(256, &ec);
  if (clearingSessionKey.empty()) {
    VLOG(LL_CRIT, "Can not generate a clearing session key [" + std::to_string(ec) + "]");
    return ec != 0 ? ec : 99;
  }
  const std::string identityHash = certificateIdentityHash(containerValue(rec->container, "Certificate"));
  const SdkGlobals globals = sdkGlobals();
  // The three parts are joined without separators, so their order matters. The identity hash may
  // be empty, for instance when the certificate's UserID is 1, and the text then ends with the
  // container hash.
  const std::string keyAndHash = RSAEncrypt(clearingSessionKey + hash + identityHash, globals.clearingKey, &ec);
  if (ec != 0) {
    VLOG(LL_CRIT, "RSAEncrypt of the key request failed ec:" + std::to_string(ec));
    return ec;
  }
  OrderedJson request = OrderedJson::object();
  request["cKeyAndHash"] = keyAndHash;
  request["clearingKeyId"] = globals.clearingKeyId;
  request["protocol"] = "X";
  JsonDoc reply = getEncodedResponse(call.session(), composeOrdered(request), "requestKey", 1, 1, "", "");
  if (!reply) {
    int64_t code = sdkLastError();
    return code != 0 ? code : 99;
  }
  const std::string messageKey = jsonGetString(reply.get(), "messageKey", "");
  call.op()->transactionId = jsonGetString(reply.get(), "tid", "");
  reply.reset();
  const std::string boxKey = boxKeyOfMessageKey(messageKey, clearingSessionKey, ec);
  VLOG(LL_VERB, "tid:" + call.op()->transactionId + " messageKey:" + redactSecret(messageKey) +
                    " key:" + redactSecret(boxKey));
  if (boxKey.empty()) {
    VLOG(LL_CRIT, "the message key of the clearing service does not open [" + std::to_string(ec) + "]");
    // An empty key without a crypto code is reported as 59.
    return ec != 0 ? ec : VNX_BAD_LINE;
  }
  // The record gets its clear credentials only if this succeeds; after a failure they are still
  // sealed.
  if (int64_t rc = openContainerCredentials(*rec, boxKey); rc != 0) return rc;
  VLOG(LL_VERB, "Successfully decrypted box invitation from " + rec->senderAddress + " for box id:" +
                    std::to_string(rec->boxServerId) + " name:" + rec->boxName + " providerUrl:" + rec->providerUrl);
  return 0;
}

// SDK sessions and operation objects with their validity checks, the per-thread last error and result buffer, and the small SDK entry points around them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/identity.h"
#include "net/curl_include.h"

// The SDK's error codes (a provider's own failure code passes through unchanged).
enum SdkErrorCode : int64_t {
  SDK_OK = 0,
  SDK_NOSUPPORT = 5,        // the lookup service does not serve the address
  SDK_CREDENTIALS = 10,     // provider or user data missing, or credentials invalid
  SDK_RATE_LIMIT = 15,      // the provider's rate limit
  SDK_OLD_PASSWORD = 18,    // login with an old password (a provider code)
  SDK_TLS = 52,             // the secure connection failed
  SDK_RESET_EXCEEDED = 54,  // too many password reset attempts
  SDK_LOOKUP_ERROR = 55,    // the lookup service reported an error
  SDK_NO_CONNECTION = 58,   // cannot connect
  SDK_TRANSFER = 59,        // transfer failed or the reply is unusable
  SDK_MISSING_ARG = 64,     // a required argument is not set
  SDK_IDENTITY = 65,        // the identity could not be loaded
  SDK_NOT_CONNECTED = 66,   // the session is not logged in
  SDK_NO_MEMORY = 68,
  SDK_BAD_EMAIL = 72,       // an invalid e-mail address
  SDK_INVALID_ARG = 77,     // not a session, not an operation object, a bad argument
  SDK_BAD_MAC = 82,         // the reply's MAC does not match
  SDK_FAILURE = 99,
};

// Progress callbacks an embedder may install; the client installs none.
struct SdkCallbacks {
  int64_t (*begin)() = nullptr;
  void (*percent)(int64_t handle, int64_t value) = nullptr;
  void (*status)(int64_t handle, const std::string& text) = nullptr;
  void (*end)(int64_t handle) = nullptr;
};

struct OpAttachment {
  std::string name;
  std::vector<std::string> texts;
};

struct SdkSession;

// One SDK operation on a session. Made by newOpObj, freed by vantixFreeOpObj
// or with its session.
struct OpObject {
  SdkSession* session = nullptr;
  std::string transactionId;
  std::string containerKey;   // secret
  std::string containerHash;  // secret
  std::string recipientAddress;
  std::string subject;
  std::string inputFile;
  std::vector<uint8_t> data;  // a loaded container; zeroed before it is freed
  int64_t dataOffset = 0;
  std::vector<OpAttachment> attachments;
  std::string cipher;
  std::string iv;
  uint16_t mark = 0;  // 0xBEEF while live
};

// One SDK session: provider, user, identity, login results and the connection
// context of its requests. Made by vantixNewSession, freed by vantixFreeSession;
// it belongs to the thread that made it.
struct SdkSession {
  const SdkCallbacks* callbacks = nullptr;
  int64_t callbackData = 0;
  std::string proxyServer, proxyUsername, proxyPassword;
  // Every request of the session holds a reference while it runs, so a
  // replaced context outlives the requests that still use it.
  std::shared_ptr<const CurlContext> curlCtx;
  uint8_t providerSet = 0;
  std::string providerURL;   // without a trailing "/"
  std::string providerData;  // after the check: the provider's public key
  int64_t providerID = 0;
  std::string providerName;
  std::string providerVersion;
  std::string confChkSum;
  uint8_t userSet = 0;
  std::string userName;
  std::string password;  // secret
  std::string identityFile;
  Identity identity;
  std::string userRealName, userMailaddress, userState;
  int64_t currentCredits = 0;
  std::string replyAddress;
  std::string webSession;
  std::string sessionKey;  // secret: 64 upper-case hex digits
  uint8_t connected = 0;
  uint8_t sessionExported = 0;
  std::string deviceName;
  std::string deviceHash;
  std::string appVersion;
  std::string appName;
  std::vector<std::unique_ptr<OpObject>> opObjects;  // in creation order
  uint16_t mark = 0;  // 0xDEAD while live

  SdkSession() = default;
  SdkSession(const SdkSession&) = delete;
  SdkSession& operator=(const SdkSession&) = delete;
  ~SdkSession();
};

inline constexpr uint16_t SDK_SESSION_MARK = 0xDEAD;
inline constexpr uint16_t SDK_OPOBJ_MARK = 0xBEEF;

// ---- the calling thread's SDK state ----

// Sets the thread's last error code (and text, where one is known).
void sdkSetError(int64_t code);
void sdkSetError(int64_t code, const std::string& text);
// The thread's last error code without resetting it.
int64_t sdkLastError();
// The result buffer: emptied first by every entry point that returns a text.
void sdkClearResult();
const std::string& sdkSetResult(const std::string& text);

// ---- entry points ----

// A new session; any of the five may be empty. Null on failure (error set).
SdkSession* vantixNewSession(const std::string& providerUrl, const std::string& providerData,
                             const std::string& userName, const std::string& password,
                             const std::string& identityFile);
// Logs out when connected, frees the operation objects, the context and the record.
void vantixFreeSession(SdkSession* session);
// An empty identityFile selects the built-in default identity. 1 or 0.
int64_t vantixSetUser(SdkSession* session, const std::string& userName, const std::string& password,
                      const std::string& identityFile);
// 1 or 0 (0 also when the new connection context could not be made).
int64_t vantixSetProxy(SdkSession* session, const std::string& proxyServer, const std::string& proxyUsername,
                       const std::string& proxyPassword);
int64_t vantixSetAppInfo(SdkSession* session, const std::string& appName, const std::string& appVersion);
int64_t vantixSetCallbacks(SdkSession* session, const SdkCallbacks* table);
int64_t vantixSetReplyAddress(SdkSession* session, const std::string& address);
std::string vantixGetUserMailaddress(SdkSession* session);
// The thread's last error code, reset to 0 by the call.
int64_t vantixGetLastError();
// "3.2.0-0.x86_64".
std::string vantixGetVersion();
std::string vantixHashString(const std::string& algorithm, const std::string& text);
std::string vantixGetConfChkSum(SdkSession* session);
// Strings are UTF-8 throughout this program; the flag is kept for embedders.
int64_t vantixSetUtf8Mode(int64_t flag);
int64_t vantixSetCaFile(const std::string& path);

// 1 for a live session; else 0 with error 64 (null) or 77 (not a session).
int64_t isValidSession(const SdkSession* session);
int64_t isValidOpObj(const OpObject* opObj);
OpObject* newOpObj(SdkSession* session);
int64_t vantixFreeOpObj(OpObject* opObj);
void clearSessionUser(SdkSession* session);
void clearSessionProvider(SdkSession* session);

int64_t freeThreadTextBuffer();
std::string GetSdkTempPath();
// Splits a public certificate text ("|"-separated) into an identity record.
int64_t parseIdentityFields(const std::string& text, Identity* identity);
int64_t hasMultipleAddresses(const std::string& text);

void progressBegin(SdkSession* session);
void progressPercent(SdkSession* session, int64_t value);
void progressStatus(SdkSession* session, const std::string& text);
void progressEnd(SdkSession* session);

/*
 * Creates, checks and destroys sessions and their operation objects, and keeps the calling
 * thread's last error and result text. Both kinds of pointer are registered in tables behind one
 * mutex, and the validity checks look a pointer up there before reading through it. Setup goes
 * provider, user, connection context. Teardown starts with clearSessionProvider, which calls
 * clearSessionUser, which logs out and frees the operations; only then do the context and the
 * record go. The progress functions at the end forward to the callback table a session points to.
 */
#include "sdk/sdksession.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "core/programs.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "crypto/machinekey.h"
#include "sdk/login.h"
#include "sdk/sdkglobals.h"

namespace {

// Sessions point here until a caller installs a table of its own, so the pointer is set from
// creation on.
const SdkCallbacks emptyCallbacks{};

// The SDK hands out plain pointers; these tables own the records and let a
// pointer be checked without reading memory that is not a live record.
std::mutex registryMutex;
// Both accessors return the bare table without locking: hold registryMutex for as long as the
// reference or an iterator from it is in use.
std::unordered_map<SdkSession*, std::unique_ptr<SdkSession>>& sessions() {
  static std::unordered_map<SdkSession*, std::unique_ptr<SdkSession>> map;
  return map;
}
std::unordered_set<const OpObject*>& opObjects() {
  static std::unordered_set<const OpObject*> set;
  return set;
}

bool liveSession(const SdkSession* s) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = sessions().find(const_cast<SdkSession*>(s));
  return it != sessions().end() && it->second->mark == SDK_SESSION_MARK;
}

bool liveOpObj(const OpObject* o) {
  std::lock_guard<std::mutex> lock(registryMutex);
  // The order of the two tests matters: the mark may be read only after the set has confirmed the
  // address.
  return opObjects().count(o) != 0 && o->mark == SDK_OPOBJ_MARK;
}

// Overwrites the characters first, because clear() only sets the length to zero and leaves the old
// bytes in the buffer.
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

// Unregisters the pointer first, so that isValidOpObj rejects it from then on, and wipes the
// contents before freeing. The caller's slot is left null and must be removed from the session's
// list. Call it without holding registryMutex, which is not recursive.
void freeOpObjRecord(std::unique_ptr<OpObject>& obj) {
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    opObjects().erase(obj.get());
  }
  std::fill(obj->data.begin(), obj->data.end(), 0);
  wipe(obj->containerKey);
  wipe(obj->containerHash);
  obj->mark = 0;
  obj->session = nullptr;
  obj.reset();
}

}  // namespace

// The members are still alive here, so the secrets can be overwritten before their strings give
// the memory back.
SdkSession::~SdkSession() {
  wipe(password);
  wipe(sessionKey);
  wipe(identity.PrivateKey);
  wipe(proxyPassword);
}

void sdkSetError(int64_t code) { threadBlock().sdkLastError = code; }

void sdkSetError(int64_t code, const std::string& text) {
  ThreadBlock& tb = threadBlock();
  tb.sdkLastError = code;
  tb.sdkLastErrorText = text;
}

int64_t sdkLastError() { return threadBlock().sdkLastError; }

void sdkClearResult() { threadBlock().sdkResult.clear(); }

const std::string& sdkSetResult(const std::string& text) {
  threadBlock().sdkResult = text;
  return threadBlock().sdkResult;
}

// Leaves the last error alone on success. The lock is released before the answer is used, so the
// answer holds only while nobody frees the session; keeping a session on its own thread keeps it
// true.
int64_t isValidSession(const SdkSession* session) {
  if (!session) {
    sdkSetError(SDK_MISSING_ARG, "*sess not set");
    VLOG(LL_CRIT, "*sess not set");
    return 0;
  }
  if (!liveSession(session)) {
    sdkSetError(SDK_INVALID_ARG, "*sess not a session object");
    VLOG(LL_CRIT, "*sess not a session object");
    return 0;
  }
  return 1;
}

int64_t isValidOpObj(const OpObject* opObj) {
  if (!opObj) {
    sdkSetError(SDK_MISSING_ARG, "*obj not set");
    VLOG(LL_CRIT, "*obj not set");
    return 0;
  }
  if (!liveOpObj(opObj)) {
    sdkSetError(SDK_INVALID_ARG, "*obj not an op object");
    VLOG(LL_CRIT, "*obj not an op object");
    return 0;
  }
  return 1;
}

// Applies provider and user through the ordinary entry points, so their rules hold here too: a
// user name and password without a provider give null and last error 10, because vantixSetUser
// demands providerSet. Once the record is registered, failures must go through vantixFreeSession,
// since the registry owns it.
SdkSession* vantixNewSession(const std::string& providerUrl, const std::string& providerData,
                             const std::string& userName, const std::string& password,
                             const std::string& identityFile) {
  (void)InitGlobals();
  auto owned = std::make_unique<SdkSession>();
  SdkSession* s = owned.get();
  s->mark = SDK_SESSION_MARK;
  s->callbacks = &emptyCallbacks;
  s->appName = "sdk";
  s->appVersion = vantixGetVersion();
  s->deviceName = GetComputerName();
  int64_t ec = 0;
  s->deviceHash = HashOfString(getMachineKey(), "sha-1", &ec, 20);
  {
    // Must come before the setters: vantixSetUser rejects a pointer that is not in the table. The
    // move only hands over ownership, so s stays valid.
    std::lock_guard<std::mutex> lock(registryMutex);
    sessions().emplace(s, std::move(owned));
  }
  if (!providerUrl.empty() || !providerData.empty()) {
    if (!vantixSetProvider(s, providerUrl, providerData)) {
      // Saved before the cleanup, which runs the logout and other functions that write the same
      // per-thread code.
      int64_t code = sdkLastError();
      vantixFreeSession(s);
      sdkSetError(code);
      return nullptr;
    }
  }
  if (!userName.empty() || !password.empty()) {
    if (!vantixSetUser(s, userName, password, identityFile)) {
      int64_t code = sdkLastError();
      vantixFreeSession(s);
      sdkSetError(code);
      return nullptr;
    }
  }
  int64_t ctxError = 0;
  std::unique_ptr<CurlContext> ctx = CURL_NewContext("", "", "", &ctxError, sdkGlobals().ignoreCertificates);
  if (!ctx) {
    VLOG(LL_CRIT, "Could not create new cURL context. EC:" + std::to_string(ctxError));
    vantixFreeSession(s);
    sdkSetError(ctxError);
    return nullptr;
  }
  s->curlCtx = std::shared_ptr<const CurlContext>(std::move(ctx));
  return s;
}

void vantixFreeSession(SdkSession* session) {
  if (!isValidSession(session)) return;
  clearSessionProvider(session);
  // Dropped only after clearSessionProvider, because the logout in there may still need the
  // connection.
  session->curlCtx.reset();
  while (!session->opObjects.empty()) {
    freeOpObjRecord(session->opObjects.back());
    session->opObjects.pop_back();
  }
  session->mark = 0;
  // Declared outside the lock, so the record is destroyed when the function ends, after the mutex
  // is released and the cached pointer below has been compared.
  std::unique_ptr<SdkSession> owned;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = sessions().find(session);
    if (it != sessions().end()) {
      owned = std::move(it->second);
      sessions().erase(it);
    }
  }
  // The thread's cached pointer must not outlive the record.
  if (threadBlock().sdkSession == session) threadBlock().sdkSession = nullptr;
}

// Logs out while the user data is still in place, then frees the operations from the back; the
// loop ends because each vantixFreeOpObj removes one element. OpObject pointers of this session
// are dead afterwards, also when the call came from vantixSetUser.
void clearSessionUser(SdkSession* session) {
  if (!isValidSession(session)) return;
  (void)vantixLogout(session);
  while (!session->opObjects.empty()) (void)vantixFreeOpObj(session->opObjects.back().get());
  session->userSet = 0;
  session->userName.clear();
  wipe(session->password);
  // Overwritten before the record is replaced, as the assignment gives no promise about the old
  // key's bytes.
  wipe(session->identity.PrivateKey);
  session->identity = Identity{};
  session->identity.UserID.clear();
}

void clearSessionProvider(SdkSession* session) {
  if (!isValidSession(session)) return;
  clearSessionUser(session);
  session->providerSet = 0;
  session->providerURL.clear();
  session->providerData.clear();
  session->providerName.clear();
  session->providerID = 0;
}

// Replaces the user as a whole without logging in. A missing provider is noticed first and leaves
// the current user alone; past that check the old user is gone whatever follows. userSet becomes 1
// only once the identity has loaded.
int64_t vantixSetUser(SdkSession* session, const std::string& userName, const std::string& password,
                      const std::string& identityFile) {
  if (!isValidSession(session)) return 0;
  if (!session->providerSet) {
    sdkSetError(SDK_CREDENTIALS);
    VLOG(LL_VERB, "provider URL and provider data are needed before the user");
    return 0;
  }
  clearSessionUser(session);
  std::string name = Trim(userName);
  std::string pass = Trim(password);
  // Tested after trimming, so a password made only of blanks counts as missing.
  if (name.empty() || pass.empty()) {
    sdkSetError(SDK_CREDENTIALS);
    VLOG(LL_VERB, "user name and password are needed");
    return 0;
  }
  int64_t rc = 0;
  if (identityFile.empty()) {
    VLOG(LL_VERB, "using the built-in default identity");
    rc = identityFileStringToStruct(&session->identity, getBuiltInIdentityText());
  } else {
    VLOG(LL_VERB, "reading the identity file " + identityFile);
    rc = ReadIdentityFile(&session->identity, identityFile, 0);
    session->identityFile = identityFile;
  }
  // A failed load may have filled part of the record, so the key and the record are reset.
  if (rc != 0) {
    wipe(session->identity.PrivateKey);
    session->identity = Identity{};
    sdkSetError(SDK_IDENTITY);
    return 0;
  }
  session->userName = name;
  session->password = pass;
  session->userSet = 1;
  sdkSetError(0);
  return 1;
}

int64_t vantixSetProxy(SdkSession* session, const std::string& proxyServer, const std::string& proxyUsername,
                       const std::string& proxyPassword) {
  if (!isValidSession(session)) return 0;
  session->proxyServer = proxyServer;
  session->proxyUsername = proxyUsername;
  session->proxyPassword = proxyPassword;
  // Released before the new context is made, so after a failure the session has none.
  session->curlCtx.reset();
  int64_t ec = 0;
  std::unique_ptr<CurlContext> ctx =
      CURL_NewContext(proxyServer, proxyUsername, proxyPassword, &ec, sdkGlobals().ignoreCertificates);
  if (ctx) session->curlCtx = std::shared_ptr<const CurlContext>(std::move(ctx));
  sdkSetError(ec);
  return ec == 0 ? 1 : 0;
}

int64_t vantixSetAppInfo(SdkSession* session, const std::string& appName, const std::string& appVersion) {
  if (!isValidSession(session)) return 0;
  session->appName = appName;
  session->appVersion = appVersion;
  return 0;
}

// Keeps the pointer, not a copy: the table must live until the session is freed or another one is
// set. Null brings back the empty table.
int64_t vantixSetCallbacks(SdkSession* session, const SdkCallbacks* table) {
  if (!session) return 0;
  session->callbacks = table ? table : &emptyCallbacks;
  return 0;
}

int64_t vantixSetReplyAddress(SdkSession* session, const std::string& address) {
  if (!isValidSession(session)) return 0;
  if (!session->connected) return 0;
  session->replyAddress = address;
  return 1;
}

std::string vantixGetUserMailaddress(SdkSession* session) {
  sdkClearResult();
  if (!isValidSession(session)) return "";
  if (!session->connected) {
    sdkSetError(SDK_NOT_CONNECTED);
    return "";
  }
  return sdkSetResult(session->userMailaddress);
}

int64_t vantixGetLastError() {
  ThreadBlock& tb = threadBlock();
  int64_t code = tb.sdkLastError;
  tb.sdkLastError = 0;
  return code;
}

std::string vantixGetVersion() { return std::string("3.2.0-0") + ".x86_64"; }

std::string vantixHashString(const std::string& algorithm, const std::string& text) {
  sdkClearResult();
  int64_t ec = 0;
  std::string digest = HashOfString(text, algorithm, &ec, 20);
  sdkSetError(ec);
  return sdkSetResult(digest);
}

std::string vantixGetConfChkSum(SdkSession* session) {
  sdkClearResult();
  if (!isValidSession(session)) return "";
  return sdkSetResult(session->confChkSum);
}

int64_t vantixSetUtf8Mode(int64_t flag) {
  setSdkUtf8Mode(flag);
  return 0;
}

int64_t vantixSetCaFile(const std::string& path) {
  setCurlCaCertsFile(path);
  return 0;
}

OpObject* newOpObj(SdkSession* session) {
  if (!isValidSession(session)) return nullptr;
  auto obj = std::make_unique<OpObject>();
  obj->mark = SDK_OPOBJ_MARK;
  obj->session = session;
  OpObject* p = obj.get();
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    opObjects().insert(p);
  }
  session->opObjects.push_back(std::move(obj));
  return p;
}

// Success also resets the last error and empties the result buffer, so a caller that wants to
// report an earlier failure must save its code first. The session pointer is read before the free
// because the record holding it is destroyed.
int64_t vantixFreeOpObj(OpObject* opObj) {
  if (!isValidOpObj(opObj)) return 0;
  SdkSession* s = opObj->session;
  auto& list = s->opObjects;
  auto it = std::find_if(list.begin(), list.end(), [&](const std::unique_ptr<OpObject>& o) { return o.get() == opObj; });
  if (it != list.end()) {
    freeOpObjRecord(*it);
    list.erase(it);
  }
  sdkSetError(0);
  sdkClearResult();
  return 1;
}

int64_t freeThreadTextBuffer() { return 0; }

std::string GetSdkTempPath() {
  const char* t = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp, so path is not empty and back() is valid.
  // /var/tmp becomes /var/tmp/.
  std::string path = (t && *t) ? t : "/tmp";
  if (path.back() != '/') path += '/';
  return path;
}

int64_t parseIdentityFields(const std::string& text, Identity* identity) {
  if (text.empty() || !identity) return 0;
  std::vector<std::string> f = splitOn(text, '|');
  // Pads a short text and drops surplus fields, so f[0] to f[11] exist. A|B gives UserID A,
  // PublicKey B and ten empty fields.
  f.resize(12);
  identity->UserID = f[0];
  identity->PrivateKey.clear();
  identity->PublicKey = f[1];
  identity->KeyLength = f[2];
  identity->KeyType = f[3];
  identity->KeyDate = f[4];
  identity->ProviderID = f[5];
  identity->ProviderName = f[6];
  identity->OwnerType = f[7];
  identity->OwnerName = f[8];
  identity->OwnerOrganisation = f[9];
  identity->AuthLevel = f[10];
  identity->VATNumber = f[11];
  return 1;
}

// Looks for a separator only and parses nothing, so a trailing one counts as well: "x;" gives 1.
int64_t hasMultipleAddresses(const std::string& text) {
  return text.find_first_of(";,") != std::string::npos ? 1 : 0;
}

// The handle from begin is stored in the session and passed to the later callbacks, so this has to
// run before them. Entries are tested one by one, so a table may leave some null; without begin
// the handle keeps its value, 0 in a new session.
void progressBegin(SdkSession* s) {
  if (s->callbacks && s->callbacks->begin) s->callbackData = s->callbacks->begin();
}
void progressPercent(SdkSession* s, int64_t value) {
  if (s->callbacks && s->callbacks->percent) s->callbacks->percent(s->callbackData, value);
}
void progressStatus(SdkSession* s, const std::string& text) {
  if (s->callbacks && s->callbacks->status) s->callbacks->status(s->callbackData, text);
}
void progressEnd(SdkSession* s) {
  if (s->callbacks && s->callbacks->end) s->callbacks->end(s->callbackData);
}

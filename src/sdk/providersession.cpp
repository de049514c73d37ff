// The provider session of the box client: per-thread sessions, the shared connection context and the provider configuration.
#include <mutex>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/result.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "crypto/settings.h"
#include "net/ProxyAutoConfig.h"
#include "net/curl_include.h"
#include "sdk/login.h"
#include "sdk/lookup.h"
#include "sdk/sdkglobals.h"
#include "sdk/sdkutil.h"
#include "sdk/sdksession.h"
#include "sdk/session.h"

namespace {

// Guards only the variable below. getSession copies the hook under this lock and calls it after
// release, so a slow hook blocks nobody.
std::mutex hookMutex;
SessionLoginHook loginHook;  // guarded by hookMutex

// The shared context and the proxy values it was made with.
std::mutex ctxMutex;
// ctx and the three strings change together: getCurlCtx compares a newly resolved proxy with these
// strings to decide whether ctx still fits.
struct SharedContext {
  std::shared_ptr<const CurlContext> ctx;
  std::string server, user, password;
};
// Built on first use. Hold ctxMutex for as long as the returned reference is in use, since the
// lock is not taken here.
SharedContext& shared() {
  static SharedContext s;
  return s;
}

// A thread that ends with a session still cached frees it; the provider-side
// logout is not sent from a thread that is going away.
void freeSessionAtThreadEnd(ThreadBlock& tb) {
  // The slot is emptied before the free, so the block never points at a freed session.
  SdkSession* s = tb.sdkSession;
  tb.sdkSession = nullptr;
  if (!s) return;
  s->connected = 0;
  vantixFreeSession(s);
}

// Collects six bits per character and writes a byte as soon as eight are there. For "TWFu" the
// values are 19, 22, 5 and 46; after "TW" acc is 1238 with 12 bits, and 1238 >> 4 is 77, "M"; the
// whole gives "Man". Both the standard and the URL alphabet are accepted, and the result may
// contain zero bytes.
std::string decodeBase64Bytes(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // Padding ends the data; the fewer than eight bits still waiting are filler and are dropped.
    if (c == '=') break;
    int v = value(c);
    if (v < 0) continue;  // line breaks and blanks
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // acc still holds bits written earlier, so the mask cuts out the current byte. Old bits
      // shifted off the top of the unsigned value do no harm.
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

// A getSession call that has already taken its copy still runs the previous hook. An empty hook
// brings back the login with the stored settings.
void setSessionLoginHook(SessionLoginHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex);
  loginHook = std::move(hook);
}

// Works in two locked steps with the proxy resolution between them. The result may be null when no
// context could ever be made, so callers have to check it.
std::shared_ptr<const CurlContext> getCurlCtx() {
  ProxySettings proxy = proxySettings();
  {
    std::lock_guard<std::mutex> lock(ctxMutex);
    // A context made with a proxy is looked at again too, so that switching
    // the proxy off takes effect without a restart.
    const SharedContext& s = shared();
    // The short way out needs a context made without a proxy and settings that name none. For
    // example, with selection 1, empty proxy settings and a cached context whose three strings are
    // empty, the cached one is returned at once.
    bool resolve = proxy.selection == 2 || !proxy.server.empty() || !proxy.user.empty() || !proxy.password.empty() ||
                   !s.ctx || !s.server.empty() || !s.user.empty() || !s.password.empty();
    if (!resolve) return shared().ctx;
  }
  // Resolved without ctxMutex held, so other threads can still fetch the cached context meanwhile.
  ProxyChoice choice;
  (void)GetProxyForUrl(getSetting("providerUrl"), &choice, &proxy);
  std::lock_guard<std::mutex> lock(ctxMutex);
  SharedContext& s = shared();
  // Another thread may have stored a context while the lock was released, so the comparison uses
  // the state as it is now. An equal choice keeps the existing context.
  if (s.ctx && choice.proxyServer == s.server && choice.proxyUser == s.user && choice.proxyPassword == s.password)
    return s.ctx;
  int64_t ec = 0;
  std::unique_ptr<CurlContext> made =
      CURL_NewContext(choice.proxyServer, choice.proxyUser, choice.proxyPassword, &ec, sdkGlobals().ignoreCertificates);
  if (!made) {
    VLOG(LL_CRIT, "Could not create new cURL context. EC:" + std::to_string(ec));
    // The old context and its proxy strings stay as they were, so the next call that resolves a
    // different proxy tries again.
    return s.ctx;
  }
  // Holders of the previous context keep it alive until they are done.
  s.ctx = std::shared_ptr<const CurlContext>(std::move(made));
  s.server = choice.proxyServer;
  s.user = choice.proxyUser;
  s.password = choice.proxyPassword;
  return s.ctx;
}

// A pointer that is no longer a valid session is only forgotten, not freed, which avoids freeing
// it twice.
void freeThreadSession() {
  ThreadBlock& tb = threadBlock();
  SdkSession* s = tb.sdkSession;
  tb.sdkSession = nullptr;
  if (s && isValidSession(s)) vantixFreeSession(s);
}

// The account qualifies when the application's name occurs in the member text, in upper or lower
// case.
bool accountAllowsBoxes(const std::string& memberInfo) { return findTextNoCase(memberInfo, appName, 1) != 0; }

// Leaves a connected session in the thread block and returns 0, or returns an error code. reused
// becomes 1 for a cached session and 0 for a new one; on failure it is not written, so the caller
// must initialise it.
int64_t getSession(int64_t& reused) {
  ThreadBlock& tb = threadBlock();
  if (tb.sdkSession) {
    if (isValidSession(tb.sdkSession)) {
      if (tb.sdkSession->connected) {
        reused = 1;
        return 0;
      }
      // A valid session that lost its connection is released before a new login; an invalid
      // pointer is just cleared below.
      vantixFreeSession(tb.sdkSession);
    }
    tb.sdkSession = nullptr;
  }
  // Registered before a session is stored, so a thread that ends later still releases it.
  addThreadBlockCleanup(&freeSessionAtThreadEnd);

  SessionLoginHook hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex);
    hook = loginHook;
  }
  if (hook) {
    int64_t rc = hook();
    if (rc != 0) {
      tb.sdkLastError = rc;
      VLOG(LL_WARN, "no session, ec:" + std::to_string(rc));
      return rc;
    }
    // The hook stands in for the provider login, so the session is made with empty values and
    // simply marked as connected.
    SdkSession* s = vantixNewSession("", "", "", "", "");
    if (!s) return vantixGetLastError();
    s->connected = 1;
    tb.sdkSession = s;
    appState.passwordValid = true;
    appState.loginDone = true;
    reused = 0;
    return 0;
  }

  SdkSession* s = vantixNewSession(getSetting("providerUrl"), getSetting("providerData"), getSetting("vantixUser"),
                                   getSetting("vantixPass"), "");
  if (!s) {
    int64_t code = vantixGetLastError();
    VLOG(LL_CRIT, "ERROR: Session creation failed [" + std::to_string(code) + "]");
    return code;
  }
  (void)vantixSetAppInfo(s, SESSION_APP_NAME, SESSION_APP_VERSION);
  std::shared_ptr<const CurlContext> ctx = getCurlCtx();
  ProxySettings proxy = proxySettings();
  // The session gets the proxy resolved for the shared context, not the raw settings. With
  // selection 0 none is set, and a refused proxy is only logged: the login is tried anyway.
  if (proxy.selection != 0 && ctx) {
    if (!vantixSetProxy(s, ctx->proxyServer, ctx->proxyUser, ctx->proxyPassword))
      VLOG(LL_WARN, "WARNING: Can not set proxy! Check your values.");
  }
  if (!vantixLogin(s)) {
    // Read before the session is freed, so that nothing done while freeing can replace the code.
    int64_t code = vantixGetLastError();
    VLOG(LL_CRIT, "ERROR: Login failed (" + std::to_string(code) + ")");
    vantixFreeSession(s);
    // Only these two codes speak against the password. After any other failure, such as a missing
    // connection, passwordValid keeps its value and no password check is requested.
    if (code == SDK_CREDENTIALS || code == SDK_OLD_PASSWORD) {
      appState.passwordValid = false;
      aevPush(AEV_CHECK_PASSWORD, 0, "");
    }
    // The caller reads the code from the result, and later also from the thread's state.
    tb.sdkLastError = code;
    return code;
  }
  appState.passwordValid = true;
  appState.providerAllowsClient = accountAllowsBoxes(s->userState);
  // Cached before the configuration is refreshed, so a failed refresh does not cost the login.
  tb.sdkSession = s;

  // The checksum tells whether the provider's configuration changed: an empty one or one equal to
  // the stored confChkSum skips the download. applyProviderConfig stores the new value, which ends
  // the repeated fetching.
  const std::string chk = vantixGetConfChkSum(s);
  if (!chk.empty() && chk != getSetting("confChkSum")) {
    VLOG(LL_VERB, "new provider configuration detected");
    const std::string url = getSetting("providerUrl");
    std::string conf = vantixGetConfiguration("", "", url, ctx ? ctx->proxyServer : "", ctx ? ctx->proxyUser : "",
                                              ctx ? ctx->proxyPassword : "");
    if (!conf.empty() && conf[0] == '{') {
      (void)applyProviderConfig(conf);
    } else {
      logMsg(LL_CRIT, "Could not get new configuration. vantixGetConfiguration(" + url + ") returned: [" + conf + "]");
    }
  }
  appState.loginDone = true;
  reused = 0;
  return 0;
}

// Logs in for the effect on appState and keeps no session that it opened itself. The result is 0
// even when the login failed; loginDone shows whether it worked.
int64_t ensureSession() {
  if (appState.loginDone) return 0;
  int64_t reused = 0;
  (void)getSession(reused);
  if (!reused) freeThreadSession();
  return 0;
}

// Text that is not a JSON object is refused before a setting is touched. After that the result is
// 0 even if a file could not be written, which is only logged.
int64_t applyProviderConfig(const std::string& configuration) {
  logMsg(LL_VERB, "Start processing new configuration...");
  JsonDoc doc = jsonParse(configuration);
  if (!doc || !doc->is_object()) return RC_FAILURE;
  const Json* c = doc.get();

  // The returned pointer refers into doc and is valid only while doc lives. A missing member and
  // one of another type both give null.
  auto stringMember = [&](const char* name) -> const std::string* {
    const Json* m = jsonMemberOfType(c, name, JSON_STRING);
    return m ? m->get_ptr<const std::string*>() : nullptr;
  };
  // Without its provider URL and provider data the account cannot log in
  // again: a reply that lacks them (or names a provider that is not reached
  // over https) keeps the stored ones.
  for (const char* name : {"providerName", "providerData", "providerUrl", "providerHomepage", "confChkSum"}) {
    const std::string* value = stringMember(name);
    const std::string key = name;
    if (key == "providerUrl" || key == "providerData") {
      if (!value || value->empty()) {
        VLOG(LL_WARN, "the configuration has no " + key + "; the stored one is kept");
        continue;
      }
      if (key == "providerUrl" && !isHttpsUrl(*value)) {
        VLOG(LL_WARN, "the configuration's provider URL is not https; the stored one is kept");
        continue;
      }
    }
    // The name, homepage and checksum are overwritten with "" when the reply lacks them. An empty
    // confChkSum makes the next login that reports a checksum fetch the configuration again.
    setSetting(key, value ? *value : std::string());
  }
  // A missing or empty limit leaves the stored one in force.
  if (const std::string* limit = stringMember("publishLimit"); limit && !limit->empty())
    setSetting("publishLimit", *limit);

  const std::string folder = AddTrailingSlash(dataPaths().dataFolder);
  // The logo is an image, so it is decoded to raw bytes; the invitation pages below are decoded as
  // UTF-8 text.
  if (const std::string* logo = stringMember("providerLogo"); logo && !logo->empty()) {
    const std::string path = folder + "Logo.png";
    if (SaveFile(path, decodeBase64Bytes(*logo), true)) {
      VLOG(LL_VERB, "Successfully updated Logo.png");
    } else {
      VLOG(LL_CRIT, "Can not write " + path + ". Check permissions!");
    }
  }
  for (const char* name : {"boxInviteDE", "boxInviteEN", "boxInviteFR"}) {
    const std::string* text = stringMember(name);
    // An invitation the reply does not bring leaves the existing file in place.
    if (!text || text->empty()) continue;
    const std::string path = folder + name + ".html";
    if (SaveFile(path, Base64DecodeString(*text, TF_UTF8), false)) {
      VLOG(LL_VERB, std::string("Successfully updated ") + name + ".html");
    } else {
      VLOG(LL_CRIT, "Can not write " + path + ". Check permissions!");
    }
  }
  (void)saveSettings();
  return 0;
}

/*
 * Picks the proxy for a URL, running a proxy auto-config script through pacparser, which is loaded
 * at run time. GetProxyForUrl asks GetProxyAutoConfig for a rule; that reads the script text from
 * a file or the fetch cache, loads the library when needed and parses the text unless the engine
 * already holds it. The engine, the parsed text and the machine's address are shared under
 * pacMutex, while the fetch cache has its own lock. When the script cannot be read, parsed or run,
 * the rule is DIRECT.
 */
#include "net/ProxyAutoConfig.h"
#include "core/strings.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/owners.h"
#include "net/curl_include.h"
#include "net/http.h"

namespace {

constexpr const char* kPacLibraryName = "libpacparser.so.1";
// The library's file name; tests name one that is not there (guarded by pacMutex).
std::string pacLibrary = kPacLibraryName;
// A script fetched from a URL is kept this long instead of being fetched for every request.
constexpr int64_t kFetchCacheMs = 300000;

using pacparser_error_printer_fn = int (*)(const char*, va_list);

// Entry points looked up in the library, usable only until dlclose. In the shared copy the handle
// is set only after init() succeeded, so a non-null library means the engine is ready.
struct PacLib {
  void* library = nullptr;
  int (*init)() = nullptr;
  int (*parse_pac_file)(const char*) = nullptr;
  int (*parse_pac_string)(const char*) = nullptr;
  int (*parse_pac)(const char*) = nullptr;
  char* (*find_proxy)(const char*, const char*) = nullptr;
  char* (*just_find_proxy)(const char*, const char*, const char*) = nullptr;
  void (*cleanup)() = nullptr;
  void (*setmyip)(const char*) = nullptr;
  void (*enable_microsoft_extensions)() = nullptr;
  char* (*version)() = nullptr;
  void (*set_error_printer)(pacparser_error_printer_fn) = nullptr;
};

// The script engine of pacparser is one per process and not thread-safe: every
// use of it, and the state below, is under this lock.
std::recursive_mutex pacMutex;
PacLib pac;
// The text the engine holds now, empty when it holds none. It must be cleared together with the
// engine, or the next request would skip the parse and ask an engine without a script.
std::string parsedScript;
// Looked up at the first parse and kept when the library is unloaded; while it is empty, each new
// parse tries again.
std::string myIpAddress;

struct CachedScript {
  std::string text;
  int64_t fetchedMs = 0;
};
std::mutex cacheMutex;
std::map<std::string, CachedScript>& fetchCache() {
  static std::map<std::string, CachedScript> cache;
  return cache;
}

// A bare name such as proxy.pac does not count as local: without ./ in front,
// pac_GetPacFileContent refuses it.
bool isLocalPath(const std::string& location) {
  if (location.rfind("\\\\", 0) == 0) return true;
  if (location.size() >= 3 && location[1] == ':' && location[2] == '\\') return true;
  return location.rfind("/", 0) == 0 || location.rfind("./", 0) == 0 || location.rfind("../", 0) == 0;
}

std::string fetchScript(const std::string& location) {
  int64_t now = timerMs();
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    auto it = fetchCache().find(location);
    // An entry aged 299999 ms is used, one aged 300000 ms is fetched again. If the clock went back
    // behind fetchedMs, the entry counts as stale, since its negative age would otherwise pass the
    // limit test.
    if (it != fetchCache().end() && now >= it->second.fetchedMs && now - it->second.fetchedMs < kFetchCacheMs)
      return it->second.text;
  }
  // Direct, and with the server's certificate checked like every other request:
  // a script from the network decides where all later traffic goes.
  int64_t err = 0;
  // The cache lock is not held during the download, so a slow server does not block readers of the
  // cache; two threads may fetch the same script at once.
  std::unique_ptr<CurlContext> ctx = CURL_NewContext("", "", "", &err, 0);
  std::string text = CURL_Get(location, ctx.get());
  CURL_FreeContext(ctx);
  // An empty result is not stored, so a failed fetch is tried again at the next request.
  if (!text.empty()) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    fetchCache()[location] = CachedScript{text, now};
  }
  return text;
}

// "scheme://host:port/" or "host:port" → lower-case host and the port ("" when none).
std::pair<std::string, std::string> proxyHostPort(const std::string& text) {
  std::string rest = trimWhitespace(text);
  size_t scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  // Cutting behind the last @ drops a login: user:pw@Proxy:8080/ becomes Proxy:8080/, and the
  // steps below turn that into host proxy and port 8080.
  size_t at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find('/'));
  std::string port;
  size_t colon = rest.rfind(':');
  size_t bracket = rest.rfind(']');
  // A colon inside brackets belongs to an IPv6 address. In [::1] the last colon (2) is before the
  // bracket (4), so there is no port; in [::1]:8080 it is at 5 and the port is 8080.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    port = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  for (char& c : rest)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return {rest, port};
}

}  // namespace

bool sameProxyHost(const std::string& named, const std::string& configured) {
  auto [host, port] = proxyHostPort(named);
  auto [chost, cport] = proxyHostPort(configured);
  // An empty host never matches, so two empty settings are not the same proxy. A port missing on
  // one side is no mismatch: proxy:8080 matches proxy but not proxy:3128.
  if (host.empty() || host != chost) return false;
  return port.empty() || cport.empty() || port == cport;
}

int64_t GetProxyForUrl(const std::string& url, ProxyChoice* choice, const ProxySettings* settings) {
  choice->proxyServer.clear();
  choice->proxyUser.clear();
  choice->proxyPassword.clear();
  if (!settings) return 0;
  if (settings->selection == 1) {
    choice->proxyServer = settings->server;
    choice->proxyUser = settings->user;
    choice->proxyPassword = settings->password;
    return 0;
  }
  if (settings->selection != 2) return 0;
  std::string rule = trimWhitespace(GetProxyAutoConfig(settings->pacFile, url));
  if (rule.empty() || rule.compare(0, 6, "DIRECT") == 0) return 0;
  if (rule.compare(0, 6, "PROXY ") == 0) {
    // Only the first entry counts: PROXY a:8080; PROXY b:8080 gives a:8080. With nothing between
    // PROXY and the semicolon, trimming leaves five characters and the server stays empty.
    std::string first = trimWhitespace(rule.substr(0, rule.find(';')));
    choice->proxyServer = first.size() > 6 ? trimWhitespace(first.substr(6)) : std::string();
    // The user's proxy login belongs to the proxy the user configured: a
    // script (fetched from the network) that names another proxy gets no
    // credentials for it.
    if (sameProxyHost(choice->proxyServer, settings->server)) {
      choice->proxyUser = settings->user;
      choice->proxyPassword = settings->password;
    } else if (!settings->user.empty()) {
      VLOG(LL_WARN, "The proxy script names the proxy [" + choice->proxyServer +
                        "], not the configured one: no proxy credentials are sent to it");
    }
  }
  return 0;
}

std::string pac_GetPacFileContent(const std::string& location) {
  std::string text;
  if (isLocalPath(location)) {
    VLOG(LL_VERB, "Try loading pac from file [" + location + "]");
    text = LoadTextFile(location);
  } else if (asciiLower(location.substr(0, 7)) == "file://") {
    VLOG(LL_VERB, "Try loading pac from file [" + location.substr(7) + "]");
    text = LoadTextFile(location.substr(7));
  } else if (asciiLower(location.substr(0, 8)) == "https://") {
    VLOG(LL_VERB, "Try loading pac from URL [" + location + "]");
    text = fetchScript(location);
  } else {
    // A script decides where all traffic goes, and the proxy login with it:
    // one that anybody on the way could replace is not used.
    VLOG(LL_CRIT, "A proxy script is taken only over https or from a local file: [" + location + "] is not used");
  }
  VLOG(LL_VERB, "PAC file content (first 35 characters) [" + text.substr(0, 35) + "]");
  return text;
}

std::string GetProxyAutoConfig(const std::string& pacLocation, const std::string& url) {
  // Read before pacMutex is taken, so a slow download does not hold up requests that are using the
  // engine. The comparison with parsedScript below then notices a changed text.
  std::string text = pac_GetPacFileContent(pacLocation);
  if (text.empty()) {
    VLOG(LL_WARN, "No valid PAC file content found! Use fallback with DIRECT.");
    return "DIRECT";
  }
  std::string host = CURL_getUrlPart(url, "/WS/");
  // Held from loading until the answer is copied, so no other thread can swap the script or unload
  // the library in between. The mutex is recursive because pac_InitPacLib and pac_FreePacLib lock
  // it again.
  std::lock_guard<std::recursive_mutex> lock(pacMutex);
  if (!pac_InitPacLib()) {
    VLOG(LL_CRIT, "Unable to init pacparser. Use fallback with DIRECT.");
    return "DIRECT";
  }
  if (text == parsedScript) {
    VLOG(LL_VERB, "Re-use existing and parsed PAC-file code.");
  } else {
    VLOG(LL_INFO, "Parsing PAC file content.");
    if (pac.parse_pac_string(text.c_str()) == 0) {
      VLOG(LL_CRIT, "Unable to parse pac file. Script evaluation returned with error. Use fallback with DIRECT.");
      pac_FreePacLib();
      return "DIRECT";
    }
    parsedScript = text;
    if (myIpAddress.empty()) myIpAddress = pac_GetMyIpAddress();
    pac.setmyip(myIpAddress.c_str());
  }
  VLOG(LL_VERB, "Parse PAC for URL [" + url + "] and Host [" + host + "]");
  // The answer belongs to the script engine.
  const char* rule = pac.find_proxy(url.c_str(), host.c_str());
  if (!rule) {
    VLOG(LL_CRIT, "PAC file execution returned no valid pointer! Use fallback with DIRECT.");
    pac_FreePacLib();
    return "DIRECT";
  }
  std::string result(rule);
  VLOG(LL_VERB, "PAC file execution returned the following rule: [" + result + "]");
  return result;
}

int64_t pac_InitPacLib() {
  std::lock_guard<std::recursive_mutex> lock(pacMutex);
  if (pac.library) return 1;
  parsedScript.clear();
  LoadedLibrary lib(pacLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    VLOG(LL_CRIT, std::string("Can not open ") + pacLibrary);
    return 0;
  }
  // Filled as a local copy, so a library that lacks a needed function or fails in init() never
  // reaches the shared pac.
  PacLib p;
  (void)lib.symbol("pacparser_init", p.init);
  (void)lib.symbol("pacparser_parse_pac_file", p.parse_pac_file);
  (void)lib.symbol("pacparser_parse_pac_string", p.parse_pac_string);
  (void)lib.symbol("pacparser_parse_pac", p.parse_pac);
  (void)lib.symbol("pacparser_find_proxy", p.find_proxy);
  (void)lib.symbol("pacparser_just_find_proxy", p.just_find_proxy);
  (void)lib.symbol("pacparser_cleanup", p.cleanup);
  (void)lib.symbol("pacparser_setmyip", p.setmyip);
  (void)lib.symbol("pacparser_enable_microsoft_extensions", p.enable_microsoft_extensions);
  (void)lib.symbol("pacparser_version", p.version);
  (void)lib.symbol("pacparser_set_error_printer", p.set_error_printer);
  // Everything but the error printer is called unconditionally.
  if (!p.init || !p.parse_pac_string || !p.find_proxy || !p.cleanup || !p.setmyip || !p.enable_microsoft_extensions ||
      !p.version) {
    VLOG(LL_CRIT, std::string("Can not initialize ") + pacLibrary);
    return 0;
  }
  if (p.set_error_printer) p.set_error_printer(&pac_ErrorPrinter);
  p.enable_microsoft_extensions();
  if (p.init() != 1) {
    VLOG(LL_CRIT, std::string("Can not initialize ") + pacLibrary);
    return 0;
  }
  p.library = lib.release();
  pac = p;
  const char* version = pac.version();
  VLOG(LL_INFO, std::string("Initialized PAC parser version ") + (version ? version : ""));
  return 1;
}

void pac_FreePacLib() {
  std::lock_guard<std::recursive_mutex> lock(pacMutex);
  // cleanup() is code inside the library, so it has to run before dlclose.
  if (pac.library) {
    pac.cleanup();
    dlclose(pac.library);
    VLOG(LL_INFO, "Uninitialize PAC parser (free handles)");
  }
  parsedScript.clear();
  pac = PacLib{};
}

int64_t pac_IsAvailable() {
  std::lock_guard<std::recursive_mutex> lock(pacMutex);
  // Leaves the library unloaded even if it was loaded before the call; the next request then loads
  // it and parses its script again.
  if (pac_InitPacLib() == 1) {
    pac_FreePacLib();
    return 1;
  }
  return 0;
}

void pac_setLibraryForTest(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(pacMutex);
  // With an engine still loaded, pac_InitPacLib would return at once and never open the new name.
  pac_FreePacLib();
  pacLibrary = name.empty() ? kPacLibraryName : name;
}

bool pac_IsLoaded() {
  std::lock_guard<std::recursive_mutex> lock(pacMutex);
  return pac.library != nullptr;
}

std::string pac_GetMyIpAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string result;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf))) {
      result = buf;
      break;
    }
  }
  // The loop ends by break, not by return, so the list is freed on both outcomes; result holds its
  // own copy of the text.
  freeifaddrs(list);
  return result;
}

int pac_ErrorPrinter(const char* format, va_list arguments) {
  std::string message = format ? format : "";
  const std::string scriptError = "JSERROR: %s:%d:";
  // Arguments are read only for this format, whose argument types are known; other messages are
  // logged with their placeholders unfilled.
  if (message.rfind(scriptError, 0) == 0) {
    va_list args;
    va_copy(args, arguments);
    const char* name = va_arg(args, const char*);
    (void)va_arg(args, int);
    const char* text = va_arg(args, const char*);
    va_end(args);
    std::string n = name ? name : "", t = text ? text : "";
    // Done before the texts go in, so a %d inside them stays. The line number was read only to
    // reach the argument behind it and is shown as 0: name a.pac gives JSERROR: a.pac:0:.
    for (size_t at; (at = message.find("%d")) != std::string::npos;) message.replace(at, 2, "0");
    size_t at = message.find("%s");
    if (at != std::string::npos) {
      message.replace(at, 2, n);
      at += n.size();
    }
    // The search goes on behind each inserted text, so a %s inside the name or the text is not
    // replaced again, which could loop for ever.
    while ((at = message.find("%s", at)) != std::string::npos) {
      message.replace(at, 2, t);
      at += t.size();
    }
  }
  VLOG(LL_CRIT, "PAC Parser Error: " + message);
  return static_cast<int>(message.size());
}

void pac_ClearFetchCache() {
  std::lock_guard<std::mutex> lock(cacheMutex);
  fetchCache().clear();
}

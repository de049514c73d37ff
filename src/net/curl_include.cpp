/*
 * Opens libcurl at run time and turns a URL, an optional context and the certificate switches into
 * a ready transfer handle. _curl_load fills one process-wide binding under loadMutex and publishes
 * it through an atomic pointer, and handle setup loads it on first use. _curl_initConnection is
 * the centre: it settles the certificate mode with curlCertMode, creates the handle, then applies
 * proxy, CA bundle, checks, timeouts and URL, and returns null at the first failing option, debug
 * logging aside. The CA choice and the test connect-to rules are shared state, each behind its own
 * mutex, and are read again for each new handle, so a change reaches later handles only.
 */
#include "net/curl_include.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "core/owners.h"
#include "net/http.h"

namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

// Filled once under loadMutex and never destroyed: pooled handles may still be
// freed during static destruction, and they need the binding then.
std::mutex loadMutex;
CurlApi binding;
// Stays null until binding is completely filled; readers take this pointer and need no lock.
std::atomic<const CurlApi*> loaded{nullptr};

// The CA bundle values; handles are made on several threads at once (pooled and not).
std::mutex caMutex;
// A function-local static is built on first use, so a call from another file's static initialiser
// still finds a constructed string. Callers must hold caMutex, as the reference itself gives no
// protection.
std::string& caCertsFileRef() {
  static std::string value;
  return value;
}
std::string& usedCaCertsFileRef() {
  static std::string value;
  return value;
}


std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool isMailUrl(const std::string& url) {
  std::string l = lower(url.substr(0, 8));
  return l.rfind("smtp://", 0) == 0 || l.rfind("smtps://", 0) == 0;
}

// stat follows symbolic links, so a link to a folder counts as a folder. An empty path or a
// failing stat gives false.
bool isFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::string programFolder() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the returned length n.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  // The slash is kept so that callers can append a file name directly: "/opt/app/bin" gives
  // "/opt/app/". An empty result makes _curl_findCaBundle leave out the places beside the program.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// An unset variable and one set to nothing look the same to callers: both give the empty text. The
// check is needed because a std::string must not be built from null.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string homeFolder() {
  std::string home = envText("HOME");
  if (!home.empty() && home.back() != '/') home += '/';
  return home;
}

// VN_IGNORESSL holding a number >= 1.
[[maybe_unused]] bool envIgnoreSsl() {
  // Called only from the developer branch of curlCertMode, so a release build would otherwise warn
  // about an unused function.
  std::string v = envText("VN_IGNORESSL");
  if (v.empty()) return false;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // end still at the start means that no digits were read. "2x" reads as 2 and counts, while
  // "yes", "0" and "-1" do not.
  return end != v.c_str() && n >= 1;
}

std::string errText(int64_t code) { return std::to_string(code); }

// Picks the CA file or folder for a new handle and remembers it. Looked for
// again for every handle (a few file checks beside a TLS handshake): a bundle
// put beside the program while it runs counts from the next request on.
std::string caLocation() {
  // Held over the search as well, so choice and record change together. The mutex is not
  // recursive: nothing called from here may use curlCaCertsFile, usedCaCertsFile or
  // setCurlCaCertsFile, or the thread would block on itself.
  std::lock_guard<std::mutex> lock(caMutex);
  std::string location = caCertsFileRef();
  // A configured path that no longer exists does not end the matter; the general search takes over
  // until the file is back.
  const bool configured = !location.empty() && exists(location);
  if (!configured) location = _curl_findCaBundle();
  std::string& used = usedCaCertsFileRef();
  // Logged only when the choice differs from the last one, otherwise each new handle would repeat
  // the same lines. setCurlCaCertsFile clears the record, so the next location found is reported
  // again.
  if (location != used) {
    VLOG(LL_VERB, "looking for curlCaCertsFile [" + caCertsFileRef() + "]");
    if (!configured) VLOG(LL_VERB, "search other places for cacert.pem... (found [" + location + "])");
    used = location;
  }
  return location;
}

}  // namespace

// The acquire load pairs with the release store in _curl_load: a thread that sees the pointer also
// sees all the function pointers behind it.
const CurlApi* curlApi() { return loaded.load(std::memory_order_acquire); }

int64_t _curl_load() {
  std::lock_guard<std::mutex> lock(loadMutex);
  // Checked again under the lock, because another thread may have finished loading while this one
  // waited.
  if (loaded.load()) return 1;
  LoadedLibrary lib(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    VLOG(LL_CRIT, std::string("Can not open ") + kCurlLibrary);
    return 0;
  }
  // Symbols are collected in a local copy first. If one is missing, binding and loaded stay
  // untouched and no caller can meet a half-filled table.
  CurlApi api;
  bool ok = lib.symbol("curl_easy_init", api.easy_init) && lib.symbol("curl_easy_perform", api.easy_perform) &&
            lib.symbol("curl_easy_cleanup", api.easy_cleanup) &&
            lib.symbol("curl_easy_strerror", api.easy_strerror) &&
            lib.symbol("curl_slist_append", api.slist_append) &&
            lib.symbol("curl_slist_free_all", api.slist_free_all) && lib.symbol("curl_formfree", api.formfree) &&
            lib.symbol("curl_version_info", api.version_info) && lib.symbol("curl_easy_send", api.easy_send) &&
            lib.symbol("curl_easy_recv", api.easy_recv);
  if (!ok) {
    // A library of that name without these calls cannot serve us; try again next time.
    VLOG(LL_CRIT, std::string("Can not open ") + kCurlLibrary + " (missing entry points)");
    return 0;
  }
  // The library stays loaded for the rest of the process: handles live in pools.
  api.library = lib.release();
  // The copy must be complete before the store below. In the other order a thread could read the
  // pointer and call through a null entry.
  binding = api;
  loaded.store(&binding, std::memory_order_release);
  CURL* test = binding.easy_init();
  if (test) {
    binding.easy_cleanup(test);
    return 1;
  }
  VLOG(LL_CRIT, std::string("I was able to open ") + kCurlLibrary +
                    " but was not able to initialize. Check installation and system components (curl / OpenSSL etc).");
  return 0;
}

// The binding is looked up at the time of the call instead of being stored in the deleter, which
// keeps the deleter free of state. A handle can only come from a loaded binding, and the binding
// is never unloaded.
void CurlHandleDeleter::operator()(CURL* handle) const {
  if (handle && curlApi()) curlApi()->easy_cleanup(handle);
}

void CurlSlistDeleter::operator()(curl_slist* list) const {
  if (list && curlApi()) curlApi()->slist_free_all(list);
}

namespace {
std::mutex connectToMutex;
// Every list ever installed stays alive: handles made with it still point to it.
std::vector<CurlSlist>& connectToLists() {
  static std::vector<CurlSlist> lists;
  return lists;
}
// Points to the head of a list owned by connectToLists(), or is null when no rules apply. Growth
// of that vector moves the owners but not the list nodes, so the pointer stays valid.
curl_slist* connectToCurrent = nullptr;  // guarded by connectToMutex
}  // namespace

void setCurlConnectToForTest(const std::vector<std::string>& rules) {
  // Appending to a list goes through the binding, so the library has to be open first.
  if (!curlApi() && !_curl_load()) return;
  std::lock_guard<std::mutex> lock(connectToMutex);
  // Cleared before the new list is built: if an append fails midway, no rules are in force, and
  // the unfinished list is freed by its owner.
  connectToCurrent = nullptr;
  if (rules.empty()) return;
  CurlSlist list;
  for (const auto& r : rules)
    if (!curlSlistAppend(list, r)) return;
  // The pointer is taken before the move, since list.get() is null afterwards.
  connectToCurrent = list.get();
  connectToLists().push_back(std::move(list));
}

bool curlSlistAppend(CurlSlist& list, const std::string& line) {
  const CurlApi* api = curlApi();
  if (!api) return false;
  // libcurl copies the line and returns the head of the list, which is the old head unless the
  // list was empty. On failure it returns null and leaves the old list intact, so the caller's
  // list is still valid when this gives false.
  curl_slist* next = api->slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  // Ownership was given up just before. Without that, reset would free the old head, which for a
  // non-empty list is the very list now being stored.
  list.reset(next);
  return true;
}

std::unique_ptr<CurlContext> CURL_NewContext(const std::string& proxyServer, const std::string& proxyUser,
                                             const std::string& proxyPassword, int64_t* errCode,
                                             uint8_t ignoreSslCerts) {
  std::unique_ptr<CurlContext> ctx;
  try {
    // Only the allocation and the string copies are covered by the catch that reports 68.
    ctx = std::make_unique<CurlContext>();
    ctx->proxyServer = proxyServer;
    ctx->proxyUser = proxyUser;
    ctx->proxyPassword = proxyPassword;
  } catch (const std::bad_alloc&) {
    if (errCode) *errCode = 68;
    VLOG(LL_CRIT, "out of memory");
    return nullptr;
  }
  // Set before the trial below because curlCertMode reads it. strictCerts keeps its default 0
  // here; an owner that wants it sets it on the returned context before making handles.
  ctx->ignoreSslCerts = ignoreSslCerts;
  // A trial run: the handle is built with the real proxy and certificate settings and freed again
  // on return, without any transfer. The empty URL is not a mail URL, so the proxy options are
  // exercised. A library that cannot be opened also ends in 75.
  CurlHandle test = _curl_initConnection("", ctx.get(), 1, 0);
  if (!test) {
    if (errCode) *errCode = 75;
    return nullptr;
  }
  if (errCode) *errCode = 0;
  return ctx;
}

// Leaves the caller's pointer null, so a second call does nothing. Handles made from the context
// do not refer to it, as _curl_initConnection copies what it needs.
int64_t CURL_FreeContext(std::unique_ptr<CurlContext>& ctx) {
  ctx.reset();
  return 0;
}

int64_t curlCertMode(const std::string& url, const CurlContext* ctx, int64_t ignoreSsl) {
  // Must stay the first test, since a strict context outranks every switch below, including
  // ignoreSsl for mail.
  if (ctx && ctx->strictCerts != 0) return 0;
  bool mail = isMailUrl(url);
  if (mail && ignoreSsl != 0) return 2;
#ifdef VANTORO_DEV_BUILD
  if (ignoreSsl != 0) return 2;
  if (ctx && ctx->ignoreSslCerts != 0) return 2;
  // Comes after the explicit switches, so the environment yields the milder mode 1 only when
  // neither of them asked for mode 2.
  if (envIgnoreSsl()) return 1;
#else
  (void)ctx;
#endif
  return 0;
}

int64_t _curl_setoptString(CURL* handle, CURLoption option, const std::string& text) {
  // The library keeps its own copy of the text.
  std::string copy(text.c_str());
  return curl_easy_setopt(handle, option, copy.c_str());
}

// curl_easy_setopt is variadic and reads a long for numeric options. The typed parameter converts
// an int first; passing one directly would hand over the wrong width on platforms where the two
// differ.
int64_t _curl_setoptLong(CURL* handle, CURLoption option, long value) { return curl_easy_setopt(handle, option, value); }

// For options such as CURLOPT_CONNECT_TO libcurl stores just the pointer, so what it points to
// must outlive the handle.
int64_t _curl_setoptPtr(CURL* handle, CURLoption option, const void* value) {
  return curl_easy_setopt(handle, option, value);
}

// Needed for the options that read a curl_off_t, which is 64 bits wide even where long has 32.
int64_t _curl_setoptOff(CURL* handle, CURLoption option, curl_off_t value) {
  return curl_easy_setopt(handle, option, value);
}

int _curlCb_debug(CURL*, curl_infotype type, char* data, size_t size, void*) {
  // Bodies and TLS records may hold passwords, keys and access codes: only their
  // size is logged. Credentials in header lines are masked.
  std::string text;
  switch (type) {
    case CURLINFO_DATA_IN:
    case CURLINFO_DATA_OUT:
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_SSL_DATA_OUT:
      text = "[" + std::to_string(size) + " bytes of data]";
      break;
    default: {
      // The data libcurl passes is not zero-terminated, so size alone says where it ends.
      text.assign(data, size);
      // Lower-casing keeps the length, so positions found in l are valid in text as well.
      std::string l = lower(text);
      for (const char* secretHeader : {"proxy-authorization:", "authorization:", "cookie:", "set-cookie:"}) {
        size_t at = 0;
        while ((at = l.find(secretHeader, at)) != std::string::npos) {
          // Only a match at the start of a line is a header name. This also keeps "authorization:"
          // from matching inside "proxy-authorization:", and "cookie:" inside "set-cookie:".
          if (at == 0 || l[at - 1] == '\n') {
            size_t valueStart = at + std::char_traits<char>::length(secretHeader);
            size_t lineEnd = l.find('\n', valueStart);
            if (lineEnd == std::string::npos) lineEnd = l.size();
            while (lineEnd > valueStart && (l[lineEnd - 1] == '\r')) --lineEnd;
            // The carriage return and newline stay outside the replaced range: "Cookie: a=1\r\n"
            // becomes "Cookie: ---PASSWORD---\r\n".
            text.replace(valueStart, lineEnd - valueStart, " ---PASSWORD---");
            // The replacement changes the length, so l is rebuilt before more positions are taken
            // from it.
            l = lower(text);
          }
          // The header name itself is still there after masking; without this step the same match
          // would be found for ever.
          ++at;
        }
      }
      break;
    }
  }
  // Trims newlines first and carriage returns second, one round each: "abc\r\n" becomes "abc",
  // while "abc\r\n\r\n" keeps its first line end.
  size_t b = 0, e = text.size();
  while (b < e && text[b] == '\n') ++b;
  while (b < e && text[e - 1] == '\n') --e;
  while (b < e && text[b] == '\r') ++b;
  while (b < e && text[e - 1] == '\r') --e;
  logMsg(LL_VERB, logPrefix(__func__, __FILE__, __LINE__) + "CURL: " + text.substr(b, e - b));
  // libcurl expects 0 from a debug callback.
  return 0;
}

// A trailing slash in an entry means that a folder is wanted; any other entry must be a regular
// file, so a folder written without the slash is passed over. The first match wins, and empty
// entries are skipped.
std::string _curl_firstExisting(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (p.empty()) continue;
    if (p.back() == '/') {
      if (isFolder(p)) return p;
    } else {
      struct stat st {};
      if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
    }
  }
  return "";
}

// A bundle below an include folder named by the environment; "" when the
// variable is unset or not an absolute path. Without that check an unset
// variable gave "third-party/cacert.pem" relative to the working folder:
// whoever controls the folder the program is started from would choose its
// trust store.
static std::string includeBundle(const char* variable) {
  std::string folder = envText(variable);
  if (folder.empty() || folder[0] != '/') return "";
  if (folder.back() != '/') folder += '/';
  return folder + "third-party/cacert.pem";
}

std::string _curl_findCaBundle() {
  std::string program = programFolder();
  std::string home = homeFolder();
  // The order is the priority. A bundle beside the program beats the system's places, and where
  // "/etc/ssl/certs/" exists as a folder nothing after it is looked at.
  std::vector<std::string> candidates = {
      "",
      program.empty() ? std::string() : program + "cacert.pem",
      program.empty() ? std::string() : program + "../System/Library/cacert.pem",
      "/etc/ssl/certs/",
      "/System/Library/Keychains/",
      "/etc/pki/tls/certs/ca-bundle.crt",
      home + "vantix/cacerts.pem",
      "/Library/Keychains/",
      home + "Library/Keychains/",
      home + "vantix/cacerts.pem",
      includeBundle("VN_INCLUDES_COMPILER"),
      includeBundle("VN_INCLUDES"),
      "",
      "",  // no build-tree location is baked into the program
      "",
  };
  return _curl_firstExisting(candidates);
}

// The path is not checked here. caLocation tests it for each handle and searches elsewhere while
// it does not exist.
void setCurlCaCertsFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(caMutex);
  caCertsFileRef() = path;
  // A bundle chosen now counts for every handle made from now on.
  usedCaCertsFileRef().clear();
}

// Returns a copy made under the lock, so the caller's text cannot change when another thread sets
// a new path.
std::string curlCaCertsFile() {
  std::lock_guard<std::mutex> lock(caMutex);
  return caCertsFileRef();
}

std::string usedCaCertsFile() {
  std::lock_guard<std::mutex> lock(caMutex);
  return usedCaCertsFileRef();
}

std::string CURL_getVersionInfo() {
  if (!curlApi() && !_curl_load()) return "cURL Version:  () SSLVersion:  LibZVersion:  Features: ";
  const CurlApi* api = curlApi();
  // The structure belongs to libcurl and must not be freed.
  curl_version_info_data* d = api->version_info(CURLVERSION_FOURTH);
  // Fields can be null, for example the SSL version in a build without TLS, and a std::string must
  // not be built from null.
  auto s = [](const char* p) { return p ? std::string(p) : std::string(); };
  std::string line;
  if (!d) return "cURL Version:  () SSLVersion:  LibZVersion:  Features: ";
  line = "cURL Version: " + s(d->version) + " (" + s(d->host) + ") SSLVersion: " + s(d->ssl_version) +
         " LibZVersion: " + s(d->libz_version) + " Features: ";
  struct Bit {
    int bit;
    const char* word;
  };
  // The array order is the order of the words in the line, not that of the bits. Features 13 (bits
  // 0, 2 and 3) gives "SSL IPV6 LIBZ".
  const Bit bits[] = {{2, "SSL"}, {4, "NTLM"}, {0, "IPV6"}, {3, "LIBZ"}, {7, "ADNS"}, {11, "SSPI"}, {10, "IDNA"}};
  bool first = true;
  for (const auto& b : bits) {
    if (d->features & (1 << b.bit)) {
      if (!first) line += " ";
      line += b.word;
      first = false;
    }
  }
  return line;
}

int64_t _curl_setCaLocation(CURL* h) {
  // This TLS backend is recognised by its name in the version line. It takes its trust from the
  // system's store, so the handle is left without a location and that counts as success.
  if (CURL_getVersionInfo().find("SecureTransport") != std::string::npos) {
    VLOG(LL_VERB, "SecureTransport: the system's certificate store is used");
    return CURLE_OK;
  }
  const std::string location = caLocation();
  int64_t rc = CURLE_OK;
  // The two options are not interchangeable: CURLOPT_CAPATH takes a folder of certificates,
  // CURLOPT_CAINFO a single bundle file. An empty location is no folder and goes to the second.
  if (isFolder(location)) {
    VLOG(LL_VERB, "CA location is a folder: " + location);
    rc = _curl_setoptString(h, CURLOPT_CAPATH, location);
  } else {
    rc = _curl_setoptString(h, CURLOPT_CAINFO, location);
  }
  if (rc != CURLE_OK) VLOG(LL_CRIT, "Cannot initialize " + location + ". Curl error " + errText(rc));
  return rc;
}

CurlHandle _curl_initConnection(const std::string& url, const CurlContext* ctx, int64_t useTls, int64_t ignoreSsl) {
  std::string proxyServer, proxyUser, proxyPassword;
  if (ctx) {
    proxyServer = ctx->proxyServer;
    proxyUser = ctx->proxyUser;
    proxyPassword = ctx->proxyPassword;
    if (ignoreSsl == 0) VLOG(LL_VERB, "ignoreSslCerts of the context: " + std::to_string(ctx->ignoreSslCerts));
  } else {
    // No default proxy is ever set: such a handle goes direct.
    VLOG(LL_VERB, "*ctx is null. Use default proxy values and verify any ssl certs.");
  }
  // Decided once, before any option is set, so that the log line and all the verification options
  // below follow the same answer.
  int64_t certMode = curlCertMode(url, ctx, ignoreSsl);
  VLOG(LL_VERB, certMode == 2 ? std::string("SSL certificate errors will be ignored")
                              : std::string("SSL certificate errors will not be ignored"));
  if (!curlApi() && !_curl_load()) return nullptr;
  const CurlApi* api = curlApi();
  // Owned from the start, so each early return below frees the handle.
  CurlHandle handle(api->easy_init());
  if (!handle) {
    VLOG(LL_CRIT, "Error calling curl_easy_init");
    return nullptr;
  }
  CURL* h = handle.get();
  int64_t rc = 0;
  // rc is captured by reference: the conditions below assign it just before calling fail, and the
  // message ends with that value.
  auto fail = [&](const std::string& message) {
    VLOG(LL_CRIT, message + errText(rc));
    return CurlHandle();
  };

  // Failures in this block only warn, since a transfer works without its debug log. The options
  // after it are required.
  if (isLogLevel(LL_VERB)) {
    rc = _curl_setoptLong(h, CURLOPT_VERBOSE, 1L);
    if (rc != CURLE_OK) {
      VLOG(LL_WARN, "Error setting CURLOPT_VERBOSE. Curl ec:" + errText(rc));
    } else {
      rc = curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &_curlCb_debug);
      if (rc != CURLE_OK) VLOG(LL_WARN, "Error setting CURLOPT_DEBUGFUNCTION. No curl debuginfo. Curl ec:" + errText(rc));
    }
  }
  // Keeps libcurl from using signals for timeouts, which do not mix with transfers on several
  // threads.
  if ((rc = _curl_setoptLong(h, CURLOPT_NOSIGNAL, 1L)) != CURLE_OK)
    return fail("Error setting CURLOPT_NOSIGNAL. Curl ec:");

  bool mail = isMailUrl(url);
  // Mail connections bypass the context's proxy and take the branch below.
  if (!proxyServer.empty() && !mail) {
    // With a tunnel the proxy is asked by CONNECT to pass the bytes through, so TLS runs end to
    // end with the server.
    long tunnel = url.rfind("https", 0) == 0 ? 1L : 0L;
    if ((rc = _curl_setoptLong(h, CURLOPT_HTTPPROXYTUNNEL, tunnel)) != CURLE_OK)
      return fail("Error setting CURLOPT_HTTPPROXYTUNNEL. Curl ec:");
    if ((rc = _curl_setoptString(h, CURLOPT_PROXY, proxyServer)) != CURLE_OK)
      return fail("Error setting CURLOPT_PROXY. Curl ec:");
    if ((rc = _curl_setoptLong(h, CURLOPT_PROXYAUTH, 11L)) != CURLE_OK)
      return fail("Error setting CURLOPT_PROXYAUTH. Curl ec:");
    if ((rc = _curl_setoptString(h, CURLOPT_PROXYUSERPWD, proxyUser + ":" + proxyPassword)) != CURLE_OK)
      return fail("Error setting CURLOPT_PROXYUSERPWD. Curl ec:");
  } else {
    // The empty text also keeps proxies named in the environment away.
    if ((rc = _curl_setoptString(h, CURLOPT_PROXY, "")) != CURLE_OK) return fail("Error setting CURLOPT_PROXY. Curl ec:");
  }

  if (certMode != 2) {
    // Returns without fail because _curl_setCaLocation has already logged the error.
    if ((rc = _curl_setCaLocation(h)) != CURLE_OK) return nullptr;
    if (certMode == 1) {
      VLOG(LL_CRIT, "VN_IGNORESSL is set: the server certificate of " + url + " is not verified (developer build)");
      if ((rc = _curl_setoptLong(h, CURLOPT_SSL_VERIFYPEER, 0L)) != CURLE_OK)
        return fail("Error setting CURLOPT_SSL_VERIFYPEER to 0. Curl ec:");
    } else {
      if ((rc = _curl_setoptLong(h, CURLOPT_SSL_VERIFYPEER, 1L)) != CURLE_OK)
        return fail("Error setting CURLOPT_SSL_VERIFYPEER to 1. Curl ec:");
    }
    // Set for mode 1 too: the certificate chain is not verified there, but the host name still has
    // to match.
    if ((rc = _curl_setoptLong(h, CURLOPT_SSL_VERIFYHOST, 2L)) != CURLE_OK)
      return fail("Error setting CURLOPT_SSL_VERIFYHOST. Curl ec:");
  } else {
    VLOG(LL_CRIT, "Certificate checks are switched off for a connection to " + url);
    if ((rc = _curl_setoptLong(h, CURLOPT_SSL_VERIFYPEER, 0L)) != CURLE_OK)
      return fail("Error setting CURLOPT_SSL_VERIFYPEER to 0. Curl ec:");
    if ((rc = _curl_setoptLong(h, CURLOPT_SSL_VERIFYHOST, 0L)) != CURLE_OK)
      return fail("Error setting CURLOPT_SSL_VERIFYHOST to 0. Curl ec:");
  }

  if (mail) {
    // CURLUSESSL_ALL makes the transfer fail if the server offers no TLS, instead of going on in
    // clear text. Any useTls other than exactly 1 does not demand it.
    if ((rc = _curl_setoptLong(h, CURLOPT_USE_SSL, useTls == 1 ? static_cast<long>(CURLUSESSL_ALL) : 0L)) != CURLE_OK)
      return fail("Error setting CURLOPT_USE_SSL. Curl ec:");
  }
  if ((rc = _curl_setoptLong(h, CURLOPT_HEADER, 0L)) != CURLE_OK) return fail("Error setting CURLOPT_HEADER. Curl ec:");
  // In seconds, covering name lookup, TCP connect and TLS handshake, but not the transfer after
  // them.
  if ((rc = _curl_setoptLong(h, CURLOPT_CONNECTTIMEOUT, 8L)) != CURLE_OK)
    return fail("Error setting CURLOPT_CONNECTTIMEOUT. Curl ec:");
  // 64 * 1024 * 1024 bytes. This is a request: libcurl reduces a size above its own maximum.
  if ((rc = _curl_setoptLong(h, CURLOPT_BUFFERSIZE, 67108864L)) != CURLE_OK)
    return fail("Error setting CURLOPT_BUFFERSIZE. Curl ec:");
  // A connection that goes silent must not hold its thread for ever: below 1 byte/s
  // for 60 s ends the transfer, and TCP keep-alive notices a vanished peer.
  if ((rc = _curl_setoptLong(h, CURLOPT_LOW_SPEED_LIMIT, 1L)) != CURLE_OK)
    return fail("Error setting CURLOPT_LOW_SPEED_LIMIT. Curl ec:");
  if ((rc = _curl_setoptLong(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lowSpeedWindowSec()))) != CURLE_OK)
    return fail("Error setting CURLOPT_LOW_SPEED_TIME. Curl ec:");
  if ((rc = _curl_setoptLong(h, CURLOPT_TCP_KEEPALIVE, 1L)) != CURLE_OK)
    return fail("Error setting CURLOPT_TCP_KEEPALIVE. Curl ec:");
  // The first probe goes out after 60 s without traffic, and the following ones are 30 s apart.
  if ((rc = _curl_setoptLong(h, CURLOPT_TCP_KEEPIDLE, 60L)) != CURLE_OK)
    return fail("Error setting CURLOPT_TCP_KEEPIDLE. Curl ec:");
  if ((rc = _curl_setoptLong(h, CURLOPT_TCP_KEEPINTVL, 30L)) != CURLE_OK)
    return fail("Error setting CURLOPT_TCP_KEEPINTVL. Curl ec:");
  {
    // The lock covers only the reading of the current pointer. The handle may keep using the list
    // afterwards because replaced lists are never freed while the program runs.
    std::lock_guard<std::mutex> lock(connectToMutex);
    if (connectToCurrent && (rc = _curl_setoptPtr(h, CURLOPT_CONNECT_TO, connectToCurrent)) != CURLE_OK)
      return fail("Error setting CURLOPT_CONNECT_TO. Curl ec:");
  }
  // An empty URL is accepted at this point and would fail only when a transfer starts; the trial
  // handle of CURL_NewContext relies on that.
  if ((rc = _curl_setoptString(h, CURLOPT_URL, url)) != CURLE_OK) return fail("Error setting URL. Curl ec:");
  return handle;
}

std::string CURL_getUrlPart(const std::string& url, const std::string& code) {
  std::string scheme, rest;
  size_t sep = url.find("://");
  if (sep == std::string::npos) {
    scheme = url;
  } else {
    scheme = url.substr(0, sep);
    size_t second = url.find("://", sep + 3);
    rest = url.substr(sep + 3, second == std::string::npos ? std::string::npos : second - (sep + 3));
  }
  if (rest.empty()) rest = url;
  // Without a slash, find returns npos and the whole rest is taken.
  std::string authority = rest.substr(0, rest.find('/'));
  // The text before the first c, or all of it when c does not occur.
  auto cut = [](std::string s, char c) {
    size_t p = s.find(c);
    return p == std::string::npos ? s : s.substr(0, p);
  };
  // The text after the first c, up to the next c or the end; empty when c does not occur.
  auto afterFirst = [](const std::string& s, char c) -> std::string {
    size_t p = s.find(c);
    if (p == std::string::npos) return "";
    std::string tail = s.substr(p + 1);
    size_t q = tail.find(c);
    return q == std::string::npos ? tail : tail.substr(0, q);
  };
  if (code == "/PC/") return scheme;
  if (code == "/US/") {
    size_t at = rest.find('@');
    if (at == std::string::npos) return "";
    return cut(rest.substr(0, at), ':');
  }
  if (code == "/PS/") {
    size_t at = rest.find('@');
    if (at == std::string::npos) return "";
    std::string userinfo = rest.substr(0, at);
    if (userinfo.find(':') == std::string::npos) return "";
    return afterFirst(userinfo, ':');
  }
  std::string hostport = authority;
  size_t at = hostport.find('@');
  // User and password go first; otherwise the colon between them would be taken for the one before
  // the port.
  if (at != std::string::npos) hostport = hostport.substr(at + 1);
  // The authority was cut only at a slash, so in "host#f" the fragment is still attached.
  hostport = cut(hostport, '#');
  if (code == "/WS/") return cut(hostport, ':');
  if (code == "/PO/") return afterFirst(hostport, ':');
  if (code == "/PT/") {
    size_t slash = rest.find('/');
    // The path is returned without its leading slash.
    std::string path = slash == std::string::npos ? rest : rest.substr(slash + 1);
    return cut(cut(path, '?'), '#');
  }
  if (code == "/PM/") {
    if (rest.find('?') == std::string::npos) return "";
    return cut(afterFirst(rest, '?'), '#');
  }
  return "";
}

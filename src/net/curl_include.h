// The libcurl binding: the library opened by name, connection contexts, configured transfer handles, the CA bundle search, the version line and URL parts.
#pragma once
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Connection settings shared by the requests of one owner.
struct CurlContext {
  std::string proxyServer;    // host or host:port; empty = no proxy
  std::string proxyUser;
  std::string proxyPassword;
  uint8_t ignoreSslCerts = 0;  // asks for no certificate checks (honoured only where allowed, see curlCertMode)
  // 1: every certificate check stays on, whatever switch asks otherwise, even
  // in the developer build. For traffic whose result the program runs (the
  // update check's information and package).
  uint8_t strictCerts = 0;
};

// The calls of libcurl that are resolved by name when the library is opened.
struct CurlApi {
  void* library = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  void (*formfree)(curl_httppost*) = nullptr;
  curl_version_info_data* (*version_info)(CURLversion) = nullptr;
  CURLcode (*easy_send)(CURL*, const void*, size_t, size_t*) = nullptr;
  CURLcode (*easy_recv)(CURL*, void*, size_t, size_t*) = nullptr;
};

// The binding, or null while the library has not been opened.
const CurlApi* curlApi();

// Opens "libcurl.so.4" and resolves its calls; 1 loaded, 0 failed.
int64_t _curl_load();

// Owner of a transfer handle made by _curl_initConnection (frees it with curl_easy_cleanup).
struct CurlHandleDeleter {
  void operator()(CURL* handle) const;
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

// Owner of a header-line list (curl_slist_free_all).
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const;
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
// Appends a line to the list (the list may be empty); false when the library refused it.
bool curlSlistAppend(CurlSlist& list, const std::string& line);

// Makes a context; errCode (when given) receives 0 made, 68 no memory, 75 no transfer
// handle could be made with these settings.
std::unique_ptr<CurlContext> CURL_NewContext(const std::string& proxyServer, const std::string& proxyUser,
                                             const std::string& proxyPassword, int64_t* errCode,
                                             uint8_t ignoreSslCerts);
int64_t CURL_FreeContext(std::unique_ptr<CurlContext>& ctx);

// Certificate checking mode that a handle for this URL gets: 0 full checks, 1 peer not
// verified (host name still is), 2 no checks. Release builds check every HTTP(S) and
// websocket connection fully; only mail URLs honour an explicit ignoreSsl (the user
// confirmed it in the mail settings). The developer build honours every switch,
// except for a strict context (strictCerts).
int64_t curlCertMode(const std::string& url, const CurlContext* ctx, int64_t ignoreSsl);

// A new transfer handle with every connection option set, or null.
// useTls matters only for mail URLs (1 = TLS required).
CurlHandle _curl_initConnection(const std::string& url, const CurlContext* ctx, int64_t useTls, int64_t ignoreSsl);

// curl_easy_setopt through fixed-arity wrappers.
[[nodiscard]] int64_t _curl_setoptString(CURL* handle, CURLoption option, const std::string& text);
[[nodiscard]] int64_t _curl_setoptLong(CURL* handle, CURLoption option, long value);
[[nodiscard]] int64_t _curl_setoptPtr(CURL* handle, CURLoption option, const void* value);
[[nodiscard]] int64_t _curl_setoptOff(CURL* handle, CURLoption option, curl_off_t value);

int _curlCb_debug(CURL* handle, curl_infotype type, char* data, size_t size, void* userdata);

// Gives the handle the CA bundle (file or folder) found now. A CURLcode.
[[nodiscard]] int64_t _curl_setCaLocation(CURL* handle);
// The CA bundle search.
std::string _curl_findCaBundle();
std::string _curl_firstExisting(const std::vector<std::string>& paths);
// The bundle chosen by the SDK's CA setter (empty = search) and the one last given to a handle.
void setCurlCaCertsFile(const std::string& path);
std::string curlCaCertsFile();
std::string usedCaCertsFile();

// Tests: connect-to rules in libcurl's form "HOST:PORT:CONNECT-HOST:CONNECT-PORT"
// given to every transfer handle made from now on, so that fixed host names
// (the provider lookup hosts) reach a local server while the URL, the TLS
// server name and the certificate check stay those of the real host. Handles
// made before keep their rules. An empty list removes them.
void setCurlConnectToForTest(const std::vector<std::string>& rules);

// "cURL Version: ... Features: ..." (loads the binding first when needed).
std::string CURL_getVersionInfo();

// A part of a URL: "/PC/" scheme, "/US/" user, "/PS/" password, "/WS/" host, "/PO/" port,
// "/PT/" path, "/PM/" query; any other code gives the empty text.
std::string CURL_getUrlPart(const std::string& url, const std::string& code);

// Proxy selection for a URL: none, the proxy entered by hand, or a proxy auto-config script run by pacparser.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

#include "core/appstate.h"

// The proxy chosen for one URL; the caller hands the three values to CURL_NewContext.
struct ProxyChoice {
  std::string proxyServer;  // host:port; empty = go direct
  std::string proxyUser;
  std::string proxyPassword;
};

// Fills `choice` for `url` from the proxy settings. The configured proxy
// user and password go only with the configured proxy host, never to another
// proxy that a script names. Returns 0.
int64_t GetProxyForUrl(const std::string& url, ProxyChoice* choice, const ProxySettings* settings);
// Whether a proxy named by a script ("host:port" or a URL) is the configured
// proxy: the same host (letter case ignored) and, when both give one, port.
bool sameProxyHost(const std::string& named, const std::string& configured);
// The rule that the script at `pacLocation` returns for `url`; "DIRECT" after
// every failure. A script is read from a local file or fetched over https only.
std::string GetProxyAutoConfig(const std::string& pacLocation, const std::string& url);
// The script text from a local path or a URL; "" when there is none.
std::string pac_GetPacFileContent(const std::string& pacLocation);
// 1 when the library is loaded and initialised, else 0.
int64_t pac_InitPacLib();
// Releases the script engine and unloads the library.
void pac_FreePacLib();
// 1 when the library can be loaded and initialised (it is unloaded again), else 0.
int64_t pac_IsAvailable();
// Tests: loads the library under another file name ("" the usual one), so
// that a missing library can be had.
void pac_setLibraryForTest(const std::string& name);
// Whether the library is loaded now.
bool pac_IsLoaded();
// The machine's first IPv4 address as dotted text, or "".
std::string pac_GetMyIpAddress();
// The error printer installed in pacparser.
int pac_ErrorPrinter(const char* format, va_list arguments);
// Forgets the scripts fetched from URLs (they are otherwise kept for a few minutes).
void pac_ClearFetchCache();

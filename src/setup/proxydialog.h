// The proxy dialog: no proxy, one proxy server, or a proxy auto-config
// script, with optional proxy credentials; and the proxy the environment
// proposes.
//
// GUI thread only (the dialog). The application's record is changed only
// through setProxySettings: the dialog itself edits the record it is given.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/appstate.h"

// A modal dialog over `settings`: changes it only when the user saves, and
// when the PAC library is missing a stored auto-config selection becomes 0
// at once. parentWindow may be -1 or a closed window; locale "" keeps the
// loaded texts. Returns 0.
int64_t getProxy(ProxySettings& settings, int64_t parentWindow, std::string_view locale);
// The dialog on a copy of the application's proxy values; what it changed is
// stored with setProxySettings. Returns 0.
int64_t getProxyForApplication(int64_t parentWindow, std::string_view locale);

// "PAC:" + auto_proxy when that is set and not empty, else https_proxy when
// not empty, else http_proxy (possibly ""); values as they are.
std::string getProxy_fromEnvironment();

// ---- the dialog's rules, without a window -----------------------------------------

// Which fields take input for a selection (0 none, 1 server, 2 auto-config).
struct ProxyFields {
  bool server = false, pacFile = false, user = false, password = false;
};
ProxyFields proxyFieldsFor(int64_t selection);
// The field that refuses a save: 1 the server (selection 1, blank), 2 the
// auto-config location (selection 2, blank), 0 none.
int64_t proxySaveRefusal(int64_t selection, std::string_view server, std::string_view pacFile);

// The forgot-password window of the account setup: one reset request for
// the address the user types, then the notice.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <string>

#include "net/ProxyAutoConfig.h"

// The forgot-password dialog over parentWindow (-1 or a closed window: none):
// one reset request for the address typed, then the notice. 0.
int64_t getconfig_ResetPassword(const ProxySettings& proxySettings, int64_t parentWindow, const std::string& email);

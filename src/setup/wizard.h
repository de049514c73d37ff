// The account setup wizard: connects a fresh installation to the user's
// provider by e-mail address (the lookup service finds the provider) or by
// a chosen provider and user name, and hands back the configuration.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <string>

#include "core/appstate.h"
#include "setup/setuprules.h"

// Runs the wizard until a login succeeded (result->configJson set) or the
// window was closed (configJson stays ""). proxySettings is the caller's
// record, which the proxy dialog edits in place. A null result shows
// nothing. Returns 0.
int64_t getConfig_run(SetupResult* result, ProxySettings& proxySettings, uint8_t startOnProviderPage,
                      const std::string& providerUrlPrefill, const std::string& signUpUrl);

// The program's account setup with windows: the wizard on the application's
// proxy record, then the account and provider stored. 0 when it completed,
// 99 otherwise.
int64_t runAccountSetupWizard();

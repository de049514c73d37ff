// Provider lookup and configuration: finding a user's provider through the lookup service, fetching the provider's configuration, proving the credentials and reading the user's account data.
#pragma once
#include <cstdint>
#include <string>

#include "core/json.h"
#include "sdk/sdksession.h"

// The provider configuration as JSON text, or "" with the error set.
// With an e-mail address and password (and no provider URL) the provider is
// looked up first; with them, the credentials are also proven by a login and
// the result carries "proxyServer", "proxyUsername", "proxyPassword" and
// "user" besides the configuration. passwordIsHash says that `password`
// already is the upper-case SHA-1 hex of the password (only the lookup uses it
// then; a login needs the password itself).
std::string vantixGetConfiguration(const std::string& eMail, const std::string& password,
                                   const std::string& providerUrl, const std::string& proxyServer,
                                   const std::string& proxyUsername, const std::string& proxyPassword,
                                   bool passwordIsHash = false);

// The user's account data as compact JSON text, or "" with the error set (66 not connected).
std::string vantixGetUserData(SdkSession* session);

// Deep copy of a JSON value into target (numbers become doubles).
void copyJsonValue(const Json& source, Json& target, int64_t depth = 0);

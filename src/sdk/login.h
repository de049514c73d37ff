// Login and logout of an SDK session: the provider data check, the key exchange that agrees the session key, the signed login, and the old web auto-login.
#pragma once
#include <cstdint>
#include <string>

#include "sdk/sdksession.h"

// The RFC 5114 section 2.3 group (2048-bit prime, 256-bit subgroup) in upper-case hex.
extern const char* const DH_PRIME_HEX;
extern const char* const DH_GENERATOR_HEX;

// Clears provider and user, checks the signed provider data ("index|sig|key")
// against the built-in provider signature keys and stores the provider. 1 or 0.
int64_t vantixSetProvider(SdkSession* session, const std::string& providerUrl, const std::string& providerData);
// 0 when accepted (the session's providerData then holds the provider's key), else an error code.
int64_t verifyProviderData(SdkSession* session, const std::string& providerData);
int64_t loadProviderKeys();
// 1 when connected, else 0 with the error set.
int64_t vantixLogin(SdkSession* session);
// Sends "disconnect" when connected and empties the login results. 1 for a valid session.
int64_t vantixLogout(SdkSession* session);
// A URL that opens targetPath on the provider's web site already logged in, or "".
std::string OldAutoLogin(SdkSession* session, const std::string& targetPath, const std::string& language);
int64_t isValidAutoLoginToken(const std::string& text);

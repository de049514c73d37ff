// What the account setup wizard decides without a window: which logins it
// lets go out, which provider list entries it offers, which finished
// configuration it accepts and what it stores of it.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/appstate.h"

// What the wizard hands back: the configuration of a successful login (""
// otherwise), that login's password and the proxy values it ended with.
struct SetupResult {
  std::string configJson;
  std::string password;
  ProxySettings proxy;
};

// 1 when the URL, trimmed and lower-cased, begins with "https://", else 0.
// The provider URL is where the password goes: plain HTTP would let anyone
// on the path choose that destination.
int64_t getConfig_isWebUrl(std::string_view url);

// The lookup page's refusal (setup text 20): an address that is empty or not
// valid, or a password of fewer than 6 characters once trimmed. The address
// is taken as the page reads it (lower-cased, trimmed).
bool lookupLoginRefused(const std::string& email, const std::string& password);
// The provider page's refusal (setup text 21): a URL that is no https URL, a
// user name of fewer than 2 characters or a password of fewer than 6, both
// counted trimmed.
bool providerLoginRefused(std::string_view url, const std::string& user, const std::string& password);
// The login-name field as the lookup page reads it: lower-cased (ASCII) and trimmed.
std::string lookupAddress(std::string_view field);

// One entry of the provider list: every string member it has.
struct ProviderListEntry {
  std::string url, logo, logoname, type, compatibility, country;
};
struct ProviderList {
  std::map<std::string, ProviderListEntry> entries;  // every member of the document
  std::map<std::string, std::string> urls;           // name -> https URL, offered ones only
  std::vector<std::string> names;                    // offered names, case-insensitive order
  bool downloaded = false;  // the text was a JSON object ("{" after blanks)
};
// Reads the provider list text fetched from `url` (for the log lines): the
// VERB line of what came; for a text that is no JSON object the CRIT lines
// and setup text 1 in an error box. Entries whose "url" is empty or not
// https are not offered.
ProviderList parseProviderList(const std::string& text, const std::string& url);
// The selector's items: "Custom Provider" (setup text 2), then the offered names.
std::vector<std::string> providerSelectorItems(const ProviderList& list);

// A finished login's configuration: 0 when it carries the object "user", an
// https "providerUrl", "providerData" and "providerName"; 59 otherwise (the
// caller would store an account it cannot use, and the next start would open
// the wizard again).
int64_t checkSetupConfiguration(const std::string& configJson);

// Stores a successful setup: the account keys from the configuration's
// "user", the password, the proxy values; then the provider configuration,
// which saves the settings file. 0, else 99 (nothing stored for a
// configuration that fails checkSetupConfiguration).
int64_t storeSetupResult(const SetupResult& result);

// The reset dialog's notice for a finished request: setup text 23 (the
// neutral "sent" notice) when the request went through (0, 5, 54), else 32.
int64_t resetNoticeText(int64_t code);

// The lookup service's base URL (the key table's first lookup host): the
// proxy for the lookup and reset is chosen for it.
std::string lookupServiceUrl();
// The provider list's URL and the sign-up page, below the maker's site.
std::string providerListUrl();
std::string signUpPageUrl();

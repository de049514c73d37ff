/*
 * Makes the account setup's decisions: which logins may go out, what the provider selector offers
 * and whether a finished configuration is stored. parseProviderList turns the fetched text into
 * names, which providerSelectorItems lists, and a map from name to URL. storeSetupResult repeats
 * checkSetupConfiguration itself before it writes a setting, so callers need not check first. Page
 * addresses are put together from the key table.
 */
#include "setup/setuprules.h"

#include <algorithm>

#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"
#include "core/modulelang.h"
#include "core/strings.h"
#include "sdk/keytable.h"
#include "sdk/session.h"

namespace {

// Character counts of the trimmed texts: blanks typed around a password do
// not make it long enough (the login still gets it as typed).
int64_t trimmedLength(const std::string& text) { return CharCount(Trim(text)); }

}  // namespace

// rfind with position 0 tests the start only, so the scheme further inside the text gives 0.
int64_t getConfig_isWebUrl(std::string_view url) { return asciiLower(Trim(url)).rfind("https://", 0) == 0 ? 1 : 0; }

std::string lookupAddress(std::string_view field) { return asciiLower(Trim(field)); }

// CheckEmail returns 0 for an accepted address. Five characters typed between blanks still count
// as 5 and are refused.
bool lookupLoginRefused(const std::string& email, const std::string& password) {
  if (email.empty() || CheckEmail(email, false) != 0) return true;
  return trimmedLength(password) < 6;
}

bool providerLoginRefused(std::string_view url, const std::string& user, const std::string& password) {
  if (getConfig_isWebUrl(url) == 0) return true;
  return trimmedLength(user) < 2 || trimmedLength(password) < 6;
}

ProviderList parseProviderList(const std::string& text, const std::string& url) {
  ProviderList list;
  VLOG(LL_VERB, "got JSON result from " + url + " [" + text + "]");
  std::string body = text;
  // Only the first character after blanks is judged here: "[1]" is rejected at once, while a
  // broken text starting with "{" sets downloaded and fails in the parser below.
  if (Trim(body).rfind('{', 0) != 0) {
    VLOG(LL_CRIT, "Can not download the Provider-List from " + url);
    (void)showErrorBox(getConfig_text(1));
    // Emptied so that the rejected text cannot be parsed as a list further down.
    body.clear();
  } else {
    list.downloaded = true;
  }
  JsonDoc doc = jsonParse(body);
  if (!doc || !doc->is_object()) {
    VLOG(LL_CRIT, "Invalid JSON in the Provider-List from " + url + ". Dialog will be empty.");
    return list;
  }
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const Json* value = &it.value();
    ProviderListEntry e;
    e.url = jsonGetString(value, "url", "");
    e.logo = jsonGetString(value, "logo", "");
    e.logoname = jsonGetString(value, "logoname", "");
    e.type = jsonGetString(value, "type", "");
    e.compatibility = jsonGetString(value, "compatibility", "");
    e.country = jsonGetString(value, "country", "");
    // Picking a name sends the password to its URL: only https ones are offered.
    if (isHttpsUrl(Trim(e.url))) {
      // The URL is stored as it came; trimming serves the test only.
      list.urls[it.key()] = e.url;
      list.names.push_back(it.key());
    }
    // Comes last because the move empties e, whose url is still needed above. Entries that are not
    // offered are kept here too.
    list.entries[it.key()] = std::move(e);
  }
  // Names that differ only in case keep the order in which the loop met them.
  std::stable_sort(list.names.begin(), list.names.end(),
                   [](const std::string& a, const std::string& b) { return asciiLower(a) < asciiLower(b); });
  return list;
}

std::vector<std::string> providerSelectorItems(const ProviderList& list) {
  // "Custom Provider" has to stay first: selector position 0 stands for it, and position n for
  // names[n - 1].
  std::vector<std::string> items{getConfig_text(2)};
  items.insert(items.end(), list.names.begin(), list.names.end());
  return items;
}

// A missing text member reads as "" and so fails like an empty one.
int64_t checkSetupConfiguration(const std::string& configJson) {
  JsonDoc doc = jsonParse(configJson);
  if (!doc || !doc->is_object()) return 59;
  const Json* root = doc.get();
  if (!jsonMemberOfType(root, "user", JSON_OBJECT)) return 59;
  if (!isHttpsUrl(Trim(jsonGetString(root, "providerUrl", "")))) return 59;
  if (jsonGetString(root, "providerData", "").empty()) return 59;
  if (jsonGetString(root, "providerName", "").empty()) return 59;
  return 0;
}

int64_t storeSetupResult(const SetupResult& result) {
  if (result.configJson.empty() || checkSetupConfiguration(result.configJson) != 0) return 99;
  // user and list point into doc, which must live until the last read. The check above guarantees
  // that user is not null.
  JsonDoc doc = jsonParse(result.configJson);
  const Json* user = jsonMemberOfType(doc.get(), "user", JSON_OBJECT);
  setSetting("vantixUser", jsonGetString(user, "userName", ""));
  setSetting("vantixPass", result.password);
  setSetting("email", jsonGetString(user, "mainEmail", ""));
  setSetting("name", jsonGetString(user, "realName", ""));
  std::string emails;
  if (const Json* list = jsonMemberOfType(user, "emails", JSON_ARRAY)) {
    for (const Json& e : *list) {
      // Members that are no strings are skipped without leaving a comma: "a", 5, "b" becomes
      // "a,b".
      if (!e.is_string()) continue;
      if (!emails.empty()) emails += ",";
      emails += e.get<std::string>();
    }
  }
  setSetting("emails", emails);
  setProxySettings(result.proxy);
  // A 99 from this call comes after the account keys and the proxy were already set.
  return applyProviderConfig(result.configJson) == 0 ? 0 : 99;
}

int64_t resetNoticeText(int64_t code) { return code == 0 || code == 5 || code == 54 ? 23 : 32; }

std::string lookupServiceUrl() {
  const KeyTable& t = keyTable();
  return "https://" + t.lookupHostPrefix + "1" + t.lookupHostSuffix + "/";
}

// The file name is appended directly, so siteUrl has to end with a slash.
std::string providerListUrl() { return keyTable().siteUrl + "providerlist.json"; }

std::string signUpPageUrl() { return keyTable().siteUrl + "index.php?PageID=portfolio-vantoro"; }

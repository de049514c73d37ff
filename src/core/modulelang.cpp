/*
 * Gives four modules a language table each, and passes that same table to the module's load and
 * text calls, so a text lookup reads what the last load left there.
 */
#include "core/modulelang.h"

LangTable& getConfigLang() {
  // Built on the first call, so static initialisers in other files can already use it.
  static LangTable t;
  return t;
}
LangTable& getProxyLang() {
  static LangTable t;
  return t;
}
LangTable& autoUpdateLang() {
  static LangTable t;
  return t;
}
LangTable& getSmtpLang() {
  static LangTable t;
  return t;
}

int64_t getConfig_loadLanguage(std::string_view locale) {
  return langLoadCarried(getConfigLang(), "getConfig", "lang/getConfig.txt", locale);
}
int64_t getProxy_loadLanguage(std::string_view locale) {
  return langLoadCarried(getProxyLang(), "getProxy", "lang/getProxy.txt", locale);
}
int64_t au_loadLanguage(std::string_view locale) {
  return langLoadCarried(autoUpdateLang(), "AutoUpdate", "lang/AutoUpdate.txt", locale);
}
int64_t getSMTP_loadLanguage(std::string_view locale) {
  return langLoadCarried(getSmtpLang(), "getSMTP", "lang/getSMTP.txt", locale);
}

// The text is returned by value, so a string the caller holds stays valid when another language is
// loaded.
std::string getConfig_text(int64_t id) { return langGetText(getConfigLang(), id); }
std::string getProxy_text(int64_t id) { return langGetText(getProxyLang(), id); }
std::string getSMTP_text(int64_t id) { return langGetText(getSmtpLang(), id); }

std::string au_text(int64_t id) { return langGetText(autoUpdateLang(), id); }
std::string au_textFmt(int64_t id, LangPairs pairs) { return langTextFmt(autoUpdateLang(), id, pairs); }

// The language tables of the setup wizard, the proxy and SMTP dialogs and the update check.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/lang.h"

LangTable& getConfigLang();   // "getConfig": account setup wizard
LangTable& getProxyLang();    // "getProxy": proxy dialog
LangTable& autoUpdateLang();  // "AutoUpdate": update check
LangTable& getSmtpLang();     // "getSMTP": SMTP dialog

// Each loads its module's carried table in the language. Return 0.
int64_t getConfig_loadLanguage(std::string_view locale);
int64_t getProxy_loadLanguage(std::string_view locale);
int64_t au_loadLanguage(std::string_view locale);
int64_t getSMTP_loadLanguage(std::string_view locale);

// Text `id` of the setup wizard's table ("?" beyond it).
std::string getConfig_text(int64_t id);
// Text `id` of the update check's table, and the same with its <NAME> and
// <VERSION> placeholders filled.
std::string au_text(int64_t id);
std::string au_textFmt(int64_t id, LangPairs pairs);

// Text `id` of the proxy dialog's table ("?" beyond it).
std::string getProxy_text(int64_t id);

// Text `id` of the SMTP assistant's table ("?" beyond it).
std::string getSMTP_text(int64_t id);

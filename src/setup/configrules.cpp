/*
 * Maps configuration keys and stored values to widgets and back, and searches the language table
 * by code or by name under its shared lock.
 */
#include "setup/configrules.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "core/lang.h"

ConfigWidget configWidgetFor(const ConfigKey& key) {
  // Hidden is tested first, so it wins over the other flags.
  if (key.flags & CK_HIDDEN) return CW_NONE;
  if (key.flags & CK_SWITCH) return CW_CHECKBOX;
  // The port is a number typed into a field; the only other shown number is
  // a choice among named modes.
  if ((key.flags & CK_NUMBER) && key.name != "smtpPort") return CW_CHOICE;
  return CW_TEXT;
}

// Leading digits decide: "2" gives true, "0", "" and "abc" give false.
bool checkedByValue(std::string_view value) {
  const std::string text(value);
  return std::strtoll(text.c_str(), nullptr, 10) != 0;
}

std::string valueOfChecked(bool checked) { return checked ? "1" : "0"; }

int64_t languageIndexOfCode(const LangTable& table, std::string_view code) {
  std::shared_lock<std::shared_mutex> lock(table.lock);
  // Stops at the shorter list, so an index is valid in both.
  for (size_t i = 0; i < table.codes.size() && i < table.names.size(); ++i)
    if (table.codes[i] == code) return static_cast<int64_t>(i);
  return -1;
}

std::string languageCodeOfName(const LangTable& table, std::string_view name) {
  std::shared_lock<std::shared_mutex> lock(table.lock);
  for (size_t i = 0; i < table.names.size() && i < table.codes.size(); ++i)
    if (table.names[i] == name) return table.codes[i];
  return "";
}

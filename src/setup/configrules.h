// The settings window's rules without a window: which widget shows a
// configuration key and how its value and the widget meet, and the language
// list of the language choice.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/configkeys.h"

struct LangTable;

// How a key of the configuration table appears in the settings window.
enum ConfigWidget : int64_t {
  CW_NONE = 0,      // not shown: neither loaded nor stored
  CW_CHECKBOX = 1,  // its state is the value's number; stored as "0" or "1"
  CW_CHOICE = 2,    // items carry a text number as data; the chosen item's data is stored
  CW_TEXT = 3,      // the text is the value (numeric fields too)
};
ConfigWidget configWidgetFor(const ConfigKey& key);

// The check box state a stored value gives (its number, 0 for none) and the
// value a state stores.
bool checkedByValue(std::string_view value);
std::string valueOfChecked(bool checked);

// The language choice: the position of the first language whose code is
// `code` (-1 when none), and the code of the first language whose display
// name is `name` ("" when none).
int64_t languageIndexOfCode(const LangTable& table, std::string_view code);
std::string languageCodeOfName(const LangTable& table, std::string_view name);

// The table of configuration keys: their names, flags and defaults.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Flag bits of a configuration key.
enum ConfigKeyFlag : int64_t {
  CK_TEXT = 1,        // a text field in the settings window
  CK_NUMBER = 2,      // digits with an optional sign; anything else becomes the default at load
  CK_SWITCH = 4,      // "0" or "1"
  CK_SECRET = 8,      // stored encrypted
  CK_HIDDEN = 16,     // not shown in the settings window
  CK_TRANSIENT = 32,  // never read or saved; always the default
  CK_ACCOUNT = 64,    // at its default after loading: the account setup starts
};

struct ConfigKey {
  std::string name;
  int64_t flags = 0;
  std::string defaultValue;
};

// The fixed check sentence whose encrypted form `keyTest` stores.
inline constexpr const char* keyTestText = "Vantoro can read the secrets of this settings file.";

// Rebuilds the table: the defaults that depend on the machine (home folder,
// language, screen size) are read now. Called once before the start-up runs.
void initConfigKeys();
// The 47 keys in their fixed order (built on first use when initConfigKeys
// has not run).
std::shared_ptr<const std::vector<ConfigKey>> configKeys();
// The key's entry, or null.
const ConfigKey* findConfigKey(const std::vector<ConfigKey>& table, std::string_view name);

// The size of the first screen, for the main window's default position: the
// table is built again with it (the GUI sets it as it starts, before the
// settings are read); without a display a common desktop size stands in. A
// size of nothing changes nothing.
void setScreenSizeForDefaults(int64_t width, int64_t height);

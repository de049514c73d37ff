// The settings file vantoro.ini: loading it into the settings map, saving it back, and resetting the client.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Result codes of this module besides 0.
enum SettingsResult : int64_t {
  SR_END_PROCESS = 1,    // loadSettings: the process must end now (with *endCode)
  SR_WRITE_FAILED = 70,  // saveSettings: the file could not be written; the old one stays
};

// Loads every configuration key into the settings map (file value, else the
// default), checks that the secrets can be decrypted, loads the application's
// language table, settles the box root, compiles the name patterns, fills the
// proxy values and, when the account keys are still at their defaults, runs
// the account setup. Returns 0, or SR_END_PROCESS when the process must end
// with *endCode (0: account setup needed while started minimised; 1: the
// setup did not complete).
[[nodiscard]] int64_t loadSettings(uint8_t reload, int64_t* endCode);

// Compiles the ignore pattern and the invalid-name pattern into the
// application state (the step of loadSettings; tests call it alone).
void compileNamePatterns();

// Writes every persisted key to the settings file (secrets encrypted), under
// one lock, through a temporary file that is renamed into place; the file is
// readable by the user only. 0, or SR_WRITE_FAILED after telling the user
// (an error box on the thread "main", application event 5 elsewhere).
[[nodiscard]] int64_t saveSettings();

// The account setup: 0 when it completed, 99 otherwise.
int64_t runAccountSetup();
// Tests put another procedure in place of runAccountSetup (empty: the real one).
void setAccountSetupProc(std::function<int64_t()> proc);

struct FontSpec {
  std::string name;
  float size = 0;
};
// "FreeSans" at 10.0 for every locale. Returns 0.
int64_t defaultFontFor(FontSpec& font, std::string_view locale);
// Where loading hands the window font it chose: the windows install it
// before the settings are loaded; without windows the font goes nowhere.
using WindowFontProc = void (*)(const FontSpec& font);
void setWindowFontProc(WindowFontProc proc);

// ---- the file format, for the loader and for tests ----

// The key/value lines of a settings file's bytes as they are read: a UTF-8
// byte-order mark means UTF-8, otherwise bytes are Latin-1; comment lines
// (";") and lines without "=" are skipped; nothing after the first group
// header ("[") is seen. In file order, duplicates included.
std::vector<std::pair<std::string, std::string>> parseSettingsText(std::string_view bytes);
// The value of the first line whose key matches (ASCII case ignored).
bool findSettingsValue(const std::vector<std::pair<std::string, std::string>>& lines, std::string_view key,
                       std::string* value);

// The secrets' cipher: "ecb-tf-256" under the machine-bound key, empty IV.
// "" on failure (code in *error).
std::string encryptSetting(const std::string& plain, int64_t* error);
std::string decryptSetting(const std::string& cipherHex, int64_t* error);

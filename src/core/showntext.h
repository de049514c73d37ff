// Texts from outside (other members' file, folder and box names, member
// names and addresses, the provider's words) in the form the windows show
// them: nothing in them reorders what is shown, hides what it is or widens
// a window past the screen. Display only: what is stored, sent or written to
// disk stays as it came.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// The most characters of a name shown on one line; longer names keep their
// start and their end, where the extension says what a file is. A list cell
// (which the list ellipsizes further to its column's width):
inline constexpr size_t kShownNameChars = 128;
// A grid cell (a grid's column grows to its widest cell):
inline constexpr size_t kShownGridChars = 64;
// A combo box item (a combo box is as wide as its widest item, and a filter
// row holds several side by side):
inline constexpr size_t kShownItemChars = 40;

// A name made safe to show on one line. Bytes that are not UTF-8 become
// U+FFFD; a tab, line feed or carriage return becomes a blank. The
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069), the characters that take no room (U+00AD, U+200B to U+200D,
// U+2060, U+FEFF), the line and paragraph separators and every other control
// character are shown by their code: "report\u202Efdp.exe" reads
// "report<U+202E>fdp.exe", never "reportexe.pdf". A name of more than
// `maxChars` characters (0: no limit) keeps its first and last characters
// around "…", `maxChars` in all.
std::string shownName(std::string_view name, size_t maxChars = kShownNameChars);

// A text of several lines (a message, a notice, a label) made safe the same
// way, with its line feeds, carriage returns and tabs kept and nothing cut.
std::string shownText(std::string_view text);

// Whether the text holds a character that the forms above show by its code
// (a control, a bidirectional control, a character that takes no room): a
// name that becomes a folder on disk must not carry one.
bool hasHiddenCharacters(std::string_view text);

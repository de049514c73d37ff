// Texts from outside (other members' file, folder and box names, member
// names and addresses, the provider's words) in the form the windows show
// them: nothing in them reorders what is shown, hides what it is or widens
// a window past the screen. Display only: what is stored, sent or written to
// disk stays as it came.
#pragma once
#include <cstddef>
#include <cstdint>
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

// Characters that show nothing of themselves. Controls: C0, DEL and C1.
// Format characters (Unicode's category Cf: the bidirectional controls
// U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069, the zero
// width space U+200B, the word joiner U+2060, the byte order mark U+FEFF,
// the soft hyphen U+00AD, the tag characters and the like) and the line and
// paragraph separators U+2028 and U+2029. Joiners: U+200C and U+200D, which
// are format characters too but shape the letters of several scripts and the
// emoji sequences around them. The display form and the log both go by it.
enum class UnseenKind { none, control, format, joiner };
UnseenKind unseenKind(int32_t codePoint);

// A name made safe to show on one line. Bytes that are not UTF-8 become
// U+FFFD; a tab, line feed or carriage return becomes a blank. Every other
// unseen character (see unseenKind) is shown by its code: "report\u202Efdp.exe" reads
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

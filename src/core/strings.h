// Small text helpers shared by every subsystem: hex and Base64 decoding, splitting, key=value look-up, e-mail checks and regular expressions.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Texts are UTF-8 in std::string. Where a helper counts characters it counts
// Unicode code points, not bytes.

// The text whose UTF-8 bytes the hex digits spell (up to the first zero byte).
// Non-hex characters are not rejected; an odd last digit is dropped.
std::string HexToString(std::string_view hex);

// How decoded bytes are read as text.
enum TextFormat : int64_t {
  TF_UTF8 = 0,     // UTF-8
  TF_LATIN1 = 1,   // one byte per character (ISO 8859-1)
  TF_UTF16LE = 2,  // UTF-16 little-endian
};

// Decodes Base64 ("-" and "_" accepted for "+" and "/", line breaks and tabs
// skipped, "=" ends the data) and reads the bytes as text in `format`, up to
// the first zero byte (zero unit for UTF-16).
std::string Base64DecodeString(std::string_view text, TextFormat format);

// Writes one byte per two hex digits (one digit at the end of an odd text) to
// `memory`, which must hold (hex.size() + 1) / 2 bytes. Returns 0.
int64_t HexToMemory(std::string_view hex, void* memory);

// The hex text as a signed 64-bit value (wrapping); non-hex characters are
// not rejected.
int64_t HexToInt(std::string_view hex);

// A random text of `length` letters and digits from the calling thread's own
// (non-cryptographic) generator. Never use it for secrets.
std::string RandomString(int64_t length);

// The parts of `text` between each `separator` character, in order: "a||b"
// gives "a", "", "b"; "" gives one empty part.
std::vector<std::string> splitOn(std::string_view text, char separator);

// Percent-escapes every byte as "%XX" (upper-case hex) except the unreserved
// characters (letters, digits, "-", ".", "_", "~") and those in `alsoPlain`.
std::string percentEscaped(std::string_view bytes, std::string_view alsoPlain = "");

// ASCII letters compared without regard to case; every other byte exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// True when `url` starts with "https://" (letter case ignored) and has more after it.
bool isHttpsUrl(std::string_view url);

// Splits `text` at every `separator`: parts[0] is "", parts[1..count+1] are the
// fields. Returns 0.
int64_t SplitString(std::string_view text, std::string_view separator, std::vector<std::string>& parts);

// The trimmed value of the first "key=" (compared in lower case) up to the next
// line feed; "" when the key is absent.
std::string GetKeyValue(std::string_view text, std::string_view key);

// 0 when the address is valid, 77 when not. Extended mode also accepts "@"
// followed by a domain (an address naming a whole domain).
[[nodiscard]] int64_t CheckEmail(const std::string& address, bool extended);

// The address as given when it is not valid; "" when it is valid or empty.
std::string InvalidEmailOrEmpty(const std::string& address, bool extended);

// The text without its first (last) `count` characters; "" when count is not
// below the length.
std::string DropLeft(std::string_view text, int64_t count);
std::string DropRight(std::string_view text, int64_t count);

// The text repeated `count` times; "" for a count below 1.
std::string RepeatString(int64_t count, std::string_view text);

// 1 when every character is a decimal digit (a leading sign allowed with the
// flag), else 0; 1 for "".
int64_t IsAllDigits(std::string_view text, bool allowSign);

// The text without blanks (" ") at both ends; tabs and line ends stay.
std::string Trim(std::string_view text);
// The text without blanks, tabs, CR and LF at both ends.
std::string trimWhitespace(std::string_view text);
// The text with A-Z turned into a-z; other bytes unchanged.
std::string asciiLower(std::string text);
// The path without trailing "/" ("/" itself stays).
std::string withoutTrailingSlash(std::string path);

// A number as log lines show it: decimal; hex in lower or upper case, a
// negative value as its 64-bit two's complement ("ffffffffffffffff" for -1).
std::string numText(int64_t value);
std::string hexText(int64_t value);
std::string hexTextUpper(int64_t value);

// Replaces every occurrence of `from` (not empty) by `to`, left to right; the
// inserted text is not searched again.
void replaceAll(std::string& text, std::string_view from, std::string_view to);

// Number of characters (code points) of a UTF-8 text; a byte that starts no
// valid sequence counts as one, as nextCodePoint passes it alone.
int64_t CharCount(std::string_view text);

// Decodes the UTF-8 sequence at `i` and moves `i` past it. Returns the code
// point, or -1 for a byte that starts no valid sequence (overlong forms,
// surrogates and values beyond U+10FFFF included), which `i` passes alone.
int32_t nextCodePoint(std::string_view s, size_t& i);

// Whether `s` is text: UTF-8 throughout (every sequence nextCodePoint reads).
bool isUtf8Text(std::string_view s);

// Appends the UTF-8 form of one code point (U+FFFD for values that are not
// scalar values).
void AppendUtf8(std::string& out, uint32_t codePoint);

// A compiled regular expression (PCRE2). Copies share the compiled code; a
// pattern that did not compile matches nothing.
struct RegexPattern {
  std::shared_ptr<void> code;  // pcre2_code_8, freed with the last copy
  bool valid() const { return code != nullptr; }
};

enum RegexFlags : int64_t {
  RX_NONE = 0,
  RX_CASELESS = 1,
  RX_MULTILINE = 2,
  RX_DOLLAR_ENDONLY = 4,  // "$" matches only at the very end, not before a final line feed
  RX_DOTALL = 8,          // "." matches line ends too
  RX_ANYCRLF = 16,        // CR, LF and CR LF all end a line for "$"
};

// Compiles `pattern` in byte mode (no UTF-8 check of the subject); logs a CRIT
// line with the compiler's message when it fails, and hands that message to
// `error` when given.
RegexPattern compileRegex(const std::string& pattern, int64_t flags, std::string* error = nullptr);

// Finds the first match in `subject`. Returns true and fills `groups` (group 0
// the whole match; an unset group is "") when it matches.
bool regexSearch(const RegexPattern& pattern, std::string_view subject, std::vector<std::string>* groups = nullptr);

// Number of non-overlapping matches in `subject`, counting at most `limit`;
// the first match's text goes to `first` when given.
int64_t regexMatchCount(const RegexPattern& pattern, std::string_view subject, int64_t limit,
                        std::string* first = nullptr);

/*
 * Handles text as raw bytes: decodes and encodes UTF-8, reads hex and Base64, splits, trims and
 * escapes, and wraps PCRE2 for pattern matching and e-mail checks. The functions that count
 * characters step through nextCodePoint, which moves on by at least one byte even over bad input,
 * so their loops end on any text. The ASCII lowering helpers keep the byte length, so an offset
 * found in a lowered copy fits the original. Patterns come from compileRegex and can then be
 * matched repeatedly; the e-mail patterns are built on first use and kept for the process.
 */
#include "core/strings.h"

#include <cctype>
#include <cstdio>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>
#include <random>

#include "core/log.h"
#include "core/result.h"

namespace {

// Bytes from 0x80 up pass through unchanged, so UTF-8 sequences survive the lowering.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAsciiText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Byte offset of the character at index `chars` (counting from 0); the text's
// size when it has fewer characters. Characters as nextCodePoint reads them.
size_t byteOffsetOfChar(std::string_view text, int64_t chars) {
  size_t i = 0;
  for (int64_t seen = 0; seen < chars && i < text.size(); ++seen) (void)nextCodePoint(text, i);
  return i;
}

}  // namespace

bool isUtf8Text(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (nextCodePoint(s, i) < 0) return false;
  return true;
}

// Surrogates and values above 0x10FFFF are written as U+FFFD, so the appended bytes are
// well-formed UTF-8. U+20AC takes the three-byte branch: E0|2, 80|02, 80|2C give E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads the character at s[i] and moves i past it. The caller must ensure i < s.size(). A bad
// sequence returns -1 and moves i by one byte only, so the bytes after it are read afresh: E2 41
// 42 gives -1, then 'A', then 'B'.
int32_t nextCodePoint(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Only C2-F4 lead a sequence: C0 and C1 could only start overlong forms,
  // F5-FF values beyond Unicode or no UTF-8 at all. Read as leads, they would
  // swallow the bytes after them (F5 9B 9B would pass as U+56DB), and a byte
  // such as 9B, a control on an 8-bit terminal, would reach the log unescaped.
  const int len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  // A sequence cut off by the end of the text counts as bad, which also keeps the loop below
  // within the view.
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return -1;
  }
  // Strips the length marker from the lead byte, leaving 5, 4 or 3 payload bits; each continuation
  // byte adds 6 more.
  int32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are not characters.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += static_cast<size_t>(len);
  return cp;
}

// A stray byte counts as one character, the same reckoning as byteOffsetOfChar, so DropLeft and
// DropRight can combine the two.
int64_t CharCount(std::string_view text) {
  int64_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) (void)nextCodePoint(text, i);
  return n;
}

// Decodes pairs of hex digits up to the first 00 pair; an odd digit at the end is ignored.
std::string HexToString(std::string_view hex) {
  std::string out;
  auto digit = [](unsigned char c) -> int {
    // The low five bits tell digits from letters in either case: '0' to '9' give 16 to 25 and use
    // their low four bits, while 'A' and 'a' both give 1, plus 9 makes 10.
    int low5 = c & 31;
    return low5 >= 7 ? (c & 15) : low5 + 9;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int byte = ((digit(static_cast<unsigned char>(hex[i])) << 4) + digit(static_cast<unsigned char>(hex[i + 1]))) & 0xFF;
    if (byte == 0) break;
    out += static_cast<char>(byte);
  }
  return out;
}

// Decodes to bytes first, in the standard or the URL alphabet, then turns them into UTF-8
// according to the format. The text ends at the first zero character in each of the formats
// handled below.
std::string Base64DecodeString(std::string_view text, TextFormat format) {
  if (text.empty()) return "";
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z')
      v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z')
      v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9')
      v = ch - '0' + 52;
    else if (ch == '+' || ch == '-')
      v = 62;
    else if (ch == '/' || ch == '_')
      v = 63;
    else if (ch == '=')
      break;
    else
      continue;  // line breaks, tabs and anything else between groups
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Six bits come in per character and eight go out. "TWE=" holds 12 bits after 'W' and emits
    // 'M', leaving 4; 'E' makes 10 and emits 'a', and the 2 bits left over are dropped at '='.
    // Older bits running off the top of acc are already written.
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }

  std::string out;
  switch (format) {
    // The bytes are passed on as they are, without a check that they form valid UTF-8.
    case TF_UTF8: {
      size_t z = bytes.find('\0');
      return z == std::string::npos ? bytes : bytes.substr(0, z);
    }
    case TF_LATIN1:
      // Each Latin-1 byte equals its code point, so those from 0x80 up grow to two bytes.
      for (unsigned char c : bytes) {
        if (c == 0) break;
        AppendUtf8(out, c);
      }
      return out;
    case TF_UTF16LE: {
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t u = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (u == 0) break;
        // A high surrogate is joined with the low one after it: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = U+1F600. One without a partner falls through to AppendUtf8, which writes
        // U+FFFD.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
          uint32_t lo = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            i += 2;
            continue;
          }
        }
        AppendUtf8(out, u);
      }
      return out;
    }
  }
  return out;
}

// Reads hex digits of either case; empty text gives 0, and beyond 16 digits only the low 64 bits
// remain. Characters are not checked, so the caller must pass hex digits only.
int64_t HexToInt(std::string_view hex) {
  uint64_t value = 0;  // unsigned so that the wrap is defined
  for (char ch : hex) {
    uint64_t c = static_cast<unsigned char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    // c / 64 is 0 for digits and 1 for letters, so 'A' (65) becomes 65 - 48 - 7 = 10; "1F" gives 1
    // * 16 + 15 = 31.
    value = value * 16 + c - 48 - 7 * (c / 64);
  }
  return static_cast<int64_t>(value);
}

// Writes one byte per two digits, rounded up, with no terminator; the caller must provide that
// much room. A single last digit becomes a byte of its own: "ABC" writes AB 0C.
int64_t HexToMemory(std::string_view hex, void* memory) {
  auto* out = static_cast<unsigned char*>(memory);
  for (size_t i = 0; i < hex.size(); i += 2) *out++ = static_cast<unsigned char>(HexToInt(hex.substr(i, 2)) & 0xFF);
  return 0;
}

std::string RandomString(int64_t length) {
  // One generator per thread, so concurrent callers share no state and need no lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  std::string out;
  if (length < 1) return out;
  std::uniform_int_distribution<int> pct(0, 100), letter(0, 25), digit(0, 9);
  for (int64_t i = 0; i < length; ++i) {
    if (pct(gen) >= 50) {
      char c = static_cast<char>('A' + letter(gen));
      if (pct(gen) >= 50) c = lowerAscii(c);
      out += c;
    } else {
      out += static_cast<char>('0' + digit(gen));
    }
  }
  return out;
}

// Puts an empty entry at index 0, so the pieces count from 1: "a,b" split at "," gives "", "a",
// "b". An empty separator yields the whole text as piece 1. Earlier contents of parts are
// discarded.
int64_t SplitString(std::string_view text, std::string_view separator, std::vector<std::string>& parts) {
  parts.clear();
  parts.emplace_back();
  if (separator.empty()) {
    parts.emplace_back(text);
    return 0;
  }
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.emplace_back(text.substr(start));
  return 0;
}

std::string GetKeyValue(std::string_view text, std::string_view key) {
  std::string lower = lowerAsciiText(text);
  std::string needle = lowerAsciiText(key) + "=";
  // Searched in the lowered copy but cut from the original, so the value keeps its case. The first
  // match counts, and the value runs to the line feed or the end of the text.
  size_t at = lower.find(needle);
  if (at == std::string::npos) return "";
  size_t start = at + needle.size();
  size_t end = text.find('\n', start);
  return Trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text; otherwise replacing "a" with "aa" would never end.
    pos += to.size();
  }
}

// Removes spaces only; tabs and line ends stay, unlike in trimWhitespace.
std::string Trim(std::string_view text) {
  size_t b = text.find_first_not_of(' ');
  if (b == std::string_view::npos) return "";
  size_t e = text.find_last_not_of(' ');
  return std::string(text.substr(b, e - b + 1));
}

std::string trimWhitespace(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t b = text.find_first_not_of(blanks);
  if (b == std::string_view::npos) return "";
  return std::string(text.substr(b, text.find_last_not_of(blanks) - b + 1));
}

std::string asciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A lone "/" stays, so the root folder does not turn into an empty path.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string numText(int64_t value) { return std::to_string(value); }

// Negative values come out as their two's complement, so -1 gives sixteen f's.
std::string hexText(int64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string hexTextUpper(int64_t value) {
  // Written out by hand: a rescan asks for one per entry, and the formatted
  // print cost more than the rest of the entry's line.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Sixteen digits hold any 64-bit value. They are filled from the end, lowest digit first, and
  // the length is passed along because there is no terminator. The do loop runs at least once, so
  // 0 gives "0".
  char buf[16];
  char* end = buf + sizeof buf;
  char* p = end;
  auto v = static_cast<uint64_t>(value);
  do {
    *--p = kDigits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  return std::string(p, static_cast<size_t>(end - p));
}

// On failure the result holds no code, the message goes to `error` if given, and the position is
// logged. The match functions treat such a pattern as matching nothing.
RegexPattern compileRegex(const std::string& pattern, int64_t flags, std::string* error) {
  // PCRE2_UTF is not among the options, so unless the pattern itself turns it on, "." and classes
  // work on single bytes and subjects need not be valid UTF-8.
  uint32_t options = 0;
  if (flags & RX_CASELESS) options |= PCRE2_CASELESS;
  if (flags & RX_MULTILINE) options |= PCRE2_MULTILINE;
  if (flags & RX_DOLLAR_ENDONLY) options |= PCRE2_DOLLAR_ENDONLY;
  if (flags & RX_DOTALL) options |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE offset = 0;
  // Stays null without RX_ANYCRLF, which makes PCRE2 use its built-in newline setting.
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> cc(nullptr, &pcre2_compile_context_free);
  if (flags & RX_ANYCRLF) {
    cc.reset(pcre2_compile_context_create(nullptr));
    if (cc) pcre2_set_newline(cc.get(), PCRE2_NEWLINE_ANYCRLF);
  }
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset,
                                   cc.get());
  RegexPattern out;
  if (!code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    if (error) *error = reinterpret_cast<const char*>(msg);
    VLOG(LL_CRIT, "Cannot compile pattern [" + pattern + "] at " + std::to_string(offset) + ": " +
                      reinterpret_cast<const char*>(msg));
    return out;
  }
  // Compiled to machine code where the system allows it: the folder scans
  // ask the ignore and invalid-name patterns about every entry of a box on
  // each rescan. Where it is refused the match interprets, with the same
  // results.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  // The deleter carries the real type, so the last holder frees the code through PCRE2 although
  // the pointer is void.
  out.code = std::shared_ptr<void>(code, [](void* p) { pcre2_code_free(static_cast<pcre2_code*>(p)); });
  return out;
}

// Counts matches that do not overlap, stopping at `limit`. `first` receives the text of the first
// match and is left untouched when there is none.
int64_t regexMatchCount(const RegexPattern& pattern, std::string_view subject, int64_t limit, std::string* first) {
  if (!pattern.valid()) return 0;
  auto* code = static_cast<pcre2_code*>(pattern.code.get());
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  if (!md) return 0;
  int64_t count = 0;
  PCRE2_SIZE start = 0;
  // start may equal the size, so an empty match at the very end counts too: "x*" on "abc" matches
  // at 0, 1, 2 and 3, which makes 4.
  while (count < limit && start <= subject.size()) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md.get(),
                         nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    if (count == 0 && first) first->assign(subject.substr(ov[0], ov[1] - ov[0]));
    ++count;
    start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;  // an empty match moves on by one byte
  }
  return count;
}

// With `groups`, entry 0 is the whole match and the capture groups follow by number. They are left
// as they were when nothing matches.
bool regexSearch(const RegexPattern& pattern, std::string_view subject, std::vector<std::string>* groups) {
  if (!pattern.valid()) return false;
  auto* code = static_cast<pcre2_code*>(pattern.code.get());
  if (!groups) {
    // A yes/no question needs no groups: one small match block per thread
    // serves every pattern (a match reports 0 when the block is too small).
    thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> small(
        pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
    if (small)
      return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, small.get(),
                         nullptr) >= 0;
  }
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  if (!md) return false;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.get(), nullptr);
  // Errors such as an exceeded match limit are negative as well and read as no match.
  if (rc < 0) return false;
  if (groups) {
    groups->clear();
    // The block was sized from the pattern, so the count depends on the pattern alone. A group
    // that took no part gives an empty string, and later groups keep their index.
    uint32_t count = pcre2_get_ovector_count(md.get());
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    for (uint32_t i = 0; i < count; ++i) {
      if (ov[2 * i] == PCRE2_UNSET)
        groups->emplace_back();
      else
        groups->emplace_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
  }
  return true;
}

namespace {

// Both e-mail patterns end with this domain part.
const char* const kDomainPart =
    "@(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?\\.)+[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?$";
const char* const kAtom = "[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+";

// The extended pattern has nothing before the "@" and so matches a bare domain such as
// "@example.com". Each pattern has its own flag and is compiled only when first asked for.
const RegexPattern& emailPattern(bool extended) {
  static std::once_flag onceStrict, onceExtended;
  static RegexPattern strict, ext;
  // "$" must not accept a trailing line feed: an address with a line end would
  // otherwise pass and later split a mail header.
  if (extended) {
    std::call_once(onceExtended, [] { ext = compileRegex(std::string("^") + kDomainPart, RX_DOLLAR_ENDONLY); });
    return ext;
  }
  std::call_once(onceStrict, [] {
    strict = compileRegex(std::string("^") + kAtom + "(?:\\." + kAtom + ")*" + kDomainPart, RX_DOLLAR_ENDONLY);
  });
  return strict;
}

}  // namespace

// Returns 0 for a valid address and 77 (RC_INVALID) otherwise. `extended` accepts bare domains in
// addition to full addresses. The domain needs at least one dot, so "a@localhost" fails.
int64_t CheckEmail(const std::string& address, bool extended) {
  size_t ats = 0;
  for (char c : address)
    if (c == '@') ++ats;
  if (address.empty() || ats != 1) return RC_INVALID;
  if (extended && regexSearch(emailPattern(true), address)) return 0;
  return regexSearch(emailPattern(false), address) ? 0 : 77;
}

// An empty result means there is nothing to complain about, which includes empty input. The check
// ignores surrounding spaces, but a refused address comes back untrimmed.
std::string InvalidEmailOrEmpty(const std::string& address, bool extended) {
  if (address.empty()) return "";
  return CheckEmail(Trim(address), extended) == 0 ? "" : address;
}

// Counts characters, not bytes: dropping 1 from "äbc" skips two bytes and leaves "bc". A negative
// count drops nothing.
std::string DropLeft(std::string_view text, int64_t count) {
  if (count < 0) count = 0;
  if (count >= CharCount(text)) return "";
  return std::string(text.substr(byteOffsetOfChar(text, count)));
}

std::string DropRight(std::string_view text, int64_t count) {
  if (count < 0) count = 0;
  int64_t len = CharCount(text);
  if (count >= len) return "";
  // Keeps the first len - count characters, so the cut falls between characters, not inside one.
  return std::string(text.substr(0, byteOffsetOfChar(text, len - count)));
}

std::string RepeatString(int64_t count, std::string_view text) {
  std::string out;
  for (int64_t i = 0; i < count; ++i) out += text;
  return out;
}

// Empty text gives 1, as does a sign alone when allowSign is set; callers that need a number must
// test for these themselves.
int64_t IsAllDigits(std::string_view text, bool allowSign) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') continue;
    if (i == 0 && allowSign && (c == '+' || c == '-')) continue;
    return 0;
  }
  return 1;
}

// Keeps empty pieces and returns at least one: "a,,b" gives "a", "", "b", and empty text gives one
// empty piece. Unlike SplitString it puts no extra entry in front.
std::vector<std::string> splitOn(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

bool isHttpsUrl(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  // Requires at least one character after the scheme and keeps the loop within the view; what
  // follows the scheme is not examined.
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

// Escapes byte by byte, so "ä" becomes "%C3%A4". Characters in alsoPlain stay as they are, for
// instance "/" to keep a path's separators. "%" is escaped unless listed there, so escaping twice
// changes the text again.
std::string percentEscaped(std::string_view bytes, std::string_view alsoPlain) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || alsoPlain.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Folds only A to Z, so "Ä" and "ä" differ. Folding never changes the length, which is why unequal
// sizes settle it at once.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

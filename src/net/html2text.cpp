// Plain-text rendering of an HTML mail body.
#include "net/html2text.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/strings.h"

namespace {

// Touches only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCaseAt(const std::string& s, size_t at, std::string_view needle) {
  // A needle that would run past the end is no match; this keeps every index in the loop within s.
  if (at + needle.size() > s.size()) return false;
  for (size_t i = 0; i < needle.size(); ++i) {
    if (lowerAscii(s[at + i]) != lowerAscii(needle[i])) return false;
  }
  return true;
}

size_t findNoCase(const std::string& s, std::string_view needle, size_t from) {
  // An empty needle counts as not found. Otherwise it would match everywhere and loops that step
  // by its length would never advance.
  if (needle.empty() || needle.size() > s.size()) return std::string::npos;
  for (size_t i = from; i + needle.size() <= s.size(); ++i) {
    if (equalNoCaseAt(s, i, needle)) return i;
  }
  return std::string::npos;
}

// Replaces every non-overlapping occurrence, left to right; the replacement is
// never searched again, so a replacement that contains the needle is safe.
void replaceAll(std::string& s, std::string_view needle, std::string_view with, bool ignoreCase) {
  if (needle.empty()) return;
  std::string out;
  size_t pos = 0;
  bool changed = false;
  while (true) {
    size_t hit = ignoreCase ? findNoCase(s, needle, pos) : s.find(needle, pos);
    if (hit == std::string::npos) break;
    // Copies the untouched text between the previous hit and this one. Building a second string
    // keeps many replacements from shifting the tail each time.
    out.append(s, pos, hit - pos);
    out.append(with);
    pos = hit + needle.size();
    changed = true;
  }
  // With no hit s keeps its content, and the copying is saved.
  if (!changed) return;
  out.append(s, pos, std::string::npos);
  s.swap(out);
}

// Gives at least one element, and empty pieces are kept: "a||b" yields "a", "" and "b". Callers
// therefore skip empty names.
std::vector<std::string> splitBar(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t bar = list.find('|', start);
    if (bar == std::string::npos) {
      out.push_back(list.substr(start));
      return out;
    }
    out.push_back(list.substr(start, bar - start));
    start = bar + 1;
  }
}

std::string utf8Of(uint32_t cp) {
  std::string s;
  AppendUtf8(s, cp);
  return s;
}

struct Entity {
  // The complete reference with its "&" and ";", so plain text replacement is enough.
  std::string name;
  uint32_t codePoint;
  // False for the letters, where case carries meaning: "&Eacute;" and "&eacute;" are different
  // characters.
  bool anyCase;
};

// The named references in the order they are replaced. The order matters:
// "&amp;" comes after the letters and before the rest of the last group and
// the numeric references, so an escaped reference resolves in one call.
const std::vector<Entity>& entityTable() {
  static const std::vector<Entity> table = [] {
    std::vector<Entity> t;
    t.push_back({"&reg;", 0xAE, true});
    t.push_back({"&copy;", 0xA9, true});
    // The Latin-1 letters U+00C0..U+00FF (without the multiplication and
    // division signs), matched in their exact spelling.
    static const char* const letters[] = {
        "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",
        "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
        "Ouml",   "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
        "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
        "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "oslash",
        "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
    uint32_t cp = 0xC0;
    for (const char* name : letters) {
      // The code point follows from a name's place in the list, so adding or removing a name
      // shifts all those after it. Example: "Ouml" is the 23rd name and gets 0xD6; the counter
      // then stands at 0xD7, is moved to 0xD8, and "Oslash" gets that.
      if (cp == 0xD7 || cp == 0xF7) ++cp;
      t.push_back({std::string("&") + name + ";", cp, false});
      ++cp;
    }
    // What stands after "&amp;" can still be produced by it: "&amp;nbsp;" becomes "&nbsp;" and
    // then a blank. What stands before cannot: "&amp;quot;" ends as the text "&quot;". Moving an
    // entry across that point changes results.
    const Entity rest[] = {
        {"&Cent;", 0xA2, true},   {"&pound;", 0xA3, true},  {"&curren;", 0xA4, true}, {"&Yen;", 0xA5, true},
        {"&brvbar;", 0xA6, true}, {"&sect;", 0xA7, true},   {"&uml;", 0xA8, true},    {"&ordf;", 0xAA, true},
        {"&laquo;", 0xAB, true},  {"&macr;", 0xAF, true},   {"&deg;", 0xB0, true},    {"&plusmn;", 0xB1, true},
        {"&sup2;", 0xB2, true},   {"&sup3;", 0xB3, true},   {"&acute;", 0xB4, true},  {"&micro;", 0xB5, true},
        {"&para;", 0xB6, true},   {"&middot;", 0xB7, true}, {"&cedil;", 0xB8, true},  {"&sup1;", 0xB9, true},
        {"&ordm;", 0xBA, true},   {"&raquo;", 0xBB, true},  {"&frac14;", 0xBC, true}, {"&frac12;", 0xBD, true},
        {"&frac34;", 0xBE, true}, {"&iquest;", 0xBF, true}, {"&mdash;", '-', true},   {"&divide;", 0xF7, true},
        {"&oslash;", 0xF8, true}, {"&quot;", '"', false},   {"&amp;", '&', true},     {"&nbsp;", ' ', true},
        {"&bull;", 0x2022, true}, {"&tilde;", '~', true},   {"&trade;", 0x2122, true}, {"&oelig;", 0x153, true},
        {"&iexcl;", 0xA1, true},  {"&brkbar;", 0xA6, true},
    };
    for (const Entity& e : rest) t.push_back(e);
    return t;
  }();
  return table;
}

// Reads a number the way the program reads numbers everywhere: blanks and tabs
// skipped, an optional sign, then decimal digits, "$" and hex digits or "%"
// and binary digits, up to the first other character; nothing readable is 0.
int64_t readNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i < s.size() && s[i] == '%') {
    base = 2;
    ++i;
  }
  // Saturate well above the last code point: anything larger is no character anyway.
  const int64_t cap = int64_t{1} << 40;
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else break;
    // Ends a binary number at the digits 2 to 9: "%102" reads "10" and gives 2.
    if (digit >= base) break;
    value = value * base + digit;
    // Clamping at each digit prevents overflow however long the input is: before the clamp, value
    // is at most 2^40 * 16 + 15, far below the limit of int64_t.
    if (value > cap) value = cap;
  }
  return negative ? -value : value;
}

}  // namespace

// Both lists hold names separated by bars, such as "script|style". Whole elements go first,
// content included, while their tags are still there to mark the ends; then single tags are
// removed and the text between them is kept.
std::string htmlStripElements(const std::string& html, const std::string& tagOnlyList,
                              const std::string& wholeElementList) {
  std::string s = html;
  if (!wholeElementList.empty()) {
    for (const std::string& name : splitBar(wholeElementList)) {
      if (name.empty()) continue;
      const std::string open = "<" + name;
      const std::string close = name + ">";
      // open and close are equally long, so end + len is the position just after the closing ">".
      // Example: in "a<b>x</b>c" with the name "b", start is 1 and the search from 3 skips the
      // "b>" of the opening tag and finds the one at 7; the eight characters from 1 go, leaving
      // "ac".
      const size_t len = open.size();
      size_t pos = 0;
      while (true) {
        size_t start = findNoCase(s, open, pos);
        if (start == std::string::npos) break;
        size_t end = findNoCase(s, close, start + len);
        if (end == std::string::npos || end <= start) {
          // No closing part follows, so this opening stays in the text and the search goes on
          // behind it.
          pos = start + 1;
          continue;
        }
        const std::string piece = s.substr(start, end + len - start);
        replaceAll(s, piece, "", true);
        // The removal can take out equal pieces elsewhere and shift the text, so old positions are
        // void. Starting over still ends, because each removal shortens s.
        pos = 0;
      }
    }
  }
  if (!tagOnlyList.empty()) {
    for (const std::string& name : splitBar(tagOnlyList)) {
      if (name.empty()) continue;
      // Handles the opening and the closing form separately, so a tag without a partner is removed
      // as well.
      for (const std::string& open : {"<" + name, "</" + name}) {
        while (true) {
          size_t start = findNoCase(s, open, 0);
          if (start == std::string::npos) break;
          size_t end = s.find('>', start);
          // A tag that never ends stays where it is; the rest of the text is kept.
          if (end == std::string::npos) break;
          const std::string piece = s.substr(start, end + 1 - start);
          replaceAll(s, piece, "", true);
        }
      }
    }
  }
  return s;
}

// Named references go first and numeric ones second, so "&amp;#65;" becomes "&#65;" and then "A".
// withLtGt is for callers that want the angle brackets too; htmlToText passes false and decodes
// them itself after its tag pass.
std::string htmlDecodeEntities(const std::string& text, bool withLtGt) {
  std::string s = text;
  for (const Entity& e : entityTable()) {
    // Every name begins with "&", so once none is left the rest of the table cannot match.
    if (s.find('&') == std::string::npos) break;
    replaceAll(s, e.name, utf8Of(e.codePoint), e.anyCase);
  }
  size_t pos = 0;
  while (true) {
    size_t amp = s.find("&#", pos);
    if (amp == std::string::npos) break;
    size_t semi = s.find(';', amp);
    if (semi == std::string::npos) break;  // no reference can end any more
    // Takes what lies between "&#" and ";": "&#8226;" has amp 0 and semi 6, so the four characters
    // "8226" are read and U+2022 is written.
    int64_t code = readNumber(std::string_view(s).substr(amp + 2, semi - amp - 2));
    std::string repl;
    // For the value 0 repl stays empty and the reference simply disappears.
    if (code != 0) {
      // Not a Unicode scalar value: the replacement character stands in.
      bool scalar = code > 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
      AppendUtf8(repl, scalar ? static_cast<uint32_t>(code) : 0xFFFD);
    }
    s.replace(amp, semi + 1 - amp, repl);
    // Goes on at the replacement, not behind it, so a "&" just written can start a new reference:
    // "&#38;#65;" becomes "&#65;" and then "A". The text shrinks each time, so the loop ends.
    pos = amp;
  }
  if (withLtGt) {
    // Done last, so "&amp;lt;", which the table has turned into "&lt;", also ends as "<".
    replaceAll(s, "&lt;", "<", false);
    replaceAll(s, "&gt;", ">", false);
  }
  return s;
}

std::string htmlToText(const std::string& html) {
  std::string s = html;
  // Line ends in the source are mere blanks in HTML, and the real breaks are added from the tags
  // below. The pair goes first so that it gives one blank, not two.
  replaceAll(s, "\r\n", " ", false);
  replaceAll(s, "\r", " ", false);
  replaceAll(s, "\n", " ", false);

  static const std::pair<const char*, const char*> blocks[] = {
      {"<br", "\n<br"}, {"</p>", "\n</p>"}, {"</td>", " </td>"}, {"</tr>", "\n</tr>"},
      {"</div>", "\n</div>"}, {"<hr", "\n<hr"}, {"<ul", "\n<ul"},  {"<ol", "\n<ol"},
      {"<li", "* <li"},     {"</ul", "\n</ul"}, {"</ol", "\n</ol"}, {"</li", "\n</li"},
  };
  // The break or bullet is put in front of the tag, which stays for the tag pass to remove.
  // "<ul><li>a</li></ul>" ends as a newline, "* a" and two newlines.
  for (const auto& [found, repl] : blocks) replaceAll(s, found, repl, true);

  size_t head = findNoCase(s, "</head>", 0);
  // Drops everything up to and including the seven characters of "</head>", so title and style
  // text do not reach the result.
  if (head != std::string::npos && head >= 1) s.erase(0, head + 7);

  // "&lt;" and "&gt;" are left alone here, or an escaped "&lt;b&gt;" would look like a tag to the
  // pass below and vanish.
  s = htmlDecodeEntities(s, false);

  // Comments: from "<!--" to the first "-->" after it.
  {
    // Comments must go before the tags: the tag pass stops at the first ">", so "<!-- a > b -->"
    // would leave " b -->" behind.
    std::string out;
    size_t pos = 0;
    while (true) {
      size_t open = s.find("<!--", pos);
      if (open == std::string::npos) break;
      size_t close = s.find("-->", open + 4);
      // An unclosed comment ends the search, and the text from there on is kept for the tag pass.
      if (close == std::string::npos) break;
      out.append(s, pos, open - pos);
      pos = close + 3;
    }
    out.append(s, pos, std::string::npos);
    s.swap(out);
  }
  // Tags: "<", at least one character other than ">", then ">".
  {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '<' && i + 1 < s.size() && s[i + 1] != '>') {
        size_t close = s.find('>', i + 1);
        // Without a closing ">" the "<" is ordinary text and is copied, as in "a < b".
        if (close != std::string::npos) {
          i = close + 1;
          continue;
        }
      }
      out += s[i];
      ++i;
    }
    s.swap(out);
  }
  // The tags are gone by now, so "1 &lt; 2" can become "1 < 2" without being mistaken for markup.
  replaceAll(s, "&lt;", "<", false);
  replaceAll(s, "&gt;", ">", false);
  {
    // Joins each run of blanks and tabs into one blank. A newline ends the run, so line breaks
    // survive and blanks on either side of one stay separate.
    std::string out;
    bool inRun = false;
    for (char c : s) {
      if (c == ' ' || c == '\t') {
        if (!inRun) out += ' ';
        inRun = true;
      } else {
        out += c;
        inRun = false;
      }
    }
    s.swap(out);
  }
  return s;
}

/*
 * Turns UTF-8 text into HTML in two independent single passes that share no state. TextToHtml
 * handles line ends, blanks, tabs and angle brackets byte by byte, and passes the rest through
 * nextCodePoint and a table of entity names. HtmlNumericEntities looks only at the code point, so
 * ASCII, markup included, comes out unchanged.
 */
#include "core/texthtml.h"

#include <cstdint>

#include "core/strings.h"

namespace {

// Named entities of U+00A0..U+00FF; nullptr where the character stays.
const char* latin1Entity(int32_t cp) {
  // Indexed by code point minus 0xA0: U+00E9 gives index 73, "eacute". The order and the 96
  // entries must stay as they are.
  static const char* const names[96] = {
      nullptr,  nullptr,  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",    // A0
      "uml",    "copy",   "ordf",   "laquo",  nullptr,  nullptr,  "reg",    "macr",    // A8
      "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",  "para",   "middot",  // B0
      "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest",  // B8
      "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",  // C0
      "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",    // C8
      "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   nullptr,   // D0
      "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",   // D8
      "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",  // E0
      "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",    // E8
      "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",  // F0
      "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",    // F8
  };
  // Also stops the -1 that nextCodePoint returns for an invalid byte, which would index before the
  // table.
  if (cp < 0xA0 || cp > 0xFF) return nullptr;
  return names[cp - 0xA0];
}

}  // namespace

std::string TextToHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r') {
      out += "<br>";
      // CR LF counts as one line end, so both bytes are passed together.
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c == '\n') {
      out += "<br>";
      ++i;
      continue;
    }
    if (c == ' ') {
      size_t run = 0;
      while (i + run < text.size() && text[i + run] == ' ') ++run;
      // Five blanks become four &nbsp; and one plain blank; a single blank stays plain, so lines
      // can still wrap between words.
      for (size_t k = 0; k < run / 2; ++k) out += "&nbsp;&nbsp;";
      if (run % 2) out += ' ';
      i += run;
      continue;
    }
    if (c == '\t') {
      out += "<span style='white-space:pre'>\t</span>";
      ++i;
      continue;
    }
    if (c == '<') {
      out += "&lt;";
      ++i;
      continue;
    }
    if (c == '>') {
      out += "&gt;";
      ++i;
      continue;
    }
    size_t start = i;
    // Moves i past the sequence, by at least one byte; an invalid byte is copied as it is.
    int32_t cp = nextCodePoint(text, i);
    if (const char* name = latin1Entity(cp)) {
      out += '&';
      out += name;
      out += ';';
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string HtmlNumericEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    int32_t cp = nextCodePoint(text, i);
    if (cp >= 0 && cp < 128) {
      out.append(text.substr(start, i - start));
    } else {
      // U+20AC becomes &#8364;, while each invalid byte gets its own &#65533;.
      out += "&#" + std::to_string(cp < 0 ? 0xFFFD : cp) + ";";
    }
  }
  return out;
}

#include "app/update/updatejson.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json.h"
#include "core/strings.h"

// The reader makes one pass without backtracking. Everything it reads comes
// from the update server, so every step checks the end before it looks at a
// character, nesting is bounded like every other JSON reply of the program,
// and numbers that do not fit 64 bits are refused instead of wrapping.

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skipBlanks(const char* p, const char* end) {
  while (p < end && isBlank(*p)) ++p;
  return p;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four characters read as hex; a character that is not a hex digit ends the
// number (the four are used all the same).
uint32_t hex4(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexValue(p[i]);
    if (h < 0) break;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return v;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool matchesWord(const char* p, const char* end, std::string_view word) {
  if (end - p < static_cast<std::ptrdiff_t>(word.size())) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (lower(p[i]) != word[i]) return false;
  return true;
}

// The value of an object member or array element: object, array, string or literal.
const char* parseValue(const char* p, au_jsonNode* node, const char* end, int64_t depth) {
  if (p >= end) return nullptr;
  if (*p == '{') return au_parseObject(p + 1, node, end, depth + 1);
  if (*p == '[') return au_jsonParseArray(p + 1, node, end, depth + 1);
  if (*p == '"') {
    const char* next = nullptr;
    std::string text = au_parseString(p + 1, end, &next);
    if (!next) return nullptr;
    node->text = std::move(text);
    node->kind = AU_JSON_STRING;
    return next;
  }
  return au_parseLiteral(p, node, end);
}

// A decimal integer text (optional "-", digits only) as 64 bits; false when
// it does not fit.
bool integerOf(std::string_view digits, int64_t* out) {
  bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  // Accumulated negatively so that the lowest value fits too.
  int64_t v = 0;
  const int64_t lowest = std::numeric_limits<int64_t>::min();
  for (char c : digits) {
    int d = c - '0';
    if (v < (lowest + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == lowest) return false;
    v = -v;
  }
  *out = v;
  return true;
}

// A double rounded to the nearest integer (halves to even), held within 64 bits.
int64_t roundedInteger(double value) {
  double r = std::nearbyint(value);
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

}  // namespace

int64_t au_jsonNodeType(const au_jsonNode* node) {
  if (!node) return AU_JSON_UNSET;
  if (node->kind != AU_JSON_UNSET) return node->kind;
  if (!node->members.empty()) return AU_JSON_OBJECT;
  if (!node->text.empty()) return AU_JSON_STRING;
  if (node->number != 0.0) return AU_JSON_NUMBER;
  return AU_JSON_INTEGER;
}

std::string au_parseString(const char* p, const char* end, const char** next) {
  *next = nullptr;
  std::string out;
  while (p < end) {
    char c = *p++;
    if (c == '"') {
      *next = p;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (p >= end) return {};
    char e = *p++;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Four hex digits and at least the closing quote must follow.
        if (end - p < 5) return {};
        uint32_t unit = hex4(p);
        p += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF && end - p >= 7 && p[0] == '\\' && p[1] == 'u') {
          uint32_t low = hex4(p + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            p += 6;
            break;
          }
        }
        // Half of a pair alone is no character.
        if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
        AppendUtf8(out, unit);
        break;
      }
      default: out += e; break;  // '"', '\\', '/' and any other character stand for themselves
    }
  }
  return {};
}

const char* au_parseLiteral(const char* p, au_jsonNode* node, const char* end) {
  struct Word {
    std::string_view text;
    int64_t kind;
    int64_t value;
  };
  for (const Word& w : {Word{"null", AU_JSON_NULL, 0}, Word{"false", AU_JSON_FALSE, 0}, Word{"true", AU_JSON_TRUE, 1}}) {
    if (matchesWord(p, end, w.text)) {
      node->kind = w.kind;
      node->integer = w.value;
      node->number = static_cast<double>(w.value);
      return p + w.text.size();
    }
  }
  const char* start = p;
  if (p < end && *p == '-') ++p;
  bool digits = false, point = false, exponent = false;
  while (p < end) {
    char c = *p;
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.') {
      point = true;
    } else if ((c == 'e' || c == 'E') && !exponent) {
      exponent = true;
      if (p + 1 < end && (p[1] == '+' || p[1] == '-')) ++p;
    } else {
      break;
    }
    ++p;
  }
  if (p >= end || !digits) return nullptr;
  if (!isBlank(*p) && *p != ',' && *p != ']' && *p != '}') return nullptr;
  std::string text(start, p);
  if (point || exponent) {
    // strtod reads the longest number the text begins with, so a mantissa
    // and exponent come out as the nearest double of their exact value.
    double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value)) return nullptr;
    node->kind = AU_JSON_NUMBER;
    node->number = value;
    node->integer = roundedInteger(value);
    node->text = std::move(text);
  } else {
    int64_t value = 0;
    if (!integerOf(text, &value)) return nullptr;
    node->kind = AU_JSON_INTEGER;
    node->integer = value;
    node->number = static_cast<double>(value);
  }
  return p;
}

const char* au_parseObject(const char* p, au_jsonNode* node, const char* end, int64_t depth) {
  if (depth > JSON_MAX_DEPTH) return nullptr;
  node->kind = AU_JSON_OBJECT;
  p = skipBlanks(p, end);
  if (p >= end) return nullptr;
  if (*p == '}') return p + 1;
  for (;;) {
    if (p >= end || *p != '"') return nullptr;
    const char* next = nullptr;
    std::string key = au_parseString(p + 1, end, &next);
    if (!next) return nullptr;
    p = skipBlanks(next, end);
    if (p >= end || *p != ':') return nullptr;
    p = skipBlanks(p + 1, end);
    auto& slot = node->members[key];
    if (!slot) {
      slot = std::make_unique<au_jsonNode>();
    } else {
      // A repeated key: the later value replaces the earlier one whole, so no
      // array count or string of the first stays behind in a number.
      au_freeTree(slot.get(), true);
    }
    p = parseValue(p, slot.get(), end, depth);
    if (!p) return nullptr;
    p = skipBlanks(p, end);
    if (p >= end) return nullptr;
    if (*p == '}') return p + 1;
    if (*p != ',') return nullptr;
    p = skipBlanks(p + 1, end);
    if (p < end && *p == '}') return nullptr;  // no trailing comma
  }
}

const char* au_jsonParseArray(const char* p, au_jsonNode* node, const char* end, int64_t depth) {
  if (depth > JSON_MAX_DEPTH) return nullptr;
  node->kind = AU_JSON_ARRAY;
  p = skipBlanks(p, end);
  if (p >= end) return nullptr;
  if (*p == ']') {
    node->integer = 0;
    return p + 1;
  }
  for (;;) {
    node->children.push_back(std::make_unique<au_jsonNode>());
    p = parseValue(p, node->children.back().get(), end, depth);
    if (!p) return nullptr;
    p = skipBlanks(p, end);
    if (p >= end) return nullptr;
    if (*p == ']') {
      node->children.shrink_to_fit();
      node->integer = static_cast<int64_t>(node->children.size());
      return p + 1;
    }
    if (*p != ',') return nullptr;
    p = skipBlanks(p + 1, end);
  }
}

void au_freeTree(au_jsonNode* node, bool reinitialise) {
  if (!node) return;
  // Nesting is bounded by the reader, so freeing member by member recurses
  // at most JSON_MAX_DEPTH levels.
  for (auto& [key, member] : node->members) au_freeTree(member.get(), false);
  for (auto& child : node->children) au_freeTree(child.get(), false);
  std::map<std::string, std::unique_ptr<au_jsonNode>>().swap(node->members);
  std::vector<std::unique_ptr<au_jsonNode>>().swap(node->children);
  std::string().swap(node->text);
  if (reinitialise) {
    node->kind = AU_JSON_UNSET;
    node->integer = 0;
    node->number = 0.0;
  }
}

std::unique_ptr<au_jsonNode> au_jsonParse(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const char* p = text.data();
  const char* end = p + text.size();
  p = skipBlanks(p, end);
  if (p >= end) return nullptr;
  auto root = std::make_unique<au_jsonNode>();
  const char* after = nullptr;
  if (*p == '{')
    after = au_parseObject(p + 1, root.get(), end, 1);
  else if (*p == '[')
    after = au_jsonParseArray(p + 1, root.get(), end, 1);
  if (!after) {
    au_freeTree(root.get(), false);
    return nullptr;
  }
  return root;
}

/*
 * Wraps the JSON library with a nesting limit, typed member access with defaults, and a reader for
 * a simple subset of JSON. The parsing functions scan the raw text for depth before the library
 * sees it, and report failure by a null document or a discarded value instead of an exception. The
 * getters share one lookup that treats a missing member and one of the wrong type alike. The
 * splitter of concatenated documents relies on the error position of a failed parse to find where
 * one document ends.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/log.h"
#include "core/strings.h"

// The three number kinds of the library count as one type here. Whatever has no case of its own, a
// discarded value included, is reported as null.
int64_t jsonType(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return JSON_STRING;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return JSON_NUMBER;
    case Json::value_t::boolean: return JSON_BOOLEAN;
    case Json::value_t::array: return JSON_ARRAY;
    case Json::value_t::object: return JSON_OBJECT;
    default: return JSON_NULL;
  }
}

// Returns the position, counted from 1, of the first bracket that opens too deep, or 0 when there
// is none: "[[[" with a limit of 2 gives 3. Brackets inside strings do not count, and the two
// kinds are not matched against each other, which is left to the parser.
int64_t jsonTooDeepAt(std::string_view text, int64_t maxDepth) {
  int64_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // A stray closing bracket must not take the depth below 0, or later openings would get more
      // levels than the limit.
      if (++depth > maxDepth) return static_cast<int64_t>(i) + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return 0;
}

JsonDoc jsonParse(std::string_view text, int64_t* errorPos) {
  if (errorPos) *errorPos = 0;
  // Checked before parsing, so that the library never starts on a text nested beyond the limit.
  if (int64_t at = jsonTooDeepAt(text); at != 0) {
    VLOG(LL_WARN, "refused a JSON text of " + std::to_string(text.size()) + " bytes nested deeper than " +
                      std::to_string(JSON_MAX_DEPTH) + " levels");
    if (errorPos) *errorPos = at;
    return nullptr;
  }
  try {
    return std::make_unique<Json>(Json::parse(text.begin(), text.end()));
  } catch (const Json::parse_error& e) {
    // The reader counts the offending byte from 1; at the end of the text it
    // points just past it.
    if (errorPos) *errorPos = static_cast<int64_t>(e.byte);
  } catch (const std::exception&) {
    // Position 1 means that no text before the error can be used; jsonParseMulti then stops.
    if (errorPos) *errorPos = 1;
  }
  return nullptr;
}

namespace {

// The reader of plain JSON (see jsonReadPlain): a descent bounded by the
// nesting it allows.
class PlainJson {
 public:
  // Keeps pointers into the text and a reference to the receiver, so both must outlive the reader.
  PlainJson(std::string_view text, nlohmann::json_sax<Json>& sax)
      : at_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

  // False can come after events were already sent, so the receiver may hold half a document. It
  // does not mean bad JSON either: escapes and fractions are valid but refused here, and the
  // receiver can stop the reading itself.
  bool whole() {
    if (!value(0)) return false;
    blanks();
    return at_ == end_;
  }

 private:
  void blanks() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }
  // Whether the next character is `c` (taken), blanks before it skipped.
  bool next(char c) {
    blanks();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  // `depth` is the number of arrays and objects already open, so exactly JSON_MAX_DEPTH of them
  // can be nested. Characters that begin no value fall to number(), which fails for want of a
  // digit.
  bool value(int depth) {
    blanks();
    if (at_ == end_) return false;
    switch (*at_) {
      case '{': return depth < JSON_MAX_DEPTH && object(depth + 1);
      case '[': return depth < JSON_MAX_DEPTH && array(depth + 1);
      case '"': return text(false);
      case 't': return word("true") && sax_.boolean(true);
      case 'f': return word("false") && sax_.boolean(false);
      case 'n': return word("null") && sax_.null();
      default: return number();
    }
  }
  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  // A string without escapes or control characters, of UTF-8 text.
  bool text(bool key) {
    const char* from = ++at_;
    // The first quote is enough: an escaped one has its backslash before it, and the loop below
    // refuses that.
    const auto* quote = static_cast<const char*>(std::memchr(from, '"', static_cast<size_t>(end_ - from)));
    if (!quote) return false;
    bool wide = false;
    for (const char* c = from; c < quote; ++c) {
      const auto u = static_cast<unsigned char>(*c);
      if (u < 0x20 || u == '\\') return false;
      // Only text with a byte of 0x80 or more needs the UTF-8 check; pure ASCII skips it.
      wide = wide || u >= 0x80;
    }
    const std::string_view s(from, static_cast<size_t>(quote - from));
    if (wide && !isUtf8Text(s)) return false;
    at_ = quote + 1;
    // The receiver takes a mutable string, so it gets a copy; one buffer serves every key and
    // string in turn.
    scratch_.assign(s);
    return key ? sax_.key(scratch_) : sax_.string(scratch_);
  }
  // An integer as the library reads one: a negative one signed, any other unsigned.
  bool number() {
    const bool negative = *at_ == '-';
    const char* digits = at_ + (negative ? 1 : 0);
    const char* end = digits;
    while (end < end_ && *end >= '0' && *end <= '9') ++end;
    // Refuses a lone minus and leading zeros: "0" passes, "01" does not.
    if (end == digits || (*digits == '0' && end - digits > 1)) return false;
    if (end < end_ && (*end == '.' || *end == 'e' || *end == 'E')) return false;
    const char* from = at_;
    at_ = end;
    if (negative) {
      int64_t v = 0;
      const auto [stop, ec] = std::from_chars(from, end, v);
      // An integer out of range ends the reading instead of being clamped: 18446744073709551616 is
      // one too large for the unsigned branch below.
      return ec == std::errc() && stop == end && sax_.number_integer(v);
    }
    uint64_t u = 0;
    const auto [stop, ec] = std::from_chars(digits, end, u);
    return ec == std::errc() && stop == end && sax_.number_unsigned(u);
  }
  bool object(int depth) {
    ++at_;
    // -1 tells the receiver that the number of members is not known in advance.
    if (!sax_.start_object(static_cast<std::size_t>(-1))) return false;
    if (next('}')) return sax_.end_object();
    do {
      blanks();
      // A comma must be followed by another member, so {"a":1,} fails here on the closing brace.
      if (at_ == end_ || *at_ != '"' || !text(true) || !next(':') || !value(depth)) return false;
    } while (next(','));
    return next('}') && sax_.end_object();
  }
  bool array(int depth) {
    ++at_;
    if (!sax_.start_array(static_cast<std::size_t>(-1))) return false;
    if (next(']')) return sax_.end_array();
    do {
      if (!value(depth)) return false;
    } while (next(','));
    return next(']') && sax_.end_array();
  }

  const char* at_;
  const char* end_;
  nlohmann::json_sax<Json>& sax_;
  std::string scratch_;
};

}  // namespace

bool jsonReadPlain(std::string_view text, nlohmann::json_sax<Json>& sax) { return PlainJson(text, sax).whole(); }

// Too deep and malformed texts both give a discarded value, so callers must test for that before
// using the result.
nlohmann::ordered_json jsonParseOrdered(std::string_view text) {
  if (jsonTooDeepAt(text) != 0) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  return nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
}

// Composes on a single line without padding, and leaves non-ASCII characters as they are instead
// of escaping them.
std::string jsonCompose(const Json& value) {
  // Invalid UTF-8 in a string is written as U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The pointer leads into `object` and is good only while that value lives and is not changed. A
// null or non-object argument gives nullptr, so lookups can be chained without checks between.
const Json* jsonMemberOfType(const Json* object, std::string_view name, int64_t type) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(name);
  if (it == object->end()) return nullptr;
  if (jsonType(*it) != type) return nullptr;
  return &*it;
}

std::string jsonGetString(const Json* object, std::string_view name, std::string_view defaultText) {
  const Json* member = jsonMemberOfType(object, name, JSON_STRING);
  if (!member) return std::string(defaultText);
  return member->get_ref<const std::string&>();
}

bool jsonGetBool(const Json* object, std::string_view name, bool defaultValue) {
  const Json* member = jsonMemberOfType(object, name, JSON_BOOLEAN);
  return member ? member->get<bool>() : defaultValue;
}

double jsonGetFloat(const Json* object, std::string_view name, double defaultValue) {
  const Json* member = jsonMemberOfType(object, name, JSON_NUMBER);
  return member ? member->get<double>() : defaultValue;
}

// Brings any JSON number into the int64_t range: fractions are cut towards zero (-2.9 gives -2)
// and values too large or too small become the nearest limit.
int64_t jsonGetNumber(const Json* object, std::string_view name, int64_t defaultValue) {
  const Json* member = jsonMemberOfType(object, name, JSON_NUMBER);
  if (!member) return defaultValue;
  // The library's is_number_integer() is true for unsigned values too, hence the second test.
  if (member->is_number_integer() && !member->is_number_unsigned()) return member->get<int64_t>();
  if (member->is_number_unsigned()) {
    uint64_t u = member->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  double d = std::trunc(member->get<double>());
  if (std::isnan(d)) return defaultValue;
  // As a double this constant is 2^63, one above the largest int64_t, so >= is needed: casting
  // 2^63 itself would be undefined. NaN has to be dealt with earlier, as it fails both
  // comparisons.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Takes the caller's own pointer by reference and leaves it null, so a second call does no harm.
int64_t jsonFree(JsonDoc& document) {
  document.reset();
  return 0;
}

// Appends to `list` without clearing it. On a return of 0 the documents read before the failure
// stay in it.
int64_t jsonParseMulti(std::string_view input, std::vector<JsonDoc>& list, bool stripLineBreaks) {
  std::string text(input);
  if (stripLineBreaks)
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
  // `rest` and `fragment` are views into the local copy, which must not change from here on.
  std::string_view rest(text);
  // Each round takes one document off the front; a loop rather than a
  // recursion, so that a long run of documents cannot exhaust the stack.
  while (true) {
    int64_t pos = 0;
    JsonDoc doc = jsonParse(rest, &pos);
    if (doc) {
      list.push_back(std::move(doc));
      VLOG(LL_VERB, "parsed all of '" + std::string(rest) + "'");
      return 1;
    }
    // For {"a":1}{"b":2} the whole parse fails at byte 8, so the first 7 bytes are the fragment;
    // the next round parses the remainder whole and returns 1.
    std::string_view fragment = pos > 1 ? rest.substr(0, static_cast<size_t>(pos - 1)) : std::string_view();
    // A fragment as long as `rest` has just failed to parse and is not tried again. An empty one
    // is refused, so each round shortens `rest` and the loop ends.
    JsonDoc first = fragment.empty() || fragment.size() >= rest.size() ? nullptr : jsonParse(fragment);
    if (!first) {
      VLOG(LL_WARN, "Unable to parse response JSON >" + std::string(rest) + "<");
      return 0;
    }
    list.push_back(std::move(first));
    VLOG(LL_VERB, "parsed fragment '" + std::string(fragment) + "'");
    rest.remove_prefix(fragment.size());
  }
}

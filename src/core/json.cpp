#include "core/json.h"

#include <cmath>
#include <limits>

#include "core/log.h"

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

JsonDoc jsonParse(std::string_view text, int64_t* errorPos) {
  if (errorPos) *errorPos = 0;
  try {
    return std::make_unique<Json>(Json::parse(text.begin(), text.end()));
  } catch (const Json::parse_error& e) {
    // The reader counts the offending byte from 1; at the end of the text it
    // points just past it.
    if (errorPos) *errorPos = static_cast<int64_t>(e.byte);
  } catch (const std::exception&) {
    if (errorPos) *errorPos = 1;
  }
  return nullptr;
}

std::string jsonCompose(const Json& value) {
  // Invalid UTF-8 in a string is written as U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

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

int64_t jsonGetNumber(const Json* object, std::string_view name, int64_t defaultValue) {
  const Json* member = jsonMemberOfType(object, name, JSON_NUMBER);
  if (!member) return defaultValue;
  if (member->is_number_integer() && !member->is_number_unsigned()) return member->get<int64_t>();
  if (member->is_number_unsigned()) {
    uint64_t u = member->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  double d = std::trunc(member->get<double>());
  if (std::isnan(d)) return defaultValue;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int64_t jsonFree(JsonDoc& document) {
  document.reset();
  return 0;
}

int64_t jsonParseMulti(std::string_view input, std::vector<JsonDoc>& list, bool stripLineBreaks) {
  std::string text(input);
  if (stripLineBreaks)
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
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
    std::string_view fragment = pos > 1 ? rest.substr(0, static_cast<size_t>(pos - 1)) : std::string_view();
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

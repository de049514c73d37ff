// Compares a tree of the update check's JSON reader with the program's general JSON reader, for the replay test and the fuzz target.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "app/update/updatejson.h"
#include "core/json.h"

namespace updatejson_compare {

// "" when the node holds the same value as the general reader's; otherwise
// where and how they differ.
inline std::string treeDifference(const au_jsonNode& a, const Json& j, const std::string& at = "$") {
  const int64_t kind = au_jsonNodeType(&a);
  auto differ = [&](const std::string& what) { return at + ": " + what; };
  switch (j.type()) {
    case Json::value_t::object: {
      if (kind != AU_JSON_OBJECT) return differ("object expected, kind " + std::to_string(kind));
      if (a.members.size() != j.size()) return differ("member counts differ");
      for (const auto& [key, value] : j.items()) {
        auto it = a.members.find(key);
        if (it == a.members.end() || !it->second) return differ("member missing: " + key);
        std::string d = treeDifference(*it->second, value, at + "." + key);
        if (!d.empty()) return d;
      }
      return "";
    }
    case Json::value_t::array: {
      if (kind != AU_JSON_ARRAY) return differ("array expected, kind " + std::to_string(kind));
      if (a.children.size() != j.size() || a.integer != static_cast<int64_t>(j.size()))
        return differ("element counts differ");
      for (size_t i = 0; i < j.size(); ++i) {
        std::string d = treeDifference(*a.children[i], j[i], at + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      return "";
    }
    case Json::value_t::string:
      if (kind != AU_JSON_STRING) return differ("string expected, kind " + std::to_string(kind));
      return a.text == j.get_ref<const std::string&>() ? "" : differ("texts differ");
    case Json::value_t::null:
      return kind == AU_JSON_NULL ? "" : differ("null expected");
    case Json::value_t::boolean:
      return kind == (j.get<bool>() ? AU_JSON_TRUE : AU_JSON_FALSE) ? "" : differ("boolean differs");
    case Json::value_t::number_integer:
      return kind == AU_JSON_INTEGER && a.integer == j.get<int64_t>() ? "" : differ("integer differs");
    case Json::value_t::number_unsigned:
      if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return differ("unsigned beyond 64-bit integers");
      return kind == AU_JSON_INTEGER && a.integer == static_cast<int64_t>(j.get<uint64_t>()) ? ""
                                                                                            : differ("integer differs");
    case Json::value_t::number_float:
      return kind == AU_JSON_NUMBER && a.number == j.get<double>() ? "" : differ("number differs");
    default:
      return differ("unexpected value type");
  }
}

// Whether a value of the general reader is a number the update reader refuses
// on purpose: an integer beyond 64 bits signed (the general reader keeps it
// unsigned, or as a double when it is wider still) or a number beyond doubles.
inline bool isWideNumber(const Json& j) {
  switch (j.type()) {
    case Json::value_t::number_unsigned:
      return j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    case Json::value_t::number_float: {
      double v = j.get<double>();
      return !std::isfinite(v) || (std::fabs(v) >= 9.2e18 && v == std::floor(v));
    }
    default:
      return false;
  }
}

// Whether any number of the text, kept or not, is one the update reader
// refuses: a key given twice keeps only its last value in the general
// reader's tree, but the update reader has read (and refused) the earlier ones.
inline bool textHoldsWideNumber(std::string_view text) {
  bool wide = false;
  Json::parser_callback_t eachValue = [&wide](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::value && isWideNumber(parsed)) wide = true;
    return true;
  };
  // Only what the callback saw counts. The tree is held in a variable, as
  // g++ still warns of a discarded [[nodiscard]] result cast to void here.
  [[maybe_unused]] const Json parsed = Json::parse(text.begin(), text.end(), eachValue, false);
  return wide;
}

// "" when both readers agree on the text: wherever the general reader takes
// it as an object or array, the update reader takes it too (apart from
// integers it refuses on purpose) and builds the same tree.
inline std::string readersDisagree(std::string_view text) {
  std::unique_ptr<au_jsonNode> mine = au_jsonParse(text);
  JsonDoc general = jsonParse(text);
  if (!general || !(general->is_object() || general->is_array())) return "";
  if (!mine) {
    if (textHoldsWideNumber(text)) return "";
    return "the update reader refused a text the general reader takes";
  }
  return treeDifference(*mine, *general);
}

}  // namespace updatejson_compare

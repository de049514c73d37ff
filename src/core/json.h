// JSON documents: parsing with error positions, typed member reads with defaults, and back-to-back documents.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// A JSON value (a document's root, or any member of it).
using Json = nlohmann::json;
// An owned document; empty when none.
using JsonDoc = std::unique_ptr<Json>;

// Type numbers of the reader.
enum JsonType : int64_t {
  JSON_NULL = 0,
  JSON_STRING = 1,
  JSON_NUMBER = 2,
  JSON_BOOLEAN = 3,
  JSON_ARRAY = 4,
  JSON_OBJECT = 5,
};

int64_t jsonType(const Json& value);

// The deepest nesting of arrays and objects that a parsed document may have.
// Replies come from outside; composing, copying and destroying a document
// recurse once per level, so a reply nested thousands deep would exhaust the
// stack. No document of ours comes near this depth.
inline constexpr int64_t JSON_MAX_DEPTH = 64;

// 0 when no array or object in the text (strings skipped) is nested deeper
// than maxDepth; otherwise the position, counted from 1, of the bracket that
// goes one level too deep. The text need not be valid JSON.
int64_t jsonTooDeepAt(std::string_view text, int64_t maxDepth = JSON_MAX_DEPTH);

// Parses a whole text. On failure the document is empty and *errorPos (when
// given) holds the position, counted from 1 in bytes, at which the text
// stopped being valid JSON. A text nested deeper than JSON_MAX_DEPTH is
// refused like invalid JSON, at the bracket that goes too deep.
JsonDoc jsonParse(std::string_view text, int64_t* errorPos = nullptr);

// The same bound for a document that keeps its members in order: a
// discarded value when the text is not JSON or is nested too deep.
nlohmann::ordered_json jsonParseOrdered(std::string_view text);

// Reads a text of plain JSON into `sax`, several times quicker than the
// library's reader (Json::sax_parse) and with the same calls: true when it
// read the text whole. Plain is JSON whose strings hold no escape and whose
// numbers are integers, nested at most JSON_MAX_DEPTH deep, as the program
// composes its own stored documents. For any other text (JSON that is not
// plain, or no JSON at all), and when `sax` stops it, it says false: `sax`
// may have been called for a part of it, and the text is read anew, with a
// fresh handler, by the library's reader, which tells which it is.
bool jsonReadPlain(std::string_view text, nlohmann::json_sax<Json>& sax);

// Composes a value into compact text.
std::string jsonCompose(const Json& value);

// The member `name` of an object when it has that type; nullptr otherwise
// (a value that is not an object has no members).
const Json* jsonMemberOfType(const Json* object, std::string_view name, int64_t type);
// The member's text when it is a string; otherwise the default.
std::string jsonGetString(const Json* object, std::string_view name, std::string_view defaultText);
// The member's number (a double truncated toward zero, clamped to the 64-bit
// range) when it is a number; otherwise the default.
int64_t jsonGetNumber(const Json* object, std::string_view name, int64_t defaultValue);
// The member's truth when it is true or false; otherwise the default.
bool jsonGetBool(const Json* object, std::string_view name, bool defaultValue);
// The member's number as it is, fraction included, when it is a number;
// otherwise the default.
double jsonGetFloat(const Json* object, std::string_view name, double defaultValue);

// Frees the document and clears the handle. Returns 0.
int64_t jsonFree(JsonDoc& document);

// Parses a text holding one or more JSON documents one after the other and
// appends each to `list` in text order. 1 when the whole text was parsed; 0
// when some part could not be (the documents before it stay in the list).
// stripLineBreaks turns every CR and LF into a blank first.
int64_t jsonParseMulti(std::string_view text, std::vector<JsonDoc>& list, bool stripLineBreaks);

// The update check's own small JSON reader: a tree of value nodes over UTF-8 bytes, with the tolerances the update information has always been read with.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Kinds of a node (au_jsonNode::kind).
enum : int64_t {
  AU_JSON_UNSET = 0,
  AU_JSON_STRING = 1,
  AU_JSON_OBJECT = 2,
  AU_JSON_NULL = 3,
  AU_JSON_TRUE = 4,
  AU_JSON_FALSE = 5,
  AU_JSON_ARRAY = 6,
  AU_JSON_INTEGER = 7,
  AU_JSON_NUMBER = 8,
};

// One value. A node starts empty; a parsed tree belongs to its caller, every
// node below the root to its parent.
struct au_jsonNode {
  int64_t kind = AU_JSON_UNSET;
  std::map<std::string, std::unique_ptr<au_jsonNode>> members;  // an object's members
  std::vector<std::unique_ptr<au_jsonNode>> children;           // an array's elements, in order
  int64_t integer = 0;  // array: element count; number: its integer value; true 1
  double number = 0.0;  // a number's value; true 1.0
  std::string text;     // a string's value; for kind 8 the number as written
};

// The stored kind, or one derived from the contents when none is stored.
int64_t au_jsonNodeType(const au_jsonNode* node);

// The root of a text that holds a JSON object or array (text after the root
// value is not read); null when it does not, or when arrays and objects nest
// deeper than JSON_MAX_DEPTH.
std::unique_ptr<au_jsonNode> au_jsonParse(std::string_view text);

// The steps of the reader. Positions point into the text; a null result is a
// failure. `pos` is just past the opening bracket for objects and arrays, at
// the first character for literals and numbers, just past the opening quote
// for strings (*next then points past the closing quote, or is null). depth
// counts the object or array being read, the root being 1.
const char* au_parseObject(const char* pos, au_jsonNode* node, const char* end, int64_t depth = 1);
const char* au_jsonParseArray(const char* pos, au_jsonNode* node, const char* end, int64_t depth = 1);
const char* au_parseLiteral(const char* pos, au_jsonNode* node, const char* end);
std::string au_parseString(const char* pos, const char* end, const char** next);

// Frees everything below the node and the node's own contents; with
// reinitialise the node is left empty and usable.
void au_freeTree(au_jsonNode* node, bool reinitialise);

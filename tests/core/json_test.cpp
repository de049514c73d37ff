// JSON parsing of single and back-to-back documents, error positions, typed reads with defaults and compact output.
#include <string>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "support/casename.h"
#include "support/testsupport.h"

namespace {

// One row for jsonParseMulti. `docs` is checked on failing rows too: a text that breaks off later
// still hands over the documents completed before the break, so {"a":1} x gives result 0 and one
// document.
struct MultiCase {
  const char* text;
  // With true, a raw line feed inside a string value is read as a space; with false the same text
  // fails with 0 and no document.
  bool strip;
  int64_t result;
  std::vector<std::string> docs;  // compact form of each appended document
};

class JsonParseMulti : public ::testing::TestWithParam<MultiCase> {};

// The result tells success, not a count: three documents in a row still give 1. The documents are
// compared in composed form, so blanks between tokens play no part.
TEST_P(JsonParseMulti, SplitsBackToBackDocuments) {
  const MultiCase& c = GetParam();
  std::vector<JsonDoc> list;
  EXPECT_EQ(jsonParseMulti(c.text, list, c.strip), c.result);
  std::vector<std::string> got;
  for (auto& d : list) got.push_back(jsonCompose(*d));
  EXPECT_EQ(got, c.docs);
}

INSTANTIATE_TEST_SUITE_P(
    Json, JsonParseMulti,
    ::testing::Values(MultiCase{R"({"a":1})", false, 1, {R"({"a":1})"}},
                      MultiCase{R"({"a":1}{"b":[2,3]})", false, 1, {R"({"a":1})", R"({"b":[2,3]})"}},
                      MultiCase{R"({"a":1}{"b":2} {"c":"x"})", false, 1, {R"({"a":1})", R"({"b":2})", R"({"c":"x"})"}},
                      MultiCase{R"({"a":1} x)", false, 0, {R"({"a":1})"}},
                      MultiCase{R"(x{"a":1})", false, 0, {}},
                      MultiCase{"", false, 0, {}},
                      MultiCase{R"({"a":1}{"b":)", false, 0, {R"({"a":1})"}},
                      MultiCase{"{\"a\":\"x\ny\"}", true, 1, {R"({"a":"x y"})"}},
                      MultiCase{"{\"a\":\"x\ny\"}", false, 0, {}},
                      MultiCase{"[1]\r\n[2]", true, 1, {"[1]", "[2]"}}),
    [](const auto& info) { return vt::caseName(info.index, info.param.text); });

// Writes down each call a reader makes, as text.
class SaxTrace : public nlohmann::json_sax<Json> {
 public:
  // The calls in order, each followed by a space. Two readers agree on a text when these strings
  // are equal.
  std::string calls;
  bool null() override { return put("null"); }
  bool boolean(bool v) override { return put(v ? "true" : "false"); }
  // The i and u prefixes keep signed and unsigned apart, so a reader that picks the wrong number
  // call is caught even where the digits match: -0 is i0 for the library, while 0 is u0.
  bool number_integer(number_integer_t v) override { return put("i" + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put("u" + std::to_string(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put("f" + std::to_string(v)); }
  bool string(string_t& v) override { return put("s:" + v); }
  bool binary(binary_t&) override { return put("binary"); }
  // For JSON text the library does not know the size in advance and passes the largest
  // std::size_t, so the quick reader has to pass that value too.
  bool start_object(std::size_t n) override { return put("{" + std::to_string(n)); }
  bool end_object() override { return put("}"); }
  bool start_array(std::size_t n) override { return put("[" + std::to_string(n)); }
  bool end_array() override { return put("]"); }
  bool key(string_t& k) override { return put("k:" + k); }
  // The left side runs first, so the error is written down, and the false then ends the reading.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return put("error") && false;
  }

 private:
  // True tells the reader to go on, so a plain trace never stops a reading early.
  bool put(const std::string& call) {
    calls += call + " ";
    return true;
  }
};

// The quick reader of plain JSON makes the library reader's calls for every
// plain text, and declines every other, so that the library's reader decides.
TEST(Json, PlainJsonIsReadAsTheLibraryReadsIt) {
  auto deep = [](int64_t levels) {
    return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
  };
  struct Case {
    std::string text;
    // Whether the quick reader must take the text. False does not mean bad JSON: 1.5 and escaped
    // quotes are valid, yet they are left to the library.
    bool plain;
  };
  // The numbers sit at the 64-bit edges: 18446744073709551615 still fits an unsigned value and is
  // taken, one more is declined, as is one below the smallest signed value. Texts holding a zero
  // byte are built with an explicit length (11 and 3), because a plain literal would end at that
  // byte.
  const Case cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"x y","e":-12},"f":[],"g":{}})", true},
      {" \t\r\n{ \"a\" : [ 1 , 2 ] } \n", true},
      {R"({"name":"Bücher/日本","n":0,"m":-0,"big":18446744073709551615})", true},
      {R"("text")", true},
      {"7", true},
      {deep(JSON_MAX_DEPTH), true},
      {deep(JSON_MAX_DEPTH + 1), false},
      {R"({"a":"say \"hi\""})", false},
      {R"({"a":"\u00e9"})", false},
      {R"({"a":1.5})", false},
      {R"({"a":1e3})", false},
      {R"({"a":18446744073709551616})", false},
      {R"({"a":-9223372036854775809})", false},
      {R"({"a":01})", false},
      {R"({"a":-})", false},
      {"{\"a\":\"\xC3\x28\"}", false},
      {"{\"a\":\"\xED\xA0\x80\"}", false},
      {"{\"a\":\"tab\there\"}", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"([1,2)", false},
      {R"({"a":1}x)", false},
      {R"({"a":tru})", false},
      {"", false},
      // Odd and hostile texts: read alike or left to the library.
      {R"({"a":1,"a":"b","a":{}})", true},
      {"{\"a\":\"\x7f \xF0\x9F\x98\x80\"}", true},
      {R"({"a":1e400})", false},
      {R"({"a":-0.0})", false},
      {R"({"a":-01})", false},
      {R"({"a":123456789012345678901234567890})", false},
      {"\xEF\xBB\xBF{}", false},
      {std::string("{\"a\":\"x\0y\"}", 11), false},
      {std::string("{}\0", 3), false},
      {"{\"a\":\"\xC0\x80\"}", false},
      {"{\"a\":\"\xF4\x90\x80\x80\"}", false},
      {"{\"a\":\"\xF0\x9F\x98\"}", false},
      {"{\f}", false},
      {"[" + std::string(100000, ' ') + "\"" + std::string(1 << 20, 'x') + "\"]", true},
      {std::string(100000, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SaxTrace quick, library;
    const bool read = jsonReadPlain(c.text, quick);
    EXPECT_EQ(read, c.plain);
    const bool json = Json::sax_parse(c.text, &library);
    // Calls are compared only for texts the quick reader took. For a declined one the trace may
    // stop halfway, and the library may accept or refuse the text.
    if (read) {
      EXPECT_TRUE(json);
      EXPECT_EQ(quick.calls, library.calls);
    }
  }
  // A reader that stops the reading is obeyed.
  struct Stop : SaxTrace {
    bool key(string_t&) override { return false; }
  } stop;
  // The text is plain and would be read to its end, but the reader answers false at the key "a",
  // so the whole reading must report false.
  EXPECT_FALSE(jsonReadPlain(R"({"a":1})", stop));
}

// Positions count bytes from 1 and name the byte where reading failed: in [1,] the closing bracket
// is the fourth byte, and in {}{} the second document starts at byte 3.
TEST(Json, ParseErrorPosition) {
  struct Case {
    const char* text;
    int64_t pos;
  } cases[] = {{"{}{}", 3}, {"[1,]", 4}, {"x", 1}, {"{\"a\" 1}", 6}};
  for (const Case& c : cases) {
    int64_t pos = -1;
    EXPECT_FALSE(jsonParse(c.text, &pos)) << c.text;
    EXPECT_EQ(pos, c.pos) << c.text;
  }
  // Success must write 0 over the -1, so 0 stands for "no error" and cannot be mistaken for a
  // position.
  int64_t pos = -1;
  EXPECT_TRUE(jsonParse("{\"a\": [1, 2.5, true, null]}", &pos));
  EXPECT_EQ(pos, 0);
}

TEST(Json, NestingDeeperThanTheBoundIsRefused) {
  // Repeats `open` and then `close`, `depth` times each. In the object form the innermost member
  // has no value, so that text is broken further in as well; the position check below shows that
  // the depth is what gets reported.
  auto nested = [](int64_t depth, const std::string& open, const std::string& close) {
    std::string t;
    for (int64_t i = 0; i < depth; ++i) t += open;
    for (int64_t i = 0; i < depth; ++i) t += close;
    return t;
  };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(JSON_MAX_DEPTH, "[", "]"), true},
      {nested(JSON_MAX_DEPTH + 1, "[", "]"), false},
      {nested(30000, "[", "]"), false},
      {nested(30000, "{\"a\":", "}"), false},
      // Brackets inside strings do not count, escaped quotes do not end them.
      {"{\"a\":\"" + std::string(30000, '[') + "\\\"{\"}", true},
  };
  for (const Case& c : cases) {
    int64_t pos = -1;
    JsonDoc doc = jsonParse(c.text, &pos);
    EXPECT_EQ(static_cast<bool>(doc), c.ok) << c.text.substr(0, 40);
    EXPECT_EQ(pos == 0, c.ok);
    // A refusal for depth must point at the place jsonTooDeepAt finds, not at some later syntax
    // error.
    if (!c.ok) {
      EXPECT_EQ(pos, jsonTooDeepAt(c.text));
    }
    // The ordered parser and the multi-document parser have to keep the same bound as jsonParse,
    // each with its own sign of failure: a discarded value and a result of 0.
    EXPECT_EQ(!jsonParseOrdered(c.text).is_discarded(), c.ok);
    std::vector<JsonDoc> list;
    EXPECT_EQ(jsonParseMulti(c.text, list, false), c.ok ? 1 : 0);
  }
}

TEST(Json, ParseMultiLogsWhatItParsedAndWhatItCouldNot) {
  std::string log;
  {
    vt::LogCapture capture;
    std::vector<JsonDoc> list;
    EXPECT_EQ(jsonParseMulti("{\"a\":1} junk", list, false), 0);
    EXPECT_EQ(jsonParseMulti("[1][2]", list, false), 1);
    // The text is taken while the capture still exists; the checks run after it is gone.
    log = capture.text();
  }
  EXPECT_NE(log.find(": VERB: jsonParseMulti(json.cpp:"), std::string::npos) << log;
  // The fragment includes the blank after the document, and the warning below starts at the first
  // byte that could not be read.
  EXPECT_NE(log.find("parsed fragment '{\"a\":1} '\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": WARN: jsonParseMulti(json.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("Unable to parse response JSON >junk<\n"), std::string::npos) << log;
  EXPECT_NE(log.find("parsed fragment '[1]'\n"), std::string::npos) << log;
  EXPECT_NE(log.find("parsed all of '[2]'\n"), std::string::npos) << log;
}

TEST(Json, TypedReadsWithDefaults) {
  JsonDoc doc = jsonParse(R"({"s":"text","n":3.9,"m":-3.9,"i":42,"d":"3","t":true,"z":null,
                             "big":1e300,"u":18446744073709551615,"o":{},"a":[]})");
  ASSERT_TRUE(doc);
  // Points into the document that `doc` holds, so it is not used after jsonFree below.
  const Json* o = doc.get();
  // Fractions are cut toward zero (3.9 to 3, -3.9 to -3) and values too large stop at INT64_MAX.
  // The string "3", true and null are not converted; they give the default.
  struct NumCase {
    const char* name;
    int64_t expected;
  } nums[] = {{"n", 3}, {"m", -3}, {"i", 42}, {"d", -1}, {"t", -1}, {"z", -1}, {"missing", -1},
              {"big", INT64_MAX}, {"u", INT64_MAX}, {"o", -1}};
  for (const NumCase& c : nums) EXPECT_EQ(jsonGetNumber(o, c.name, -1), c.expected) << c.name;
  struct FloatCase {
    const char* name;
    double expected;
  } floats[] = {{"n", 3.9}, {"m", -3.9}, {"i", 42}, {"big", 1e300}, {"d", -1}, {"z", -1}, {"missing", -1}};
  for (const FloatCase& c : floats) EXPECT_DOUBLE_EQ(jsonGetFloat(o, c.name, -1), c.expected) << c.name;
  EXPECT_EQ(jsonGetString(o, "s", "def"), "text");
  EXPECT_EQ(jsonGetString(o, "i", "def"), "def");
  EXPECT_EQ(jsonGetString(o, "missing", "def"), "def");
  EXPECT_EQ(jsonGetString(&(*o)["a"], "s", "def"), "def");  // not an object
  EXPECT_EQ(jsonGetString(nullptr, "s", "def"), "def");
  EXPECT_EQ(jsonMemberOfType(o, "s", JSON_NUMBER), nullptr);
  EXPECT_NE(jsonMemberOfType(o, "o", JSON_OBJECT), nullptr);
  EXPECT_NE(jsonMemberOfType(o, "a", JSON_ARRAY), nullptr);
  EXPECT_NE(jsonMemberOfType(o, "t", JSON_BOOLEAN), nullptr);
  EXPECT_NE(jsonMemberOfType(o, "z", JSON_NULL), nullptr);
  EXPECT_EQ(jsonMemberOfType(o, "S", JSON_STRING), nullptr);  // names are case-sensitive
  // Freeing also empties the holder, which is why the second call on it meets null and still
  // returns 0.
  EXPECT_EQ(jsonFree(doc), 0);
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(jsonFree(doc), 0);
}

TEST(Json, ComposeIsCompactAndSurvivesBadUtf8) {
  Json j = Json::object();
  j["k"] = "v";
  j["n"] = 5;
  // The byte FF cannot occur in UTF-8, and the library's default dump throws on it. Here it must
  // come out as the replacement character EF BF BD. Members come out sorted by name, not in the
  // order they were added.
  j["bad"] = std::string("a\xFF");
  EXPECT_EQ(jsonCompose(j), "{\"bad\":\"a\xEF\xBF\xBD\",\"k\":\"v\",\"n\":5}");
}

}  // namespace

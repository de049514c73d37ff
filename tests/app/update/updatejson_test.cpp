// The update check's JSON reader: kinds and values, the grammar's tolerances and refusals, escapes, repeated keys and its bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/update/updatejson.h"

namespace updatejson_test {

std::unique_ptr<au_jsonNode> parse(const std::string& text) { return au_jsonParse(text); }

TEST(UpdateJson, ArrayOfNumbersAndLiteralsGivesKindsNumbersAndIntegers) {
  auto root = parse("[1, 2.75, 3e2, -4, true, NULL]");
  ASSERT_TRUE(root);
  EXPECT_EQ(au_jsonNodeType(root.get()), AU_JSON_ARRAY);
  struct Want {
    int64_t kind;
    double number;
    int64_t integer;
  };
  const std::vector<Want> want = {{7, 1, 1}, {8, 2.75, 3}, {8, 300, 300}, {7, -4, -4}, {4, 1, 1}, {3, 0, 0}};
  ASSERT_EQ(root->children.size(), want.size());
  EXPECT_EQ(root->integer, 6);
  for (size_t i = 0; i < want.size(); ++i) {
    const au_jsonNode& n = *root->children[i];
    EXPECT_EQ(au_jsonNodeType(&n), want[i].kind) << i;
    EXPECT_EQ(n.number, want[i].number) << i;
    EXPECT_EQ(n.integer, want[i].integer) << i;
  }
  EXPECT_EQ(root->children[1]->text, "2.75");
  EXPECT_EQ(root->children[2]->text, "3e2");
}

TEST(UpdateJson, AcceptsAndRefusesTexts) {
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {
      {"{}", true},
      {"[]", true},
      {"  \t\n {\"a\" : [ 1 , {\"b\":\"c\"} ] }  anything after the root is not read", true},
      {"[FALSE, True, nUlL]", true},
      {"", false},
      {"   \t\r\n  ", false},
      {"x[]", false},
      {"\"text\"", false},
      {"5", false},
      {"{\"a\":1,}", false},        // trailing comma in an object
      {"[1,2,]", false},            // and in an array
      {"{\"a\":1 \"b\":2}", false}, // two members without a comma
      {"[1 2]", false},             // two elements without a comma
      {"{\"a\":}", false},          // a member without a value
      {"[,1]", false},              // an array that begins with a comma
      {"{a:1}", false},             // a key without quotes
      {"{\"a\" 1}", false},         // no colon
      {"[1", false},                // the end where a character is needed
      {"[\"abc", false},
      {"[12]", true},
      {"[-]", false},               // a number without digits
      {"[1-2]", false},
      {"[truex]", false},
      {"[9223372036854775807, -9223372036854775808]", true},
      {"[9223372036854775808]", false},  // beyond 64 bits
      {"[-9223372036854775809]", false},
      {"[1e400]", false},                // beyond doubles
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text) != nullptr, c.parses) << c.text;
}

TEST(UpdateJson, StringEscapes) {
  struct Case {
    const char* json;
    std::string want;
  } cases[] = {
      {R"(["\u0041"])", "A"},
      {R"(["a\nb"])", "a\nb"},
      {R"(["\"\\\/"])", "\"\\/"},
      {R"(["\b\f\r\t"])", "\b\f\r\t"},
      {R"(["\q\z"])", "qz"},                         // any other letter stands for itself
      {R"(["\u00e9"])", "\xC3\xA9"},                 // one UTF-16 unit as UTF-8
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},   // a pair makes one character
      {R"(["\ud83dx"])", "\xEF\xBF\xBD" "x"},        // a lone half is U+FFFD
      {R"(["\ude00\ud83d!"])", "\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {R"(["\u00zz"])", std::string(1, '\0')},       // a non-hex character ends the number
      {"[\"caf\xC3\xA9\"]", "caf\xC3\xA9"},          // UTF-8 bytes pass through
  };
  for (const Case& c : cases) {
    auto root = parse(c.json);
    ASSERT_TRUE(root) << c.json;
    ASSERT_EQ(root->children.size(), 1u);
    EXPECT_EQ(au_jsonNodeType(root->children[0].get()), AU_JSON_STRING) << c.json;
    EXPECT_EQ(root->children[0]->text, c.want) << c.json;
  }
  // Five characters must remain after the "u".
  EXPECT_FALSE(parse(R"(["\u004"])" + std::string()));
  EXPECT_FALSE(parse("[\"\\u00"));
}

TEST(UpdateJson, ArrayOfTwentyFiveElements) {
  std::string text = "[";
  for (int i = 0; i < 25; ++i) text += (i ? "," : "") + std::to_string(i * 2);
  auto root = parse(text + "]");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->integer, 25);
  ASSERT_EQ(root->children.size(), 25u);
  EXPECT_EQ(root->children[24]->integer, 48);
}

// The later value of a repeated key replaces the earlier one whole: nothing
// of the first (an array's elements, a string's text) stays in the node.
TEST(UpdateJson, RepeatedKeyKeepsOnlyTheLaterValue) {
  auto root = parse(R"({"k": 5, "k": "text"})");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->members.size(), 1u);
  const au_jsonNode* k = root->members.at("k").get();
  EXPECT_EQ(au_jsonNodeType(k), AU_JSON_STRING);
  EXPECT_EQ(k->text, "text");

  root = parse(R"({"k": [1, 2, 3], "k": "s", "t": "abc", "t": 7})");
  ASSERT_TRUE(root);
  k = root->members.at("k").get();
  EXPECT_EQ(au_jsonNodeType(k), AU_JSON_STRING);
  EXPECT_TRUE(k->children.empty());
  EXPECT_EQ(k->integer, 0);
  const au_jsonNode* t = root->members.at("t").get();
  EXPECT_EQ(au_jsonNodeType(t), AU_JSON_INTEGER);
  EXPECT_EQ(t->integer, 7);
  EXPECT_EQ(t->text, "");
}

TEST(UpdateJson, NestingAndSizeBounds) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(parse(nested(64)));
  EXPECT_FALSE(parse(nested(65)));
  EXPECT_FALSE(parse(std::string(10000, '[')));
  std::string objects;
  for (int i = 0; i < 65; ++i) objects += "{\"a\":";
  objects += "1" + std::string(65, '}');
  EXPECT_FALSE(parse(objects));

  std::string big = "[";
  for (int i = 0; i < 100000; ++i) big += (i ? ",\"x\"" : "\"x\"");
  auto root = parse(big + "]");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->integer, 100000);
  EXPECT_EQ(root->children.size(), 100000u);
}

TEST(UpdateJson, StepsReturnPositionsAndFreeTreeEmptiesTheNode) {
  std::string text = "true, more";
  au_jsonNode n;
  const char* after = au_parseLiteral(text.data(), &n, text.data() + text.size());
  EXPECT_EQ(after, text.data() + 4);  // the characters that follow are the caller's
  EXPECT_EQ(n.kind, AU_JSON_TRUE);
  std::string number = "-12.5}";
  after = au_parseLiteral(number.data(), &n, number.data() + number.size());
  EXPECT_EQ(after, number.data() + 5);  // the terminating character's position
  std::string cut = "-12.5";
  EXPECT_EQ(au_parseLiteral(cut.data(), &n, cut.data() + cut.size()), nullptr);

  std::string str = "ab\\\"c\" rest";
  const char* next = nullptr;
  EXPECT_EQ(au_parseString(str.data(), str.data() + str.size(), &next), "ab\"c");
  EXPECT_EQ(next, str.data() + 6);

  auto root = parse(R"({"a": [1, {"b": "c"}], "d": "e"})");
  ASSERT_TRUE(root);
  au_freeTree(root.get(), true);
  EXPECT_EQ(root->kind, AU_JSON_UNSET);
  EXPECT_TRUE(root->members.empty());
  std::string again = "\"x\": 1}";
  EXPECT_NE(au_parseObject(again.data(), root.get(), again.data() + again.size()), nullptr);
  EXPECT_EQ(root->members.at("x")->integer, 1);
}

TEST(UpdateJson, NodeTypeOfAnUnsetNodeFollowsItsContents) {
  au_jsonNode n;
  EXPECT_EQ(au_jsonNodeType(&n), AU_JSON_INTEGER);
  n.number = 0.5;
  EXPECT_EQ(au_jsonNodeType(&n), AU_JSON_NUMBER);
  n.text = "t";
  EXPECT_EQ(au_jsonNodeType(&n), AU_JSON_STRING);
  n.members["m"] = std::make_unique<au_jsonNode>();
  EXPECT_EQ(au_jsonNodeType(&n), AU_JSON_OBJECT);
  n.kind = AU_JSON_FALSE;
  EXPECT_EQ(au_jsonNodeType(&n), AU_JSON_FALSE);
}

}  // namespace updatejson_test

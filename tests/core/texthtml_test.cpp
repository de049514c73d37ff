// Text turned into HTML and numeric entities.
#include <gtest/gtest.h>

#include <string>

#include "core/texthtml.h"

namespace {

// Checks two conversions of UTF-8 text against tables of input and expected output, both built
// from this pair. One makes HTML with escaped markup, line breaks and named entities; the other
// only replaces characters beyond ASCII by decimal references.
struct Case {
  const char* in;
  const char* out;
};

TEST(TextToHtml, Cases) {
  const Case cases[] = {
      {"one\r\ntwo", "one<br>two"},
      {"a\rb\nc\r\n\r\nd", "a<br>b<br>c<br><br>d"},
      {"a   b", "a&nbsp;&nbsp; b"},
      {"a    b", "a&nbsp;&nbsp;&nbsp;&nbsp;b"},
      {" x ", " x "},
      {"a\tb", "a<span style='white-space:pre'>\t</span>b"},
      {"Gr\xC3\xB6\xC3\x9F" "e & <b>", "Gr&ouml;&szlig;e & &lt;b&gt;"},
      {"\xC2\xA9 \xC2\xAE", "&copy; &reg;"},
      {"\xC3\x84\xC3\x98\xC3\xB8\xC3\xBF\xC3\x90\xC3\x9E\xC3\xBE", "&Auml;&Oslash;&oslash;&yuml;&ETH;&THORN;&thorn;"},
      {"3\xC3\x97" "4\xC3\xB7" "2", "3\xC3\x97" "4&divide;2"},   // × stays, ÷ is named
      {"\xC2\xA0\xC2\xA1\xC2\xAC\xC2\xAD", "\xC2\xA0\xC2\xA1\xC2\xAC\xC2\xAD"},  // nbsp ¡ ¬ shy stay
      {"\xC2\xA3\xC2\xB5\xC2\xBD\xC2\xBF", "&pound;&micro;&frac12;&iquest;"},
      {"\xE2\x82\xAC \xE4\xB8\xAD \"q\"", "\xE2\x82\xAC \xE4\xB8\xAD \"q\""},  // other characters pass
  };
  // Two spaces become two &nbsp; and a single one left over stays plain, so three give
  // "&nbsp;&nbsp; ". A CR LF pair makes one <br>, not two.
  for (const Case& c : cases) EXPECT_EQ(TextToHtml(c.in), c.out) << c.in;
}

TEST(HtmlNumericEntities, Cases) {
  const Case cases[] = {
      {"plain <ascii> & text", "plain <ascii> & text"},
      {"\xC3\x9C", "&#220;"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf&#233; &#8364;"},
      {"\xF0\x9F\x98\x80", "&#128512;"},  // one reference for a character beyond 16 bits
      {"a\xFF" "b", "a&#65533;b"},
      {"", ""},
  };
  // Markup passes unescaped here. The number is the code point: E2 82 AC is U+20AC, hence 8364,
  // and an invalid byte becomes U+FFFD, 65533.
  for (const Case& c : cases) EXPECT_EQ(HtmlNumericEntities(c.in), c.out) << c.in;
}

}  // namespace

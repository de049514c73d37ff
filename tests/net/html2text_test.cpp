// Plain-text rendering of HTML mail bodies.
#include <gtest/gtest.h>

#include "net/html2text.h"

namespace {

// Checks three functions against tables of literal strings: htmlToText renders a document as plain
// text, htmlDecodeEntities resolves character references, and htmlStripElements cuts the elements
// named in two lists. Each table feeds a parameterised fixture whose single test passes the input
// to one function and compares the whole returned string. The name field becomes the suffix of the
// gtest name, so it must be unique within its table and hold only letters, digits and underscores.
// The cases share no changing state and can run in any order.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

class HtmlToText : public ::testing::TestWithParam<Case> {};

TEST_P(HtmlToText, Renders) { EXPECT_EQ(htmlToText(GetParam().input), GetParam().expected); }

// Two cases fix the order of the steps. A numeric reference is resolved before tags are removed,
// so a&#60;b&#62;c loses its new tag and leaves ac. &lt;b&gt; is resolved after that and reaches
// the output as <b>.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlToText,
    ::testing::Values(
        Case{"documentWithHead",
             "<html><head><title>T</title></head><body><p>Hello <b>World</b></p><ul><li>One</li><li>Two</li></ul>"
             "</body></html>",
             "Hello World\n\n* One\n* Two\n\n"},
        Case{"breakInParagraph", "<p>a<br>b</p>", "a\nb\n"},
        Case{"upperCaseSelfClosingBreak", "a<BR/>b", "a\nb"},
        Case{"tableRow", "<tr><td>1</td><td>2</td></tr>", "1 2 \n"},
        Case{"escapedTagComesBack", "x &lt;b&gt; y", "x <b> y"},
        Case{"numericTagDisappears", "a&#60;b&#62;c", "ac"},
        Case{"caseSensitiveEntityInCapitals", "&EACUTE;", "&EACUTE;"},
        Case{"anyCaseEntityInCapitals", "&COPY;", "\xC2\xA9"},
        Case{"doubleEscapedAmpersand", "&amp;amp;", "&amp;"},
        Case{"sourceLineBreaksVanish", "a\r\nb\rc\nd", "a b c d"},
        Case{"blankRunsShrink", "a \t  b", "a b"},
        Case{"comment", "a<!-- <b>x</b>\n -->c", "ac"},
        Case{"lessThanWithoutEnd", "a < b", "a < b"},
        Case{"emptyAngles", "a<>b", "a<>b"},
        Case{"headIsCut", "T<b>x</b></HEAD>y", "y"},
        Case{"linkGetsItemMark", "<link rel=x>t", "* t"},
        Case{"plainText", "no html here", "no html here"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class DecodeEntities : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeEntities, Decodes) { EXPECT_EQ(htmlDecodeEntities(GetParam().input, false), GetParam().expected); }

// A decoded &amp; can complete a new reference within the same call: &amp;#65; turns into &#65;
// and ends as A. In numericForms, $42 is hexadecimal 66 and gives B, and %1000011 is binary 67 and
// gives C.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeEntities,
    ::testing::Values(Case{"latinLetters", "&Auml;&auml;&szlig;&THORN;&yuml;", "\xC3\x84\xC3\xA4\xC3\x9F\xC3\x9E\xC3\xBF"},
                      Case{"oslashSpelling", "&Oslash;&oslash;&OSLASH;", "\xC3\x98\xC3\xB8\xC3\xB8"},
                      Case{"quotIsCaseSensitive", "&quot;&QUOT;", "\"&QUOT;"},
                      Case{"mdashIsHyphen", "a&MDASH;b", "a-b"},
                      Case{"escapedNbspBecomesBlank", "a&amp;nbsp;b", "a b"},
                      Case{"escapedNumericReference", "&amp;#65;", "A"},
                      Case{"specials", "&bull;&trade;&oelig;&tilde;&iexcl;&brkbar;",
                           "\xE2\x80\xA2\xE2\x84\xA2\xC5\x93~\xC2\xA1\xC2\xA6"},
                      Case{"numericForms", "&#65;&#$42;&#%1000011;&# +68;&#x41;", "ABCD"},
                      Case{"numericMultiByte", "&#8364;&#128512;", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      Case{"notAScalarValue", "&#-5;&#55296;&#1114112;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      Case{"referenceWithoutSemicolon", "a &#65 b &#66", "a &#65 b &#66"},
                      Case{"ltGtStayWithoutFlag", "&lt;&gt;", "&lt;&gt;"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(HtmlDecodeEntitiesTest, LtGtOnlyWithFlag) {
  EXPECT_EQ(htmlDecodeEntities("&lt;b&gt; &LT;", true), "<b> &LT;");
}

const char* const kTagOnly = "applet|script|object|iframe";
// An element in this list goes with its content, while one in kTagOnly keeps it. Names in both
// lists cover a missing end tag: <script src=x>tail still loses its start tag and leaves tail.
const char* const kWhole = "script|noframes|noscript|object|iframe";

class StripElements : public ::testing::TestWithParam<Case> {};

// Both lists are plain strings, so swapping the two arguments would still compile.
TEST_P(StripElements, WithComposerLists) {
  EXPECT_EQ(htmlStripElements(GetParam().input, kTagOnly, kWhole), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripElements,
    ::testing::Values(
        Case{"scriptAppletNoscript",
             "a<script type=x>alert(1)</script>b<APPLET code=y>kept</Applet>c<noscript>gone</noscript>d", "abkeptcd"},
        Case{"sameScriptTwiceRemovedInOnePass", "<script>x</script>1<SCRIPT>X</SCRIPT>2", "12"},
        Case{"scriptWithoutEndLosesOnlyItsTag", "<script src=x>tail", "tail"},
        Case{"unterminatedTagKeepsRest", "text <applet code=", "text <applet code="},
        Case{"iframeWithContent", "x<iframe src=a>inner</iframe>y", "xy"},
        Case{"noSuchElements", "<p>plain</p>", "<p>plain</p>"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(HtmlStripElementsTest, EmptyListsChangeNothing) {
  EXPECT_EQ(htmlStripElements("<script>x</script>", "", ""), "<script>x</script>");
}

}  // namespace

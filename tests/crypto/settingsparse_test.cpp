// Reading the settings text as the program sees it: lines, key case and the default font.
#include <string>
#include <utility>
#include <vector>

#include "crypto/settings.h"
#include "support/testsupport.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// The expected lines are an ordered list of pairs, not a map, so a case can check order, key case
// and repeated keys.
struct ParseCase {
  std::string label;
  std::string bytes;
  Lines expected;
};

class ParseSettingsText : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSettingsText, ReadsLinesAsTheProgramSeesThem) {
  EXPECT_EQ(parseSettingsText(GetParam().bytes), GetParam().expected);
}

// The first "=" splits a line, so "k = a=b" gives a=b. A lone carriage return ends a line too, and
// blank lines are skipped. Without a UTF-8 mark the byte F6 is taken as Latin-1 and becomes C3 B6;
// with the mark the bytes stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSettingsText,
    ::testing::Values(
        ParseCase{"written", "\xEF\xBB\xBF\nlocale = de\nboxRoot = /b/\n", {{"locale", "de"}, {"boxRoot", "/b/"}}},
        ParseCase{"noBlanks", "BOXROOT=/data/boxes", {{"BOXROOT", "/data/boxes"}}},
        ParseCase{"blanksAndTabs", "  \tname \t=\t Ann Lee \t\r\n", {{"name", "Ann Lee"}}},
        ParseCase{"comments", "; a comment = no\nemail = a@b.c\n;x=y", {{"email", "a@b.c"}}},
        ParseCase{"noEquals", "just text\nsmtpPort = 25", {{"smtpPort", "25"}}},
        ParseCase{"groupEndsReading", "a = 1\n[General]\nb = 2\n", {{"a", "1"}}},
        ParseCase{"emptyValue", "vantixPass = \n", {{"vantixPass", ""}}},
        ParseCase{"valueWithEquals", "k = a=b", {{"k", "a=b"}}},
        ParseCase{"crOnly", "a = 1\rb = 2\r\r\n\nc = 3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        ParseCase{"duplicates", "a = 1\nA = 2", {{"a", "1"}, {"A", "2"}}},
        ParseCase{"latin1WithoutMark", "name = J\xF6rg", {{"name", "J\xC3\xB6rg"}}},
        ParseCase{"utf8WithMark", "\xEF\xBB\xBFname = J\xC3\xB6rg", {{"name", "J\xC3\xB6rg"}}}),
    [](const auto& info) { return info.param.label; });

// The parser keeps both lines; it is findSettingsValue that ignores case and stops at the first
// match, so Locale = de beats locale = fr.
TEST(SettingsText, FirstLineOfAKeyCountsWhateverItsCase) {
  Lines lines = parseSettingsText("Locale = de\nlocale = fr\n");
  std::string v;
  ASSERT_TRUE(findSettingsValue(lines, "locale", &v));
  EXPECT_EQ(v, "de");
  EXPECT_FALSE(findSettingsValue(lines, "boxRoot", &v));
}

TEST(SettingsText, DefaultFontIsTheSameForEveryLocale) {
  for (const char* locale : {"en", "de", "fr", "cn"}) {
    // Fresh for each locale, so values filled in by the previous call cannot make this one pass.
    FontSpec font;
    EXPECT_EQ(defaultFontFor(font, locale), 0);
    EXPECT_EQ(font.name, "FreeSans");
    EXPECT_FLOAT_EQ(font.size, 10.0f);
  }
}

}  // namespace

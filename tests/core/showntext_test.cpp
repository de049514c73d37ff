// Names and texts from outside as the windows show them.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/showntext.h"
#include "core/strings.h"

namespace {

struct ShownCase {
  std::string in;
  std::string name;  // shownName with the default limit
  std::string text;  // shownText
};

// `count` replacement characters.
std::string replacements(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "\uFFFD";
  return out;
}

TEST(ShownText, EveryControlShowsItselfAndNothingElseChanges) {
  const ShownCase cases[] = {
      {"report.pdf", "report.pdf", "report.pdf"},
      {"", "", ""},
      // The override would turn "fdp.exe" round: it shows as what it is.
      {"report\u202Efdp.exe", "report<U+202E>fdp.exe", "report<U+202E>fdp.exe"},
      {"a\u202Ab\u202Bc\u202Cd\u202De", "a<U+202A>b<U+202B>c<U+202C>d<U+202D>e", "a<U+202A>b<U+202B>c<U+202C>d<U+202D>e"},
      {"\u2066x\u2067y\u2068z\u2069", "<U+2066>x<U+2067>y<U+2068>z<U+2069>", "<U+2066>x<U+2067>y<U+2068>z<U+2069>"},
      {"l\u200Er\u200F\u061C", "l<U+200E>r<U+200F><U+061C>", "l<U+200E>r<U+200F><U+061C>"},
      // Line and paragraph separators, C0 and C1 controls, DEL.
      {"a\u2028b\u2029c", "a<U+2028>b<U+2029>c", "a<U+2028>b<U+2029>c"},
      {std::string("a\0b", 3) + "\x1B\x7F", "a<U+0000>b<U+001B><U+007F>", "a<U+0000>b<U+001B><U+007F>"},
      {"x\u0085y\u009Fz", "x<U+0085>y<U+009F>z", "x<U+0085>y<U+009F>z"},
      // Format characters that hide themselves: zero-width space, word
      // joiner, byte order mark, soft hyphen, a tag character.
      {"a\u200Bb\u2060c\uFEFFd\u00ADe\U000E0067", "a<U+200B>b<U+2060>c<U+FEFF>d<U+00AD>e<U+E0067>",
       "a<U+200B>b<U+2060>c<U+FEFF>d<U+00AD>e<U+E0067>"},
      // A name is one line; a text keeps its lines and tabs.
      {"one\ttwo\nthree\r\n", "one two three  ", "one\ttwo\nthree\r\n"},
      // Bytes that are not UTF-8 (a stray continuation, a cut sequence, an
      // overlong slash, a surrogate) each become one replacement character.
      {"a\x80" "b\xE2\x82", "a\uFFFDb\uFFFD\uFFFD", "a\uFFFDb\uFFFD\uFFFD"},
      {"\xC0\xAF\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      // F5-FF lead nothing (F5 9B 9B is not U+56DB); C1, overlong three and
      // four byte forms, the last surrogate, a value past U+10FFFF and a cut
      // four byte sequence: one replacement character per byte.
      {"a\xF5\x9B\x9B" "b", "a\uFFFD\uFFFD\uFFFDb", "a\uFFFD\uFFFD\uFFFDb"},
      {"\xF8\x88\x80\xFF\xBF\xBF", replacements(6), replacements(6)},
      {"\xC1\xBF\xE0\x80\xAF", replacements(5), replacements(5)},
      {"\xF0\x8F\xBF\xBF\xED\xBF\xBF", replacements(7), replacements(7)},
      {"\xF4\x90\x80\x80", replacements(4), replacements(4)},
      {"\xF0\x9F\x98" "x", "\uFFFD\uFFFD\uFFFDx", "\uFFFD\uFFFD\uFFFDx"},
      // Their neighbours are characters: U+10FFFF, U+D7FF, U+E000, U+0800.
      {"\U0010FFFF\uD7FF\uE000\u0800", "\U0010FFFF\uD7FF\uE000\u0800", "\U0010FFFF\uD7FF\uE000\u0800"},
      // Letters of any script, right-to-left ones too, and marks that join
      // characters stay as they are.
      {"\u05E9\u05DC\u05D5\u05DD.txt", "\u05E9\u05DC\u05D5\u05DD.txt", "\u05E9\u05DC\u05D5\u05DD.txt"},
      {"caf\u00E9 \u4E2D\u6587 \U0001F600 a\u0301b", "caf\u00E9 \u4E2D\u6587 \U0001F600 a\u0301b",
       "caf\u00E9 \u4E2D\u6587 \U0001F600 a\u0301b"},
      // Characters that take no room: "inv\u200Boice.pdf" is not "invoice.pdf".
      {"inv\u200Boice.pdf", "inv<U+200B>oice.pdf", "inv<U+200B>oice.pdf"},
      {"a\u200Cb\u200Dc", "a<U+200C>b<U+200D>c", "a<U+200C>b<U+200D>c"},
      {"\u2060x\uFEFFy\u00ADz", "<U+2060>x<U+FEFF>y<U+00AD>z", "<U+2060>x<U+FEFF>y<U+00AD>z"},
      // Their neighbours are ordinary characters.
      {"\u00AC\u00AE\u200A\u2010\u205F\uFEFE\uFF00", "\u00AC\u00AE\u200A\u2010\u205F\uFEFE\uFF00",
       "\u00AC\u00AE\u200A\u2010\u205F\uFEFE\uFF00"},
      {"<U+202E> & <b>", "<U+202E> & <b>", "<U+202E> & <b>"},
  };
  for (const ShownCase& c : cases) {
    EXPECT_EQ(shownName(c.in), c.name) << c.in;
    EXPECT_EQ(shownText(c.in), c.text) << c.in;
  }
}

// One classification for the display form and the log.
TEST(ShownText, EveryControlAndFormatCharacterIsClassed) {
  const struct {
    int32_t cp;
    UnseenKind kind;
  } cases[] = {
      {'a', UnseenKind::none},        {0x00, UnseenKind::control},    {0x1F, UnseenKind::control},
      {0x7F, UnseenKind::control},    {0x80, UnseenKind::control},    {0x9F, UnseenKind::control},
      {0xA0, UnseenKind::none},       {0xAD, UnseenKind::format},     {0x061C, UnseenKind::format},
      {0x200B, UnseenKind::format},   {0x200C, UnseenKind::joiner},   {0x200D, UnseenKind::joiner},
      {0x200E, UnseenKind::format},   {0x200F, UnseenKind::format},   {0x2010, UnseenKind::none},
      {0x2028, UnseenKind::format},   {0x2029, UnseenKind::format},   {0x202A, UnseenKind::format},
      {0x202E, UnseenKind::format},   {0x202F, UnseenKind::none},     {0x2060, UnseenKind::format},
      {0x2065, UnseenKind::none},     {0x2066, UnseenKind::format},   {0x2069, UnseenKind::format},
      {0xFEFF, UnseenKind::format},   {0xFFFD, UnseenKind::none},     {0x1D173, UnseenKind::format},
      {0xE0001, UnseenKind::format},  {0xE007F, UnseenKind::format},  {0xE0080, UnseenKind::none},
      {0x05E9, UnseenKind::none},     {0x1F600, UnseenKind::none},    {-1, UnseenKind::none},
  };
  for (const auto& c : cases) EXPECT_EQ(unseenKind(c.cp), c.kind) << std::hex << c.cp;
}

TEST(ShownText, HiddenCharactersAreFoundWhereTheFormsShowACode) {
  const std::pair<std::string, bool> cases[] = {
      {"Team", false},      {"caf\u00E9 \u05E9", false}, {"Evil\u202Etxt.exe", true}, {"inv\u200Boice", true},
      {"a\u00ADb", true},   {"a\uFEFF", true},            {"\u2060", true},             {"a\x1B" "b", true},
      {"\u200A\u2010", false}, {"a\x80" "b", false},
  };
  for (const auto& [text, hidden] : cases) {
    EXPECT_EQ(hasHiddenCharacters(text), hidden) << text;
    // Exactly the texts whose shown form has a code in it.
    EXPECT_EQ(shownText(text).find("<U+") != std::string::npos, hidden) << text;
  }
}

struct CutCase {
  std::string in;
  size_t limit;
  std::string out;
};

TEST(ShownText, ALongNameKeepsItsStartAndItsEnd) {
  const std::string address = std::string(9988, 'a') + "@example.com";
  const CutCase cases[] = {
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcde\u2026hijk"},
      {"abcdefghijk", 9, "abcd\u2026hijk"},
      {"abcdefghijk", 1, "\u2026"},
      {"abcdefghijk", 0, "abcdefghijk"},
      // Characters are counted, not bytes; a control counts as one.
      {"\u00E4\u00F6\u00FC\u00DF\u00E9", 5, "\u00E4\u00F6\u00FC\u00DF\u00E9"},
      {"\u00E4\u00F6\u00FC\u00DF\u00E9\u00E8", 5, "\u00E4\u00F6\u2026\u00E9\u00E8"},
      {"ab\u202Ecdefg.exe", 8, "ab<U+202E>c\u2026exe"},
      {address, kShownNameChars, std::string(64, 'a') + "\u2026" + std::string(51, 'a') + "@example.com"},
  };
  for (const CutCase& c : cases) EXPECT_EQ(shownName(c.in, c.limit), c.out) << c.in.substr(0, 40) << " " << c.limit;
  EXPECT_EQ(CharCount(shownName(address)), static_cast<int64_t>(kShownNameChars));
  EXPECT_EQ(CharCount(shownName(address, kShownItemChars)), static_cast<int64_t>(kShownItemChars));
  EXPECT_EQ(shownText(address), address) << "a text is never cut";
}

}  // namespace

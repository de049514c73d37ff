// String helpers: hex, base64, random strings, splitting, key-value lines, e-mail checks and regular expressions.
#include "core/strings.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

// Pins down the string helpers mainly through tables of inputs and expected results, walked by
// loops that print the failing input. EXPECT checks let a table run to its end after a mismatch,
// while ASSERT stops a test where later lines rely on the result, such as a pattern that must have
// compiled. No test leaves a value for another, so their order does not matter. Two of them start
// threads, to check the separate random generators and the shared e-mail patterns.
TEST(HexHelpers, Table) {
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {
      {"616263", "abc"}, {"414", "A"}, {"", ""}, {"6100ff", "a"}, {"C3A9", "\xC3\xA9"}, {"c3a9", "\xC3\xA9"},
  };
  // An odd last digit is dropped, so "414" gives only 0x41, "A". The text ends at the first zero
  // byte, so "6100ff" gives "a" although ff follows.
  for (const auto& c : cases) EXPECT_EQ(HexToString(c.hex), c.text) << c.hex;

  EXPECT_EQ(HexToInt("ff"), 255);
  EXPECT_EQ(HexToInt("FF"), 255);
  EXPECT_EQ(HexToInt(""), 0);
  EXPECT_EQ(HexToInt("7FFFFFFFFFFFFFFF"), INT64_MAX);
  EXPECT_EQ(HexToInt("FFFFFFFFFFFFFFFF"), -1);  // wraps as signed 64-bit

  // The filler 0xEE shows which bytes were written: four digits fill two bytes and must leave the
  // third alone.
  unsigned char mem[3] = {0xEE, 0xEE, 0xEE};
  EXPECT_EQ(HexToMemory("0a1b", mem), 0);
  EXPECT_EQ(mem[0], 0x0A);
  EXPECT_EQ(mem[1], 0x1B);
  EXPECT_EQ(mem[2], 0xEE);
  // Unlike in HexToString, an odd last digit becomes a byte of its own: "abc" gives AB and 0C. A
  // buffer therefore needs half the digit count, rounded up.
  EXPECT_EQ(HexToMemory("abc", mem), 0);
  EXPECT_EQ(mem[0], 0xAB);
  EXPECT_EQ(mem[1], 0x0C);
}

TEST(Base64DecodeString, Table) {
  struct Case {
    std::string in;
    TextFormat format;
    std::string out;
  } cases[] = {
      {"", TF_UTF8, ""},
      {"YWJj", TF_UTF8, "abc"},
      {"YQ==", TF_UTF8, "a"},
      {"YWJj\nYQ==", TF_UTF8, "abca"},
      {"YWJj\r\n\tYQ==", TF_UTF8, "abca"},
      {"w6k=", TF_UTF8, "\xC3\xA9"},            // é as UTF-8
      {"6Q==", TF_LATIN1, "\xC3\xA9"},          // é as one byte
      {"6QBB", TF_LATIN1, "\xC3\xA9"},          // ends at the zero byte
      {"YQBiAA==", TF_UTF16LE, "ab"},           // a b in UTF-16LE
      {"PdgA3g==", TF_UTF16LE, "\xF0\x9F\x98\x80"},  // a surrogate pair (U+1F600)
      {"-_8=", TF_LATIN1, "\xC3\xBB\xC3\xBF"},  // URL-safe alphabet: FB FF
  };
  // The format says how the decoded bytes are read before they become UTF-8. "PdgA3g==" holds 3D
  // D8 00 DE, the UTF-16LE units D83D and DE00, which join to U+1F600. Line ends and tabs inside
  // the input are skipped.
  for (const auto& c : cases) EXPECT_EQ(Base64DecodeString(c.in, c.format), c.out) << c.in;
}

TEST(RandomString, LettersAndDigitsOfTheLength) {
  EXPECT_EQ(RandomString(0), "");
  EXPECT_EQ(RandomString(-3), "");
  // With 2000 characters drawn from letters and digits, a missing class points to a fault in the
  // generator rather than to chance.
  std::string s = RandomString(2000);
  ASSERT_EQ(s.size(), 2000u);
  bool upper = false, lower = false, digit = false;
  for (char c : s) {
    // The cast matters because isalnum is undefined for a negative char other than EOF.
    ASSERT_TRUE(isalnum(static_cast<unsigned char>(c))) << c;
    upper |= c >= 'A' && c <= 'Z';
    lower |= c >= 'a' && c <= 'z';
    digit |= c >= '0' && c <= '9';
  }
  EXPECT_TRUE(upper && lower && digit);
  // Each thread has its own generator, seeded separately.
  std::string other;
  // The join comes before the comparison, so `other` is completely written when this thread reads
  // it.
  std::thread([&] { other = RandomString(64); }).join();
  EXPECT_NE(other, RandomString(64));
}

// The parts start with an extra empty string, so the first real piece is at index 1. Empty pieces
// are kept, and an empty text still yields one: {"", ""}.
TEST(SplitString, Table) {
  struct Case {
    std::string text, sep;
    std::vector<std::string> parts;
  } cases[] = {
      {"a,b,,c", ",", {"", "a", "b", "", "c"}},
      {"", ",", {"", ""}},
      {"abc", ",", {"", "abc"}},
      {",", ",", {"", "", ""}},
      {"a::b:::c", "::", {"", "a", "b", ":c"}},
      {"aaa", "aa", {"", "", "a"}},  // no overlap, from the left
  };
  for (const auto& c : cases) {
    // The old entry must be gone afterwards, which shows that the vector is replaced and not
    // appended to.
    std::vector<std::string> parts{"stale"};
    EXPECT_EQ(SplitString(c.text, c.sep, parts), 0);
    EXPECT_EQ(parts, c.parts) << c.text;
  }
}

TEST(GetKeyValue, Table) {
  struct Case {
    std::string text, key, value;
  } cases[] = {
      {"a=1\nname=abc", "name", "abc"},
      {"NAME=abc\nx=y", "name", "abc"},
      {"a=1\n", "name", ""},
      {"name=  spaced  \n", "name", "spaced"},
      {"name=v\r\n", "name", "v\r"},          // the carriage return stays
      {"surname=x\nname=y", "name", "x"},     // not anchored to the line start
      {"name=\n", "name", ""},
      {"name=a=b", "name", "a=b"},
  };
  // The key is matched without regard to case, and the first hit wins, even inside "surname=". The
  // value runs to the line feed, loses its surrounding spaces and may itself contain "=". A
  // missing key and an empty value both give "".
  for (const auto& c : cases) EXPECT_EQ(GetKeyValue(c.text, c.key), c.value) << c.text;
}

TEST(CheckEmail, StrictAndExtended) {
  struct Case {
    std::string address;
    bool strictValid, extendedValid;
  } cases[] = {
      {"a@b.c", true, true},
      {"a.b@c-d.e", true, true},
      {"x!#$%&'*+/=?^_`{|}~-y@b.c", true, true},
      {"a..b@c.d", false, false},
      {".a@b.c", false, false},
      {"a.@b.c", false, false},
      {"a@b", false, false},       // a single host name
      {"a@-b.c", false, false},
      {"a@b-.c", false, false},
      {"a@b.c-", false, false},
      {"a@@b.c", false, false},
      {"a@b@c.d", false, false},
      {"", false, false},
      {"abc", false, false},
      {"@b.c", false, true},       // a whole domain, extended mode only
      {"@b", false, false},
      {"A@B.C", true, true},
      {" a@b.c", false, false},    // matched as given, no trimming
      {"a b@c.d", false, false},
      {"a@b.c\n", false, false},   // a line end never passes
      {"@b.c\n", false, false},
      {"\xC3\xA9@b.c", false, false},
  };
  for (const auto& c : cases) {
    // The result is a code, not a truth value: 0 accepts the address and 77 refuses it.
    EXPECT_EQ(CheckEmail(c.address, false), c.strictValid ? 0 : 77) << "strict " << c.address;
    EXPECT_EQ(CheckEmail(c.address, true), c.extendedValid ? 0 : 77) << "extended " << c.address;
  }
}

TEST(CheckEmail, PatternsAreCompiledOnceAcrossThreads) {
  std::vector<std::thread> threads;
  // The threads only count their failures here, and the main thread checks the sum after joining
  // them. The counter is atomic because eight threads may raise it at once.
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The parity of i switches between strict and extended mode, so both are in use at the
        // same time.
        if (CheckEmail("a@b.c", i % 2) != 0) ++bad;
        if (CheckEmail("a@b", i % 2) != 77) ++bad;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// An empty result means the address passed, otherwise the input comes back. An empty input also
// gives "", so a caller that needs an address must test for that itself.
TEST(InvalidEmailOrEmpty, Table) {
  EXPECT_EQ(InvalidEmailOrEmpty("a@b.c", false), "");
  EXPECT_EQ(InvalidEmailOrEmpty("  a@b.c ", false), "");  // trimmed before the check
  EXPECT_EQ(InvalidEmailOrEmpty("not-an-address", false), "not-an-address");
  EXPECT_EQ(InvalidEmailOrEmpty(" bad ", false), " bad ");  // returned as given
  EXPECT_EQ(InvalidEmailOrEmpty("", false), "");
  EXPECT_EQ(InvalidEmailOrEmpty("@b.c", true), "");
  EXPECT_EQ(InvalidEmailOrEmpty("@b.c", false), "@b.c");
}

TEST(DropRepeatDigits, Table) {
  EXPECT_EQ(DropLeft("abc", 1), "bc");
  EXPECT_EQ(DropLeft("abc", 3), "");
  // A count beyond the length empties the text and is no error.
  EXPECT_EQ(DropLeft("abc", 9), "");
  EXPECT_EQ(DropLeft("abc", 0), "abc");
  EXPECT_EQ(DropRight("abc", 1), "ab");
  EXPECT_EQ(DropRight("abc", 3), "");
  // Characters, not bytes.
  EXPECT_EQ(DropLeft("\xC3\xA9" "bc", 1), "bc");
  EXPECT_EQ(DropRight("ab\xC3\xA9", 1), "ab");
  EXPECT_EQ(DropRight("\xE2\x82\xAC\xE2\x82\xAC", 1), "\xE2\x82\xAC");
  // A byte that starts no character is one character of its own, as the
  // display form shows it (one U+FFFD): F5 leads nothing.
  EXPECT_EQ(DropLeft("\xF5\x9B\x9B" "b", 1), "\x9B\x9B" "b");
  EXPECT_EQ(DropRight("a\xE2\x82", 1), "a\xE2");

  EXPECT_EQ(RepeatString(3, "ab"), "ababab");
  EXPECT_EQ(RepeatString(0, "ab"), "");
  EXPECT_EQ(RepeatString(-1, "ab"), "");

  struct Case {
    const char* text;
    int64_t withSign, withoutSign;
  } digits[] = {{"-12", 1, 0}, {"+7", 1, 0}, {"1-2", 0, 0}, {"123", 1, 1}, {"", 1, 1}, {"12a", 0, 0}, {"-", 1, 0}, {"--1", 0, 0}};
  // A sign counts only in first place and only when allowed. An empty text passes in both modes
  // and a lone "-" passes with signs, so a result of 1 does not promise a number.
  for (const auto& c : digits) {
    EXPECT_EQ(IsAllDigits(c.text, true), c.withSign) << c.text;
    EXPECT_EQ(IsAllDigits(c.text, false), c.withoutSign) << c.text;
  }

  EXPECT_EQ(Trim("  a b  "), "a b");
  EXPECT_EQ(Trim("   "), "");
  // Trim removes spaces only; tabs stay.
  EXPECT_EQ(Trim("\tx\t"), "\tx\t");
  EXPECT_EQ(CharCount("a\xC3\xA9\xE2\x82\xAC"), 3);
  EXPECT_EQ(CharCount("\xF5\x9B\x9B"), 3);
  // Each of the seven bytes counts: a stray 80, the letter, C0 and AF, and the three bytes of a
  // cut sequence.
  EXPECT_EQ(CharCount("\x80" "a\xC0\xAF\xF0\x9F\x98"), 7);
}

TEST(Regex, SearchGroupsFlagsAndBadPattern) {
  RegexPattern p = compileRegex("Exec=(\\S*)[\\s\\n]", RX_CASELESS | RX_MULTILINE);
  ASSERT_TRUE(p.valid());
  std::vector<std::string> g;
  // The pattern is not anchored, so it already matches inside "TryExec=x" and never reaches the
  // "exec=" line. Group 0 includes the line feed that the last class consumed, group 1 only the
  // value.
  ASSERT_TRUE(regexSearch(p, "[Desktop]\nTryExec=x\nexec=webview --new\n", &g));
  EXPECT_EQ(g[0], "Exec=x\n");
  EXPECT_EQ(g[1], "x");
  EXPECT_FALSE(regexSearch(p, "nothing here"));

  RegexPattern bad = compileRegex("(", RX_NONE);
  EXPECT_FALSE(bad.valid());
  // Searching with a pattern that failed to compile finds nothing, even in a text equal to it.
  EXPECT_FALSE(regexSearch(bad, "("));

  RegexPattern copy = p;  // copies share the compiled code
  EXPECT_TRUE(regexSearch(copy, "Exec=a b"));

  std::string error;
  EXPECT_FALSE(compileRegex("[", RX_NONE, &error).valid());
  EXPECT_FALSE(error.empty());
}

TEST(Regex, DotAllAnyCrlfBytesAndMatchCount) {
  // "." across a line end only with DOTALL; "$" before a lone CR only with ANYCRLF.
  EXPECT_FALSE(regexSearch(compileRegex("a.b", RX_NONE), "a\nb"));
  EXPECT_TRUE(regexSearch(compileRegex("a.b", RX_DOTALL), "a\nb"));
  EXPECT_FALSE(regexSearch(compileRegex("x$", RX_MULTILINE), "x\ry"));
  EXPECT_TRUE(regexSearch(compileRegex("x$", RX_MULTILINE | RX_ANYCRLF), "x\ry"));
  // Subjects are bytes: invalid UTF-8 is searched, not refused.
  EXPECT_TRUE(regexSearch(compileRegex("\\d+", RX_NONE), std::string("\xff\xfe" "12")));
  RegexPattern digits = compileRegex("[0-9]+", RX_NONE);
  std::string first;
  EXPECT_EQ(regexMatchCount(digits, "a 12 b 345 c 6", 10, &first), 3);
  EXPECT_EQ(first, "12");
  // Counting stops at the limit: the text has three numbers, but 2 is returned.
  EXPECT_EQ(regexMatchCount(digits, "a 12 b 345 c 6", 2), 2);
  EXPECT_EQ(regexMatchCount(digits, "none", 10), 0);
}

}  // namespace

// Packed member notes: lengths in UTF-16 code units, lenient reading of any text.
#include <gtest/gtest.h>

#include "box/user.h"
#include "support/casename.h"

namespace {

struct Unpacked {
  std::string packed, notes, subject, body;
};

class UnpackNotes : public ::testing::TestWithParam<Unpacked> {};

TEST_P(UnpackNotes, GivesTheThreeParts) {
  const auto& c = GetParam();
  userNoteParts parts{"stale", "stale", "stale"};
  ASSERT_EQ(unpackUserNotes(c.packed, parts), 0);
  EXPECT_EQ(parts.notes, c.notes);
  EXPECT_EQ(parts.subject, c.subject);
  EXPECT_EQ(parts.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnpackNotes,
    ::testing::Values(Unpacked{"0,0:", "", "", ""}, Unpacked{"1,2:aHiText", "a", "Hi", "Text"},
                      Unpacked{"3,3:x:ya,bc", "x:y", "a,b", "c"},
                      Unpacked{"never packed", "", "", ""},            // no colon at all
                      Unpacked{"call me: later", "", "", " later"},    // notes that were never packed
                      Unpacked{"5,0:abc", "abc", "", ""},              // a length beyond the rest
                      Unpacked{"1,9:ab", "a", "b", ""},
                      Unpacked{"9,9:", "", "", ""},
                      Unpacked{" \t2,1:abcd", "ab", "c", "d"},         // blanks before the number
                      Unpacked{"$3,%10:abcdefg", "abc", "de", "fg"},   // hexadecimal and binary lengths
                      Unpacked{"2,1,7:abcd", "ab", "c", "d"},          // a third number is ignored
                      Unpacked{"2:abcd", "ab", "", "cd"},              // no second length
                      Unpacked{"x,y:abcd", "", "", "abcd"},
                      // A character outside the Basic Multilingual Plane counts two units.
                      Unpacked{"2,1:\xF0\x9F\x98\x80\xC3\xA9rest", "\xF0\x9F\x98\x80", "\xC3\xA9", "rest"},
                      Unpacked{"3,0:\xF0\x9F\x98\x80" "ab", "\xF0\x9F\x98\x80" "a", "", "b"},
                      // A length that ends inside such a character never splits its bytes.
                      Unpacked{"1,0:\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80", "", "x"},
                      // Colons before the header's own colon belong to the header.
                      Unpacked{"\xF0\x9F\x98\x80:abc", "", "", "abc"}),
    [](const auto& info) { return vt::caseName(info.index, info.param.packed); });

TEST(PackNotes, CountsUtf16UnitsAndRoundTrips) {
  struct Case {
    std::string notes, subject, body, packed;
  } cases[] = {
      {"", "", "", "0,0:"},
      {"a", "Hi", "Text", "1,2:aHiText"},
      {"x:y", "a,b", "c", "3,3:x:ya,bc"},
      {"\xF0\x9F\x98\x80", "\xC3\xA9", "b", "2,1:\xF0\x9F\x98\x80\xC3\xA9" "b"},       // U+1F600 counts 2, U+00E9 1
      {"\xE2\x82\xAC\xF0\x90\x8D\x88", "", "", "3,0:\xE2\x82\xAC\xF0\x90\x8D\x88"},  // U+20AC 1, U+10348 2
      {"\xF0\x80\x80\x80", "", "", "4,0:\xF0\x80\x80\x80"},  // an overlong form: four broken bytes, a unit each
      {"12,3:", "0,0:", "It's \"quoted\"\n", "5,4:12,3:0,0:It's \"quoted\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packed);
    EXPECT_EQ(packUserNotes(c.notes, c.subject, c.body), c.packed);
    userNoteParts parts;
    ASSERT_EQ(unpackUserNotes(c.packed, parts), 0);
    EXPECT_EQ(parts.notes, c.notes);
    EXPECT_EQ(parts.subject, c.subject);
    EXPECT_EQ(parts.body, c.body);
  }
}

}  // namespace

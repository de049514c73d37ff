// The confirmation code: made from random letters and digits, never holding
// I or O, and accepted as typed in any case with blanks around it.
#include <gtest/gtest.h>

#include <set>

#include "core/strings.h"
#include "gui/dialogs/confirm.h"

namespace confirm_code_test {

TEST(ConfirmCode, CodesAreThreeCharactersWithoutIOrO) {
  std::set<char> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string code = confirmCode(RandomString(3));
    ASSERT_EQ(code.size(), 3u) << code;
    for (char c : code) {
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << code;
      ASSERT_NE(c, 'I') << code;
      ASSERT_NE(c, 'O') << code;
      seen.insert(c);
    }
  }
  // Letters of both cases fold onto 24 letters, and every digit occurs.
  EXPECT_EQ(seen.size(), 34u);
}

TEST(ConfirmCode, TheFormIsFixed) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "ABC"}, {"iIo", "LLX"}, {"O0l", "X0L"}, {"9zQ", "9ZQ"},
  };
  for (auto [random, code] : cases) EXPECT_EQ(confirmCode(random), code) << random;
}

TEST(ConfirmCode, TypedCodesAreTrimmedAndUpperCased) {
  struct Case {
    const char* typed;
    const char* code;
    bool confirms;
  };
  const Case cases[] = {
      {" ab1 ", "AB1", true}, {"AB1", "AB1", true}, {"  aB1", "AB1", true},
      {"AB", "AB1", false},   {"A B1", "AB1", false}, {"AB1X", "AB1", false},
      {"", "", false},        {"ab1", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(confirmCodeTyped(c.typed, c.code), c.confirms) << "[" << c.typed << "]";
}

}  // namespace confirm_code_test

// The invite window's completion without a window: what one change of the
// text does, counted in characters, and where the last separator stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/dialogs/invite.h"

namespace {

TEST(LastSeparator, LastOfAnyOfTheThreeInCharacters) {
  struct Case {
    std::string text, s1, s2, s3;
    int64_t expected;
  };
  const Case cases[] = {
      {"a,b;c d", ",", ";", " ", 6},
      {"", ",", ";", " ", 0},
      {"abc", ",", ";", " ", 0},
      {",", ",", ";", " ", 1},
      {"xAbyaB", "ab", "", "", 5},           // letters ignoring case
      {"\xC3\xA4\xC3\xB6,x", ",", ";", " ", 3},  // two two-byte letters count two
      {"x\xC3\x96y", "\xC3\xB6", "", "", 2},     // an upper-case umlaut found by its lower-case form
  };
  for (const Case& c : cases) EXPECT_EQ(lastSeparator(c.text, c.s1, c.s2, c.s3), c.expected) << c.text;
}

struct Step {
  std::string typed;     // the text as the user left it
  bool changed;
  std::string text;      // the text completion puts in
  int64_t selStart, selLength;
  std::string pending;   // after the step
};

void run(const std::vector<std::string>& candidates, int64_t mode, const std::vector<Step>& steps) {
  CompletionState state;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.typed);
    Completion c = completeText(s.typed, state, candidates, mode);
    EXPECT_EQ(c.changed, s.changed);
    if (s.changed) {
      EXPECT_EQ(c.text, s.text);
      EXPECT_EQ(c.selStart, s.selStart);
      EXPECT_EQ(c.selLength, s.selLength);
    }
    EXPECT_EQ(state.pending, s.pending);
  }
}

const std::vector<std::string> kAddresses = {"bob@example.test", "alice@example.test", "alina@example.test",
                                              "j\xC3\xB6rg@example.test"};

TEST(CompleteText, TypingCompletesAndSelectsWhatWasNotTyped) {
  run(kAddresses, 0,
      {{"a", true, "alice@example.test", 2, 500, "alice@example.test"},
       // the selection replaced by the next letter: still completing
       {"al", true, "alice@example.test", 3, 500, "alice@example.test"},
       {"ali", true, "alice@example.test", 4, 500, "alice@example.test"},
       {"alin", true, "alina@example.test", 5, 500, "alina@example.test"},
       // deleting never completes (and keeps what is pending)
       {"ali", false, "", 0, 0, "alina@example.test"},
       {"al", false, "", 0, 0, "alina@example.test"},
       // nothing matches: nothing pending any more
       {"alx", false, "", 0, 0, ""}});
}

TEST(CompleteText, CaseIsIgnoredAndTheCandidateKeepsItsOwn) {
  run(kAddresses, 0, {{"AL", true, "alice@example.test", 3, 500, "alice@example.test"}});
  // Positions count characters: the selection starts after "jö", not after three bytes.
  run(kAddresses, 0, {{"j\xC3\xB6", true, "j\xC3\xB6rg@example.test", 3, 500, "j\xC3\xB6rg@example.test"}});
  run(kAddresses, 0, {{"J\xC3\x96", true, "j\xC3\xB6rg@example.test", 3, 500, "j\xC3\xB6rg@example.test"}});
}

TEST(CompleteText, AWordAfterASeparatorIsCompletedAlone) {
  run(kAddresses, 0, {{"x, al", true, "x, alice@example.test", 6, 500, "alice@example.test"}});
  run(kAddresses, 0, {{"x, ", false, "", 0, 0, ""}});
  run(kAddresses, 0, {{"x;b", true, "x;bob@example.test", 4, 500, "bob@example.test"}});
}

// A key typed over the offered rest reports two changes (the deletion and the
// insertion), both read after the key: the second reads what the first left.
TEST(CompleteText, AChangeReportedAgainKeepsTheOfferedRest) {
  run(kAddresses, 0,
      {{"a", true, "alice@example.test", 2, 500, "alice@example.test"},
       {"alice@example.test", false, "", 0, 0, "alice@example.test"},
       {"al", true, "alice@example.test", 3, 500, "alice@example.test"},
       {"alice@example.test", false, "", 0, 0, "alice@example.test"},
       {"alix", false, "", 0, 0, ""},
       {"alix", false, "", 0, 0, ""}});
  run(kAddresses, 0, {{"", false, "", 0, 0, ""}, {"b", true, "bob@example.test", 2, 500, "bob@example.test"}});
}

TEST(CompleteText, ASeparatorAfterACompletionTakesItInModeOne) {
  // "al" completed, then ";" typed over the selection.
  run(kAddresses, 1,
      {{"al", true, "alice@example.test", 3, 500, "alice@example.test"},
       {"al;", true, "alice@example.test;", 20, 0, ""},
       {"alice@example.test;b", true, "alice@example.test;bob@example.test", 21, 500, "bob@example.test"},
       {"alice@example.test;bo ", true, "alice@example.test;bob@example.test;", 37, 0, ""}});
  // Mode 0 (the invite window's single address) leaves the separator alone.
  run(kAddresses, 0,
      {{"al", true, "alice@example.test", 3, 500, "alice@example.test"}, {"al;", false, "", 0, 0, "alice@example.test"}});
}

}  // namespace

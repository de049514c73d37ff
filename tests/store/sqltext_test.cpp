// The written-out form of statements: bound values in place, secrets masked.
#include <gtest/gtest.h>

#include "store/sqltext.h"

namespace {

// One statement and the text it must become; a case that must stay unchanged has the same text
// twice.
struct MaskCase {
  const char* sql;
  const char* expected;
};

TEST(SqlMaskSecrets, MasksLiteralsOfSecretColumns) {
  // In an insert, a value is matched to its column by position, in each row of values. Commas and
  // brackets inside a literal or a function call must not shift that count, and a doubled quote
  // does not end a literal. A secret column's name inside a literal, or in a select list, masks
  // nothing.
  const MaskCase cases[] = {
      {"update boxes set boxKey = 'K1', name = 'n' where id = 1",
       "update boxes set boxKey = '---BOXKEY---', name = 'n' where id = 1"},
      {"select id from boxes where accessCode='A''B' and b.boxKey like 'x%'",
       "select id from boxes where accessCode='---ACCESSCODE---' and b.boxKey like '---BOXKEY---'"},
      {"insert into boxes (providerUrl, name, boxKey, email, accessCode) values ('u', 'it''s, (odd)', 'K', 'e', 'A')",
       "insert into boxes (providerUrl, name, boxKey, email, accessCode) values ('u', 'it''s, (odd)', '---BOXKEY---', "
       "'e', '---ACCESSCODE---')"},
      {"insert into t (`smtpPassword`, x) values ('p1', 'boxKey = ''x'''), ('p2', 'y')",
       "insert into t (`smtpPassword`, x) values ('---PASSWORD---', 'boxKey = ''x'''), ('---PASSWORD---', 'y')"},
      {"insert into t (a, boxKey) values (lower('Q'), 'K')", "insert into t (a, boxKey) values (lower('Q'), '---BOXKEY---')"},
      {"select boxKey, accessCode from boxes where name = 'boxKey'",
       "select boxKey, accessCode from boxes where name = 'boxKey'"},
      {"update settings set value = 'x' where key = 'password'", "update settings set value = 'x' where key = 'password'"},
  };
  for (const MaskCase& c : cases) EXPECT_EQ(sqlMaskSecrets(c.sql), c.expected) << c.sql;
}

TEST(SqlForLog, PutsBoundValuesInPlace) {
  // The quoted '?' is text and takes no value, so four values fill the other four places. Numbers
  // go in bare; text is quoted with inner quotes doubled.
  EXPECT_EQ(sqlForLog("select ? , '?', ?, ?, ?", {int64_t(-5), "it's", nullptr, 1.5}),
            "select -5 , '?', 'it''s', null, 1.5");
  // The text value is not marked as secret; the column it is compared with gets it masked.
  EXPECT_EQ(sqlForLog("update boxes set uid = ? where accessCode = ?", {"u", "plain"}),
            "update boxes set uid = 'u' where accessCode = '---ACCESSCODE---'");
  // Here the column says nothing, and the value itself carries the mark.
  EXPECT_EQ(sqlForLog("update t set v = ?", {sqlSecret("pw", SqlSecret::Password)}), "update t set v = '---PASSWORD---'");
  // More "?" than values: the rest stay as they are.
  EXPECT_EQ(sqlForLog("select ?, ?", {1}), "select 1, ?");
}

TEST(SqlPathSelection, EscapesThePrefixOnly) {
  // Two conditions are needed: one for everything below the folder, one for the folder itself.
  SqlCondition c = sqlPathSelection("a_b%c\\d", "f.name");
  EXPECT_EQ(c.sql, "(f.name like ? escape '\\' or f.name = ?)");
  ASSERT_EQ(c.args.size(), 2u);
  // The "_", "%" and "\" of the path are escaped so that they match only themselves; the last "%"
  // stays a wildcard. The "/" before it keeps out names that merely begin alike.
  EXPECT_EQ(c.args[0].s, "a\\_b\\%c\\\\d/%");
  // Equality knows no wildcards, so this value must stay unescaped.
  EXPECT_EQ(c.args[1].s, "a_b%c\\d");
  EXPECT_EQ(sqlPathSelectionText("it's_x"), "(name like 'it''s\\_x/%' escape '\\' or name = 'it''s_x')");
  // An empty path gets no "/", so the pattern matches every name that is not null.
  EXPECT_EQ(sqlPathSelectionText(""), "(name like '%' escape '\\' or name = '')");
}

}  // namespace

// SQL text helpers: bound values, quoting and LIKE escaping, path selections, and the masked form of a statement for logs.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// What a secret value is shown as in log lines and error texts.
enum class SqlSecret { None, BoxKey, AccessCode, Password };

// One value bound to a "?" of a statement. Texts that come from outside the
// program (names, paths, uids, reply fields) always travel this way and never
// as part of the SQL text.
struct SqlValue {
  enum Kind { Null, Int, Real, Text };
  Kind kind = Null;
  int64_t i = 0;
  double d = 0;
  std::string s;
  SqlSecret secret = SqlSecret::None;

  SqlValue() = default;
  SqlValue(std::nullptr_t) {}
  template <typename T>
    requires std::is_integral_v<T>
  SqlValue(T v) : kind(Int), i(static_cast<int64_t>(v)) {}
  SqlValue(double v) : kind(Real), d(v) {}
  SqlValue(const char* v) : kind(Text), s(v ? v : "") {}
  SqlValue(std::string v) : kind(Text), s(std::move(v)) {}
  SqlValue(std::string_view v) : kind(Text), s(v) {}
};
using SqlArgs = std::vector<SqlValue>;

// A text value that is shown masked ("---BOXKEY---", "---ACCESSCODE---",
// "---PASSWORD---") wherever the statement is written out.
SqlValue sqlSecret(std::string value, SqlSecret kind);

// Doubles quotes; with an escape character also escapes it, "_" and "%" for a
// LIKE pattern that names the same character in its ESCAPE clause.
std::string sqlEscape(std::string_view text, std::string_view esc);
// Only the LIKE part of sqlEscape: for a pattern that is bound as a value.
std::string sqlLikeEscape(std::string_view text, char esc = '\\');

// A value written as an SQL literal (texts quoted, secrets masked).
std::string sqlQuote(const SqlValue& v);
// Replaces the literals that a statement puts into secret columns (box keys,
// access codes, passwords; by column name, in comparisons and insert lists)
// by their masks.
std::string sqlMaskSecrets(const std::string& sql);
// The statement as it is written into log lines and error texts: bound values
// put in place of their "?", secrets masked.
std::string sqlForLog(const std::string& sql, const SqlArgs& args = {});

// Selection of everything at or below `path` in a box: the path itself or any
// name starting with path + "/" (case-sensitive with the connection's
// case_sensitive_like; a sibling "path2" is not selected). Empty path = the
// whole box.
struct SqlCondition {
  std::string sql;
  SqlArgs args;
};
SqlCondition sqlPathSelection(std::string_view path, std::string_view column = "name");
// The same condition with the values written into the text (for the text API).
std::string sqlPathSelectionText(std::string_view path, std::string_view column = "name");

// The rest of `column` after a path prefix that the expression binds itself
// ("" gives the whole name). SQLite's substr and length count characters,
// std::string counts bytes, and the two part on every name outside ASCII: so a
// prefix is never measured in C++; SQL takes length(?) of the bound prefix.
SqlCondition sqlAfterPrefix(std::string_view prefix, std::string_view column = "name");

// The names that begin with `prefix` (byte for byte, as the case-sensitive
// LIKE compares; "" selects every name), as a range of the column's index:
// `column` >= prefix and < the first text after every name that has it. A LIKE
// on a bound pattern is prepared again each time the pattern changes (SQLite
// plans by its value); this statement keeps its plan from one prefix to the
// next.
SqlCondition sqlPrefixRange(std::string_view prefix, std::string_view column = "name");

/*
 * Builds SQL conditions with their bound arguments, and writes statements out for logs with secret
 * literals masked. The log form takes two steps: sqlForLog puts each argument in the place of its
 * "?" through sqlQuote, then sqlMaskSecrets splits the result into tokens and swaps literals that
 * belong to a secret column for a mask. A value marked by sqlSecret is masked in the first step
 * already, whatever its column is called. The condition builders list arguments in the order of
 * the "?" in their text, so joined conditions need their arguments joined in the same order.
 */
#include "store/sqltext.h"

#include <cctype>
#include <cstdio>

namespace {

// None gives an empty text, but both callers sort None out before they ask.
const char* maskOf(SqlSecret kind) {
  switch (kind) {
    case SqlSecret::BoxKey: return "---BOXKEY---";
    case SqlSecret::AccessCode: return "---ACCESSCODE---";
    case SqlSecret::Password: return "---PASSWORD---";
    case SqlSecret::None: break;
  }
  return "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Which secret a column of this name holds, judged by its name.
SqlSecret secretOfColumn(std::string_view name) {
  // A part of the name is enough: "oldPasswordHash" counts as Password. The words must also stand
  // in mentionsSecretColumn, whose test comes first and can end the masking before this one runs.
  std::string l = lower(name);
  if (l.find("boxkey") != std::string::npos) return SqlSecret::BoxKey;
  if (l.find("accesscode") != std::string::npos) return SqlSecret::AccessCode;
  if (l.find("password") != std::string::npos || l.find("passwd") != std::string::npos) return SqlSecret::Password;
  return SqlSecret::None;
}

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Length of the quoted token starting at `pos` (quote char q, doubled to escape).
size_t quotedLength(std::string_view sql, size_t pos) {
  // Brackets close with "]" and know no doubling. For the others a doubled quote is stepped over
  // as a pair: 'it''s' has length 7.
  char q = sql[pos];
  char close = q == '[' ? ']' : q;
  size_t i = pos + 1;
  while (i < sql.size()) {
    if (sql[i] == close) {
      if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
        i += 2;
        continue;
      }
      return i + 1 - pos;
    }
    ++i;
  }
  // An unclosed quote takes the rest of the text, so callers still move forward and stay within
  // it.
  return sql.size() - pos;
}

// pos and len point into the tokenized text, so a token is only meaningful together with that same
// string.
struct Token {
  enum Kind { Ident, Literal, Punct, Other } kind;
  size_t pos;
  size_t len;
};

// Spaces and comments leave no token, so words that follow each other in the statement have
// neighbouring indexes, which the matching in sqlMaskSecrets relies on.
std::vector<Token> tokenize(std::string_view sql) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '\'') {
      size_t n = quotedLength(sql, i);
      out.push_back({Token::Literal, i, n});
      i += n;
    } else if (c == '"' || c == '`' || c == '[') {
      size_t n = quotedLength(sql, i);
      out.push_back({Token::Ident, i, n});
      i += n;
    } else if (isIdentStart(c)) {
      size_t j = i;
      while (j < sql.size() && isIdentChar(sql[j])) ++j;
      out.push_back({Token::Ident, i, j - i});
      i = j;
    } else if (c == '(' || c == ')' || c == ',' || c == '=' || c == '.') {
      out.push_back({Token::Punct, i, 1});
      ++i;
    } else {
      // The first character is taken untested, so the loop always advances. Operator characters
      // stay together ("<>" is one token), while "42" becomes two tokens, as a digit ends the run.
      size_t j = i + 1;
      while (j < sql.size() && !std::isspace(static_cast<unsigned char>(sql[j])) && !isIdentChar(sql[j]) &&
             sql[j] != '\'' && sql[j] != '(' && sql[j] != ')' && sql[j] != ',' && sql[j] != '"' && sql[j] != '`')
        ++j;
      out.push_back({Token::Other, i, j - i});
      i = j;
    }
  }
  return out;
}

std::string identName(std::string_view sql, const Token& t) {
  std::string_view s = sql.substr(t.pos, t.len);
  if (!s.empty() && (s[0] == '"' || s[0] == '`' || s[0] == '[')) s = s.substr(1, s.size() >= 2 ? s.size() - 2 : 0);
  return std::string(s);
}

// "=" arrives as Punct, "<>" and "!=" as one Other token, and the word operators as Ident, hence
// the three cases.
bool isComparison(std::string_view sql, const Token& t) {
  if (t.kind == Token::Punct) return sql[t.pos] == '=';
  if (t.kind == Token::Other) {
    std::string_view s = sql.substr(t.pos, t.len);
    return s == "==" || s == "!=" || s == "<>";
  }
  if (t.kind == Token::Ident) {
    std::string l = lower(sql.substr(t.pos, t.len));
    return l == "like" || l == "is" || l == "glob";
  }
  return false;
}

}  // namespace

// v.s keeps the real text for binding; the mark only makes sqlQuote write the mask in its place.
SqlValue sqlSecret(std::string value, SqlSecret kind) {
  SqlValue v(std::move(value));
  v.secret = kind;
  return v;
}

// Works in passes: quotes, then the escape text itself, then the wildcards. With esc "\" the text
// a_b'c becomes a\_b''c.
std::string sqlEscape(std::string_view text, std::string_view esc) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\'')
      out += "''";
    else
      out += c;
  }
  // This return is also needed for the loop below: an empty esc would match at every position
  // without moving i, and the loop would not end.
  if (esc.empty()) return out;
  // Escape characters first, so that the ones added for "_" and "%" stay single.
  std::string step;
  step.reserve(out.size() + 8);
  for (size_t i = 0; i < out.size();) {
    if (out.compare(i, esc.size(), esc) == 0) {
      step += esc;
      step += esc;
      i += esc.size();
    } else {
      step += out[i++];
    }
  }
  std::string result;
  result.reserve(step.size() + 8);
  for (char c : step) {
    if (c == '_' || c == '%') result += esc;
    result += c;
  }
  return result;
}

// One pass is enough, because the added escape characters are never looked at again. Quotes stay
// as they are, since the result is bound and not written into the SQL.
std::string sqlLikeEscape(std::string_view text, char esc) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == esc || c == '_' || c == '%') out += esc;
    out += c;
  }
  return out;
}

// The secret mark is tested before the kind, so a marked value of any kind shows only its mask.
std::string sqlQuote(const SqlValue& v) {
  if (v.secret != SqlSecret::None) return std::string("'") + maskOf(v.secret) + "'";
  switch (v.kind) {
    case SqlValue::Null: return "null";
    case SqlValue::Int: return std::to_string(v.i);
    case SqlValue::Real: {
      char buf[40];
      // 17 significant digits identify every finite double exactly; 0.1 is written as
      // 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", v.d);
      return buf;
    }
    case SqlValue::Text: return "'" + sqlEscape(v.s, "") + "'";
  }
  return "null";
}

// Whether the text names a secret column anywhere (a cheap test that spares
// most statements the tokenizing).
bool mentionsSecretColumn(std::string_view sql) {
  // The names must be in lower case, because only the statement's characters are lowered before
  // the comparison.
  static const char* names[] = {"boxkey", "accesscode", "password", "passwd"};
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(sql[i])));
    // These are the first letters of the names above; a name with another first letter must be
    // added here too.
    if (c != 'b' && c != 'a' && c != 'p') continue;
    for (const char* n : names) {
      size_t k = 0;
      while (n[k] && i + k < sql.size() &&
             std::tolower(static_cast<unsigned char>(sql[i + k])) == static_cast<unsigned char>(n[k]))
        ++k;
      if (!n[k]) return true;
    }
  }
  return false;
}

std::string sqlMaskSecrets(const std::string& sql) {
  if (!mentionsSecretColumn(sql)) return sql;
  std::vector<Token> toks = tokenize(sql);
  std::vector<std::pair<size_t, SqlSecret>> masks;  // token index -> mask

  // "secretColumn = 'value'" in any statement.
  for (size_t k = 0; k + 1 < toks.size(); ++k) {
    if (toks[k].kind != Token::Ident) continue;
    SqlSecret s = secretOfColumn(identName(sql, toks[k]));
    if (s == SqlSecret::None) continue;
    size_t op = k + 1;
    if (!isComparison(sql, toks[op])) continue;
    size_t val = op + 1;
    // "is not 'x'"
    if (val < toks.size() && toks[val].kind == Token::Ident && lower(sql.substr(toks[val].pos, toks[val].len)) == "not")
      ++val;
    if (val < toks.size() && toks[val].kind == Token::Literal) masks.emplace_back(val, s);
  }

  // "insert ... (col, col, ...) values (v, v, ...), (...)".
  for (size_t k = 0; k < toks.size(); ++k) {
    if (toks[k].kind != Token::Ident || lower(sql.substr(toks[k].pos, toks[k].len)) != "insert") continue;
    size_t j = k + 1;
    while (j < toks.size() && !(toks[j].kind == Token::Punct && sql[toks[j].pos] == '(')) {
      if (toks[j].kind == Token::Ident && lower(sql.substr(toks[j].pos, toks[j].len)) == "values") break;
      ++j;
    }
    // "insert into t values (...)" stops at "values" and is passed over, as it names no columns to
    // match the values with.
    if (j >= toks.size() || sql[toks[j].pos] != '(') continue;
    std::vector<SqlSecret> cols;
    ++j;
    while (j < toks.size() && !(toks[j].kind == Token::Punct && sql[toks[j].pos] == ')')) {
      // Columns without a secret are entered as None, so that an index in cols equals the value's
      // position in a row.
      if (toks[j].kind == Token::Ident) cols.push_back(secretOfColumn(identName(sql, toks[j])));
      ++j;
    }
    ++j;
    if (j >= toks.size() || toks[j].kind != Token::Ident || lower(sql.substr(toks[j].pos, toks[j].len)) != "values")
      continue;
    ++j;
    // For "(id, password) values (7, 'x')" the comma at depth 1 moves col to 1, and 'x' starts the
    // value of the Password column. Commas inside a nested call lie deeper and do not count.
    int depth = 0;
    size_t col = 0;
    bool atValueStart = false;
    for (; j < toks.size(); ++j) {
      const Token& t = toks[j];
      char c = t.kind == Token::Punct ? sql[t.pos] : 0;
      if (c == '(') {
        ++depth;
        if (depth == 1) {
          col = 0;
          atValueStart = true;
        }
        continue;
      }
      if (c == ')') {
        if (--depth < 0) break;
        continue;
      }
      if (depth == 1 && c == ',') {
        ++col;
        atValueStart = true;
        continue;
      }
      // Between rows only a comma may follow; anything else, such as an "on conflict" clause, ends
      // the value lists.
      if (depth == 0 && c != ',') break;
      if (depth == 1 && atValueStart && t.kind == Token::Literal && col < cols.size() && cols[col] != SqlSecret::None)
        masks.emplace_back(j, cols[col]);
      atValueStart = false;
    }
  }

  if (masks.empty()) return sql;
  // The second scan starts at the front again, so masks need not be in text order. Indexed by
  // token, they allow the text to be rebuilt in one pass.
  std::vector<SqlSecret> byToken(toks.size(), SqlSecret::None);
  for (auto& m : masks) byToken[m.first] = m.second;
  std::string out;
  out.reserve(sql.size());
  size_t last = 0;
  for (size_t k = 0; k < toks.size(); ++k) {
    if (byToken[k] == SqlSecret::None) continue;
    out.append(sql, last, toks[k].pos - last);
    out += "'";
    out += maskOf(byToken[k]);
    out += "'";
    last = toks[k].pos + toks[k].len;
  }
  out.append(sql, last, std::string::npos);
  return out;
}

std::string sqlForLog(const std::string& sql, const SqlArgs& args) {
  if (args.empty()) return sqlMaskSecrets(sql);
  std::string out;
  out.reserve(sql.size() + args.size() * 8);
  size_t next = 0;
  for (size_t i = 0; i < sql.size();) {
    char c = sql[i];
    // Quoted parts are copied whole, so a "?" inside them takes no argument. Inserted values are
    // not scanned again either, as the loop walks sql and not out.
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      size_t n = quotedLength(sql, i);
      out.append(sql, i, n);
      i += n;
    } else if (c == '?' && next < args.size()) {
      out += sqlQuote(args[next++]);
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  // Masking after the values are in place also catches an unmarked argument: "password = ?" has
  // become "password = 'x'" by now.
  return sqlMaskSecrets(out);
}

SqlCondition sqlPathSelection(std::string_view path, std::string_view column) {
  std::string prefix = path.empty() ? std::string() : std::string(path) + "/";
  SqlCondition c;
  c.sql = "(" + std::string(column) + " like ? escape '\\' or " + std::string(column) + " = ?)";
  // Path a_b gives the pattern a\_b/%, so its "_" matches only itself. An empty path gives "%"
  // alone, which matches every name.
  c.args.emplace_back(sqlLikeEscape(prefix, '\\') + "%");
  c.args.emplace_back(std::string(path));
  return c;
}

std::string sqlPathSelectionText(std::string_view path, std::string_view column) {
  std::string prefix = path.empty() ? std::string() : std::string(path) + "/";
  // Only the LIKE side escapes wildcards; "=" has none, so there just the quotes are doubled.
  return "(" + std::string(column) + " like '" + sqlEscape(prefix, "\\") + "%' escape '\\' or " + std::string(column) +
         " = '" + sqlEscape(path, "") + "')";
}

// substr counts from 1: for "docs/" the length is 5, and position 6 of "docs/a.txt" starts
// "a.txt".
SqlCondition sqlAfterPrefix(std::string_view prefix, std::string_view column) {
  return {"substr(" + std::string(column) + ", length(?) + 1)", {std::string(prefix)}};
}

SqlCondition sqlPrefixRange(std::string_view prefix, std::string_view column) {
  // The bound after the range: the prefix with its last byte that can grow
  // grown by one and what follows it dropped. A prefix of 0xFF bytes only
  // (or none) has no bound above.
  std::string above(prefix);
  while (!above.empty() && static_cast<unsigned char>(above.back()) == 0xff) above.pop_back();
  SqlCondition c;
  c.sql = std::string(column) + " >= ?";
  c.args.emplace_back(std::string(prefix));
  // Prefix "ab" gives >= "ab" and < "ac"; the bytes "a", 0xFF give the upper bound "b".
  if (!above.empty()) {
    above.back() = static_cast<char>(static_cast<unsigned char>(above.back()) + 1);
    c.sql = "(" + c.sql + " and " + std::string(column) + " < ?)";
    c.args.emplace_back(std::move(above));
  }
  return c;
}

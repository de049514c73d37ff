// Language tables: every text the program shows, by number, in the chosen language.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The texts of one carried table in one language. Loading takes the table's
// lock exclusively; lookups share it, so a table may be reloaded while other
// threads read it.
struct LangTable {
  LangTable() = default;
  LangTable(const LangTable&) = delete;
  LangTable& operator=(const LangTable&) = delete;

  std::vector<std::string> names;  // display names of the languages, in the chosen language
  std::vector<std::string> codes;  // language codes of the first line, in column order
  int64_t column = -1;             // index into codes of the chosen language; -1 while none
  std::string locale;              // the chosen language's code
  std::vector<std::string> texts;  // by text number, escapes not yet resolved
  std::string tableName;           // used in the table's error messages

  mutable std::shared_mutex lock;
};

// Key/value pairs for the <KEY> placeholders; the pairs end at the first empty key.
using LangPairs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Decodes UTF-8 table bytes (a byte-order mark is allowed) and parses them. Returns 0.
int64_t langLoad(std::string_view bytes, std::string_view locale, LangTable& table);
// Parses a table text for the locale (falling back to "en"). Returns 0; a table
// without languages or without both the locale and "en" shows an error box and
// keeps what it held.
int64_t langParse(std::string_view text, std::string_view locale, LangTable& table);

// Text n with \n, \t and \q resolved; "" for a number without a row, "?" for a
// number beyond the table.
std::string langGetText(const LangTable& table, int64_t n);
// langGetText with every <KEY> replaced by its value (values are not unescaped).
std::string langTextFmt(const LangTable& table, int64_t n, LangPairs pairs = {});
// \n, \t and \q resolved, in this order; any other backslash stays.
std::string langUnescape(std::string_view text);

// The text of the application table (appState.appLang).
std::string appText(int64_t n);
std::string appTextFmt(int64_t n, LangPairs pairs = {});

// Loads a table carried under resources/<resourceName> into `table`, named
// `tableName`, for the locale. A table the program does not carry leaves every
// text of the table empty (a WARN line says so). Returns 0.
int64_t langLoadCarried(LangTable& table, std::string_view tableName, std::string_view resourceName,
                        std::string_view locale);
// The application table ("vantoro", resources/lang/app.txt) into appState.appLang.
int64_t loadAppLanguage(std::string_view locale);

// The language code found in the environment (LANGUAGE, LANG, GDM_LANG; "en" when none).
std::string GetSystemLanguage();

// Replaces every marker placeholder (a number between two markers, ~12~) by the
// XML-escaped text of that number.
std::string translateXmlText(const LangTable& table, std::string_view text, char marker);

// & < > " ' LF CR TAB and blank as XML character references, for attribute values.
std::string escapeXmlAttr(std::string_view text);

// The largest-number mark shared by all tables (it only grows while the
// program runs; starts at 100). Tests set it back to have a known start.
int64_t langNumberMark();
void langSetNumberMark(int64_t mark);

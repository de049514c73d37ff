/*
 * Turns a tab-separated table of numbered texts into lookups by number in one chosen language.
 * Loading goes from a carried resource through the byte-order mark to the parser, which picks a
 * column from the first line and fills the table's array row by row. Lookups take a copy under the
 * shared lock, resolve the escapes on each read, and may then fill placeholders or be escaped for
 * XML. The tables have their own locks but share one atomic number mark, from which each load
 * sizes its array.
 */
#include "core/lang.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "core/appstate.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/strings.h"

namespace {

// One mark for every table: the text arrays are sized from it.
std::atomic<int64_t> numberMark{100};

// Text numbers beyond this are typing errors in a table, not texts; they would
// only make the arrays absurdly large.
constexpr int64_t kMaxTextNumber = 999999;

// A failed exchange reloads `cur`, so the loop also ends when another thread has already raised
// the mark far enough. The mark is never lowered here.
void raiseMark(int64_t wanted) {
  int64_t cur = numberMark.load();
  while (cur < wanted && !numberMark.compare_exchange_weak(cur, wanted)) {
  }
}

// A line with n tabs gives n + 1 cells, and an empty line gives one empty cell, so callers may
// read cells[0] unchecked.
std::vector<std::string> splitTabs(std::string_view line) {
  std::vector<std::string> cells;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      cells.emplace_back(line.substr(start));
      break;
    }
    cells.emplace_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  return cells;
}

// Drops every double quote, wherever it stands; a text that shows one has to write it as \q.
std::string withoutQuotes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line)
    if (c != '"') out += c;
  return out;
}

// The number of a text row: leading blanks skipped, an optional sign, digits;
// a value of 1 or more counts, and the cell "0" itself is 0. -1 otherwise.
int64_t textNumber(const std::string& cell) {
  if (cell == "0") return 0;
  size_t i = 0;
  while (i < cell.size() && (cell[i] == ' ' || cell[i] == '\t')) ++i;
  bool negative = false;
  if (i < cell.size() && (cell[i] == '+' || cell[i] == '-')) {
    negative = cell[i] == '-';
    ++i;
  }
  int64_t value = 0;
  bool any = false;
  while (i < cell.size() && cell[i] >= '0' && cell[i] <= '9') {
    any = true;
    value = value * 10 + (cell[i] - '0');
    // Checked after each digit, so a long run of digits is refused before the value can overflow.
    // Digits end at the first other character: "12abc" gives 12.
    if (value > kMaxTextNumber) return -1;
    ++i;
  }
  if (!any || negative || value < 1) return -1;
  return value;
}

}  // namespace

int64_t langNumberMark() { return numberMark.load(); }
void langSetNumberMark(int64_t mark) { numberMark.store(mark); }

int64_t langLoad(std::string_view bytes, std::string_view locale, LangTable& table) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return langParse(bytes, locale, table);
}

// Everything that can refuse the table is decided from the first line, before the table is
// changed.
int64_t langParse(std::string_view input, std::string_view locale, LangTable& table) {
  std::string text(input);
  replaceAll(text, "\r\n", "\n");

  size_t firstEnd = text.find('\n');
  std::string first = withoutQuotes(std::string_view(text).substr(0, firstEnd));
  size_t tabs = static_cast<size_t>(std::count(first.begin(), first.end(), '\t'));
  std::string tableName;
  {
    // This shared lock must end before the exclusive one below: the mutex is not recursive, and
    // holding both in one thread would deadlock.
    std::shared_lock<std::shared_mutex> lock(table.lock);
    tableName = table.tableName;
  }
  if (tabs == 0) {
    (void)showErrorBox("language-file information [" + tableName + "] lacks languages in first line!");
    return 0;
  }

  std::vector<std::string> codes(tabs);
  std::vector<std::string> names(tabs);
  std::vector<std::string> header = splitTabs(first);
  int64_t localePos = -1;
  int64_t enPos = -1;
  // Cell 0 is the number column, so a language's index is its cell minus one. With "de" in cell 1
  // and "en" in cell 2, the locale "fr" falls back to column 1. An empty cell ends the languages,
  // and the first of two equal codes wins.
  for (size_t i = 1; i < header.size(); ++i) {
    if (header[i].empty()) break;
    codes[i - 1] = header[i];
    if (header[i] == locale && localePos < 0) localePos = static_cast<int64_t>(i - 1);
    if (header[i] == "en" && enPos < 0) enPos = static_cast<int64_t>(i - 1);
  }
  int64_t column = localePos >= 0 ? localePos : enPos;
  if (column < 0) {
    (void)showErrorBox("Cannot find specified locale '" + std::string(locale) + "' or default locale 'en'!");
    return 0;
  }

  std::unique_lock<std::shared_mutex> lock(table.lock);
  table.codes = std::move(codes);
  table.names = std::move(names);
  table.column = column;
  // Read from table.codes, because the local `codes` has been moved from.
  table.locale = table.codes[static_cast<size_t>(column)];
  // One more than the mark, since the mark itself is a valid index.
  size_t wanted = static_cast<size_t>(numberMark.load() + 1);
  if (table.texts.size() < wanted) table.texts.resize(wanted);

  // Only lines that end with a line feed count.
  size_t pos = firstEnd == std::string::npos ? text.size() : firstEnd + 1;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;
    std::vector<std::string> cells = splitTabs(withoutQuotes(std::string_view(text).substr(pos, end - pos)));
    pos = end + 1;
    // A row that starts with the chosen language's code holds display names, not a text.
    if (cells[0] == table.locale) {
      table.names.assign(cells.begin() + 1, cells.end());
      continue;
    }
    int64_t n = textNumber(cells[0]);
    if (n < 0) continue;
    // The extra 100 saves a resize for each following row: row 150 under a mark of 100 raises it
    // to 250, giving 251 entries.
    if (n > numberMark.load()) raiseMark(n + 100);
    size_t size = static_cast<size_t>(numberMark.load() + 1);
    if (table.texts.size() < size) table.texts.resize(size);
    size_t col = static_cast<size_t>(column) + 1;
    std::string value = col < cells.size() ? cells[col] : std::string();
    // An empty cell, or a row too short to reach the column, takes the English text when the table
    // has an "en" column.
    if (value.empty() && enPos >= 0) {
      size_t enCol = static_cast<size_t>(enPos) + 1;
      if (enCol < cells.size()) value = cells[enCol];
    }
    table.texts[static_cast<size_t>(n)] = std::move(value);
  }
  return 0;
}

std::string langUnescape(std::string_view text) {
  std::string out(text);
  replaceAll(out, "\\n", "\n");
  replaceAll(out, "\\t", "\t");
  replaceAll(out, "\\q", "\"");
  return out;
}

std::string langGetText(const LangTable& table, int64_t n) {
  std::shared_lock<std::shared_mutex> lock(table.lock);
  if (n < 0 || static_cast<size_t>(n) >= table.texts.size()) return "?";
  return langUnescape(table.texts[static_cast<size_t>(n)]);
}

// Escapes are resolved before the values go in, so a backslash in a value stays as it is. Pairs
// apply in order, so a value that contains a later pair's <KEY> has that replaced too.
std::string langTextFmt(const LangTable& table, int64_t n, LangPairs pairs) {
  std::string text = langGetText(table, n);
  for (const auto& [key, value] : pairs) {
    if (key.empty()) break;
    // The marker built in place: g++ 12 at -O3 takes "<" + std::string(key)
    // for an overlapping copy (a false -Wrestrict from its inlined insert).
    std::string marker;
    marker.reserve(key.size() + 2);
    marker.append(1, '<').append(key).append(1, '>');
    replaceAll(text, marker, value);
  }
  return text;
}

std::string appText(int64_t n) { return langGetText(appState.appLang, n); }

std::string appTextFmt(int64_t n, LangPairs pairs) { return langTextFmt(appState.appLang, n, pairs); }

int64_t langLoadCarried(LangTable& table, std::string_view tableName, std::string_view resourceName,
                        std::string_view locale) {
  {
    // The name is set first because the parser's error message reads it; the block frees the lock,
    // which langParse takes again.
    std::unique_lock<std::shared_mutex> lock(table.lock);
    table.tableName = std::string(tableName);
  }
  auto data = findResource(resourceName);
  if (!data || data->empty()) {
    VLOG(LL_WARN, "The program carries no language table " + std::string(resourceName) + "; its texts stay empty");
    std::unique_lock<std::shared_mutex> lock(table.lock);
    // Sized even without a table, so numbers up to the mark give "" instead of "?".
    size_t wanted = static_cast<size_t>(numberMark.load() + 1);
    if (table.texts.size() < wanted) table.texts.resize(wanted);
    return 0;
  }
  return langLoad(*data, locale, table);
}

int64_t loadAppLanguage(std::string_view locale) {
  return langLoadCarried(appState.appLang, "vantoro", "lang/app.txt", locale);
}

// The first variable that is set and not empty decides. "de_DE.UTF-8" gives "de"; "zh_CN" and a
// bare "zh" give "cn", while "zh_TW.UTF-8" gives "en".
std::string GetSystemLanguage() {
  std::string value;
  for (const char* name : {"LANGUAGE", "LANG", "GDM_LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      value = v;
      break;
    }
  }
  if (value.empty()) return "en";
  std::string lower = value;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string part = lower.substr(0, lower.find('_'));
  if (part != "zh") return part;
  size_t us = value.find('_');
  std::string region;
  if (us != std::string::npos) {
    std::string rest = value.substr(us + 1);
    // Two characters at most, which cuts off an encoding such as ".UTF-8".
    region = rest.substr(0, rest.find('_')).substr(0, 2);
    for (char& c : region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (region == "HK" || region == "TW" || region == "MO") return "en";
  return "cn";
}

// One pass over the input, so the ampersand of a reference just written is not escaped again. Line
// breaks and tabs need references because an XML parser turns raw ones in an attribute into
// blanks.
std::string escapeXmlAttr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#x22;"; break;
      case '\'': out += "&#x27;"; break;
      case '\n': out += "&#xa;"; break;
      case '\r': out += "&#xd;"; break;
      case '\t': out += "&#x9;"; break;
      case ' ': out += "&#x20;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string translateXmlText(const LangTable& table, std::string_view text, char marker) {
  std::string out;
  out.reserve(text.size());
  // `search` is where the next marker is looked for, `copy` the first character not yet written
  // out. They part when a pair of markers holds no number: in "5~ off ~7~" the first pair is
  // passed over, its text stays uncopied for now, and ~7~ is still found.
  size_t search = 0;
  size_t copy = 0;
  while (search < text.size()) {
    size_t m1 = text.find(marker, search);
    size_t m2 = m1 == std::string_view::npos ? m1 : text.find(marker, m1 + 1);
    if (m2 == std::string_view::npos) break;
    std::string_view between = text.substr(m1 + 1, m2 - m1 - 1);
    // True for nothing between the markers as well, so two adjacent markers stand for text 0.
    bool digits = std::all_of(between.begin(), between.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
      search = m2;  // the second marker may open the next placeholder
      continue;
    }
    int64_t n = 0;
    for (char c : between) {
      n = n * 10 + (c - '0');
      if (n > kMaxTextNumber) break;  // beyond every table: "?"
    }
    out.append(text.substr(copy, m1 - copy));
    out += escapeXmlAttr(langGetText(table, n));
    search = copy = m2 + 1;
  }
  // The rest goes out unchanged, including a marker without a partner.
  if (copy < text.size()) out.append(text.substr(copy));
  return out;
}

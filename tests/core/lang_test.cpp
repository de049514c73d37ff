// The language tables: rows for the chosen language with fallbacks, escapes, placeholders and refused tables.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "core/appstate.h"
#include "core/lang.h"
#include "core/resources.h"
#include "support/casename.h"
#include "support/apprecorder.h"
#include "support/testsupport.h"

namespace {

// Sets (or, with nullopt, unsets) environment variables for a test's lifetime.
class EnvGuard {
 public:
  // The old value is saved only on the first call for a name, so setting the same variable twice
  // still restores what was there before the guard.
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied into a string because the pointer from getenv may no longer hold
      // after setenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // An empty string is set as an empty variable, which is not the same as unsetting it; the
    // language lookup is tested with both.
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  // Runs on early returns from a failed ASSERT too, so a changed variable does not reach the next
  // test.
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  // nullopt marks a variable that did not exist before and must be unset again, not set to empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Nearly every row tries one reading rule; the expected outcomes stand beside the cases in the
// tests below. The order matters: text 1 appears twice to show that the later row wins, and the
// last line must stay without a line feed.
const char* kTable =
    "\xEF\xBB\xBF\"ID\"\ten\tde\tfr\r\n"
    "en\tEnglish\tGerman\tFrench\n"
    "de\tEnglisch\tDeutsch\tFranz\xC3\xB6sisch\n"
    "1\tHello\tHallo\tBonjour\n"
    "2\tOnly English\t\t\n"
    "3\t\t\t\n"
    "4\tTwo\\nlines and a \\qquote\\q and a \"direct\" one\tZwei\tDeux\n"
    "5\tFile <FILE> and <FILE> in <BOX>\tDatei <FILE>\t\n"
    "#6\tcomment\tKommentar\tcommentaire\n"
    "\n"
    "\t\t\t\n"
    " 7\tseven\tsieben\tsept\n"
    "+8\teight\tacht\thuit\n"
    "-9\tminus\tminus\tminus\n"
    "00\tzero-zero\tnull-null\tzero-zero\n"
    "0\tzero\tnull\tzero\n"
    "12abc\ttwelve\tzwoelf\tdouze\n"
    "1\tHello again\tHallo wieder\tBonjour encore\n"
    "10\tback\\slash \\x stays\tx\tx\n"
    "11\tlast line without line feed\tx\tx";

struct LangFixture : ::testing::Test {
  // The number mark is shared by all tables in the process and only grows while loading, so it is
  // put back to 100 before each test. Without this, array sizes would depend on which tests ran
  // earlier.
  void SetUp() override { langSetNumberMark(100); }
  LangTable table;
};

TEST_F(LangFixture, ParsesRowsForChosenLanguageWithFallbacks) {
  ASSERT_EQ(langLoad(kTable, "de", table), 0);
  EXPECT_EQ(table.locale, "de");
  // Columns count from 0 at the first language, leaving out the ID column, so "de" is 1.
  EXPECT_EQ(table.column, 1);
  EXPECT_EQ(table.codes, (std::vector<std::string>{"en", "de", "fr"}));
  // The names come from the row whose first cell is the chosen language, here the "de" row.
  EXPECT_EQ(table.names, (std::vector<std::string>{"Englisch", "Deutsch", "Franz\xC3\xB6sisch"}));
  // One cell for each number from 0 up to the mark of 100.
  EXPECT_EQ(table.texts.size(), 101u);

  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {
      {1, "Hallo wieder"},  // a later row replaces an earlier one
      {2, "Only English"},  // empty cell: the English text
      {3, ""},              // empty in every language
      {4, "Zwei"},
      {6, ""},              // a comment row leaves no text
      {7, "sieben"},        // leading blanks are skipped
      {8, "acht"},          // a plus sign is read
      {9, ""},              // negative numbers are skipped
      {0, "null"},          // "0" itself is text 0 ("00" is not)
      {12, "zwoelf"},       // the leading digits count
      {11, ""},             // the last line has no line feed
      {100, ""},            // within the array: empty
      {101, "?"},           // beyond the array
      {-1, "?"},
  };
  for (const Case& c : cases) EXPECT_EQ(langGetText(table, c.n), c.text) << "text " << c.n;
}

// The table reports the language it really uses, "en", not the one asked for.
TEST_F(LangFixture, UnknownLocaleFallsBackToEnglish) {
  ASSERT_EQ(langLoad("ID\ten\tde\n1\tone\teins\n", "fr", table), 0);
  EXPECT_EQ(table.locale, "en");
  EXPECT_EQ(table.column, 0);
  EXPECT_EQ(langGetText(table, 1), "one");
}

TEST_F(LangFixture, EscapesAndQuotes) {
  ASSERT_EQ(langLoad(kTable, "en", table), 0);
  // The quotes around "direct" are dropped as the row is read; only \q yields a quote in the text.
  EXPECT_EQ(langGetText(table, 4), "Two\nlines and a \"quote\" and a direct one");
  // A backslash before a letter that is no known escape stays, together with that letter.
  EXPECT_EQ(langGetText(table, 10), "back\\slash \\x stays");
  EXPECT_EQ(langUnescape("a\\tb\\qc\\nd"), "a\tb\"c\nd");
}

TEST_F(LangFixture, PlaceholdersAreFilledUntilTheFirstEmptyKey) {
  ASSERT_EQ(langLoad(kTable, "en", table), 0);
  // Values go in untouched: the backslash and n in the file name stay two characters, so escapes
  // are resolved in the table text and not after filling. The empty key ends the list, which
  // leaves <BOX> standing.
  EXPECT_EQ(langTextFmt(table, 5, {{"FILE", "a\\nb.txt"}, {"", "x"}, {"BOX", "never"}}),
            "File a\\nb.txt and a\\nb.txt in <BOX>");
  // Keys must match in case, so "file" fills nothing, and placeholders without a value remain in
  // the text.
  EXPECT_EQ(langTextFmt(table, 5, {{"BOX", "Mine"}, {"file", "lower"}}), "File <FILE> and <FILE> in Mine");
}

TEST_F(LangFixture, TablesWithoutLanguagesOrWithoutEnglishAreRefused) {
  vt::AppEventRecorder rec;
  table.tableName = "T";
  ASSERT_EQ(langLoad("ID\ten\n1\tone\n", "en", table), 0);
  // A refused table also returns 0. The refusal shows only in the recorded message and in the
  // table keeping its former contents.
  ASSERT_EQ(langLoad("no languages here\n1\tx\n", "en", table), 0);
  ASSERT_EQ(langLoad("ID\tde\tfr\n1\teins\tun\n", "it", table), 0);
  EXPECT_EQ(langGetText(table, 1), "one");  // the table kept what it held
  EXPECT_EQ(table.locale, "en");
  auto msgs = rec.messages();
  ASSERT_EQ(msgs.size(), 2u);
  // Only the two refused loads leave messages, in the order they were tried.
  EXPECT_EQ(msgs[0].kind, vt::RecordedMessage::ErrorBox);
  EXPECT_EQ(msgs[0].text, "language-file information [T] lacks languages in first line!");
  EXPECT_EQ(msgs[1].text, "Cannot find specified locale 'it' or default locale 'en'!");
}

TEST_F(LangFixture, NumberMarkGrowsTheArrays) {
  LangTable never;
  EXPECT_EQ(langGetText(never, 0), "?");
  std::string text = "ID\ten\n";
  // Each number above the current mark raises it to that number plus 100, starting from the 100
  // set in SetUp.
  for (int n : {1, 150, 250, 363, 403}) text += std::to_string(n) + "\tt" + std::to_string(n) + "\n";
  ASSERT_EQ(langLoad(text, "en", table), 0);
  // 150 raised the mark to 250, 363 to 463; 403 fits below it.
  EXPECT_EQ(langNumberMark(), 463);
  EXPECT_EQ(langGetText(table, 403), "t403");
  // Text 450 has no row but lies below the mark, so it is empty; 600 lies beyond the array and
  // gives "?".
  EXPECT_EQ(langGetText(table, 450), "");
  EXPECT_EQ(langGetText(table, 600), "?");
  LangTable other;
  ASSERT_EQ(langLoad("ID\ten\n1\tx\n", "en", other), 0);
  EXPECT_EQ(other.texts.size(), 464u);  // sized from the shared mark
}

TEST_F(LangFixture, AppTextBeforeAndAfterLoading) {
  // appState.appLang may have been loaded by another test in this process;
  // a fresh table behaves like the never-loaded application table.
  LangTable fresh;
  EXPECT_EQ(langGetText(fresh, 5), "?");
  // This replaces the application's table for the whole process; loadAppLanguage at the end loads
  // the regular one over it.
  ASSERT_EQ(langLoad("ID\ten\tde\n5\tUnable to open INI file <FILE>.\tx\n", "en", appState.appLang), 0);
  EXPECT_EQ(appTextFmt(5, {{"FILE", "/x/vantoro.ini"}}), "Unable to open INI file /x/vantoro.ini.");
  // Filling works on a copy: the stored text still has its placeholder.
  EXPECT_EQ(appText(5), "Unable to open INI file <FILE>.");
  ASSERT_EQ(loadAppLanguage("en"), 0);  // the carried table, or empty texts without one
  EXPECT_NE(appText(5), "?");
}

// nullopt leaves a variable unset, while "" sets it empty; the lookup has to pass over both.
struct EnvCase {
  std::optional<std::string> language, lang, gdmLang;
  const char* expected;
};

class SystemLanguage : public ::testing::TestWithParam<EnvCase> {};

TEST_P(SystemLanguage, FromTheEnvironment) {
  const EnvCase& c = GetParam();
  EnvGuard env;
  // All three variables are set or unset on every row, so the environment of the machine running
  // the test cannot change the outcome.
  env.set("LANGUAGE", c.language);
  env.set("LANG", c.lang);
  env.set("GDM_LANG", c.gdmLang);
  EXPECT_EQ(GetSystemLanguage(), c.expected);
}

// LANGUAGE comes first and is taken whole ("de:en"), then LANG, then GDM_LANG. From the latter two
// the part before the underscore is used in lower case, so FR_be gives "fr", while C.UTF-8 has no
// underscore and stays "c.utf-8". Chinese is special: zh and zh_CN give "cn", zh_TW and zh_hk give
// "en".
INSTANTIATE_TEST_SUITE_P(
    Lang, SystemLanguage,
    ::testing::Values(EnvCase{std::nullopt, std::nullopt, std::nullopt, "en"},
                      EnvCase{std::nullopt, "zh_TW.UTF-8", std::nullopt, "en"},
                      EnvCase{std::nullopt, "zh_CN.UTF-8", std::nullopt, "cn"},
                      EnvCase{std::nullopt, "zh_hk", std::nullopt, "en"},
                      EnvCase{std::nullopt, "zh", std::nullopt, "cn"},
                      EnvCase{"de:en", "fr_FR.UTF-8", std::nullopt, "de:en"},
                      EnvCase{"", "de_DE.UTF-8", "fr_FR", "de"},
                      EnvCase{"", "", "FR_be", "fr"},
                      EnvCase{std::nullopt, "C", std::nullopt, "c"},
                      EnvCase{std::nullopt, "C.UTF-8", std::nullopt, "c.utf-8"}),
    [](const auto& info) { return vt::caseName(info.index, info.param.expected); });

// A list such as "de:en" is not split. No column bears that whole name, so English is chosen
// although the table has a German column.
TEST_F(LangFixture, LanguageWithoutTableFallsBackToEnglish) {
  EnvGuard env;
  env.set("LANGUAGE", "de:en");
  ASSERT_EQ(langLoad("ID\ten\tde\n1\tone\teins\n", GetSystemLanguage(), table), 0);
  EXPECT_EQ(table.locale, "en");
}

TEST_F(LangFixture, TranslateXmlText) {
  ASSERT_EQ(langLoad("ID\ten\n12\tA & <b> \\qq\\q\\nnext\n0\tzero\n", "en", table), 0);
  // Table escapes are resolved first and the result is then escaped for XML, so \q ends up as
  // &#x22; and \n as &#xa;. Blanks are escaped too.
  const std::string t12 = "A&#x20;&amp;&#x20;&lt;b&gt;&#x20;&#x22;q&#x22;&#xa;next";
  // A mark that does not open a number stays as text, and the next mark may open one: in ~ab~12~
  // the second mark begins text 12. Two marks with nothing between them count as text 0, and an
  // unknown number such as 999 becomes "?".
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"<l text=\"~12~\"/>", "<l text=\"" + t12 + "\"/>"},
      {"~ab~12~", "~ab" + t12},
      {"only ~ one", "only ~ one"},
      {"~~", "zero"},
      {"~12~~12~", t12 + t12},
      {"x~999~y", "x?y"},
      {"~1a~ and ~12", "~1a~ and ~12"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(translateXmlText(table, c.in, '~'), c.out) << c.in;
  // Only the given mark counts; with '^' the tildes are ordinary text.
  EXPECT_EQ(translateXmlText(table, "^12^ ~12~", '^'), t12 + " ~12~");
}

TEST(EscapeXmlAttr, EveryEscapedCharacter) {
  EXPECT_EQ(escapeXmlAttr("&<>\"'\n\r\t x\xC3\xA4"), "&amp;&lt;&gt;&#x22;&#x27;&#xa;&#xd;&#x9;&#x20;x\xC3\xA4");
  // Escaping is not repeatable: text that is already escaped gets its ampersands escaped again, so
  // it must be applied once only.
  EXPECT_EQ(escapeXmlAttr("&amp;"), "&amp;amp;");
}

// Every language table the program carries must load in each of its
// languages, have unique text numbers and well-formed placeholders that the
// translations share with the English text.
TEST(CarriedTables, ParseWithUniqueNumbersAndWellFormedPlaceholders) {
  vt::AppEventRecorder rec;
  // Group 1 holds the key without its angle brackets.
  std::regex placeholder("<([A-Z][A-Z0-9_]*)>");
  int tables = 0;
  for (std::string_view name : resourceNames()) {
    if (name.substr(0, 5) != "lang/" || name.size() < 4 || name.substr(name.size() - 4) != ".txt") continue;
    ++tables;
    std::string text(*findResource(name));
    SCOPED_TRACE(std::string(name));
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::string clean;
    // Drops a carriage return only when a line feed follows; a lone one stays in the cell.
    for (size_t i = 0; i < text.size(); ++i)
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) clean += text[i];
    ASSERT_FALSE(clean.empty());
    // langLoad skips a last line that has no line feed, so the final text of such a table would be
    // lost.
    EXPECT_EQ(clean.back(), '\n') << "the last row must end with a line feed";
    size_t firstEnd = clean.find('\n');
    std::string header = clean.substr(0, firstEnd);
    header.erase(std::remove(header.begin(), header.end(), '"'), header.end());
    std::vector<std::string> codes;
    {
      size_t start = header.find('\t');
      ASSERT_NE(start, std::string::npos) << "no languages in the first line";
      while (start != std::string::npos) {
        size_t next = header.find('\t', start + 1);
        std::string code = header.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1);
        // An empty header cell ends the list of languages.
        if (code.empty()) break;
        codes.push_back(code);
        start = next;
      }
    }
    ASSERT_FALSE(codes.empty());
    // The column checks below take the first language as the English reference.
    EXPECT_EQ(codes[0], "en");
    std::set<int64_t> seen;
    size_t pos = firstEnd + 1;
    while (pos < clean.size()) {
      size_t end = clean.find('\n', pos);
      std::string line = clean.substr(pos, end - pos);
      pos = end + 1;
      line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
      std::vector<std::string> cells;
      size_t s = 0;
      // Splits at every tab and keeps empty cells, so a cell's index remains its language column.
      while (true) {
        size_t tab = line.find('\t', s);
        cells.push_back(line.substr(s, tab == std::string::npos ? std::string::npos : tab - s));
        if (tab == std::string::npos) break;
        s = tab + 1;
      }
      const std::string& first = cells[0];
      if (first.empty() || first[0] == '#' ||
          std::find(codes.begin(), codes.end(), first) != codes.end())
        continue;
      // Stricter than langLoad, which would read "12abc" as 12 and "+8" as 8; carried tables may
      // use plain digits only.
      bool digits = std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits) {
        bool allEmpty = std::all_of(cells.begin(), cells.end(), [](const std::string& c) { return c.empty(); });
        EXPECT_TRUE(allEmpty) << "row that is neither text, names, comment nor empty: " << line;
        continue;
      }
      int64_t n = std::stoll(first);
      // langLoad would quietly let the later row win, so a number used twice has to be caught
      // here.
      EXPECT_TRUE(seen.insert(n).second) << "text number " << n << " appears twice";
      // The extra cell is the number itself. Rows with fewer cells pass.
      EXPECT_LE(cells.size(), codes.size() + 1) << "text " << n << " has more cells than languages";
      std::set<std::string> english;
      for (size_t col = 1; col < cells.size(); ++col) {
        const std::string& cell = cells[col];
        std::set<std::string> keys;
        for (auto it = std::sregex_iterator(cell.begin(), cell.end(), placeholder); it != std::sregex_iterator(); ++it)
          keys.insert((*it)[1].str());
        // A "<" that starts like a placeholder must close like one.
        for (size_t lt = cell.find('<'); lt != std::string::npos; lt = cell.find('<', lt + 1)) {
          if (lt + 1 < cell.size() && cell[lt + 1] >= 'A' && cell[lt + 1] <= 'Z') {
            std::smatch m;
            std::string rest = cell.substr(lt);
            // The match must begin at this very "<". In "<FILE and <BOX>" the search would succeed
            // at position 10 and hide the unclosed first one.
            EXPECT_TRUE(std::regex_search(rest, m, placeholder) && m.position(0) == 0)
                << "malformed placeholder in text " << n << ": " << cell;
          }
        }
        if (col == 1) {
          english = keys;
        } else if (!cell.empty()) {
          // A translation may leave out a placeholder but not bring in a new one. std::includes
          // needs sorted ranges, which the sets provide.
          EXPECT_TRUE(std::includes(english.begin(), english.end(), keys.begin(), keys.end()))
              << "text " << n << " in " << codes[col - 1] << " uses a placeholder the English text lacks";
        }
      }
    }
    for (const std::string& code : codes) {
      LangTable t;
      t.tableName = std::string(name);
      ASSERT_EQ(langLoad(text, code, t), 0);
      // Falling back to English would also return 0, so the locale is what proves that the
      // language's own column was found.
      EXPECT_EQ(t.locale, code);
    }
  }
  EXPECT_TRUE(rec.messages().empty());
  // Without a table the loop checked nothing, so the test reports a skip, not a pass.
  if (tables == 0) GTEST_SKIP() << "the program carries no language tables yet";
}

}  // namespace

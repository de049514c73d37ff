// Log masking: the patterns, the piecewise copy and the whole cleaning of the debug and error logs.
#include "box/logmask.h"

#include <cstdio>
#include <filesystem>

#include "box/box_fixture.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "crypto/hash.h"

namespace {

using vt::DbHome;

// Owns its stream; a file from tmpfile() disappears when it is closed, so nothing has to be
// cleaned up by name.
struct TmpFile {
  FILE* f = tmpfile();
  ~TmpFile() {
    if (f) fclose(f);
  }
  std::string read() {
    // C requires a flush or a reposition between writing to a stream and reading from it.
    fflush(f);
    rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
};

// Takes the values as lists joined by "|". The order of the masks is fixed: box keys first, access
// codes second.
std::vector<LogMask> masksFor(const std::string& keys, const std::string& codes) {
  std::vector<LogMask> masks(2);
  masks[0].marker = "---BOXKEY---";
  masks[1].marker = "---ACCESSCODE---";
  // Built the way cleanLogfile builds them, through its pattern helper.
  std::string pk = maskPattern(keys), pc = maskPattern(codes);
  RegexPattern k = compileRegex(pk, RX_NONE), c = compileRegex(pc, RX_NONE);
  // An empty list must leave the mask without code, since an empty pattern would match at every
  // position of the text.
  masks[0].code = pk.empty() ? nullptr : k.code;
  masks[1].code = pc.empty() ? nullptr : c.code;
  return masks;
}

std::string cleaned(const std::string& input, size_t bufferSize, const std::vector<LogMask>& masks,
                    std::vector<std::string>* timingOut = nullptr) {
  TmpFile in, out;
  fwrite(input.data(), 1, input.size(), in.f);
  // Moves back to the start, otherwise cleanBuffer would begin reading at the end of what was just
  // written.
  rewind(in.f);
  std::vector<std::string> timing;
  EXPECT_EQ(cleanBuffer(in.f, out.f, bufferSize, masks, timing), 0);
  if (timingOut) *timingOut = timing;
  return out.read();
}

TEST(MaskPattern, EscapesEveryValueAndLeavesEmptyOnesOut) {
  EXPECT_EQ(maskPattern(""), "");
  EXPECT_EQ(maskPattern("||"), "");
  // "+" and "(" become \x{2b} and \x{28}. The empty value after the last "|" is dropped, as an
  // empty alternative would match everywhere.
  EXPECT_EQ(maskPattern("ab|a+b(c|"), "(a\\x{2b}b\\x{28}c|ab)");
  // Where the first matching alternative wins, a short value ahead of a longer one that starts
  // with it would be masked alone and leave the rest of the longer one readable.
  EXPECT_EQ(maskPattern("K1|K22"), "(K22|K1)");  // longest first
}

TEST(CleanBuffer, MasksEveryOccurrenceAndCopiesTheWholeInputInAnyPieceSize) {
  const std::string key = "B0XKEY0123456789";
  const std::string code = "c+o(de";
  std::string input;
  for (int i = 0; i < 40; ++i)
    input += "line " + std::to_string(i) + " key=" + key + " twice " + key + " code:" + code + "\n";
  // With 417 bytes and no break inside, this line spans many pieces of 7 or 64 bytes, and the key
  // of 16 bytes does not fit into a piece of 7.
  input += std::string(300, 'x') + key + std::string(100, 'y') + "\n";  // a run longer than the pieces
  input += "last line without a line break " + code;
  // The expected text is made with plain string replacement, independent of the regular
  // expressions. The loop ends because no marker contains the value it replaces.
  std::string expected = input;
  for (auto [value, marker] : {std::pair{key, "---BOXKEY---"}, std::pair{code, "---ACCESSCODE---"}})
    for (size_t p; (p = expected.find(value)) != std::string::npos;) expected.replace(p, value.size(), marker);
  for (size_t size : {size_t{7}, size_t{64}, size_t{1000}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(cleaned(input, size, masksFor(key, code)), expected);
  }
}

TEST(CleanBuffer, WithoutMasksTheCopyIsExactIncludingTheFinalLineBreak) {
  std::vector<std::string> timing;
  EXPECT_EQ(cleaned("a b\nc\n", 3, {}, &timing), "a b\nc\n");
  EXPECT_EQ(cleaned("\n", 3, {}), "\n");
  EXPECT_EQ(cleaned("", 3, {}), "");
  // One pass adds four entries: read, peek for the line end, regexes, write. The first pass reads
  // "a b" and then has to look further for its line break.
  ASSERT_GE(timing.size(), 4u);
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // with the prefix.
  EXPECT_EQ(timing[0].rfind("read 3 bytes in ", 0), 0u);
  EXPECT_EQ(timing[1].rfind("peeked line end in ", 0), 0u);
  EXPECT_EQ(timing[2].rfind("ran regexes in ", 0), 0u);
  EXPECT_EQ(timing[3].rfind("wrote ", 0), 0u);
}

class CleanLogfile : public DbHome {
 protected:
  void SetUp() override {
    DbHome::SetUp();
    // tmp/ has to exist before the log path is pointed into it.
    std::filesystem::create_directories(tmp());
    oldLogFile_ = appState.logFile;
    oldLevel_ = appState.logLevel;
    appState.logFile = logFile();
    appState.logLevel = LL_VERB;
    // The setting holds the password itself, while the log lines in the tests carry its SHA-1
    // hash; cleaning has to derive one from the other.
    setSetting("vantixPass", "secret password");
    // Diagnostics mode: the log goes to the debug log.
    setLogPath(tmp() + "vantoro-log");
  }
  void TearDown() override {
    setSetting("vantixPass", "");
    appState.logFile = oldLogFile_;
    appState.logLevel = oldLevel_;
    DbHome::TearDown();
  }
  std::string tmp() const { return dataDir() + "/tmp/"; }

  std::string oldLogFile_;
  int64_t oldLevel_ = 0;
};

TEST_F(CleanLogfile, MasksBothLogsEndsDiagnosticsAndWritesTheStatistics) {
  std::string pw = HashOfString("secret password", "sha-1");
  std::string pwLower = pw;
  // The cast to unsigned char is needed because tolower is undefined for negative values. Both
  // spellings of the hash must be masked.
  for (char& c : pwLower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string keys = "KEYONE0123456789ABCDEF|KEYTWO0123456789ABCDEF";
  const std::string codes = "code+one|code(two";
  logMsg(LL_INFO, "request with KEYONE0123456789ABCDEF and code+one and " + pw + " and " + pwLower);
  // The second key and code appear in the error log only, so between them the two logs exercise
  // each alternative of both patterns.
  vt::writeFile(dataDir() + "/error.log.txt", "error: KEYTWO0123456789ABCDEF code(two\n");

  EXPECT_EQ(cleanLogfile(keys, codes), 0);

  // Cleaning ends diagnostics mode itself. The closing line checked below still reaches the debug
  // log and is part of the masked copy.
  EXPECT_EQ(logPath(), logFile());
  std::string debug = vt::readFile(tmp() + "vantoro-log.txt");
  EXPECT_NE(debug.find("request with ---BOXKEY--- and ---ACCESSCODE--- and ---PASSWORD--- and ---PASSWORD---"),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("*** Ending "), std::string::npos);
  EXPECT_NE(debug.find(" Diagnostics ***"), std::string::npos);
  EXPECT_EQ(vt::readFile(tmp() + "error.log.txt"), "error: ---BOXKEY--- ---ACCESSCODE---\n");
  // The normal log is checked too, because cleaning must not write the keys or codes it was given
  // into it.
  for (const std::string& file : {tmp() + "vantoro-log.txt", tmp() + "error.log.txt", logFile()}) {
    std::string text = vt::readFile(file);
    for (const char* secret : {"KEYONE", "KEYTWO", "code+one", "code(two"})
      EXPECT_EQ(text.find(secret), std::string::npos) << file << " holds " << secret;
  }

  std::string stats = vt::readFile(tmp() + "stats.txt");
  EXPECT_EQ(stats.rfind("cleaning debug log\n", 0), 0u);
  size_t debugTook = stats.find("cleaning debug log took ");
  size_t errorStart = stats.find("cleaning error log\n");
  EXPECT_NE(debugTook, std::string::npos);
  // The debug log is finished before the error log is begun.
  EXPECT_LT(debugTook, errorStart);
  EXPECT_NE(stats.find("cleaning error log took "), std::string::npos);
}

TEST_F(CleanLogfile, AnEmptyErrorLogIsLeftAloneAndEmptyListsMaskNothing) {
  logMsg(LL_INFO, "nothing secret here");
  vt::writeFile(dataDir() + "/error.log.txt", "");
  // The password brings its own mask, so it has to be cleared as well before nothing is left to
  // mask. The list "|" holds only empty values.
  setSetting("vantixPass", "");
  EXPECT_EQ(cleanLogfile("", "|"), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp() + "error.log.txt"));
  std::string debug = vt::readFile(tmp() + "vantoro-log.txt");
  EXPECT_NE(debug.find("nothing secret here"), std::string::npos);
  // All three markers begin with these dashes, so one search covers them.
  EXPECT_EQ(debug.find("---"), std::string::npos);
  EXPECT_EQ(vt::readFile(tmp() + "stats.txt").find("error log"), std::string::npos);
}

TEST_F(CleanLogfile, ALargeLogIsCopiedInSeveralPassesWithNothingLost) {
  // Sends logging elsewhere first; a line appended to the file written below would break the exact
  // comparison.
  setLogPath(appState.logFile);
  const std::string line = "0123456789 KEYONE0123456789ABCDEF abcdefghijklmnopqrstuvwxyz\n";
  const std::string masked = "0123456789 ---BOXKEY--- abcdefghijklmnopqrstuvwxyz\n";
  std::string big, expected;
  while (big.size() < 12u * 1024 * 1024) {
    big += line;
    expected += masked;
  }
  // The input ends without a line break, so the last pass has to copy a partial line.
  big += "tail";
  expected += "tail";
  vt::writeFile(tmp() + "vantoro-log", big);
  EXPECT_EQ(cleanLogfile("KEYONE0123456789ABCDEF", "NOSUCHCODE"), 0);
  std::string out = vt::readFile(tmp() + "vantoro-log.txt");
  size_t diff = 0;
  while (diff < out.size() && diff < expected.size() && out[diff] == expected[diff]) ++diff;
  // EXPECT_TRUE keeps a failure from printing two strings of many megabytes. The message shows 120
  // bytes, starting up to 40 before the first difference.
  EXPECT_TRUE(out == expected) << out.size() << " vs " << expected.size() << " first difference at " << diff << ": "
                               << out.substr(diff > 40 ? diff - 40 : 0, 120);
  std::string stats = vt::readFile(tmp() + "stats.txt");
  size_t reads = 0;
  // The leading line break counts only lines that begin with "read"; the first is found too,
  // because a heading line precedes it. At least three passes prove that pieces were joined.
  for (size_t p = 0; (p = stats.find("\nread ", p)) != std::string::npos; ++p) ++reads;
  EXPECT_GE(reads, 3u);
}

TEST_F(CleanLogfile, AMissingDebugLogIsReported) {
  // Without this, the next log line could create the removed file again.
  setLogPath(appState.logFile);
  std::filesystem::remove(tmp() + "vantoro-log");
  EXPECT_EQ(cleanLogfile("KEY", "CODE"), 69);
}

}  // namespace

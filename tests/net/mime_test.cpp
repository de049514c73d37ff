// MIME composition: encodings, header safety, the writer and checked-in golden messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>

#include "net/mime.h"
#include "support/testsupport.h"
#include "support/zone.h"

namespace {

// Sets TZ for the test's lifetime.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv runs, which may overwrite the memory that getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take over the new TZ. Without it, localtime_r is allowed to go on using
    // the old zone.
    tzset();
  }
  ~ZoneGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Tells an unset TZ from an empty one. Unset means the system's own zone and empty means UTC, so
  // the destructor must not replace the one with the other.
  bool had_ = false;
  std::string old_;
};

// Fixed Message-Id and boundary for the lifetime of the object.
class FixedRandom {
 public:
  FixedRandom() {
    mimeSetRandomHooks([] { return std::string("vnqFIXEDMESSAGEIDvnq@mail.vantoro.net"); },
                       [] { return std::string("0123456789abcdef0123456789abcdef"); });
  }
  // The hooks serve the whole process, and empty ones bring back random values. MimeRandomTest
  // depends on this, since it expects two tokens to differ. Two of these objects must not overlap,
  // because the first to go removes the hooks for both.
  ~FixedRandom() { mimeSetRandomHooks({}, {}); }
};

// Local seconds of a calendar date (the message date counts local time).
int64_t localSeconds(int y, int mo, int d, int h, int mi, int s) {
  struct tm t = vt::calendarTm(y, mo, d, h, mi, s);
  // timegm takes the calendar fields as UTC, so no zone offset enters the number. A date built for
  // 00:30:05 is printed as 00:30:05 in whatever zone is set, with only the offset behind it
  // changing.
  return static_cast<int64_t>(timegm(&t));
}

// Takes a copy, because composing can change the message, for example its attachment list. The
// caller can compose the same message again.
std::string compose(MailMessage msg) {
  std::string out;
  EXPECT_EQ(mimeToBuffer(&msg, &out), 0);
  return out;
}

// Splits at CR LF up to the empty line that ends the header block, which is where end equals pos.
// A folded header gives several entries, the later ones starting with a blank. A last line without
// CR LF is left out.
std::vector<std::string> headerLines(const std::string& message) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    size_t end = message.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    lines.push_back(message.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// ---------------------------------------------------------------- encodings

struct QpCase {
  const char* name;
  std::string text;
  bool header;
  // Width already taken on the first output line by the header name: 9 for "Subject: ". It counts
  // towards the line length but is not part of the result.
  int64_t column;
  std::string expected;
};

class QuotedPrintable : public ::testing::TestWithParam<QpCase> {};

TEST_P(QuotedPrintable, Encodes) {
  const QpCase& c = GetParam();
  EXPECT_EQ(mimeQuotedPrintable(c.text, c.header, c.column), c.expected);
}

// In a body, a blank is encoded only at the end of a line or of the text, so two closing blanks
// become a blank and =20. Lines break after at most 72 characters plus the soft-break sign, and
// 200 letters split into 72, 72 and 56. A character is never divided: after 71 letters, =C3=A4
// moves to the next line as a whole. A header also encodes CR and LF, so its text cannot start a
// new header line.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedPrintable,
    ::testing::Values(
        QpCase{"bodySpecials", "a.b=c_d\te\xC3\xA4 f?g", false, 0, "a=2Eb=3Dc=5Fd=09e=C3=A4 f?g"},
        QpCase{"bodyLineBreakStays", "a\r\nb\nc", false, 0, "a\r\nb\nc"},
        QpCase{"bodyBlankBeforeLineBreak", "a \r\nb \nc  ", false, 0, "a=20\r\nb=20\nc =20"},
        QpCase{"bodyBlankInsideLine", "a b", false, 0, "a b"},
        QpCase{"bodyBackslashN", "a\\nb", false, 0, "a\\nb"},
        QpCase{"body200", std::string(200, 'x'), false, 0,
               std::string(72, 'x') + "=\r\n" + std::string(72, 'x') + "=\r\n" + std::string(56, 'x')},
        QpCase{"bodyNoSplitOfMultiByte", std::string(71, 'x') + "\xC3\xA4", false, 0,
               std::string(71, 'x') + "=\r\n=C3=A4"},
        QpCase{"headerSubject", "Gr\xC3\xBC\xC3\x9F" "e", true, 9, "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?="},
        QpCase{"headerQuestionAndBlank", "\xC3\xA4 ?", true, 0, "=?UTF-8?Q?=C3=A4_=3F?="},
        QpCase{"headerLineBreakEncoded", "\xC3\xA4\r\nBcc: x", true, 0, "=?UTF-8?Q?=C3=A4=0D=0ABcc:_x?="}),
    [](const ::testing::TestParamInfo<QpCase>& info) { return std::string(info.param.name); });

TEST(MimeQuotedPrintableTest, HeaderFoldingKeepsLinesShortAndCharactersWhole) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "\xC3\xBC";  // 40 times a two-byte letter
  std::string out = mimeQuotedPrintable(text, true, 9);
  size_t pos = 0;
  int lines = 0;
  while (pos <= out.size()) {
    size_t end = out.find("\r\n", pos);
    std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // The first line shares its width with the 9 characters of the header name. Later lines start
    // with a blank, which their own size already includes.
    int64_t width = static_cast<int64_t>(line.size()) + (lines == 0 ? 9 : 0);
    EXPECT_LE(width, 75) << line;
    EXPECT_TRUE(line.rfind(lines == 0 ? "=?UTF-8?Q?" : " =?UTF-8?Q?", 0) == 0) << line;
    // The frame takes 12 characters, ten for =?UTF-8?Q? and two for ?=, or 13 with the blank of a
    // folded line. What remains must be a multiple of six, the length of =C3=BC.
    EXPECT_EQ(line.substr(line.size() - 2), "?=");
    // Every encoded word holds whole characters: pairs of =C3=BC only.
    EXPECT_EQ((line.size() - (lines == 0 ? 12 : 13)) % 6, 0u) << line;
    ++lines;
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  EXPECT_GT(lines, 1);
}

TEST(MimeEncodeHeaderWordTest, AsciiStaysAndLineBreaksBecomeBlanks) {
  EXPECT_EQ(mimeEncodeHeaderWord("Plain Name", 6), "Plain Name");
  // CR and LF each become one blank, hence the two blanks after Eve.
  EXPECT_EQ(mimeEncodeHeaderWord("Eve\r\nBcc: x@y", 6), "Eve  Bcc: x@y");
  EXPECT_EQ(mimeEncodeHeaderWord("", 6), "");
}

TEST(Utf8SequenceLengthTest, LeadBytes) {
  // 0x80 and 0xBF are continuation bytes and cannot start a sequence, so they give 0. 0xF8 and
  // 0xFC still give 5 and 6, lengths that today's UTF-8 no longer allows, so a result above 0 does
  // not prove that the text is valid.
  const std::pair<unsigned char, int64_t> cases[] = {{0x41, 1}, {0x80, 0}, {0xBF, 0}, {0xC3, 2}, {0xE2, 3},
                                                     {0xF0, 4}, {0xF8, 5}, {0xFC, 6}, {0xFE, 0}, {0xFF, 0}};
  for (auto [b, n] : cases) EXPECT_EQ(utf8SequenceLength(b), n) << int(b);
  EXPECT_TRUE(isAscii(""));
  EXPECT_TRUE(isAscii("abc\x7F"));
  EXPECT_FALSE(isAscii("a\xC3\xA4"));
}

TEST(MimeDigestTest, KnownVectors) {
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  const std::pair<const char*, const char*> b64[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                     {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                     {"foobar", "Zm9vYmFy"}};
  for (auto [in, out] : b64) EXPECT_EQ(base64Encode(in, strlen(in)), out);
  // These bytes split into the six-bit groups 62, 63, 63 and 62, which use the last two signs of
  // the base64 alphabet, + and /. They also have the top bit set, which goes wrong if bytes are
  // handled as signed char.
  const unsigned char high[] = {0xFB, 0xFF, 0xFE};
  EXPECT_EQ(base64Encode(high, 3), "+//+");
}

TEST(MimeRandomTest, MessageIdAndTokenShapes) {
  std::string id = mimeMessageId();
  EXPECT_TRUE(std::regex_match(id, std::regex("vnq[A-Z]{34}vnq@mail\\.vantoro\\.net"))) << id;
  std::string t1 = mimeUniqueToken();
  std::string t2 = mimeUniqueToken();
  EXPECT_TRUE(std::regex_match(t1, std::regex("[0-9a-f]{32}"))) << t1;
  EXPECT_NE(t1, t2);
  EXPECT_NE(id, mimeMessageId());
}

TEST(MimeZoneTest, OffsetFormatting) {
  // The sign has to be kept apart from the hours: -1800 seconds is zero hours and 30 minutes, and
  // the minus would be lost if it were taken from the hour part alone.
  const std::pair<int64_t, const char*> cases[] = {{3600, "+0100"},  {-12600, "-0330"}, {-1800, "-0030"},
                                                   {0, "+0000"},     {19800, "+0530"},  {45900, "+1245"},
                                                   {-36000, "-1000"}};
  for (auto [s, text] : cases) EXPECT_EQ(mimeFormatZoneOffset(s), text) << s;
}

TEST(MimeZoneTest, DateHeaderUsesLocalZone) {
  {
    // The number in a POSIX TZ string counts hours west of Greenwich, so -1 means one hour east.
    // The name in angle brackets carries the usual sign.
    ZoneGuard zone("<+01>-1");
    EXPECT_EQ(mimeDateHeader(localSeconds(2026, 12, 11, 0, 30, 5)), "Date: Fri, 11 Dec 2026 00:30:05 +0100");
  }
  {
    ZoneGuard zone("<-0330>3:30");
    // None of these zones has summer time, so the result does not depend on the day the test runs.
    EXPECT_EQ(mimeZoneOffset(), "-0330");
  }
  {
    ZoneGuard zone("UTC0");
    vt::FakeClock clock(1767225600000000LL + 3661000000LL);  // 2026-01-01 01:01:01 UTC
    // A date of 0 stands for the current time and not for 1970, so the header shows the fake
    // clock.
    EXPECT_EQ(mimeDateHeader(0), "Date: Thu, 01 Jan 2026 01:01:01 +0000");
  }
}

// ---------------------------------------------------------------- text helpers

TEST(MimeTextTest, AddressListsAndWhitespace) {
  // Semicolons become commas, a run of separators shrinks to one, and separators and blanks at
  // both ends go. A blank after a separator is kept if it was there but not added, which is why
  // one result has ", " and another only ",".
  const std::pair<const char*, const char*> lists[] = {
      {" a@x.org;; b@y.org ;", "a@x.org, b@y.org"},
      {"a@x.org", "a@x.org"},
      {",,,a@x.org,,,,b@y.org,", "a@x.org,b@y.org"},
      {"Ann <a@x.org>; Bob <b@y.org>", "Ann <a@x.org>, Bob <b@y.org>"},
      {"", ""},
      {" ; ", ""}};
  for (auto [in, out] : lists) EXPECT_EQ(mimeNormaliseAddressList(in), out) << in;
  // Each run of white space, line breaks included, becomes one blank. The ends are not trimmed, so
  // a leading or trailing blank can remain.
  const std::pair<const char*, const char*> ws[] = {
      {"two  \twords", "two words"}, {"tab at end\t", "tab at end "}, {"\r\n lead", " lead"}, {"", ""}};
  for (auto [in, out] : ws) EXPECT_EQ(collapseWhitespace(in), out) << in;
}

TEST(MimeTypeOfFileTest, OwnTypesAndTheMimetypeProgram) {
  vt::FakePrograms fake;
  // Each call is written as one line of bracketed arguments.
  fake.addScript("mimetype", "printf '[%s]' \"$@\" >> \"$0.args\"; echo >> \"$0.args\"; echo text/x-fake\n");
  EXPECT_EQ(mimeTypeOfFile("/x/box.vnx"), "application/vnd.vantoro");
  EXPECT_EQ(mimeTypeOfFile("/x/box.vnxo"), "application/vnd.vantoro");
  EXPECT_EQ(mimeTypeOfFile("/x/c.vnq"), "application/vnd.vantix");
  // The three calls above were answered from the file name alone, without starting the program.
  // The endings match in lower case only, so BOX.VNX below does go to mimetype.
  EXPECT_EQ(vt::readFile(fake.dir() + "/mimetype.args"), "");
  EXPECT_EQ(mimeTypeOfFile("/x/BOX.VNX"), "text/x-fake");
  EXPECT_EQ(mimeTypeOfFile("/x/-n my file.txt"), "text/x-fake");
  // The -- ends the options, so a path that starts with a dash cannot be taken for one. The name
  // with blanks arrives as a single argument, which shows that no shell splits it.
  EXPECT_EQ(vt::readFile(fake.dir() + "/mimetype.args"), "[-b][--][/x/BOX.VNX]\n[-b][--][/x/-n my file.txt]\n");
}

TEST(MimeTypeOfFileTest, NothingPrintedGivesOctetStream) {
  vt::FakePrograms fake;
  fake.add("mimetype", "", 1);
  EXPECT_EQ(mimeTypeOfFile("/x/a.dat"), "application/octet-stream");
}

// ---------------------------------------------------------------- composition

MailMessage basicMessage() {
  MailMessage m;
  m.fromName = "Ann Sender";
  m.fromAddress = "ann@example.org";
  m.to = "bob@example.org";
  m.subject = "Hello";
  m.body = "Hi Bob.\nSee you.";
  m.date = localSeconds(2026, 3, 4, 5, 6, 7);
  return m;
}

class MimeComposeTest : public ::testing::Test {
 protected:
  // Constant id and boundary make two compositions of one message equal byte for byte. The writer
  // test compares such copies.
  FixedRandom random_;
  ZoneGuard zone_{"UTC0"};
};

TEST_F(MimeComposeTest, HeaderInjectionAddsNoHeaderLine) {
  MailMessage m = basicMessage();
  // The text holds a real line break and also a backslash followed by the letter n. The first must
  // not start a header line, and the second must stay two ordinary characters.
  m.fromName = "Eve\r\nBcc: victim1@example.org\\nBcc: victim2@example.org";
  m.fromAddress = "eve@example.org\r\nX-Evil: 1";
  m.replyToName = "R\nBcc: victim3@example.org";
  m.replyToAddress = "r@example.org\r\nBcc: victim4@example.org";
  m.to = "bob@example.org\r\nBcc: victim5@example.org";
  m.cc = "carl@example.org\nBcc: victim6@example.org";
  m.subject = "Hi\r\nBcc: victim7@example.org\\nBcc: victim8@example.org";
  m.body = "line one\\nBcc: not-a-header";
  std::string out = compose(m);
  std::vector<std::string> names;
  for (const std::string& line : headerLines(out)) {
    // A line that starts with a blank continues the header before it and has no name of its own.
    if (line.empty() || line[0] == ' ') continue;
    names.push_back(line.substr(0, line.find(':')));
  }
  // The whole list is compared, so an injected header fails the test wherever it lands, and so
  // does a change in the order of the headers.
  EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Cc", "Reply-To", "Date", "Subject", "X-Mailer",
                                             "MIME-Version", "Message-Id", "Content-Type"}));
  // The subject shrinks CR LF to one blank, while the display name checked next turns each of the
  // two characters into a blank of its own.
  EXPECT_NE(out.find("Subject: Hi Bcc: victim7@example.org\\nBcc: victim8@example.org\r\n"), std::string::npos);
  EXPECT_NE(out.find("From: Eve  Bcc: victim1@example.org\\nBcc: victim2@example.org <eve@example.org  X-Evil: 1>"),
            std::string::npos);
  // A backslash and "n" in the body stay as written.
  EXPECT_NE(out.find("line one\\nBcc: not-a-header\r\n"), std::string::npos);
}

TEST_F(MimeComposeTest, HeaderVariants) {
  MailMessage m = basicMessage();
  m.fromName = "";
  // A reply name without a reply address is dropped, and the header falls back to the sender's
  // address.
  m.replyToName = "Only Name";
  std::string out = compose(m);
  // The blank before the name and the one before the angle bracket both stay when the name is
  // empty.
  EXPECT_NE(out.find("From:  <ann@example.org>\r\n"), std::string::npos);
  EXPECT_EQ(out.find("Cc: "), std::string::npos);
  EXPECT_NE(out.find("Reply-To: ann@example.org\r\n"), std::string::npos);

  m = basicMessage();
  m.replyToAddress = "r@example.org";
  EXPECT_NE(compose(m).find("Reply-To: r@example.org\r\n"), std::string::npos);
  m.replyToName = "R\xC3\xA9ply";
  EXPECT_NE(compose(m).find("Reply-To: =?UTF-8?Q?R=C3=A9ply?= <r@example.org>\r\n"), std::string::npos);
}

TEST_F(MimeComposeTest, HtmlOnlyWithinFirst128Characters) {
  MailMessage m = basicMessage();
  // The five characters <HTML end exactly at character 128 here. With 124 letters in front they
  // end at 129, one too late, and the message stays plain text.
  m.body = std::string(123, 'a') + "<HTML><body>x</body></HTML>";
  EXPECT_NE(compose(m).find("multipart/alternative"), std::string::npos);
  m.body = std::string(124, 'a') + "<html><body>x</body></html>";
  std::string out = compose(m);
  EXPECT_EQ(out.find("multipart/alternative"), std::string::npos);
  EXPECT_EQ(out.find("text/html"), std::string::npos);
  EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  // Characters, not bytes, are counted.
  std::string umlauts;
  for (int i = 0; i < 100; ++i) umlauts += "\xC3\xA4";
  // 100 letters of two bytes each put the end of <html at character 105 but at byte 205, so
  // counting bytes would miss it.
  m.body = umlauts + "<html>";
  EXPECT_NE(compose(m).find("multipart/alternative"), std::string::npos);
}

TEST_F(MimeComposeTest, AttachmentFileListIsNormalised) {
  vt::TempDir dir;
  vt::writeFile(dir / "a.vnx", "first file");
  vt::writeFile(dir / "b.vnx", "second file");
  vt::writeFile(dir / "empty.vnx", "");
  struct Case {
    std::string list;
    // The list as mimeCompose writes it back into the message it was given.
    std::string storedBack;
    int parts;
  };
  // One pass from the left turns each pair of bars into a single bar: two bars become one and both
  // files count, but three bars leave two. Reading stops at the first empty entry, so two
  // remaining bars hide the second file and a leading bar hides them all. A missing or empty file
  // is passed over without ending the list.
  const Case cases[] = {
      {dir / "a.vnx" + "|||" + dir / "b.vnx", dir / "a.vnx" + "||" + dir / "b.vnx", 1},
      {"|" + dir / "a.vnx", "|" + dir / "a.vnx", 0},
      {dir / "a.vnx" + "||" + dir / "b.vnx", dir / "a.vnx" + "|" + dir / "b.vnx", 2},
      {dir / "missing.vnx" + "|" + dir / "empty.vnx" + "|" + dir / "b.vnx",
       dir / "missing.vnx" + "|" + dir / "empty.vnx" + "|" + dir / "b.vnx", 1},
  };
  for (const Case& c : cases) {
    MailMessage m = basicMessage();
    m.attachmentFiles = c.list;
    auto state = mimeCompose(&m);
    EXPECT_EQ(m.attachmentFiles, c.storedBack);
    EXPECT_EQ(static_cast<int>(state->parts.size()), c.parts) << c.list;
  }
}

TEST_F(MimeComposeTest, WriterHandsOutEveryByteOnceInAnyChunkSize) {
  MailMessage m = basicMessage();
  const std::string a(100, 'A');
  const std::string b;  // an empty in-memory attachment gives a part header only
  (void)mimeAddAttachment(&m, "a.bin", "application/octet-stream", static_cast<int64_t>(a.size()), a.data());
  (void)mimeAddAttachment(&m, "empty.bin", "application/octet-stream", 0, b.data());
  (void)mimeAddAttachment(&m, "skipped.bin", "application/octet-stream", 5, nullptr);
  const std::string whole = compose(m);
  // One byte per call makes the writer stop and resume at every position, 7 cuts at changing
  // places, and the last size is larger than the whole message.
  for (int64_t chunk : {int64_t{1}, int64_t{7}, int64_t{1 << 20}}) {
    auto state = mimeCompose(&m);
    // The third attachment claims 5 bytes but has no data pointer, so it gives no part. The empty
    // one has a valid pointer and does.
    ASSERT_EQ(state->parts.size(), 2u);
    std::string got;
    std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(chunk, 1 << 20)));
    int calls = 0;
    // Bounded, so that a writer that never returns 0 ends in a failed comparison and not in an
    // endless loop.
    while (calls < 100000) {
      ++calls;
      int64_t n = mimeWrite(buf.data(), chunk, state.get());
      if (n == 0) break;
      ASSERT_LE(n, chunk);
      got.append(buf.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(got, whole) << chunk;
    EXPECT_EQ(state->transmitted, state->completedSize);
    EXPECT_EQ(state->part, 3);
    EXPECT_EQ(mimeWrite(buf.data(), chunk, state.get()), 0);
  }
  auto fresh = mimeCompose(&m);
  char c = 0;
  // With no room in the buffer the result is 0 as well and the state does not move. A 0 therefore
  // means the end of the message only when the buffer size was above zero.
  EXPECT_EQ(mimeWrite(&c, 0, fresh.get()), 0);
  EXPECT_EQ(fresh->transmitted, 0);
  EXPECT_NE(whole.find("name=\"empty.bin\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: "
                       "Attachment;\r\n filename=\"empty.bin\";\r\n size=0\r\n\r\n\r\n--"),
            std::string::npos);
}

// The callback receives nothing but the percentage, so the values collect in a global, which has
// to be cleared before each use.
std::vector<int64_t> g_progress;
void recordProgress(int64_t percent) { g_progress.push_back(percent); }

TEST_F(MimeComposeTest, ProgressReachesHundred) {
  g_progress.clear();
  // 1 means that nothing was reported: there is no callback or, in the next line, the total is 0
  // and no percentage can be formed from it.
  EXPECT_EQ(mimeReportProgress(nullptr, 10, 5), 1);
  EXPECT_EQ(mimeReportProgress(recordProgress, 0, 5), 1);
  EXPECT_EQ(mimeReportProgress(recordProgress, 8, 1), 0);   // 12.5 rounds to even: 12
  EXPECT_EQ(mimeReportProgress(recordProgress, 8, 3), 0);   // 37.5 -> 38
  EXPECT_EQ(mimeReportProgress(recordProgress, 10, 20), 0); // capped
  EXPECT_EQ(g_progress, (std::vector<int64_t>{12, 38, 100}));
  g_progress.clear();
  MailMessage m = basicMessage();
  auto state = mimeCompose(&m);
  state->progressCallback = recordProgress;
  char buf[64];
  // mimeWrite calls the callback itself, so the loop only drains the message and needs no body.
  for (int i = 0; i < 10000 && mimeWrite(buf, sizeof buf, state.get()) > 0; ++i) {
  }
  ASSERT_FALSE(g_progress.empty());
  EXPECT_EQ(g_progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(g_progress.begin(), g_progress.end()));
}

// ---------------------------------------------------------------- golden messages

struct Golden {
  const char* file;
  const char* zone;
  // A function and not a finished message, because kGoldens is built before main runs, while an
  // attachment file needs the directory that the test creates later.
  std::function<MailMessage(const std::string& dir)> make;
};

std::string goldenDir() { return vt::sourceDir() + "/tests/net/golden/"; }

const std::string k54(
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQR");  // 54 bytes
// 54 bytes fill 72 base64 characters without padding, and one byte more gives 76 with two padding
// signs, so the attachment message covers both endings. The string lives as long as the program,
// so the pointer handed to mimeAddAttachment is still valid after make has returned.
const std::string k55 = k54 + "S";

const Golden kGoldens[] = {
    {"plain.eml", "UTC0",
     [](const std::string&) {
       MailMessage m;
       m.fromName = "Ann Sender";
       m.fromAddress = "ann@example.org";
       m.replyToName = "Support";
       m.replyToAddress = "help@example.org";
       m.to = " Bob <bob@example.org>;; carl@example.org ;";
       m.cc = "dora@example.org";
       m.subject = "Meeting  \tnotes";
       // Mixes CR LF with a bare line feed and holds printable characters that the body encoding
       // still escapes, such as the dot, the underscore and the equals sign.
       m.body = "Hello Bob,\r\nthe meeting is at 10.30 (room A_1, cost=0).\nBye?";
       m.date = localSeconds(2026, 12, 11, 0, 30, 5);
       return m;
     }},
    {"html.eml", "UTC0",
     [](const std::string&) {
       MailMessage m;
       m.fromName = "Ann Sender";
       m.fromAddress = "ann@example.org";
       m.to = "bob@example.org";
       m.subject = "Invitation";
       // The body opens with <html, so the message is composed as multipart/alternative.
       m.body =
           "<html><head><title>Invite</title><script>steal()</script></head>\n<body><p>Hello "
           "<b>Bob</b>,</p><p>join&nbsp;the box &quot;Team&quot;:</p><ul><li>one</li><li>two</li></ul>"
           "<noscript>nope</noscript></body></html>";
       m.date = localSeconds(2026, 2, 28, 23, 59, 59);
       return m;
     }},
    {"attachments.eml", "UTC0",
     [](const std::string& dir) {
       MailMessage m;
       m.fromName = "Ann Sender";
       m.fromAddress = "ann@example.org";
       m.to = "bob@example.org";
       m.subject = "Files";
       m.body = "Two files.";
       m.date = localSeconds(2026, 1, 1, 12, 0, 0);
       // This ending gets its type from the name alone, so the golden message does not depend on
       // the mimetype program of the machine.
       vt::writeFile(dir + "/invite.vnxo", k54);
       m.attachmentFiles = dir + "/invite.vnxo";
       (void)mimeAddAttachment(&m, "data 55.bin", "application/octet-stream", static_cast<int64_t>(k55.size()),
                               k55.data());
       return m;
     }},
    {"subject_utf8.eml", "UTC0",
     [](const std::string&) {
       MailMessage m;
       m.fromName = "J\xC3\xBCrgen M\xC3\xBCller";
       m.fromAddress = "juergen@example.org";
       m.to = "bob@example.org";
       // The literal is split before the letter e because a hexadecimal escape takes in every hex
       // digit that follows, and e is one.
       m.subject = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x80\x93 eine sehr lange Betreffzeile mit Umlauten "
                   "\xC3\xA4\xC3\xB6\xC3\xBC, die umbrochen wird";
       m.body = "Sch\xC3\xB6ne Gr\xC3\xBC\xC3\x9F" "e!";
       m.date = localSeconds(2026, 6, 15, 8, 0, 0);
       return m;
     }},
    {"long_line.eml", "UTC0",
     [](const std::string&) {
       MailMessage m;
       m.fromName = "Ann Sender";
       m.fromAddress = "ann@example.org";
       m.to = "bob@example.org";
       m.subject = "Long line";
       m.body = std::string(200, 'x');
       m.date = localSeconds(2026, 1, 1, 0, 0, 0);
       return m;
     }},
    {"trailing_blank.eml", "UTC0",
     [](const std::string&) {
       MailMessage m;
       m.fromName = "Ann Sender";
       m.fromAddress = "ann@example.org";
       m.to = "bob@example.org";
       m.subject = "Trailing blank";
       // Both blanks stand directly before a line break, one CR LF and one bare line feed, and a
       // blank in that place has to be encoded as =20.
       m.body = "This line ends in a blank \r\nand this one too \nlast";
       m.date = localSeconds(2026, 1, 1, 0, 0, 0);
       return m;
     }},
    {"date_plus0530.eml", "<+0530>-5:30",
     [](const std::string&) {
       MailMessage m;
       m.fromName = "Ann Sender";
       m.fromAddress = "ann@example.org";
       m.to = "bob@example.org";
       m.subject = "Zone";
       m.body = "East.";
       // Given as local time, so the header shows 18:45:09 with +0530 and nothing is converted.
       m.date = localSeconds(2026, 7, 4, 18, 45, 9);
       return m;
     }},
    {"date_minus0330.eml", "<-0330>3:30",
     [](const std::string&) {
       MailMessage m;
       m.fromName = "Ann Sender";
       m.fromAddress = "ann@example.org";
       m.to = "bob@example.org";
       m.subject = "Zone";
       m.body = "West.";
       m.date = localSeconds(2026, 11, 30, 6, 5, 4);
       return m;
     }},
};

class MimeGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(MimeGolden, MatchesCheckedInMessage) {
  const Golden& g = GetParam();
  // The fixed values and the zone must be in place before compose runs, because the message takes
  // its id, boundary and offset from them.
  FixedRandom random;
  ZoneGuard zone(g.zone);
  vt::TempDir dir;
  // The file attachment's path differs per run; its name is what the message shows.
  MailMessage m = g.make(dir.path());
  std::string out = compose(m);
  const std::string path = goldenDir() + g.file;
  // With this variable set, the file is rewritten from the current output and read back at once,
  // so the comparison below says nothing about the message. The changed files have to be checked
  // by hand.
  if (std::getenv("VANTORO_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path, std::ios::binary) << out;
  }
  const std::string expected = vt::readFile(path);
  ASSERT_FALSE(expected.empty()) << path;
  EXPECT_EQ(out, expected) << g.file;
}

INSTANTIATE_TEST_SUITE_P(Messages, MimeGolden, ::testing::ValuesIn(kGoldens),
                         [](const ::testing::TestParamInfo<Golden>& info) {
                           std::string n = info.param.file;
                           // A gtest name may not contain a dot, so the file ending is cut off:
                           // plain.eml gives plain. Two files that differ only after the first dot
                           // would clash.
                           n = n.substr(0, n.find('.'));
                           return n;
                         });

}  // namespace

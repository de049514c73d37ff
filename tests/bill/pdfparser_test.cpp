// The PDF reader: the memory source, tokens, cross-reference tables and the objects read through them.
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bill/pdfparser.h"
#include "core/log.h"
#include "support/testsupport.h"

namespace {

// The three digest stubs fill the callback slots of a context by hand. The tests here compare the
// address of stubStart after VPPInit but never check the fixed results, so those values carry no
// meaning.
int64_t stubStart(int64_t) { return 7; }
int64_t stubAdd(int64_t, const void*, int64_t) { return 1; }
std::string stubFinish(int64_t) { return "done"; }

// A document over bytes in memory, set up by hand so that single readers can
// be driven without reading a whole file first.
class MemDoc {
 public:
  // Works on a member copy of the bytes, since callers pass temporaries and vpp_memOpen is given a
  // pointer into the buffer. With empty bytes vpp_memOpen gives null, so the stream then has
  // handle 0 and size 0; such documents serve tests that fill in tables or data by hand.
  explicit MemDoc(const std::string& bytes) : bytes_(bytes) {
    vpp_setMemoryMethods(&input_);
    ctx_.inputMethods = &input_;
    ctx_.digestStart = stubStart;
    ctx_.digestAdd = stubAdd;
    ctx_.digestFinish = stubFinish;
    // EXPECT and not ASSERT, because the ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_EQ(VPPInit(&ctx_), 0);
    mem_ = vpp_memOpen(bytes_.data(), static_cast<int64_t>(bytes_.size()));
    doc.ctx = &ctx_;
    doc.mainStream = VppStream{ctx_.inputMethods, reinterpret_cast<int64_t>(mem_),
                               static_cast<int64_t>(bytes_.size())};
    // This points into doc itself. A copied or moved MemDoc would keep pointing at the first one's
    // mainStream, so each test builds its own in place.
    doc.stream = &doc.mainStream;
    doc.buffer.assign(kVppBufferSize, 0);
    doc.open = 1;
    // Tests that drive a particular kind of dictionary overwrite this before parsing, for example
    // with 10 for trailer members.
    doc.kind = 9;
    doc.sigFlags = -1;
  }
  ~MemDoc() {
    vpp_memClose(mem_);
    vpp_freeRegexes(&ctx_);
  }
  // Reads the whole document as VPPInitDoc does.
  int64_t initDoc() {
    // Drops everything the constructor set by hand, so that VPPInitDoc has to build the document
    // from the context and the stream handle alone.
    doc = VppDocument{};
    return VPPInitDoc(&doc, &ctx_, reinterpret_cast<int64_t>(mem_));
  }
  VppDocument doc;

 private:
  std::string bytes_;
  VppIoMethods input_;
  VppContext ctx_;
  VppMemStream* mem_ = nullptr;
};

// compressBound gives the largest size the packed bytes can take. compress2 writes the real length
// back into size, and the final resize cuts the unused tail, so out.size() can serve as a stream's
// /Length.
std::string deflate(const std::string& raw) {
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
  out.resize(size);
  return out;
}

TEST(PdfContext, MemorySourceClampsSeeksAndReadsNothingPastTheEnd) {
  const char bytes[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  VppMemStream* m = vpp_memOpen(bytes, 10);
  ASSERT_NE(m, nullptr);
  auto h = reinterpret_cast<int64_t>(m);
  char out[4];
  // 10 is the position just past the last byte and 25 lies beyond it. Both must end up at 10,
  // where a read yields 0 bytes.
  for (int64_t pos : {10, 25}) {
    vpp_memSeek(h, pos);
    EXPECT_EQ(vpp_memTell(h), 10);
    EXPECT_EQ(vpp_memRead(h, out, 4), 0) << pos;
  }
  vpp_memSeek(h, -5);
  EXPECT_EQ(vpp_memTell(h), 0);
  vpp_memSeek(h, 8);
  // From position 8 just '8' and '9' remain, so a request for 4 bytes returns 2 and the next one
  // 0.
  EXPECT_EQ(vpp_memRead(h, out, 4), 2);
  EXPECT_EQ(vpp_memRead(h, out, 4), 0);
  vpp_memClose(m);
  EXPECT_EQ(vpp_memOpen(bytes, 0), nullptr);
}

// The first half leaves the other I/O methods unset and gives one digest callback of three: init
// must succeed, keep that one and fill in the other two. The second half takes away read, and the
// failed init must leave the context not ready.
TEST(PdfContext, InitNeedsSeekReadAndSizeOnlyAndKeepsDigestCallbacks) {
  VppIoMethods partial;
  partial.seek = vpp_memSeek;
  partial.read = vpp_memRead;
  partial.size = vpp_memSize;
  VppContext ctx;
  ctx.inputMethods = &partial;
  ctx.digestStart = stubStart;
  ASSERT_EQ(VPPInit(&ctx), 0);
  EXPECT_EQ(ctx.ready, 1);
  EXPECT_EQ(ctx.digestStart, &stubStart);
  EXPECT_EQ(ctx.digestAdd, &vpp_digestAdd);
  EXPECT_EQ(ctx.digestFinish, &vpp_digestFinish);
  EXPECT_EQ(ctx.memoryMethods.seek, &vpp_memSeek);
  EXPECT_TRUE(ctx.xrefEntryRegex.valid());
  vpp_freeRegexes(&ctx);
  EXPECT_EQ(ctx.ready, 0);

  VppIoMethods noRead = partial;
  noRead.read = nullptr;
  VppContext bad;
  bad.inputMethods = &noRead;
  bad.digestStart = stubStart;
  vt::LogCapture log;
  EXPECT_EQ(VPPInit(&bad), 77);
  EXPECT_NE(log.text().find("One or more I/O methods aren't set"), std::string::npos);
  EXPECT_EQ(bad.ready, 0);
  // A failed init clears even the callback the caller had set, so a context has to be filled in
  // again before another try.
  EXPECT_EQ(bad.digestStart, nullptr);
  VppDocument doc;
  // The handle 1 is no pointer to a stream, so the refusal must come from the state of the
  // context, before anything is read through the handle.
  EXPECT_EQ(VPPInitDoc(&doc, &bad, 1), 99);
}

TEST(PdfContext, ExpressionsWorkOnBytesThatAreNotUtf8) {
  MemDoc m("");
  VppContext* ctx = m.doc.ctx;
  // None of the three subjects is valid UTF-8: ff and fe never occur in it, e2 is a lead byte
  // without its continuation, and 80 is a continuation byte on its own. An expression compiled in
  // UTF mode would reject the subject instead of searching it, and PDF files hold arbitrary bytes.
  EXPECT_TRUE(regexSearch(ctx->xrefEntryRegex, std::string("\xff\xfe 0000000017 00000 n\r")));
  EXPECT_TRUE(regexSearch(ctx->startxrefRegex, std::string("\xe2\x28\nstartxref\n17\n%%EOF\n")));
  EXPECT_TRUE(regexSearch(ctx->typeRegex, std::string("\x80/Vantelle\r\n")));
}

TEST(PdfContext, ANonPdfSourceFailsToOpen) {
  MemDoc m("this is plainly not a PDF document, only some text\n");
  vt::LogCapture log;
  EXPECT_EQ(m.initDoc(), 99);
  EXPECT_NE(log.text().find("failed to parse trailer error: 99"), std::string::npos);
  EXPECT_NE(log.text().find("(pdfparser:"), std::string::npos);
}

TEST(PdfTokenizer, IntegersKeywordsAndLines) {
  {
    // Blanks and a comment up to its line end are skipped before the number. Reading stops in
    // front of the byte that ends the digits, so the space is still there to peek at.
    MemDoc m("  %comment\r\n  12 ");
    EXPECT_EQ(vpp_readNextInt(&m.doc), 12);
    EXPECT_EQ(m.doc.status, 0);
    EXPECT_EQ(vpp_peekByte(&m.doc), ' ');
  }
  {
    // A number must be followed by a blank or delimiter. The 'a' (byte 97) right after 12 makes
    // the whole token fail, and the digits read so far are not returned.
    MemDoc m("12abc ");
    vt::LogCapture log;
    EXPECT_EQ(vpp_readNextInt(&m.doc), 0);
    EXPECT_EQ(m.doc.status, 99);
    EXPECT_NE(log.text().find("actual byte value='97'"), std::string::npos);
  }
  // No digits at all, and digits beyond 64 bits, are failures, not 0.
  for (const char* text : {"  <", "99999999999999999999 "}) {
    // The largest signed 64-bit value has 19 digits, so twenty nines cannot fit. As 0 is also a
    // legal number, callers have to look at status to tell a failure from a value.
    MemDoc m(text);
    EXPECT_EQ(vpp_readNextInt(&m.doc), 0);
    EXPECT_EQ(m.doc.status, 99) << text;
  }
  {
    MemDoc m("xref\n");
    EXPECT_EQ(vpp_readKeyword(&m.doc), "xref");
    EXPECT_EQ(vpp_peekByte(&m.doc), '\n');
  }
  {
    // A slash is a delimiter, so there is no keyword here. The result is empty and the position
    // stays at 0, which lets the caller read the name next.
    MemDoc m("/Name");
    EXPECT_EQ(vpp_readKeyword(&m.doc), "");
    EXPECT_EQ(vpp_tell(&m.doc), 0);
  }
  {
    // The line ends before the line feed, which stays unread, while the carriage return is kept in
    // the text. Table rows may therefore end in "\r", a form xrefEntryRegex has to accept.
    MemDoc m("0000000009 00000 n\r\nx");
    EXPECT_EQ(vpp_readLine(&m.doc), "0000000009 00000 n\r");
    EXPECT_EQ(m.doc.status, 0);
    EXPECT_EQ(vpp_peekByte(&m.doc), '\n');
  }
  {
    MemDoc m("no line end");
    vt::LogCapture log;
    EXPECT_EQ(vpp_readLine(&m.doc), "");
    EXPECT_EQ(m.doc.status, 99);
    EXPECT_NE(log.text().find("Unexpected End-of-File, expected line"), std::string::npos);
  }
  {
    // The literal is split because a hex escape takes in all hex digits that follow, and 'b' is
    // one. Bytes above 127 belong to a keyword like letters do.
    MemDoc m("a\xff" "b ");
    EXPECT_EQ(vpp_readKeyword(&m.doc), "a\xff" "b");
    MemDoc end("x");
    EXPECT_EQ(vpp_readByte(&end.doc), 'x');
    // At the end peeking gives -1, which no byte value can be, and does not move the position.
    EXPECT_EQ(vpp_peekByte(&end.doc), -1);
    EXPECT_EQ(vpp_tell(&end.doc), 1);
  }
  {
    // A token longer than the data buffer is refused.
    MemDoc m(std::string(kVppBufferSize + 10, 'k') + " ");
    EXPECT_EQ(vpp_readKeyword(&m.doc), "");
    EXPECT_EQ(m.doc.status, 99);
  }
  const uint8_t be[] = {1, 2, 3};
  // Most significant byte first: 1*65536 + 2*256 + 3 = 66051, and with two bytes 1*256 + 2 = 258.
  // Width 0 gives 0.
  EXPECT_EQ(vpp_readBigEndian(be, 3), 66051u);
  EXPECT_EQ(vpp_readBigEndian(be, 2), 258u);
  EXPECT_EQ(vpp_readBigEndian(be, 0), 0u);
  const uint8_t hd[] = {0x0A, 0xFF};
  // The separator follows each byte, the last one included.
  EXPECT_EQ(vpp_hexDump(hd, 2, " "), "0A FF ");
}

TEST(PdfXref, TailWindows) {
  // The first case finds its number, but offset 9 is where "xx" stands, so parsing fails after the
  // offset was logged. The others fail earlier: 41 blanks push the end marker too far from the
  // end, a zero byte stands in front of the marker, or the file is too short. The length 31 is
  // passed because a plain literal would end at that zero byte.
  struct Case {
    std::string bytes;
    std::string expect;
  } cases[] = {
      {"%PDF-1.4\nxx\nstartxref\n9\n%%EOF\n", "xref is at offset 9"},
      {"%PDF-1.4\nxx\nstartxref\n9\n%%EOF" + std::string(41, ' '), "file has invalid trailer section"},
      {std::string("%PDF-1.4\nxx\nstartxref\n9\n\0%%EOF\n", 31), "file has invalid trailer section"},
      {"startxref\n9\n%%EOF", "file has invalid trailer section"},  // 16 bytes
  };
  for (const Case& c : cases) {
    MemDoc m(c.bytes);
    vt::LogCapture log;
    // All cases return non-zero, so the logged text is what shows how far each one got.
    EXPECT_NE(vpp_Parsetail(&m.doc), 0);
    EXPECT_NE(log.text().find(c.expect), std::string::npos) << c.bytes;
  }
}

TEST(PdfXref, TableSubsectionsAndFreeEntries) {
  // Parsing starts behind the "xref" keyword. The two subsections number their rows from their own
  // first object, so "3 3" yields objects 3, 4 and 5. Rows ending in a blank and line feed and
  // rows ending in "\r\n" are both accepted.
  MemDoc m(
      "0 1\n0000000000 65535 f \n3 3\n0000000100 00000 n \n0000000200 00000 n\r\n0000000007 00001 f \ntrailer");
  ASSERT_EQ(vpp_ParseXrefTable(&m.doc), 0);
  EXPECT_EQ(vpp_lookup(&m.doc, "0_65535").offset, 0);
  EXPECT_EQ(vpp_lookup(&m.doc, "3_0").offset, 100);
  EXPECT_EQ(vpp_lookup(&m.doc, "4_0").offset, 200);
  // A free entry's first field is the next free object, never an offset.
  EXPECT_EQ(vpp_lookup(&m.doc, "5_1").offset, 0);
  // The free entry 5 counts for the highest number too. The "trailer" keyword is left unread for
  // the caller.
  EXPECT_EQ(m.doc.maxObject, 5);
  EXPECT_EQ(vpp_peekByte(&m.doc), 't');

  // The second row has an offset of 8 digits instead of 10. It has to fail rather than be read as
  // a shifted offset.
  MemDoc bad("0 2\n0000000000 65535 f \n00000001 00000 n \ntrailer");
  vt::LogCapture log;
  EXPECT_EQ(vpp_ParseXrefTable(&bad.doc), 99);
  EXPECT_NE(log.text().find("invalid xref line"), std::string::npos);
}

TEST(PdfXref, StreamEntries) {
  MemDoc m("");
  m.doc.xrefWidths[0] = 1;
  m.doc.xrefWidths[1] = 2;
  m.doc.xrefWidths[2] = 1;
  // Widths 1, 2 and 1 make rows of 4 bytes. The first is type 1, offset 0x0100 = 256, generation
  // 0. The second is type 2, held in object stream 9 at index 3. "5 2" numbers them 5 and 6.
  std::vector<uint8_t> data = {1, 0x01, 0x00, 0, 2, 0x00, 0x09, 3};
  ASSERT_EQ(vpp_ParseXrefStream(&m.doc, &data, "5 2"), 0);
  EXPECT_EQ(vpp_lookup(&m.doc, "5_0").offset, 256);
  EXPECT_EQ(vpp_lookup(&m.doc, "6_0").streamObject, 9);
  EXPECT_EQ(vpp_lookup(&m.doc, "6_0").streamIndex, 3);
  EXPECT_EQ(m.doc.maxObject, 6);
  // More entries than the data holds, and entries of no width, fail.
  EXPECT_EQ(vpp_ParseXrefStream(&m.doc, &data, "5 3"), 99);
  EXPECT_EQ(vpp_ParseXrefStream(&m.doc, nullptr, "5 2"), 64);
  m.doc.xrefWidths[0] = m.doc.xrefWidths[1] = m.doc.xrefWidths[2] = 0;
  EXPECT_EQ(vpp_ParseXrefStream(&m.doc, &data, "5 2"), 99);
  // A first width of 0 makes every entry type 0: nothing is recorded.
  MemDoc z("");
  // Widths 0, 2 and 2 again make 4 bytes a row, so the 8 bytes hold exactly the two entries asked
  // for and the call succeeds.
  z.doc.xrefWidths[1] = 2;
  z.doc.xrefWidths[2] = 2;
  ASSERT_EQ(vpp_ParseXrefStream(&z.doc, &data, "0 2"), 0);
  EXPECT_TRUE(z.doc.objects.empty());
}

TEST(PdfObjects, Strings) {
  // Inner parentheses are counted and kept. A ")" followed by line breaks and "/" ends the string
  // even after a backslash or with a parenthesis still open. In hex strings blanks are skipped and
  // a missing last digit counts as 0, so 5 becomes 50, "P". Octal escapes take at most three
  // digits: \123 is "S" and the 4 stays. A backslash before line breaks drops the whole run, and
  // an unknown escape keeps its backslash.
  struct Case {
    std::string in;
    std::string out;
    int64_t status;
    int64_t next;  // byte left unread, -1 for the end
  } cases[] = {
      {"(a(b)c)x", "a(b)c", 0, 'x'},
      {"(a\\)b)x", "a)b", 0, 'x'},
      {"(x\\)\n\r/K", "x\\", 0, '\n'},
      {"(un(balanced)\n\r/K", "un(balanced", 0, '\n'},
      {"<41 425>x", "ABP", 0, 'x'},
      {"(\\1234)", "S4", 0, -1},
      {"(a\\nb\\\r\n\nc)", "a\nbc", 0, -1},
      {"(\\q)", "\\q", 0, -1},
      {"(never closed", "", 99, -1},
      {"x", "", 99, -1},
  };
  for (const Case& c : cases) {
    MemDoc m(c.in);
    EXPECT_EQ(vpp_parseString(&m.doc), c.out) << c.in;
    EXPECT_EQ(m.doc.status, c.status) << c.in;
    if (c.status == 0) {
      EXPECT_EQ(vpp_peekByte(&m.doc), c.next) << c.in;
    }
  }
  EXPECT_EQ(vpp_hexToText(" 414 "), "A@");
}

TEST(PdfObjects, NamesArraysAndStreams) {
  // "#20" is a hex escape for a blank, while "#4" lacks its second digit and stays as written. A
  // slash or the end of the data ends a name without failure.
  struct NameCase {
    std::string in, out;
  } names[] = {{"/A#20B ", "A B"}, {"/A#4 x", "A#4"}, {"/Type/X", "Type"}, {"/End", "End"}};
  for (const NameCase& c : names) {
    MemDoc m(c.in);
    EXPECT_EQ(vpp_parseDictName(&m.doc), c.out) << c.in;
    EXPECT_EQ(m.doc.status, 0);
  }
  {
    // The "]" inside the string must not close the array. Reading "rest" afterwards proves that
    // parsing stopped right behind the outer bracket.
    MemDoc m("[ 1 [ (x]) <41> ] ] rest");
    EXPECT_EQ(vpp_parseArray(&m.doc, "a"), 0);
    EXPECT_EQ(vpp_readKeyword(&m.doc), "rest");
  }
  for (const char* open : {"[ 1 2", "[ (x]"}) {
    MemDoc m(open);
    EXPECT_EQ(vpp_parseArray(&m.doc, "a"), 99) << open;
  }
  {
    MemDoc m(std::string(5000, '['));
    EXPECT_EQ(vpp_parseArray(&m.doc, "deep"), 99);
    // Each level must take back its count on the failure path too; otherwise a later parse of the
    // same document would start out too deep.
    EXPECT_EQ(m.doc.depth, 0);
  }
  for (const char* breakForm : {"\r\n", "\n", "\r"}) {
    // Blanks before the line break are skipped, then one break in any of the three forms. Taking
    // too little or too much would shift the 4 data bytes.
    MemDoc m(std::string("  ") + breakForm + "DATA");
    ASSERT_EQ(vpp_parseStream(&m.doc, 4), 0);
    EXPECT_EQ(std::string(m.doc.streamData.begin(), m.doc.streamData.end()), "DATA");
  }
  {
    MemDoc m("\nDATA");
    vt::LogCapture log;
    EXPECT_EQ(vpp_parseStream(&m.doc, 0), 68);
    EXPECT_NE(log.text().find("failed getting room for stream data"), std::string::npos);
    // 1099511627776 is 2 to the power of 40. A length this far beyond the source must be refused,
    // with another code than length 0.
    EXPECT_EQ(vpp_parseStream(&m.doc, 1099511627776LL), 99);
  }
}

TEST(PdfObjects, MissingReferenceIsNoFailureUnlessMandatory) {
  MemDoc m("");
  vt::LogCapture log;
  // The table is empty, so object 7 cannot be found. Optional references go on with just a log
  // line; the last argument turns the same case into a failure.
  EXPECT_EQ(vpp_parseReference(&m.doc, "x", 7, 0, false), 0);
  EXPECT_NE(log.text().find("could not find obj for xref 7 0 R"), std::string::npos);
  EXPECT_EQ(vpp_parseReference(&m.doc, "x", 7, 0, true), 99);
}

// Objects of an object stream are read from its decoded data: a zero byte in
// a string does not cut the later objects off, and an index or /First that
// the data cannot hold fails.
TEST(PdfObjects, ObjectStreamMembers) {
  // The explicit length 13 keeps the zero byte in the literal. It is also the offset of the second
  // object within the body.
  const std::string body = std::string("<</A (a\0b)>>\n", 13) + "<</Type /Catalog>>";
  // Pairs of object number and offset, the offsets counted from /First: object 1 at 0, object 2 at
  // 13. The header is 9 bytes long, so with /First 9 object 2 starts at byte 22 of the data.
  const std::string header = "1 0 2 13 ";
  auto setUp = [&](MemDoc& m, int64_t first, int64_t index) {
    VppXrefEntry container;
    container.offset = 1;
    container.first = first;
    // The decoded data is already in the entry, so nothing has to be read from the source, which
    // is empty here.
    container.data = std::make_shared<std::vector<uint8_t>>(header.begin(), header.end());
    container.data->insert(container.data->end(), body.begin(), body.end());
    m.doc.objects["4_0"] = container;
    VppXrefEntry member;
    member.streamObject = 4;
    member.streamIndex = index;
    m.doc.objects["2_0"] = member;
    m.doc.kind = 11;
  };
  {
    MemDoc m("");
    setUp(m, static_cast<int64_t>(header.size()), 1);
    ASSERT_EQ(vpp_parseReference(&m.doc, "Catalog", 2, 0, true), 0);
    EXPECT_EQ(m.doc.catalog["Type"], "/Catalog");
    // While a member is read the document reads from other data. Afterwards the stream must point
    // at the file again, or later reads would go to the wrong bytes.
    EXPECT_EQ(m.doc.stream, &m.doc.mainStream);
  }
  // The data is 40 bytes long and its header has two pairs, so valid indexes are 0 and 1. /First
  // 100000 lies outside the data, INT64_MAX would overflow once multiplied, and 7 and -1 name no
  // pair.
  for (auto [first, index] : {std::pair<int64_t, int64_t>{100000, 1}, {9, INT64_MAX}, {9, 7}, {9, -1}}) {
    MemDoc m("");
    setUp(m, first, index);
    EXPECT_EQ(vpp_parseReference(&m.doc, "Catalog", 2, 0, true), 99) << first << " " << index;
  }
}

TEST(PdfPredictor, RowsAndBounds) {
  // Each row is a type byte and 4 data bytes. Type 2 adds the byte above: the first row has zeros
  // above it and stays 1 0 0 0, the second becomes 0+1, 0, 0, 1+0.
  const uint8_t up[] = {2, 1, 0, 0, 0, 2, 0, 0, 0, 1};
  int64_t len = -1, err = -1;
  auto out = vpp_decodePredictor(12, 1, 8, 4, up, sizeof up, &len, &err);
  ASSERT_TRUE(out);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(*out, (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 1}));
  // Paeth with a, b, c = 10, 20, 10 takes b; rows: first sets 10 20, second
  // row's second byte has a=10 (left), b=20 (up), c=10 (up-left).
  const uint8_t paeth[] = {0, 10, 20, 4, 0, 5};
  // For the second byte the estimate is 10 + 20 - 10 = 20, which is nearest to b, so 5 + 20 = 25.
  // The row's first byte has no left neighbour and takes the 10 above it.
  out = vpp_decodePredictor(12, 1, 8, 2, paeth, sizeof paeth, &len, &err);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<uint8_t>{10, 20, 10, 25}));
  // A last type byte alone ends decoding before its row.
  const uint8_t tail[] = {0, 7, 8, 2};
  out = vpp_decodePredictor(12, 1, 8, 2, tail, sizeof tail, &len, &err);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<uint8_t>{7, 8}));
  // Predictor 1 copies and leaves the error as it was.
  err = 42;
  out = vpp_decodePredictor(1, 1, 8, 1, up, sizeof up, &len, &err);
  ASSERT_TRUE(out);
  EXPECT_EQ(len, 10);
  EXPECT_EQ(err, 42);
  // Refused are 16-bit samples with predictor 2, colour counts 33 and 0, a depth of 3 bits, no
  // columns, and row sizes that are too large. The last row would take 32 * 16 * 100000 / 8 =
  // 6400000 bytes.
  struct Bad {
    int64_t predictor, colors, bits, columns;
  } bad[] = {{2, 1, 16, 4}, {12, 33, 8, 1}, {12, 0, 8, 1}, {12, 1, 3, 1},
             {12, 1, 8, 0}, {12, 1, 8, 1099511627776LL}, {12, 32, 16, 100000}};
  for (const Bad& b : bad) {
    // Reset on each turn, so that a 99 left by the case before cannot let this one pass.
    err = 0;
    EXPECT_FALSE(vpp_decodePredictor(b.predictor, b.colors, b.bits, b.columns, up, sizeof up, &len, &err));
    EXPECT_EQ(err, 99) << b.colors << " " << b.bits << " " << b.columns;
  }
}

TEST(PdfDict, NumbersAndDirectObjects) {
  EXPECT_EQ(vpp_textToNumber("1F", 16), 31);
  EXPECT_EQ(vpp_textToNumber("1f", 16), 31);
  EXPECT_EQ(vpp_textToNumber("12x", 10), 12);
  EXPECT_EQ(vpp_textToNumber("x", 10), 0);
  EXPECT_EQ(vpp_textToNumber("777", 8), 511);
  // Plain unsigned integers reach lastInteger. A negative or fractional number is accepted but
  // leaves it at 0. Words must match in full, and "true" may end with the data. An empty input and
  // a number beyond 64 bits fail.
  struct Case {
    std::string in;
    int64_t result, lastInteger;
  } cases[] = {
      {"42 ", 0, 42}, {"-5 ", 0, 0}, {"1.5 ", 0, 0}, {"null ", 0, 0}, {"nul ", 99, 0},
      {"true", 0, 0}, {"false", 0, 0}, {"fals", 99, 0}, {") ", 99, 0}, {"", 99, 0},
      {"99999999999999999999 ", 99, 0},
  };
  for (const Case& c : cases) {
    MemDoc m(c.in);
    EXPECT_EQ(vpp_parseDirObject(&m.doc, "v"), c.result) << c.in;
    EXPECT_EQ(m.doc.lastInteger, c.lastInteger) << c.in;
  }
}

TEST(PdfDict, DictionariesOfTheTrailerKind) {
  // Values are stored as their source text, nested dictionaries included. Stray words between
  // members are skipped, except for "endobj", which means that the dictionary was never closed.
  struct Case {
    std::string in;
    int64_t result;
    std::string key, value;
  } cases[] = {
      {"<< /Key (x) def /Size 30 >>", 0, "Key", "(x)"},
      {"<< x /Type /Catalog >>", 0, "Type", "/Catalog"},
      {"<< x endobj /Type /Catalog >>", 99, "", ""},
      {"<< x y z", 99, "", ""},
      {"<< /A [1 2] /B << /C 1 >> >>", 0, "B", "<< /C 1 >>"},
      {"<< /Size 12 /Size 30 >>", 0, "Size", "30"},
      {"<< /Size 30 /Size 12 >>", 0, "Size", "12"},
  };
  for (const Case& c : cases) {
    MemDoc m(c.in);
    m.doc.kind = 10;
    m.doc.inPrevSection = 1;  // no second shot at a catalog here
    EXPECT_EQ(vpp_parseDictionary(&m.doc, "t"), c.result) << c.in;
    if (!c.key.empty()) {
      EXPECT_EQ(m.doc.trailer[c.key], c.value) << c.in;
    }
    // With a repeated /Size the map keeps the later text, but trailerSize keeps the larger number:
    // 30 in either order.
    if (c.in.find("Size") != std::string::npos && c.result == 0) {
      EXPECT_EQ(m.doc.trailerSize, 30) << c.in;
    }
  }
}

TEST(PdfDict, StreamFiltersAndParameters) {
  // One row with type byte 2 in front of four data bytes. The length is given because the row
  // holds zero bytes. With nothing above it, the row decodes to 1 0 15 0.
  const std::string rows = std::string("\x02\x01\x00\x0f\x00", 5);
  const std::string packed = deflate(rows);
  struct Case {
    std::string filter;
    int64_t result;
    std::string log;
  } cases[] = {
      {"/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 /EarlyChange 1 >>", 0,
       "Ignoring unsupported DecodeParms parameter [EarlyChange]"},
      {"/Filter [/FlateDecode] /DecodeParms << /Predictor 12 /Columns 4 >>", 0, ""},
      {"/Filter /ASCIIHexDecode", 99, "codec [ASCIIHexDecode] is not supported"},
  };
  for (const Case& c : cases) {
    std::string text = "<< /Type /XRef " + c.filter + " /Length " + std::to_string(packed.size()) + " >>\nstream\n" +
                       packed + "\nendstream";
    MemDoc m(text);
    m.doc.kind = 17;
    // The decoded data is stored in the table entry under this key, which is where the lookup
    // below finds it.
    m.doc.currentKey = "4_0";
    vt::LogCapture log;
    EXPECT_EQ(vpp_parseDictionary(&m.doc, "s"), c.result) << c.filter;
    if (!c.log.empty()) {
      EXPECT_NE(log.text().find(c.log), std::string::npos) << c.filter;
    }
    if (c.result == 0) {
      auto data = vpp_lookup(&m.doc, "4_0").data;
      ASSERT_TRUE(data);
      EXPECT_EQ(*data, (std::vector<uint8_t>{1, 0, 15, 0}));
    }
  }
}

}  // namespace

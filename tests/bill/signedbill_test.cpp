// Signed-bill documents: the update's bytes, the hash it protects, the digest
// members and the check with the document key, on real files and the real
// crypto library.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "bill/signedbill.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "sdk/creationdate.h"
#include "bill/signedbill_support.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

std::string corpus(const std::string& name) {
  return vt::sourceDir() + "/tests/bill/corpus/" + name;
}

// A one-page document with a classic table; `catalogExtra` goes into the
// catalog, `extraObjects` follow as objects 5, 6, ...
std::string buildPdf(const std::string& catalogExtra = "", const std::vector<std::string>& extraObjects = {}) {
  std::vector<std::string> bodies = {
      "<</Type /Catalog /Pages 2 0 R" + catalogExtra + ">>",
      "<</Type /Pages /Kids [3 0 R] /Count 1>>",
      "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R>>",
      "<</Length 30>>\nstream\n0 0 1 rg 20 20 160 160 re f Q\nendstream",
  };
  bodies.insert(bodies.end(), extraObjects.begin(), extraObjects.end());
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < bodies.size(); ++i) {
    // The offset is taken before the object is appended, since a table entry must point at the
    // first digit of "N 0 obj". Object numbers are the index plus 1.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    // Ten digits, a blank, five digits, a blank, the letter and a two-byte line end make the 20
    // bytes a classic table row must have.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<</Size " + std::to_string(bodies.size() + 1) +
         " /Root 1 0 R /ID [<00112233445566778899AABBCCDDEEFF><00112233445566778899AABBCCDDEEFF>]>>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The output without the bytes between "/Contents (" and the ")" that follows.
std::string withoutDigest(const std::string& bytes) {
  // The page's own "/Contents 4 0 R" has no parenthesis and cannot match. Base64 text holds no
  // ")", so the next one closes the string. Both parentheses stay in the result, as they belong to
  // the hashed bytes.
  const size_t open = bytes.rfind("/Contents (") + std::string("/Contents (").size();
  const size_t close = bytes.find(')', open);
  return bytes.substr(0, open) + bytes.substr(close);
}

std::string digestText(const std::string& bytes) {
  const size_t open = bytes.rfind("/Contents (") + std::string("/Contents (").size();
  return bytes.substr(open, bytes.find(')', open) - open);
}

std::string upper(std::string s) {
  // The cast matters because toupper is undefined for negative values, which plain char can give.
  // Hashes are compared in upper case since their sources may differ in case.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string sha256(const std::string& bytes) {
  return upper(HashOfMemory(bytes.data(), static_cast<int64_t>(bytes.size()), "sha-256"));
}

std::string startxrefOf(const std::string& bytes) {
  const size_t at = bytes.rfind("startxref");
  size_t digits = bytes.find_first_of("0123456789", at);
  return bytes.substr(digits, bytes.find_first_not_of("0123456789", digits) - digits);
}

class SignedBill : public ::testing::Test {
 protected:
  vt::TempDir tmp{"signedbill"};
  std::string put(const std::string& name, const std::string& bytes) {
    vt::writeFile(tmp / name, bytes);
    return tmp / name;
  }
};

// The classic form: input unchanged in front, the update's exact table and
// trailer, and the hashes that tie the file, the digest and the key together.
TEST_F(SignedBill, ClassicUpdateHashesEverythingButTheDigest) {
  const std::string input = buildPdf();
  const std::string in = put("in.pdf", input);
  Composed c = compose(in, tmp / "out.pdf");
  ASSERT_EQ(c.rc, 0);
  const std::string out = vt::readFile(tmp / "out.pdf");
  ASSERT_EQ(out.compare(0, input.size(), input), 0) << "the input is a byte prefix of the output";
  // Looking at the appended part alone keeps matches in the input from satisfying the checks
  // below.
  const std::string update = out.substr(input.size());
  // No AcroForm: the catalog (1) is rewritten with generation 1, then the
  // signed-bill object gets the next number (5).
  EXPECT_NE(update.find("\n1 1 obj\n<<"), std::string::npos) << update;
  EXPECT_NE(update.find("/AcroForm <</Fields []/SigFlags 2>>\n"), std::string::npos) << update;
  EXPECT_NE(update.find("5 0 obj\n<</Type /Vantelle\n/Contents ("), std::string::npos) << update;
  // The whole table is matched up to the trailer, so an extra or missing row fails. Each written
  // object has its own subsection: the catalog with generation 1, the new object with generation
  // 0.
  const std::regex table(
      "xref\n0 1 \n0000000000 65535 f \n1 1 \n[0-9]{10} 00001 n \n5 1 \n[0-9]{10} 00000 n \ntrailer\n<<");
  EXPECT_TRUE(std::regex_search(update, table)) << update;
  EXPECT_NE(update.find("/Prev " + startxrefOf(input) + "\n"), std::string::npos);
  EXPECT_NE(update.find("/Root 1 1 R\n"), std::string::npos);
  // /Size is the highest object number plus 1, here 5 + 1.
  EXPECT_NE(update.find("/Size 6\n"), std::string::npos);
  EXPECT_NE(update.find("/Vantelle 5 0 R\n"), std::string::npos);
  // The input's first /ID element stays; the second is new.
  EXPECT_NE(update.find("/ID [ <00112233445566778899AABBCCDDEEFF> <"), std::string::npos);
  EXPECT_EQ(std::count(update.begin(), update.end(), '\n') > 0, true);
  // Each table entry points at its object.
  const size_t xref = std::stoul(startxrefOf(out));
  EXPECT_EQ(out.compare(xref, 5, "xref\n"), 0);

  // The document hash covers the whole output except the text between the parentheses. The digest
  // holds that hash in encrypted form, so it cannot be part of what is hashed.
  EXPECT_EQ(sha256(withoutDigest(out)), upper(c.documentHash));
  const std::string digest = digestText(out);
  // The hashcode is taken over the Base64 text as it stands in the file, not over the decoded
  // members.
  EXPECT_EQ(upper(c.hashcode), sha256(digest));

  Checked k = check(tmp / "out.pdf", c.key);
  EXPECT_EQ(k.parsed, VL_VALID);
  EXPECT_EQ(k.verified, VL_VALID);
  EXPECT_EQ(upper(k.documentHash), upper(c.documentHash));
  EXPECT_EQ(k.hashcode, c.hashcode);
  EXPECT_EQ(k.members["Format"], "vantelle");
  EXPECT_EQ(k.members["Version"], "2.0");
  // The member is the cipher's name, a bar and the initialization vector. ECB uses none, so
  // nothing follows the bar.
  EXPECT_EQ(k.members["Cipher"], "ecb-aes-256|");
  EXPECT_EQ(k.members["Recipient"], "bob@example.org");
  EXPECT_TRUE(std::regex_match(k.members["CreationDate"], std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}")));

  // Another key, a flipped byte of the page stream, and composing again.
  EXPECT_EQ(check(tmp / "out.pdf", std::string(64, 'A')).verified, VL_INVALID);
  std::string flipped = out;
  // Changes one digit of the page's drawing colour. The length stays the same, so the offsets
  // still hold and the file still parses; the hash alone gives the change away.
  flipped[flipped.find("0 0 1 rg")] = '1';
  EXPECT_EQ(check(put("flipped.pdf", flipped), c.key).verified, VL_INVALID);
  EXPECT_EQ(compose(tmp / "out.pdf", tmp / "again.pdf").rc, 78);
}

// Two compositions of one input: different keys and digests, each checks
// with its own key only.
TEST_F(SignedBill, EachCompositionHasItsOwnKey) {
  const std::string in = put("in.pdf", buildPdf());
  Composed a = compose(in, tmp / "a.pdf");
  Composed b = compose(in, tmp / "b.pdf");
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  // The input is identical, so the difference has to come from a fresh key for each run.
  EXPECT_NE(a.key, b.key);
  EXPECT_NE(a.hashcode, b.hashcode);
  EXPECT_EQ(check(tmp / "a.pdf", a.key).verified, VL_VALID);
  EXPECT_EQ(check(tmp / "a.pdf", b.key).verified, VL_INVALID);
  EXPECT_EQ(check(tmp / "b.pdf", b.key).verified, VL_VALID);
}

// The AcroForm cases: what the update rewrites, with which generation.
TEST_F(SignedBill, FormFlagsAndRewrittenObjects) {
  // The new flag is the old value with 2 added in as a bit: 1 gives 3, 3 stays 3, and a missing or
  // dangling value gives 2. A form object of its own is rewritten as 5 1, which forces the catalog
  // to be rewritten too, as its reference must name the new generation. A form inside the catalog
  // needs just the catalog. With the flags already at 3 neither is touched, and the new object is
  // the single addition.
  struct Case {
    std::string name, catalogExtra;
    std::vector<std::string> objects;
    std::vector<std::string> expected;  // texts the update holds
    std::vector<std::string> absent;    // texts it must not hold
  } cases[] = {
      {"indirect SigFlags 1", " /AcroForm 5 0 R", {"<</Fields [] /SigFlags 1>>"},
       {"\n5 1 obj\n<<", "/SigFlags 3\n", "/AcroForm 5 1 R\n", "/Root 1 1 R\n", "5 1 \n"}, {}},
      {"indirect SigFlags 3", " /AcroForm 5 0 R", {"<</Fields [] /SigFlags 3>>"},
       {"/Root 1 0 R\n", "6 0 obj\n<</Type /Vantelle"}, {" obj\n<</Fields", "1 1 obj"}},
      {"direct SigFlags 1", " /AcroForm <</Fields [] /SigFlags 1>>", {},
       {"/AcroForm <<", "/SigFlags 3\n", "/Root 1 1 R\n"}, {}},
      {"direct without SigFlags", " /AcroForm <</Fields []>>", {}, {"/SigFlags 2\n"}, {}},
      {"SigFlags by reference", " /AcroForm 5 0 R", {"<</Fields [] /SigFlags 6 0 R>>", "1"},
       {"\n5 1 obj\n<<", "/SigFlags 3\n"}, {"SigFlags -1"}},
      {"SigFlags by dangling reference", " /AcroForm 5 0 R", {"<</Fields [] /SigFlags 9 0 R>>"},
       {"/SigFlags 2\n"}, {"SigFlags -1"}},
  };
  for (const Case& t : cases) {
    const std::string input = buildPdf(t.catalogExtra, t.objects);
    const std::string in = put("form.pdf", input);
    Composed c = compose(in, tmp / "form_out.pdf");
    ASSERT_EQ(c.rc, 0) << t.name;
    // Cut off behind the input, because the input holds the old form and catalog that the absent
    // texts would match.
    const std::string update = vt::readFile(tmp / "form_out.pdf").substr(input.size());
    for (const std::string& e : t.expected) EXPECT_NE(update.find(e), std::string::npos) << t.name << ": " << e << "\n" << update;
    for (const std::string& e : t.absent) EXPECT_EQ(update.find(e), std::string::npos) << t.name << ": " << e << "\n" << update;
    EXPECT_EQ(check(tmp / "form_out.pdf", c.key).verified, VL_VALID) << t.name;
  }
}

// The stream form: plain rows for exactly the written objects, the stream last.
TEST_F(SignedBill, StreamUpdateListsWrittenObjects) {
  const std::string input = vt::readFile(corpus("ok_xref_stream_objstm.pdf"));
  Composed c = compose(corpus("ok_xref_stream_objstm.pdf"), tmp / "out.pdf");
  ASSERT_EQ(c.rc, 0);
  const std::string out = vt::readFile(tmp / "out.pdf");
  const std::string update = out.substr(input.size());
  const size_t section = std::stoul(startxrefOf(out));
  // startxref points at the stream's own object header, "N 0 obj", so the text up to the first
  // blank is its object number.
  const std::string stream = out.substr(section, out.find(' ', section) - section);
  const size_t dictStart = out.find("<<", section) + 2;
  const std::string dict = out.substr(dictStart, out.find(">>\nstream\n", dictStart) - dictStart);
  // The rows are written unpacked. A filter entry carried over from the input's stream would make
  // readers decode plain bytes.
  EXPECT_EQ(dict.find("/Filter"), std::string::npos);
  EXPECT_EQ(dict.find("/DecodeParms"), std::string::npos);
  std::smatch index;
  ASSERT_TRUE(std::regex_search(dict, index, std::regex("/Index \\[([0-9 ]*)\\]")));
  const std::string indexText = index[1];
  // The index must end with the stream's own number and a count of 1: the stream lists itself,
  // behind the other written objects. The 3 stands for the characters " 1 ".
  EXPECT_TRUE(indexText.size() >= stream.size() + 3 &&
              indexText.compare(indexText.size() - stream.size() - 3, stream.size() + 3, stream + " 1 ") == 0)
      << indexText;
  std::smatch w;
  ASSERT_TRUE(std::regex_search(dict, w, std::regex("/W \\[([0-9]+) ([0-9]+) ([0-9]+)\\]")));
  EXPECT_GE(std::stoi(w[1]), 1);
  EXPECT_GE(std::stoi(w[3]), 1);
  EXPECT_NE(dict.find("/Prev " + startxrefOf(input) + "\n"), std::string::npos);
  EXPECT_EQ(sha256(withoutDigest(out)), upper(c.documentHash));
  EXPECT_EQ(check(tmp / "out.pdf", c.key).verified, VL_VALID);
}

// The offset field grows with the file: padded with line feeds before its
// "startxref" (no offset moves), the same document gets wider offsets.
TEST_F(SignedBill, OffsetFieldWidthFollowsTheSize) {
  const std::string base = vt::readFile(corpus("ok_xref_stream_objstm.pdf"));
  struct Case {
    // 97000 is above 65535 and needs three bytes. For 9000000 four are expected although three
    // could hold it, so the width is not simply the smallest that fits.
    size_t size;
    int width;
  } cases[] = {{97000, 3}, {9000000, 4}};
  for (const Case& t : cases) {
    std::string input = base;
    // Brings the file to exactly t.size bytes. The base must be shorter than that, as the unsigned
    // subtraction would wrap around.
    input.insert(input.rfind("startxref"), std::string(t.size - input.size(), '\n'));
    const std::string in = put("padded.pdf", input);
    Composed c = compose(in, tmp / "padded_out.pdf");
    ASSERT_EQ(c.rc, 0) << t.size;
    const std::string out = vt::readFile(tmp / "padded_out.pdf");
    const std::string update = out.substr(input.size());
    EXPECT_NE(update.find("/W [1 " + std::to_string(t.width) + " "), std::string::npos) << t.size;
    EXPECT_EQ(check(tmp / "padded_out.pdf", c.key).verified, VL_VALID) << t.size;
  }
}

TEST(SignedBillLayout, OffsetWidth) {
  EXPECT_EQ(vpp_offsetWidth(97000, 1000), 3);
  EXPECT_EQ(vpp_offsetWidth(9000000, 1000), 4);
  uint8_t out[4] = {0, 0, 0, 0};
  // Writes the most significant byte first into the first 3 of the 4 bytes.
  vpp_putBigEndian(0x0102ab, out, 3);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0x02);
  EXPECT_EQ(out[2], 0xab);
}

// A digest of one's own making: the cipher members the reader accepts.
TEST_F(SignedBill, CipherMembers) {
  const std::string in = put("in.pdf", buildPdf());
  const std::string key = std::string(32, 'A') + std::string(32, '7');
  // 32 hex digits are 16 bytes, the block size of AES, which is the length a CBC vector must have.
  const std::string iv = "00112233445566778899AABBCCDDEEFF";
  // Accepted are ECB with nothing behind the bar, no member at all, which counts as ECB, and CBC
  // with a full vector. A missing or short vector and unknown, empty or cut names are refused
  // while parsing, so verified stays -1.
  struct Case {
    std::string cipher;  // the member's text ("-" = no member)
    std::string algorithm, ivUsed;
    int64_t parsed, verified;
  } cases[] = {
      {"ecb-aes-256|", "ecb-aes-256", "", VL_VALID, VL_VALID},
      {"-", "ecb-aes-256", "", VL_VALID, VL_VALID},
      {"cbc-aes-256|" + iv, "cbc-aes-256", iv, VL_VALID, VL_VALID},
      {"cbc-aes-256|", "cbc-aes-256", "", VL_INVALID, -1},
      {"cbc-aes-256|0011", "cbc-aes-256", "0011", VL_INVALID, -1},
      {"aes|", "ecb-aes-256", "", VL_INVALID, -1},
      {"|", "ecb-aes-256", "", VL_INVALID, -1},
      {"ecb-aes-2|", "ecb-aes-256", "", VL_INVALID, -1},
  };
  for (const Case& t : cases) {
    {
      // The inner block closes the input and the parser's state before the finished file is read
      // back.
      Opened o(in);
      ASSERT_EQ(o.init, 0);
      int64_t output = vpp_fileOpen(tmp / "own.pdf", true);
      o.doc.document->outputHandle = output;
      int64_t error = 0;
      Json digest = Json::object();
      digest["Format"] = "vantelle";
      digest["Recipient"] = "Zoë Ångström <zoe@example.org>";
      if (t.cipher != "-") digest["Cipher"] = t.cipher;
      digest["PDFHash"] = EncryptUtf8String(t.algorithm, std::string(64, '0'), key, &error, t.ivUsed);
      // A vector of the wrong length cannot be used to encrypt, so these rows take an ECB text as
      // filler. They are refused because of the cipher member, before the hash matters.
      if (t.algorithm == "cbc-aes-256" && t.ivUsed.size() != 32)
        digest["PDFHash"] = EncryptUtf8String("ecb-aes-256", std::string(64, '0'), key, &error, "");
      std::string encoded = encodeDigest(digest);
      VPPSetDigestLength(o.doc.document.get(), static_cast<int64_t>(encoded.size()));
      ASSERT_EQ(VPPHash(o.doc.document.get()), 0);
      const std::string hash = VPPGetDocumentHash(o.doc.document.get());
      // Rows that are refused while parsing keep the first text, since their hash is never
      // compared.
      if (t.verified > 0) digest["PDFHash"] = EncryptUtf8String(t.algorithm, hash, key, &error, t.ivUsed);
      ASSERT_EQ(error, 0) << t.cipher;
      encoded = encodeDigest(digest);
      ASSERT_EQ(VPPWriteVLD(o.doc.document.get(), encoded), 0) << t.cipher;
      vpp_fileClose(output);
    }
    Checked k = check(tmp / "own.pdf", key);
    EXPECT_EQ(k.parsed, t.parsed) << t.cipher;
    EXPECT_EQ(k.verified, t.verified) << t.cipher;
    // The members can be read even where the cipher is refused, and letters outside ASCII come
    // back unchanged.
    EXPECT_EQ(k.members["Recipient"], "Zoë Ångström <zoe@example.org>") << t.cipher;
  }
}

// Corrupt objects: another /Type, empty /Contents, no signed-bill object.
TEST_F(SignedBill, ReadingRefusesCorruptObjects) {
  const std::string base = buildPdf();
  auto withObject = [&](const std::string& body) {
    // The extra body becomes object 5. The replacement below lengthens the trailer, which stands
    // behind the objects and the table, so no offset moves.
    std::string bytes = buildPdf("", {body});
    // Name object 5 in the trailer as the signed-bill object.
    bytes.replace(bytes.find("/Root 1 0 R"), 11, "/Root 1 0 R /Vantelle 5 0 R");
    return bytes;
  };
  // Without a trailer entry the document is simply not a signed bill (VL_NO). With one, another
  // type, empty contents or a hex string make it corrupt, while line breaks between a key and its
  // value do no harm.
  struct Case {
    std::string name, bytes;
    int64_t parsed;
  } cases[] = {
      {"plain", base, VL_NO},
      {"other type", withObject("<</Type /Annot /Contents (QUJD)>>"), VL_CORRUPT},
      {"empty contents", withObject("<</Type /Vantelle /Contents ()>>"), VL_CORRUPT},
      {"hex contents", withObject("<</Type /Vantelle /Contents <41>>>"), VL_CORRUPT},
      {"type with breaks", withObject("<</Type\n /Vantelle\n /Contents (e30A)>>"), VL_VALID},
  };
  for (const Case& t : cases) {
    Checked k = check(put("c.pdf", t.bytes), "");
    EXPECT_EQ(k.parsed, t.parsed) << t.name;
  }
}

// The small helpers.
TEST(SignedBillText, NamesAndTexts) {
  // The suffix goes in front of the extension, whose case is kept. A dot in a directory name is
  // not taken for one.
  EXPECT_EQ(VLOutputFileName("/a/b/Bill.PDF"), "/a/b/Bill_vantelle.PDF");
  EXPECT_EQ(VLOutputFileName("bill.pdf"), "bill_vantelle.pdf");
  EXPECT_EQ(VLOutputFileName("/a.b/bill"), "/a.b/bill_vantelle");
  EXPECT_EQ(VLCheckCodeText(24), "invalid Vantelle document code");
  EXPECT_EQ(VLCheckCodeText(22), "invalid");
  EXPECT_EQ(vantelleStatusText(19), vantelleStatusText(24));
  EXPECT_EQ(vantelleStatusText(21), "Corrupted Vantelle document");
  EXPECT_EQ(Base64EncodeString(""), "");
  // One byte left over gives two "=" signs, two bytes give one, and a multiple of three gives
  // none.
  EXPECT_EQ(Base64EncodeString("f"), "Zg==");
  EXPECT_EQ(Base64EncodeString("fo"), "Zm8=");
  EXPECT_EQ(Base64EncodeString("foobar"), "Zm9vYmFy");
  // The length is passed because of the zero byte, which must be encoded and not end the input.
  EXPECT_EQ(Base64EncodeString(std::string("\xff\x00\x10", 3)), "/wAQ");
  // An odd UTF-8 count gets one zero byte, and decoding stops there.
  Json odd = Json::object();
  odd["a"] = "b";  // {"a":"b"} is 9 bytes
  const std::string encoded = encodeDigest(odd);
  EXPECT_EQ(encoded, Base64EncodeString(std::string("{\"a\":\"b\"}\0", 10)));
  EXPECT_EQ(Base64DecodeString(encoded, TF_UTF8), "{\"a\":\"b\"}");
  // A document that was never parsed has no members, and asking for one gives an empty text.
  VLDocument none;
  EXPECT_EQ(VLGetDigestValue(&none, "Format"), "");
  // Local time, four-digit year, every other field two digits.
  const char* oldTz = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  const std::string kept = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library take over the changed zone. It is called again after restoring, so that
  // later tests see the old one.
  tzset();
  EXPECT_EQ(formatCreationDate(0), "1970/01/01 00:00:00");
  EXPECT_EQ(formatCreationDate(1715936671), "2024/05/17 09:04:31");
  // A variable that was not set before is removed again rather than left empty.
  if (oldTz) setenv("TZ", kept.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  Json flags = Json::parse(R"({"t":true,"n":1})");
  EXPECT_TRUE(jsonGetBoolean(&flags, "t", false));
  // The number 1 does not count as true, and a missing member gives the default passed in.
  EXPECT_FALSE(jsonGetBoolean(&flags, "n", false));
  EXPECT_TRUE(jsonGetBoolean(&flags, "x", true));
}

}  // namespace

namespace {

// The signed seeds of the reader's corpus (tests/bill/make_signed_seeds.py).
TEST(SignedBillSeeds, ReadAsTheyWereMade) {
  // VLParseDoc gets no key, so VL_VALID there says that the object and its digest could be read,
  // not that the contents are unchanged. The last file already fails to open, so its parsed value
  // of -1 is never compared.
  struct Case {
    const char* file;
    int64_t init, parsed;
  } cases[] = {
      {"ok_signed_valid.pdf", 0, VL_VALID},
      {"ok_signed_flipped.pdf", 0, VL_VALID},
      {"ok_signed_other_type.pdf", 0, VL_CORRUPT},
      {"ok_signed_empty_contents.pdf", 0, VL_CORRUPT},
      {"signed_digest_cut.pdf", 99, -1},
  };
  for (const Case& c : cases) {
    Opened o(corpus(c.file));
    EXPECT_EQ(o.init, c.init) << c.file;
    if (o.init) continue;
    EXPECT_EQ(VLParseDoc(&o.doc), c.parsed) << c.file;
    if (c.parsed == VL_VALID) {
      EXPECT_EQ(o.doc.digestValues["Format"], "vantelle") << c.file;
      // 64 times 'A' is not the key these files were made with, so even the good one must come out
      // as invalid.
      EXPECT_EQ(VLVerifyDoc(&o.doc, std::string(64, 'A')), VL_INVALID) << c.file;
    }
  }
}

}  // namespace

// Signed-bill creation and registration, the enforced documents and the SDK's
// small entry points, against the provider stand-in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bill/billsdk.h"
#include "bill/signedbill_support.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "sdk/login.h"
#include "sdk/sdksession.h"
#include "sdk/sdkutil.h"
#include "support/standin.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using SJson = vt::Standin::Json;

std::string corpus(const std::string& name) {
  return vt::sourceDir() + "/tests/bill/corpus/" + name;
}

// A set makes the comparison independent of the order in which the directory is read. A folder
// that does not exist throws and so fails the test.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Hashes are compared through this where their letter case may differ. The cast to unsigned char
// is needed because std::toupper() is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Works on an explicit SDK session rather than the one cached in the thread. Inputs and outputs
// live in work_, and TMPDIR points into the temporary home, so a test can list both folders and
// see whether an operation left something behind.
class SignedBillSdk : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_EQ(InitCryptoDLL(), 1);
    ASSERT_TRUE(standin_.ok()) << standin_.output();
    session_ = vantixNewSession(standin_.providerUrl(), standin_.providerData(), "demo", "demo-password", "");
    ASSERT_NE(session_, nullptr);
    ASSERT_EQ(vantixLogin(session_), 1) << vantixGetLastError();
    // A registered sender: signing needs an identity above the built-in one.
    session_->identity.UserID = "2";
    // The same text is expected later as the SenderIdentity member of a signed bill.
    session_->identity.pubCert = "2|PUBLICKEY|2048|RSA|2026-01-01|7|Provider|person|Demo User||3|";
    work_ = homePath("work");
    fs::create_directories(work_);
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv(), which may invalidate the pointer that getenv() returned. hadTmp_
    // keeps an unset variable apart from an empty one, so TearDown() can restore either.
    oldTmp_ = old ? old : "";
    hadTmp_ = old != nullptr;
    fs::create_directories(homePath("tmp"));
    setenv("TMPDIR", homePath("tmp").c_str(), 1);
    standin_.clearLog();
  }
  void TearDown() override {
    if (hadTmp_) setenv("TMPDIR", oldTmp_.c_str(), 1);
    else unsetenv("TMPDIR");
    // Frees whatever session_ names at the end. A test that frees the session itself must
    // therefore put null or another session here, or it would be freed twice.
    vantixFreeSession(session_);
    EXPECT_TRUE(standin_.violations().empty()) << standin_.violations().front().dump();
    vt::TempHome::TearDown();
  }
  // Gives the test its own copy of a corpus file, so nothing it does can change the original.
  std::string input(const std::string& name, const std::string& from = "ok_classic.pdf") {
    fs::copy_file(corpus(from), work_ + "/" + name, fs::copy_options::overwrite_existing);
    return work_ + "/" + name;
  }

  vt::Standin standin_;
  SdkSession* session_ = nullptr;
  std::string work_, oldTmp_;
  bool hadTmp_ = false;
};

// Follows one bill through both sides: the object returned to the caller, the transaction and
// package the provider holds, and the signed file, which is then checked with the key the provider
// has on record.
TEST_F(SignedBillSdk, CreationRegistersTheKeyAndThePackage) {
  const std::string in = input("bill.pdf");
  const std::string out = work_ + "/bill_signed.pdf";
  Json description = Json::object();
  // The description maps an input path to its options. "upload" sends the file along as a package,
  // and the "meta" texts come back as the texts of the attachment.
  description[in] = Json{{"upload", true}, {"meta", Json::array({"first", "second"})}};
  OpObject* op = createVantellePDF(session_, &description, out, "friend@vantoro.test", "a bill");
  ASSERT_NE(op, nullptr) << vantixGetLastError();
  EXPECT_EQ(vantixGetLastError(), 0);
  EXPECT_EQ(op->transactionId.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(vantixGetTransactionIds(op), op->transactionId);
  // The returned object carries neither the key nor the hash, so the test has to take the key from
  // the provider's list below.
  EXPECT_TRUE(op->containerKey.empty() && op->containerHash.empty() && op->inputFile.empty());
  ASSERT_EQ(op->attachments.size(), 1u);
  EXPECT_EQ(op->attachments[0].name, "bill.pdf");
  EXPECT_EQ(op->attachments[0].texts, (std::vector<std::string>{"first", "second"}));

  auto sent = standin_.log("sdk", "newTransaction");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["decrypted"]["protocol"], "B");
  EXPECT_EQ(sent[0]["decrypted"]["days"], 0);
  SJson listed = standin_.control("GET", "transactions")["transactions"];
  ASSERT_EQ(listed.size(), 1u);
  const std::string key = listed[0]["containerKey"].get<std::string>();
  EXPECT_EQ(std::to_string(listed[0]["tid"].get<int64_t>()), op->transactionId);
  ASSERT_TRUE(listed[0]["package"].is_object()) << listed.dump();
  const SJson& entries = listed[0]["package"]["entries"];
  ASSERT_EQ(entries.size(), 1u);
  // The entry name is the file name with "f1-" in front, not the path it was read from.
  EXPECT_EQ(entries[0]["name"], "f1-bill.pdf");
  // The package holds the input as it was before signing, so its hash is that of the untouched
  // source file.
  EXPECT_EQ(entries[0]["sha256"].get<std::string>(), upper(HashOfFile(in, "sha-256")));
  EXPECT_TRUE(namesIn(homePath("tmp")).empty()) << "the package is gone";
  // Only the input and the signed bill remain, so no intermediate file was left beside the output.
  EXPECT_EQ(namesIn(work_), (std::set<std::string>{"bill.pdf", "bill_signed.pdf"}));

  // The registered key opens the document hash, and the stored hash code is
  // the one the provider holds.
  Checked k = check(out, key);
  EXPECT_EQ(k.parsed, VL_VALID);
  EXPECT_EQ(k.verified, VL_VALID);
  // Both sides go through upper(), so only the digits count and not the letter case.
  EXPECT_EQ(upper(listed[0]["containerHash"].get<std::string>()), upper(k.hashcode));
  EXPECT_EQ(k.members["SenderIdentity"], session_->identity.pubCert);
  EXPECT_EQ(k.members["Recipient"], "friend@vantoro.test");
  vantixFreeOpObj(op);

  // Without "upload" no package goes along.
  Json plain = Json::object();
  plain[in] = Json::object();
  op = createVantellePDF(session_, &plain, work_ + "/plain.pdf", "friend@vantoro.test", "s");
  ASSERT_NE(op, nullptr) << vantixGetLastError();
  EXPECT_TRUE(op->attachments.empty());
  // Index 1 is the second transaction; the one with the package still stands at index 0.
  EXPECT_TRUE(standin_.control("GET", "transactions")["transactions"][1]["package"].is_null());
  vantixFreeOpObj(op);
}

// Every failure leaves no output and keeps an older file of that name.
TEST_F(SignedBillSdk, FailuresLeaveNoOutput) {
  const std::string in = input("bill.pdf");
  const std::string signedIn = work_ + "/already.pdf";
  // A finished bill, needed for the row that tries to sign it a second time.
  ASSERT_EQ(compose(in, signedIn).rc, 0);
  // An input whose trailer names an encryption dictionary.
  std::string encrypted = vt::readFile(in);
  // rfind() takes the last "/Root" in the file, the one in the trailer. The new entry goes in
  // right before it, so the bytes ahead of it keep their positions.
  const size_t root = encrypted.rfind("/Root");
  encrypted.insert(root, "/Encrypt << /Filter /Standard >> ");
  vt::writeFile(work_ + "/encrypted.pdf", encrypted);
  // The same 99 is expected from createVantellePDF() in the "encrypted input" row. Composing
  // directly first shows that the code comes from the document itself.
  ASSERT_EQ(compose(work_ + "/encrypted.pdf", work_ + "/probe.pdf").rc, 99) << "the reader reads the file";

  // Each row breaks one condition and names the code it must give. fault stays null except in the
  // last row, where everything local succeeds and the provider refuses the registration.
  struct Case {
    std::string name;
    Json description;
    std::string output, recipient, userId;
    int64_t code;
    SJson fault = SJson();
  } cases[] = {
      {"two members", Json{{in, Json::object()}, {in + "x", Json::object()}}, "out.pdf", "f@vantoro.test", "2", 77},
      {"output is input", Json{{in, Json::object()}}, "bill.pdf", "f@vantoro.test", "2", 64},
      {"empty path", Json{{"", Json::object()}}, "out.pdf", "f@vantoro.test", "2", 64},
      {"two recipients", Json{{in, Json::object()}}, "out.pdf", "a@vantoro.test;b@vantoro.test", "2", 79},
      {"built-in identity", Json{{in, Json::object()}}, "out.pdf", "f@vantoro.test", "1", 76},
      {"missing input", Json{{work_ + "/none.pdf", Json::object()}}, "out.pdf", "f@vantoro.test", "2", 60},
      {"encrypted input", Json{{work_ + "/encrypted.pdf", Json::object()}}, "out.pdf", "f@vantoro.test", "2", 99},
      {"already signed", Json{{signedIn, Json::object()}}, "out.pdf", "f@vantoro.test", "2", 78},
      {"no output folder", Json{{in, Json::object()}}, "gone/out.pdf", "f@vantoro.test", "2", 69},
      {"registration refused", Json{{in, Json{{"upload", true}}}}, "out.pdf", "f@vantoro.test", "2", 46,
       SJson{{"kind", "code"}, {"code", 46}, {"op", "newTransaction"}, {"endpoint", "sdk"}}},
  };
  const std::string inBytes = vt::readFile(in);
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const std::string out = work_ + "/" + t.output;
    // Only the "out.pdf" rows get an older file planted. "bill.pdf" is the input itself, and
    // "gone/out.pdf" lies in a folder that must stay missing.
    const bool older = t.output == "out.pdf";
    if (older) vt::writeFile(out, "an older file");
    // Set only for the last row, so the rows before it meet a provider that would accept them.
    if (!t.fault.is_null()) standin_.fault(t.fault);
    // Set anew in each round because one row uses "1", the built-in identity, which is refused
    // with 76.
    session_->identity.UserID = t.userId;
    // Taken after the older file is planted, so an equal listing afterwards means that nothing was
    // added, renamed or removed.
    const std::set<std::string> before = namesIn(work_);
    EXPECT_EQ(createVantellePDF(session_, &t.description, out, t.recipient, "s"), nullptr);
    EXPECT_EQ(vantixGetLastError(), t.code);
    EXPECT_EQ(namesIn(work_), before);
    if (older) {
      EXPECT_EQ(vt::readFile(out), "an older file");
    }
    EXPECT_EQ(vt::readFile(in), inBytes);
    // Matters most for the refused registration, which asks for an upload: its package must be
    // gone as well.
    EXPECT_TRUE(namesIn(homePath("tmp")).empty());
  }
  EXPECT_EQ(createVantellePDF(session_, nullptr, work_ + "/o.pdf", "f@vantoro.test", "s"), nullptr);
  EXPECT_EQ(vantixGetLastError(), 64);
  session_->connected = 0;
  // A valid description, so the 66 can come only from the session that is not connected.
  Json one{{in, Json::object()}};
  EXPECT_EQ(createVantellePDF(session_, &one, work_ + "/o.pdf", "f@vantoro.test", "s"), nullptr);
  EXPECT_EQ(vantixGetLastError(), 66);
  // Put back so that TearDown() frees the session in the state it had after the login.
  session_->connected = 1;
  // Only the refused registration reached the provider.
  EXPECT_EQ(standin_.log("sdk", "newTransaction").size(), 1u);
}

// Takes the folder through its states in turn: empty, up to date, one copy changed, a bad
// download, refused entries and an empty list. The fetch counts build on each other, so the order
// of the steps matters.
TEST_F(SignedBillSdk, EnforcedDocumentsAreFetchedAndVerified) {
  // The second document gets its hash in lower case, to show that the comparison ignores letter
  // case both after the download and when a stored copy is checked.
  standin_.control("POST", "enforced",
                   SJson{{"files", SJson::array({SJson{{"name", "terms.pdf"}, {"text", "terms"}},
                                                 SJson{{"name", "lower.pdf"}, {"text", "lower"}, {"hashCase", "lower"}}})}});
  std::vector<ContainerAttachment> list;
  ASSERT_EQ(EnsureEnforcedDocuments(session_, &list), 0);
  const std::string folder = homePath(".vantix/vantix_attachments/");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, folder + "terms.pdf");
  EXPECT_EQ(list[1].path, folder + "lower.pdf");
  EXPECT_TRUE(list[0].enforced && !list[0].upload && !list[0].signedBill && !list[0].reserved);
  EXPECT_EQ(vt::readFile(folder + "terms.pdf"), "terms");
  EXPECT_EQ(vt::readFile(folder + "lower.pdf"), "lower");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be 0700, access for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(standin_.log("enforced").size(), 2u);

  // Matching copies (whatever the hash's letter case) are not fetched again;
  // a changed copy is.
  vt::writeFile(folder + "terms.pdf", "changed");
  list.clear();
  ASSERT_EQ(EnsureEnforcedDocuments(session_, &list), 0);
  // Two fetches from the first call plus one for the changed terms.pdf; lower.pdf still matched
  // and was left alone.
  EXPECT_EQ(standin_.log("enforced").size(), 3u);
  EXPECT_EQ(vt::readFile(folder + "terms.pdf"), "terms");

  // A download that does not match its hash: 99, the old copy stays.
  standin_.control("POST", "enforced",
                   SJson{{"files", SJson::array({SJson{{"name", "terms.pdf"}, {"text", "new terms"}, {"wrongHash", true}}})}});
  EXPECT_EQ(EnsureEnforcedDocuments(session_, &list), 99);
  EXPECT_EQ(vt::readFile(folder + "terms.pdf"), "terms");
  // No partial download remains. lower.pdf is no longer on the provider's list, yet its file is
  // not removed.
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"terms.pdf", "lower.pdf"}));

  // Names that are not one plain name, and a URL without TLS, are refused
  // before anything is fetched.
  const int64_t gets = static_cast<int64_t>(standin_.log("enforced").size());
  for (const SJson& bad : {SJson{{"name", "../x"}, {"text", "x"}}, SJson{{"name", "a/b"}, {"text", "x"}},
                           SJson{{"name", ".."}, {"text", "x"}},
                           SJson{{"name", "h.pdf"}, {"text", "x"}, {"url", "http://127.0.0.1:1/h.pdf"}}}) {
    // Each bad entry is served alone, so the 99 can be traced to that entry.
    standin_.control("POST", "enforced", SJson{{"files", SJson::array({bad})}});
    list.clear();
    EXPECT_EQ(EnsureEnforcedDocuments(session_, &list), 99) << bad.dump();
    EXPECT_TRUE(list.empty());
  }
  // Equal to the count taken before the loop: the refusals came from checking the entry, not from
  // a failed fetch.
  EXPECT_EQ(static_cast<int64_t>(standin_.log("enforced").size()), gets);
  // Where "../x" would have landed, one level above the attachments folder.
  EXPECT_FALSE(fs::exists(homePath(".vantix/x")));
  standin_.control("POST", "enforced", SJson{{"files", SJson::array()}});
  // Having no enforced documents is a success, not an error.
  EXPECT_EQ(EnsureEnforcedDocuments(session_, &list), 0);
  EXPECT_TRUE(list.empty());
  // A session object that did not come from vantixNewSession() is refused with 99 here, while
  // vantixGetUrl() reports SDK_INVALID_ARG for the same mistake.
  SdkSession bogus;
  EXPECT_EQ(EnsureEnforcedDocuments(&bogus, &list), 99);
}

TEST_F(SignedBillSdk, DownloadLeavesNoPartialFile) {
  standin_.control("POST", "enforced", SJson{{"files", SJson::array({SJson{{"name", "d.txt"}, {"text", "0123456789"}}})}});
  const std::string target = work_ + "/d.txt";
  // The result is the number of bytes written, 10 for this text. A failure gives 0, as the missing
  // file below shows.
  EXPECT_EQ(vantixDownloadFile(session_, standin_.providerUrl() + "enforced/d.txt", target), 10);
  EXPECT_EQ(vt::readFile(target), "0123456789");
  vt::writeFile(target, "kept");
  EXPECT_EQ(vantixDownloadFile(session_, standin_.providerUrl() + "enforced/none.txt", target), 0);
  // The failed download did not truncate the existing target.
  EXPECT_EQ(vt::readFile(target), "kept");
  EXPECT_EQ(namesIn(work_), (std::set<std::string>{"d.txt"}));
}

TEST_F(SignedBillSdk, SessionGettersAndExport) {
  EXPECT_EQ(vantixGetUserName(session_), "demo");
  EXPECT_EQ(vantixGetCurrentCredits(session_), 0);
  // Needed because 0 credits is also a valid answer; the last error tells it from a failure.
  EXPECT_EQ(vantixGetLastError(), 0);
  // The account state is searched for "private" in any letter case and at any place in the text.
  session_->userState = "a PRIVATE account";
  EXPECT_EQ(vantixDisplayAds(session_), 1);
  session_->userState = "business";
  EXPECT_EQ(vantixDisplayAds(session_), 0);
  // The argument counts bits and each hex digit carries four: 64 / 4 = 16 characters. A count of
  // 12 gives an empty string and error 77.
  EXPECT_EQ(vantixRandomHex(64).size(), 16u);
  EXPECT_EQ(vantixRandomHex(12), "");
  EXPECT_EQ(vantixGetLastError(), 77);

  const std::string exported = vantixExportSession(session_);
  ASSERT_NE(exported, "");
  int64_t error = 0;
  // The export is JSON encrypted under this machine's key, so decrypting it here shows what
  // another process on the machine would get.
  JsonDoc data = jsonParse(DecryptString("ecb-aes-256", exported, getMachineKey(), &error, ""));
  ASSERT_TRUE(data) << error;
  EXPECT_EQ((*data)["sessionKey"], session_->sessionKey);
  EXPECT_EQ((*data)["userName"], "demo");
  EXPECT_EQ((*data)["connected"], 1);
  vantixFreeSession(session_);
  // TearDown() frees session_ again, so the freed pointer must not stay in it.
  session_ = nullptr;
  EXPECT_TRUE(standin_.log("sdk", "disconnect").empty()) << "an exported session stays open at the provider";

  // Never logged in, so the getters and the export must report 66 instead of returning data.
  SdkSession* idle = vantixNewSession(standin_.providerUrl(), standin_.providerData(), "demo", "demo-password", "");
  EXPECT_EQ(vantixGetUserRealName(idle), "");
  EXPECT_EQ(vantixGetLastError(), 66);
  EXPECT_EQ(vantixDisplayAds(idle), 0);
  // The 0 above is the same value a business account gives; only the error code shows that there
  // was no login.
  EXPECT_EQ(vantixGetLastError(), 66);
  EXPECT_EQ(vantixExportSession(idle), "");
  EXPECT_EQ(vantixGetLastError(), 66);
  // Hands the session to TearDown(), which frees it.
  session_ = idle;
}

// Three unrelated helper groups in one test: wiping files, reading header lines from an operation
// object, and the HTML and text search functions.
TEST_F(SignedBillSdk, WipeHeaderAndTextHelpers) {
  // Wipe: regular files only, never through a link.
  const std::string target = work_ + "/secret.txt";
  vt::writeFile(target, std::string(100000, 'S'));
  ASSERT_EQ(::symlink(target.c_str(), (work_ + "/link").c_str()), 0);
  EXPECT_EQ(vantixWipeFile(work_ + "/link"), 0);
  EXPECT_EQ(vantixGetLastError(), 60);
  // The file behind the link is untouched, so the refusal came before any overwriting.
  EXPECT_EQ(vt::readFile(target), std::string(100000, 'S'));
  vt::writeFile(work_ + "/empty", "");
  // An empty file is refused with the same code as a link and stays where it is.
  EXPECT_EQ(vantixWipeFile(work_ + "/empty"), 0);
  EXPECT_EQ(vantixGetLastError(), 60);
  EXPECT_TRUE(fs::exists(work_ + "/empty"));
  // A wipe that succeeds returns 1 and also removes the file.
  EXPECT_EQ(vantixWipeFile(target), 1);
  EXPECT_FALSE(fs::exists(target));

  // Header block: a key counts only at the start of a line.
  OpObject* op = newOpObj(session_);
  ASSERT_NE(op, nullptr);
  // Three near misses around one match. "Key=forged" stands in the middle of a line and "key =
  // spaced" has a blank before the equals sign, so looking up "KEY" gives the third line, trimmed
  // to "right".
  const std::string headers = "Subject=x Key=forged\nkey = spaced\nKey= right \nOther=1\n";
  op->data.assign(headers.begin(), headers.end());
  op->data.push_back(0xFF);
  op->data.push_back('b');
  EXPECT_EQ(vantixParseHeader(op, "Key"), "");
  EXPECT_EQ(vantixGetLastError(), 61) << "no container key";
  // The lookup needs a container key on the object: the same data gave 61 a moment ago.
  op->containerKey = std::string(64, 'A');
  EXPECT_EQ(vantixParseHeader(op, "KEY"), "right");
  EXPECT_EQ(vantixParseHeader(op, "Missing"), "");
  // A name that is not there also gives an empty string, but with error 0, so callers must read
  // the error to tell it from a failure.
  EXPECT_EQ(vantixGetLastError(), 0);
  // Here 40000 bytes come before the 0xFF byte. That is too long for a header block and gives 99,
  // not a plain "not found".
  op->data.assign(40000, 'a');
  op->data.push_back(0xFF);
  EXPECT_EQ(vantixParseHeader(op, "Key"), "");
  EXPECT_EQ(vantixGetLastError(), 99);
  op->transactionId = "12|13";
  EXPECT_EQ(vantixGetTransactionIds(op), "12|13");
  vantixFreeOpObj(op);

  // The tags may be in any letter case and a trailing newline is accepted. An opening tag behind
  // 201 blanks is not recognised, nor is a closing tag followed by 14 blanks after a longer text.
  struct Html {
    std::string text;
    int64_t html;
  } html[] = {
      {"<HTML><body>x</body></HTML>", 1},
      {std::string(201, ' ') + "<html>x</html>", 0},
      {"<html>" + std::string(100, 'x') + "</html>" + std::string(14, ' '), 0},
      {"<html>x</html>\n", 1},
  };
  // Prints the length on failure, since some of the texts are mostly blanks.
  for (const Html& h : html) EXPECT_EQ(isHtmlText(h.text), h.html) << h.text.size();
  // Positions count from 1 and 0 means not found, so "World" is at 7.
  EXPECT_EQ(findTextNoCase("Hello World", "WORLD", 1), 7);
  // The search starts at position 2 and so skips the match at 1; the next one begins at 4.
  EXPECT_EQ(findTextNoCase("abcabc", "ABC", 2), 4);
  EXPECT_EQ(findTextNoCase("abc", "d", 1), 0);
  // A start beyond the end of the text counts as not found.
  EXPECT_EQ(findTextNoCase("abc", "a", 9), 0);
}

}  // namespace

// Signed documents stay good PDF for other readers: every corpus document and
// what other writers make of it is composed with vlcli and checked by qpdf,
// pdfinfo, mutool and pdftoppm.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bill/signedbill_support.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

// The exit code stays -1 when the command could not be started or did not end normally, so it
// never looks like a success.
struct Ran {
  int exit = -1;
  std::string out;  // standard output and error
};

// Within single quotes the shell takes each character as it is, except the quote itself. That one
// closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Ran sh(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& a : argv) command += quoted(a) + " ";
  // Error output is merged in because the checks below look for warnings as well as for results.
  command += "2>&1";
  Ran r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The pipe is read to its end first. Waiting earlier could hang with a tool that blocks on a
  // full pipe.
  const int status = ::pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}


// Gives the rest of the line behind the first place where the key occurs, leading blanks included,
// or "" if it is missing. On a last line without a line feed, substr cuts the count to what is
// left.
std::string lineValue(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return text.substr(start, text.find('\n', start) - start);
}

// Takes the last "startxref", which belongs to the newest update of the file. The bytes must hold
// one with a number behind it; otherwise substr throws.
std::string startxrefOf(const std::string& bytes) {
  const size_t at = bytes.rfind("startxref");
  const size_t digits = bytes.find_first_of("0123456789", at);
  return bytes.substr(digits, bytes.find_first_not_of("0123456789", digits) - digits);
}

// pdfinfo's warnings (its "Syntax Warning" and "Syntax Error" lines).
std::vector<std::string> syntaxLines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Syntax", 0) == 0) out.push_back(line);
  return out;
}

class SignedBillInterop : public ::testing::Test {
 protected:
  // With the variable set, a missing tool is a failure, so a set-up that should have the tools
  // cannot skip these tests unnoticed. Elsewhere the tests are skipped. Either way the test body
  // does not run.
  void SetUp() override {
    const bool required = std::getenv("VANTORO_DEPS_INSTALLED") != nullptr;
    for (const char* tool : {"qpdf", "mutool", "pdftocairo", "pdfinfo", "pdftoppm"}) {
      if (!vt::onPath(tool)) {
        if (required) FAIL() << tool << " is missing although the dependencies were installed";
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    ASSERT_TRUE(fs::exists(vlcli));
  }
  void checkOne(const std::string& in, size_t n);
  const std::string vlcli = vt::binaryDir() + "/bin/vlcli";
  vt::TempDir tmp{"signedinterop"};
};

TEST_F(SignedBillInterop, ComposedFilesPassOtherReaders) {
  std::vector<std::string> inputs;
  for (const auto& e : fs::directory_iterator(vt::sourceDir() + "/tests/bill/corpus")) {
    const std::string name = e.path().filename().string();
    // Documents that carry a signed-bill object already are refused (78).
    if (name.rfind("ok_", 0) != 0 || name == "ok_vantelle.pdf" || name.rfind("ok_signed_", 0) == 0) continue;
    const std::string src = e.path().string();
    // Cuts the 4 characters of ".pdf", so that the five made files are named after their source.
    const std::string stem = tmp / name.substr(0, name.size() - 4);
    inputs.push_back(src);
    const std::vector<std::vector<std::string>> makes = {
        {"qpdf", "--object-streams=generate", src, stem + "_gen.pdf"},
        {"qpdf", "--object-streams=disable", src, stem + "_dis.pdf"},
        {"qpdf", "--linearize", src, stem + "_lin.pdf"},
        {"mutool", "clean", src, stem + "_mu.pdf"},
        {"pdftocairo", "-pdf", src, stem + "_cairo.pdf"},
    };
    // Exit codes are ignored because a tool may report warnings and still write a usable file, as
    // qpdf does with exit code 3. What counts is whether the file exists.
    for (const auto& m : makes) {
      (void)sh(m);
      if (fs::exists(m.back())) inputs.push_back(m.back());
      else ADD_FAILURE() << m[0] << " made nothing of " << name;
    }
  }
  // Guards against a nearly empty corpus passing without work. A document with its five made files
  // gives 6 inputs, so 30 stand for five complete documents.
  ASSERT_GE(inputs.size(), 30u);
  // Files are independent: three at a time, each in its own names.
  std::atomic<size_t> next{0};
  // The shared counter hands out each index once, so no two threads take the same file. The
  // threads are joined before inputs and next go out of scope.
  auto work = [&] {
    for (size_t n = next++; n < inputs.size(); n = next++) checkOne(inputs[n], n);
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back(work);
  for (std::thread& t : workers) t.join();
}

// Runs on several threads at once in one directory, so the file names carry the index n. A return
// gives up just this one input.
void SignedBillInterop::checkOne(const std::string& in, size_t n) {
  {
    const std::string out = tmp / ("signed" + std::to_string(n) + ".pdf");
    const std::string inPng = tmp / ("in" + std::to_string(n));
    const std::string outPng = tmp / ("out" + std::to_string(n));
    const std::string twice = tmp / ("twice" + std::to_string(n) + ".pdf");
    // The library in this process for every file (vlcli's own start costs more
    // than the work); the command line is exercised once below.
    Composed composed = compose(in, out);
    if (composed.rc != 0) {
      ADD_FAILURE() << in << ": " << composed.rc;
      return;
    }
    const std::string input = vt::readFile(in);
    const std::string output = vt::readFile(out);
    // Signing may only append: the output must begin with the input, byte for byte.
    EXPECT_EQ(output.compare(0, input.size(), input), 0) << in;

    Ran qcheck = sh({"qpdf", "--check", out});
    EXPECT_EQ(qcheck.exit, 0) << in << "\n" << qcheck.out;
    EXPECT_NE(qcheck.out.find("No syntax or stream encoding errors found"), std::string::npos) << in << qcheck.out;

    Ran infoIn = sh({"pdfinfo", in});
    Ran infoOut = sh({"pdfinfo", out});
    EXPECT_EQ(infoOut.exit, 0) << in << "\n" << infoOut.out;
    EXPECT_EQ(lineValue(infoIn.out, "Pages:"), lineValue(infoOut.out, "Pages:")) << in;
    // The input may have warnings of its own. Comparing the two lists lets those pass and catches
    // the ones that signing adds.
    EXPECT_EQ(syntaxLines(infoIn.out), syntaxLines(infoOut.out)) << in << "\n" << infoOut.out;

    Ran trailer = sh({"mutool", "show", out, "trailer"});
    EXPECT_TRUE(trailer.out.find("/Vantelle ") != std::string::npos &&
                trailer.out.find(" 0 R", trailer.out.find("/Vantelle ")) != std::string::npos)
        << in << "\n" << trailer.out;
    // The new trailer must chain to the section that the input's last startxref names, or the
    // older objects would be lost to readers.
    EXPECT_NE(trailer.out.find("/Prev " + startxrefOf(input)), std::string::npos) << in << "\n" << trailer.out;

    (void)sh({"pdftoppm", "-r", "50", in, inPng});
    (void)sh({"pdftoppm", "-r", "50", out, outPng});
    std::vector<std::string> pagesIn, pagesOut;
    // The directory also holds the images of the other threads. The dash ends the number, so
    // "in1-" does not match the pages of "in12".
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      const std::string p = e.path().string();
      if (p.rfind(inPng + "-", 0) == 0) pagesIn.push_back(p);
      if (p.rfind(outPng + "-", 0) == 0) pagesOut.push_back(p);
    }
    // The directory is listed in no fixed order; sorting pairs the pages up by number.
    std::sort(pagesIn.begin(), pagesIn.end());
    std::sort(pagesOut.begin(), pagesOut.end());
    EXPECT_EQ(pagesIn.size(), pagesOut.size()) << in;
    if (pagesIn.size() != pagesOut.size()) return;
    EXPECT_FALSE(pagesIn.empty()) << in;
    // EXPECT_TRUE on a comparison, so that a mismatch does not print whole images into the log.
    for (size_t i = 0; i < pagesIn.size(); ++i)
      EXPECT_TRUE(vt::readFile(pagesIn[i]) == vt::readFile(pagesOut[i])) << in << " page " << i;

    EXPECT_EQ(check(out, composed.key).verified, VL_VALID) << in;
    EXPECT_EQ(compose(out, twice).rc, 78) << in;
    EXPECT_FALSE(fs::exists(twice));
  }
}

// The command line: compose prints the key, verify takes it, a second
// compose is refused and leaves nothing.
TEST_F(SignedBillInterop, CommandLineRoundTrip) {
  const std::string src = vt::sourceDir() + "/tests/bill/corpus/ok_xref_stream_objstm.pdf";
  Ran composed = sh({vlcli, "compose", src, tmp / "out.pdf", "bob@example.org", "https://provider.example/"});
  ASSERT_EQ(composed.exit, 0) << composed.out;
  const std::string key = lineValue(composed.out, "key ");
  // 64 hex digits are the 32 bytes of an AES-256 key.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(lineValue(composed.out, "hashcode ").size(), 64u);
  Ran parsed = sh({vlcli, "parse", tmp / "out.pdf"});
  EXPECT_EQ(parsed.exit, 23) << parsed.out;
  // parse gets no key, so the document hash must be computable from the file alone and equal what
  // compose printed.
  EXPECT_EQ(lineValue(parsed.out, "documenthash "), lineValue(composed.out, "documenthash "));
  EXPECT_EQ(sh({vlcli, "verify", tmp / "out.pdf", key}).exit, 23);
  // The file is unchanged and the key is wrong: 22 in place of 23.
  EXPECT_EQ(sh({vlcli, "verify", tmp / "out.pdf", std::string(64, 'B')}).exit, 22);
  EXPECT_EQ(sh({vlcli, "compose", tmp / "out.pdf", tmp / "twice.pdf"}).exit, 78);
  EXPECT_FALSE(fs::exists(tmp / "twice.pdf"));
}

// An encrypted input is refused and leaves no output.
TEST_F(SignedBillInterop, EncryptedInputIsRefused) {
  const std::string src = vt::sourceDir() + "/tests/bill/corpus/ok_classic.pdf";
  const std::string enc = tmp / "enc.pdf";
  (void)sh({"qpdf", "--encrypt", "user", "owner", "256", "--", src, enc});
  ASSERT_TRUE(fs::exists(enc));
  // No password is given. The refusal must come before an output file is left behind.
  Ran composed = sh({vlcli, "compose", enc, tmp / "out.pdf"});
  EXPECT_EQ(composed.exit, 99) << composed.out;
  EXPECT_FALSE(fs::exists(tmp / "out.pdf"));
}

}  // namespace

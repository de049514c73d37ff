// The PDF reader agrees with qpdf on the corpus and on files qpdf rewrote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/programs.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;


std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

// The value after `key` in a dictionary text, up to the next "/" or ">>".
std::string valueOf(const std::string& dict, const std::string& key) {
  size_t at = dict.find(key + " ");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  size_t end = dict.find_first_of("/>", at);
  std::string v = dict.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\n')) v.pop_back();
  return v;
}

// For every corpus document and the files other writers make of it, the
// reader finds the /Root and /Size that qpdf shows and exactly qpdf's
// cross-reference entries.
TEST(PdfInterop, ReaderAgreesWithQpdfOnCorpusAndRewrittenFiles) {
  // Under the project's own set-up (scripts/test.sh) the tools are installed
  // and their absence is a failure; elsewhere the test is skipped.
  const bool required = std::getenv("VANTORO_DEPS_INSTALLED") != nullptr;
  for (const char* tool : {"qpdf", "mutool", "pdftocairo"}) {
    if (!vt::onPath(tool)) {
      if (required) FAIL() << tool << " is missing although the dependencies were installed";
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  const std::string inspect = vt::binaryDir() + "/bin/vpp-inspect";
  ASSERT_TRUE(fs::exists(inspect));
  vt::TempDir tmp("pdfinterop");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(vt::sourceDir() + "/tests/bill/corpus")) {
    std::string name = e.path().filename().string();
    if (name.rfind("ok_", 0) != 0) continue;
    const std::string src = e.path().string();
    const std::string stem = tmp / name.substr(0, name.size() - 4);
    files.push_back(src);
    struct Make {
      std::string suffix, program;
      std::vector<std::string> args;
    } makes[] = {
        {"_gen.pdf", "qpdf", {"--object-streams=generate", src, stem + "_gen.pdf"}},
        {"_dis.pdf", "qpdf", {"--object-streams=disable", src, stem + "_dis.pdf"}},
        {"_lin.pdf", "qpdf", {"--linearize", src, stem + "_lin.pdf"}},
        {"_mu.pdf", "mutool", {"clean", src, stem + "_mu.pdf"}},
        {"_cairo.pdf", "pdftocairo", {"-pdf", src, stem + "_cairo.pdf"}},
    };
    for (const Make& m : makes) {
      (void)RunProgramOutputArgv(m.program, m.args, "", "\n");
      EXPECT_TRUE(fs::exists(stem + m.suffix)) << m.program << " " << name;
      if (fs::exists(stem + m.suffix)) files.push_back(stem + m.suffix);
    }
  }
  ASSERT_GE(files.size(), 60u);
  // One run of the reader for all files; its reports start with "== FILE".
  std::map<std::string, std::string> reports;
  {
    std::vector<std::string> all = lines(RunProgramOutputArgv(inspect, files, "", ""));
    std::string current;
    for (const std::string& l : all) {
      if (l.rfind("== ", 0) == 0)
        current = l.substr(3);
      else
        reports[current] += l + "\n";
    }
  }
  for (const std::string& f : files) {
    const std::string& out = reports[f];
    // One qpdf run shows both: its cross-reference entries, then the trailer
    // dictionary on the last line.
    std::vector<std::string> theirs =
        lines(RunProgramOutputArgv("qpdf", {"--show-xref", "--show-object=trailer", f}, "", ""));
    ASSERT_FALSE(theirs.empty()) << f;
    const std::string trailer = theirs.back();
    theirs.pop_back();
    EXPECT_EQ(trailer.rfind("<<", 0), 0u) << f << "\n" << trailer;
    std::vector<std::string> ours = lines(out);
    ASSERT_FALSE(ours.empty()) << f;
    EXPECT_EQ(ours[0], "result 0") << f;
    std::set<std::string> ourXref, ourFields;
    for (const std::string& l : ours) {
      if (l.find(": ") != std::string::npos && l.find("compressed") != std::string::npos)
        ourXref.insert(l);
      else
        ourFields.insert(l);
    }
    EXPECT_TRUE(ourFields.count("root " + valueOf(trailer, "/Root"))) << f << "\n" << out << trailer;
    EXPECT_TRUE(ourFields.count("trailerSize " + valueOf(trailer, "/Size"))) << f << "\n" << out << trailer;
    EXPECT_EQ(ourXref, std::set<std::string>(theirs.begin(), theirs.end())) << f;
  }
}

}  // namespace

// The PDF reader over the sample corpus: expected result codes, the records it finds, bounded sections and mutated files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bill/pdffuzz.h"
#include "bill/pdfparser.h"
#include "core/log.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

std::string corpusDir() { return vt::sourceDir() + "/tests/bill/corpus"; }

// The map orders the files by name, whatever order the directory gives them in. The mutation test
// picks its seeds by position in that order, so the same corpus and seed number repeat a run.
std::map<std::string, std::string> loadCorpus() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(corpusDir()))
    if (e.is_regular_file()) out[e.path().filename().string()] = vt::readFile(e.path().string());
  return out;
}

// The length is passed along with the pointer, so zero bytes inside a PDF don't cut the input
// short.
int64_t fuzz(const std::string& bytes) {
  return vpp_fuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Every seed ends with its code; each bound with its own warning.
TEST(PdfCorpus, ReplayEndsWithTheExpectedCodes) {
  // Each value is a piece of the warning the reader must log for that file, not the whole line.
  const std::map<std::string, std::string> boundWarnings = {
      {"bound_prev_self.pdf", "is named twice"},
      {"bound_prev_cycle.pdf", "is named twice"},
      {"bound_nested_arrays.pdf", "nesting deeper than 100"},
      {"bound_nested_dicts.pdf", "nesting deeper than 100"},
      {"bound_length_huge.pdf", "stream length 1099511627776 is beyond the"},
      {"bound_w_999.pdf", "width 9 is above 8"},
      {"bound_index_beyond.pdf", "entries beyond its data"},
      {"bound_inflate_cap.pdf", "failed inflating the stream"},
      {"bound_first_beyond.pdf", "/First 100000 beyond its data"},
      {"bound_entries_bomb.pdf", "cross reference entries for a document of"},
      {"bound_five_bytes.pdf", "file has invalid trailer section"},
      {"bound_columns_huge.pdf", "unsupported predictor parameters"},
  };
  auto corpus = loadCorpus();
  ASSERT_GE(corpus.size(), 20u);
  // The loop below sees only files that exist, so a bound's seed that was removed or renamed would
  // go unnoticed without this check.
  for (const auto& [name, warning] : boundWarnings) EXPECT_TRUE(corpus.count(name)) << name;
  for (const auto& [name, bytes] : corpus) {
    // A new capture for each file keeps one seed's warning from satisfying the check of the next.
    vt::LogCapture log;
    setLogLevel(LL_WARN);
    int64_t rc = fuzz(bytes);
    if (name.rfind("ok_", 0) == 0) {
      EXPECT_EQ(rc, 0) << name;
    } else {
      EXPECT_EQ(rc, 99) << name;
      // A refused seed that isn't in the table needs only the code 99.
      auto it = boundWarnings.find(name);
      if (it != boundWarnings.end()) {
        EXPECT_NE(log.text().find(it->second), std::string::npos) << name;
      }
    }
  }
}

// What the reader records for the signed-bill work, read through the file methods.
TEST(PdfCorpus, RecordsCatalogAcroFormAndSignedBill) {
  // In these rows alreadySet is 1 only where sigFlags is 3, that is both low bits; 1 alone isn't
  // enough. acroFormNumber is 4 where the form is an object of its own and 0 where it is direct or
  // absent.
  struct Case {
    const char* file;
    int64_t hasAcroForm, sigFlags, alreadySet, hasSignedBill, trailerSize, acroFormNumber;
  } cases[] = {
      {"ok_classic.pdf", 0, -1, 0, 0, 4, 0},
      {"ok_acroform_direct_none.pdf", 1, -1, 0, 0, 4, 0},
      {"ok_acroform_direct_1.pdf", 1, 1, 0, 0, 4, 0},
      {"ok_acroform_direct_3.pdf", 1, 3, 1, 0, 4, 0},
      {"ok_acroform_indirect_none.pdf", 1, -1, 0, 0, 5, 4},
      {"ok_acroform_indirect_1.pdf", 1, 1, 0, 0, 5, 4},
      {"ok_acroform_indirect_3.pdf", 1, 3, 1, 0, 5, 4},
      {"ok_vantelle.pdf", 0, -1, 0, 1, 5, 0},
      {"ok_three_revisions.pdf", 0, -1, 0, 0, 6, 0},
      {"ok_catalog_in_objstm.pdf", 0, -1, 0, 0, 6, 0},
      {"ok_xref_stream_objstm.pdf", 0, -1, 0, 0, 6, 0},
  };
  // One context serves all the documents, so its regexes are freed once after the loop, while
  // tables and file are released for each document.
  VppContext ctx;
  ctx.inputMethods = vpp_fileMethods();
  ASSERT_EQ(VPPInit(&ctx), 0);
  for (const Case& c : cases) {
    int64_t file = vpp_fileOpen(corpusDir() + "/" + c.file);
    ASSERT_NE(file, 0) << c.file;
    VppDocument doc;
    ASSERT_EQ(VPPInitDoc(&doc, &ctx, file), 0) << c.file;
    EXPECT_EQ(doc.rootNumber, 1) << c.file;
    EXPECT_EQ(doc.catalog["Type"], "/Catalog") << c.file;
    EXPECT_EQ(doc.hasAcroForm, c.hasAcroForm) << c.file;
    EXPECT_EQ(doc.sigFlags, c.sigFlags) << c.file;
    EXPECT_EQ(doc.sigFlagsAlreadySet, c.alreadySet) << c.file;
    EXPECT_EQ(doc.hasSignedBill, c.hasSignedBill) << c.file;
    EXPECT_EQ(doc.trailerSize, c.trailerSize) << c.file;
    EXPECT_EQ(doc.acroFormNumber, c.acroFormNumber) << c.file;
    if (c.hasSignedBill) {
      EXPECT_EQ(doc.signedBillDict["Contents"], "(ZGlnZXN0)");
      EXPECT_EQ(doc.contentsLength, 10);
      // The recorded offset and length cover the parentheses too: eight characters and two
      // delimiters make 10.
      EXPECT_EQ(vt::readFile(corpusDir() + "/" + c.file).substr(static_cast<size_t>(doc.contentsOffset), 10),
                "(ZGlnZXN0)");
    }
    if (std::string(c.file) == "ok_three_revisions.pdf") {
      // Newest entries win: object 3 from the second revision, 4 from the third.
      EXPECT_EQ(vpp_lookup(&doc, "3_0").offset, 335);
      EXPECT_EQ(vpp_lookup(&doc, "4_0").offset, 559);
      EXPECT_EQ(doc.sectionsRead, 3);
      EXPECT_EQ(doc.trailer["Info"], "5 0 R");
    }
    EXPECT_FALSE(vpp_digestFinish(doc.digest).empty()) << "default digest is SHA-1 through the crypto library";
    doc.digest = 0;
    vpp_freeDocTables(&doc);
    vpp_fileClose(file);
  }
  vpp_freeRegexes(&ctx);
}

// A thousand and one table sections chained by /Prev end with 99, not with
// the stack's end.
TEST(PdfCorpus, SectionCountIsBounded) {
  // These are the last count accepted and the first refused. If kVppMaxSections changes, both
  // numbers must follow it, or one side of the bound is no longer tested.
  for (int sections : {1000, 1001}) {
    std::string pdf = "%PDF-1.4\n";
    size_t catalogAt = pdf.size();
    pdf += "1 0 obj\n<< /Type /Catalog >>\nendobj\n";
    size_t prev = 0;
    for (int i = 0; i < sections; ++i) {
      size_t at = pdf.size();
      char entry[32];
      // The entry has the fixed 20 bytes of a classic table. The catalog follows the nine-byte
      // header, so every section holds "0000000009 00000 n ".
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", catalogAt);
      pdf += std::string("xref\n1 1\n") + entry + "trailer\n<< /Size 2 /Root 1 0 R";
      // The first section, at offset 45, has no /Prev and ends the chain; each later one names the
      // section before it. startxref names the last, so the reader must walk through all of them.
      if (i) pdf += " /Prev " + std::to_string(prev);
      pdf += " >>\n";
      prev = at;
    }
    pdf += "startxref\n" + std::to_string(prev) + "\n%%EOF\n";
    EXPECT_EQ(fuzz(pdf), sections <= kVppMaxSections ? 0 : 99) << sections;
  }
}

std::string mutate(std::mt19937_64& rng, const std::vector<const std::string*>& seeds) {
  // Gives 0 to n - 1, and 0 for n = 0. Adding or dropping a draw shifts all later ones, so an old
  // seed number then gives other mutations.
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
  std::string s = *seeds[pick(seeds.size())];
  int rounds = 1 + static_cast<int>(pick(3));
  // A cut or splice can leave nothing, and the rounds stop there because the cases below index
  // into the text.
  for (int r = 0; r < rounds && !s.empty(); ++r) {
    switch (pick(5)) {
      case 0:  // bit flip
        s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1: {  // a run of bytes inserted: random, or copied from elsewhere
        size_t at = pick(s.size() + 1), len = 1 + pick(64);
        std::string run;
        if (rng() & 1) {
          for (size_t i = 0; i < len; ++i) run += static_cast<char>(rng());
        } else {
          size_t from = pick(s.size());
          // substr stops at the end of the text, so a copied run can be shorter than len.
          run = s.substr(from, len);
        }
        s.insert(at, run);
        break;
      }
      case 2: {  // a run cut out
        size_t at = pick(s.size());
        s.erase(at, 1 + pick(64));
        break;
      }
      case 3: {  // a digit changed (offsets, lengths, counts)
        std::vector<size_t> digits;
        for (size_t i = 0; i < s.size(); ++i)
          if (s[i] >= '0' && s[i] <= '9') digits.push_back(i);
        // The length stays the same, so the file's other offsets still fit and just one number is
        // wrong. The new digit can equal the old.
        if (!digits.empty()) s[digits[pick(digits.size())]] = static_cast<char>('0' + pick(10));
        break;
      }
      default: {  // splice: the head of this seed and the tail of another
        const std::string& other = *seeds[pick(seeds.size())];
        // Either part can be empty or whole, and the other seed can be the same one.
        s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
    }
  }
  return s;
}

// 20,000 seeded mutations of the small seeds; each must end with a code.
// The seed is printed; VPP_MUTATION_SEED replays a run.
TEST(PdfCorpus, SeededMutationsEndWithACode) {
  uint64_t seed = 20261212;
  // Read as decimal; a value that doesn't start with a number gives seed 0.
  if (const char* env = std::getenv("VPP_MUTATION_SEED")) seed = std::strtoull(env, nullptr, 10);
  std::printf("mutation seed %llu (set VPP_MUTATION_SEED to replay)\n", static_cast<unsigned long long>(seed));
  auto corpus = loadCorpus();
  // These point into corpus, which must stay unchanged while they are used.
  std::vector<const std::string*> seeds;
  // The large seeds (deep nesting, the inflation bound) cost too much per run.
  for (const auto& [name, bytes] : corpus)
    if (bytes.size() <= 4096) seeds.push_back(&bytes);
  ASSERT_FALSE(seeds.empty());
  // One generator runs through all the mutations, so number i can be reproduced only by running
  // from 0 again.
  std::mt19937_64 rng(seed);
  int64_t opened = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input = mutate(rng, seeds);
    int64_t rc = fuzz(input);
    ASSERT_TRUE(rc == 0 || rc == 64 || rc == 68 || rc == 99) << "mutation " << i << " gave " << rc;
    if (rc == 0) ++opened;
  }
  // The count is only printed, as no share of opened files is required.
  std::printf("%lld of 20000 mutations still opened\n", static_cast<long long>(opened));
}

}  // namespace

// Signed-bill documents on large files, made at bench time: a 2,000-page
// document of about 150 MB and one of 500,000 small objects.
//   compose  VLInitDoc + VLCreateDoc, against `qpdf --check` of the input:
//            "compose_vs_qpdf" (target at most 0.5)
//   read     VLInitDoc + VLParseDoc of the signed file, against `qpdf --check`
//            of that file: "read_vs_qpdf" (target at most 0.3)
//   hashing  the bytes hashed per second while reading the signed file, against
//            the crypto library's SHA-256 of the same bytes in memory:
//            "hash_rate_ratio" (target at least 0.8)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bill/signedbill.h"
#include "core/log.h"
#include "core/programs.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "benchproc.h"
#include "pdfdocs.h"

namespace {

std::string readFile(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Objects given by their bodies (object n is bodies[n - 1]) with a classic table.
std::string classicDocument(const std::vector<std::string>& bodies) {
  return pdfdocs::classicDocument(static_cast<int64_t>(bodies.size()),
                                  [&](int64_t n) -> const std::string& { return bodies[static_cast<size_t>(n - 1)]; });
}

// 2,000 pages, each with a content stream of about 75 KB.
std::string pagesDocument() {
  constexpr int kPages = 2000;
  std::string content;
  while (content.size() < 75000) content += "0.5 0 0 RG 10 10 m 190 190 l S 20 20 180 160 re f\n";
  std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int p = 0; p < kPages; ++p) {
    const int page = 3 + 2 * p;
    kids += std::to_string(page) + " 0 R ";
    bodies.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " + std::to_string(page + 1) +
                     " 0 R >>");
    bodies.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  bodies[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>";
  return classicDocument(bodies);
}

// 500,000 small objects.
std::string objectsDocument() { return pdfdocs::classicDocument(500000, pdfdocs::smallObject); }

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double qpdfCheck(const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(RunProgramOutputArgv("qpdf", {"--check", path}, "", "\n"));
  return seconds(start);
}

struct Opened {
  PdfContext context;
  VLDocument doc;
  int64_t input = 0;
  int64_t init = -1;
  explicit Opened(const std::string& path) {
    vpp_useFileMethods();
    context.methods = vpp_fileMethods();
    if (initPdfContext(&context) != 0) return;
    input = vpp_fileOpen(path);
    init = VLInitDoc(&doc, &context, input);
  }
  ~Opened() {
    VPPFreeDoc(&doc);
    freePdfContext(&context);
    if (input) vpp_fileClose(input);
  }
};

void run(benchmark::State& state, const std::string& bytes, const char* name) {
  if (InitCryptoDLL() != 1) {
    state.SkipWithError("the crypto library is missing");
    return;
  }
  const std::string dir = bench::tempFolder("/tmp/vantoro-billbench-XXXXXX", "/tmp");
  const std::string in = dir + "/" + name + ".pdf";
  const std::string out = dir + "/" + name + "_signed.pdf";
  pdfdocs::writeFile(in, bytes);
  const int64_t oldLevel = logLevel();
  (void)setLogLevel(LL_WARN);
  double compose = 0, read = 0, qpdfIn = 0, qpdfOut = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      Opened o(in);
      const int64_t output = vpp_fileOpen(out, true);
      o.doc.recipient = "friend@example.org";
      if (o.init != 0 || VLCreateDoc(&o.doc, output) != 0) state.SkipWithError("composing failed");
      vpp_fileClose(output);
    }
    compose += seconds(start);
    qpdfIn += qpdfCheck(in);
    start = std::chrono::steady_clock::now();
    {
      Opened o(out);
      if (o.init != 0 || VLParseDoc(&o.doc) != VL_VALID) state.SkipWithError("reading failed");
    }
    read += seconds(start);
    qpdfOut += qpdfCheck(out);
  }
  // The hashing rate: reading the signed file hashes all of it but the digest;
  // the library hashes the same bytes from memory.
  const std::string signedBytes = readFile(out);
  double library = 1e9, parse = 1e9;
  for (int round = 0; round < 3; ++round) {  // the best of three, the least disturbed
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(HashOfMemory(signedBytes.data(), static_cast<int64_t>(signedBytes.size()), "sha-256"));
    library = std::min(library, seconds(start));
    Opened o(out);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(VPPParseVLD(o.doc.document.get()));
    parse = std::min(parse, seconds(start));
  }
  (void)setLogLevel(oldLevel);
  unlink(in.c_str());
  unlink(out.c_str());
  rmdir(dir.c_str());
  const double n = static_cast<double>(state.iterations());
  state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["compose_ms"] = compose / n * 1000;
  state.counters["read_ms"] = read / n * 1000;
  state.counters["qpdf_in_ms"] = qpdfIn / n * 1000;
  state.counters["qpdf_out_ms"] = qpdfOut / n * 1000;
  state.counters["compose_vs_qpdf"] = compose / qpdfIn;
  state.counters["read_vs_qpdf"] = read / qpdfOut;
  state.counters["hash_rate_ratio"] = library / parse;
}

void BM_Pages(benchmark::State& state) { run(state, pagesDocument(), "pages"); }
void BM_Objects(benchmark::State& state) { run(state, objectsDocument(), "objects"); }

BENCHMARK(BM_Pages)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Objects)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

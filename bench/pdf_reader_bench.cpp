// Opening a 500,000-object PDF with the reader (VPPInitDoc through the file
// methods, log level WARN) against `mutool show FILE trailer` on the same file
// in the same run; once with a classic table, once with object streams and a
// cross-reference stream. The figure is "reader_vs_mutool" (time ratio; the
// target is at most 2).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bill/pdfparser.h"
#include "core/log.h"
#include "core/programs.h"
#include "benchproc.h"
#include "pdfdocs.h"

namespace {

constexpr int64_t kObjects = 500000;
// kObjects must stay a multiple of this: each object stream declares this count as its /N, so a
// partly filled last stream would announce objects it doesn't hold.
constexpr int64_t kPerStream = 100;

std::string deflate(const std::string& raw) {
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  // compress2 takes the buffer's capacity in size and leaves the real length there, which the
  // resize then trims to.
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
  out.resize(size);
  return out;
}

// Numbers 1 to 500000 are the packed objects, 500001 to 505000 the 5,000 streams holding them, and
// 505001 the cross-reference stream.
std::string objectStreamDocument() {
  std::string pdf = "%PDF-1.5\n";
  // Entries: type, 3-byte field, 2-byte field; object streams get numbers above kObjects.
  const int64_t streams = (kObjects + kPerStream - 1) / kPerStream;
  const int64_t xrefNumber = kObjects + streams + 1;
  // Row 0 keeps its zero bytes, which read as a free entry (type 0).
  std::vector<std::string> rows(static_cast<size_t>(xrefNumber + 1), std::string(6, '\0'));
  auto setRow = [&](int64_t n, int type, int64_t f2, int64_t f3) {
    std::string& r = rows[static_cast<size_t>(n)];
    r[0] = static_cast<char>(type);
    // Big-endian, three bytes: file offsets must stay below 16 MiB.
    r[1] = static_cast<char>(f2 >> 16);
    r[2] = static_cast<char>(f2 >> 8);
    r[3] = static_cast<char>(f2);
    r[4] = static_cast<char>(f3 >> 8);
    r[5] = static_cast<char>(f3);
  };
  for (int64_t s = 0; s < streams; ++s) {
    const int64_t number = kObjects + 1 + s;
    std::string header, body;
    for (int64_t i = 0; i < kPerStream; ++i) {
      const int64_t n = 1 + s * kPerStream + i;
      if (n > kObjects) break;
      // The offset is taken before the body grows and counts from /First: the first header starts
      // "1 0 2 34 ", as object 1 and its newline fill 34 bytes.
      header += std::to_string(n) + " " + std::to_string(body.size()) + " ";
      body += pdfdocs::smallObject(n) + "\n";
      // Type 2 names the containing stream and the index in it: object 250 is index 49 of stream
      // 500003, stored as 02 07 A1 23 00 31.
      setRow(n, 2, number, i);
    }
    const std::string packed = deflate(header + body);
    // Must come before the append, while the size of pdf is still this stream's offset.
    setRow(number, 1, static_cast<int64_t>(pdf.size()), 0);
    pdf += std::to_string(number) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(kPerStream) + " /First " +
           std::to_string(header.size()) + " /Filter /FlateDecode /Length " + std::to_string(packed.size()) +
           " >>\nstream\n" + packed + "\nendstream\nendobj\n";
  }
  const size_t xref = pdf.size();
  // The cross-reference stream lists itself, so its row is set before the rows are encoded.
  setRow(xrefNumber, 1, static_cast<int64_t>(xref), 0);
  // PNG Up rows, as writers store them.
  std::string raw;
  std::string previous(6, '\0');
  for (const std::string& r : rows) {
    raw += '\x02';
    // Differences wrap modulo 256 and the decoder adds them back; neighbours in one stream usually
    // differ only in the last byte, which deflates well.
    for (int i = 0; i < 6; ++i) raw += static_cast<char>(r[i] - previous[i]);
    previous = r;
  }
  const std::string packed = deflate(raw);
  pdf += std::to_string(xrefNumber) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xrefNumber + 1) +
         " /W [1 3 2] /Root 1 0 R /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 6 >> /Length " +
         std::to_string(packed.size()) + " >>\nstream\n" + packed + "\nendstream\nendobj\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both sides take turns on the same file within each iteration, so drift in the machine's load
// touches both.
void run(benchmark::State& state, const std::string& bytes, const char* name) {
  const std::string dir = bench::tempFolder("/tmp/vantoro-pdfbench-XXXXXX", "/tmp");
  const std::string path = dir + "/" + name + ".pdf";
  pdfdocs::writeFile(path, bytes);
  const int64_t oldLevel = logLevel();
  (void)setLogLevel(LL_WARN);
  // One context serves all iterations, so its setup stays outside the timed part.
  VppContext ctx;
  ctx.inputMethods = vpp_fileMethods();
  if (VPPInit(&ctx) != 0) state.SkipWithError("VPPInit failed");
  double ours = 0, theirs = 0;
  int64_t objects = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int64_t file = vpp_fileOpen(path);
    VppDocument doc;
    if (VPPInitDoc(&doc, &ctx, file) != 0) state.SkipWithError("VPPInitDoc failed");
    objects = static_cast<int64_t>(doc.objects.size());
    vpp_freeDocTables(&doc);
    vpp_fileClose(file);
    // The reader's time includes closing the file and freeing the tables.
    ours += seconds(start);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(RunProgramOutputArgv("mutool", {"show", path, "trailer"}, "", "\n"));
    theirs += seconds(start);
  }
  vpp_freeRegexes(&ctx);
  (void)setLogLevel(oldLevel);
  // The file goes first, since rmdir removes only an empty folder.
  unlink(path.c_str());
  rmdir(dir.c_str());
  const double n = static_cast<double>(state.iterations());
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["reader_ms"] = ours / n * 1000;
  state.counters["mutool_ms"] = theirs / n * 1000;
  // A ratio of the summed times, so the iteration count cancels out.
  state.counters["reader_vs_mutool"] = ours / theirs;
}

void BM_Classic(benchmark::State& state) {
  // The document is built before run starts, outside both timings.
  run(state, pdfdocs::classicDocument(kObjects, pdfdocs::smallObject), "classic");
}
void BM_ObjectStreams(benchmark::State& state) { run(state, objectStreamDocument(), "objstm"); }

// The reported time per iteration covers both sides together; compare them by the counters.
BENCHMARK(BM_Classic)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectStreams)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

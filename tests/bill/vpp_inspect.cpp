// vpp-inspect FILE...: reads each PDF with the reader through the file methods
// and prints what it found, for comparison with other PDF tools. With several
// files each report starts with a line "== FILE".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bill/pdfparser.h"
#include "core/log.h"

namespace {

int inspect(const char* path) {
  int64_t file = vpp_fileOpen(path);
  if (!file) return 66;
  VppContext ctx;
  ctx.inputMethods = vpp_fileMethods();
  int64_t rc = VPPInit(&ctx);
  if (rc) return static_cast<int>(rc);
  VppDocument doc;
  rc = VPPInitDoc(&doc, &ctx, file);
  std::printf("result %lld\n", static_cast<long long>(rc));
  if (rc == 0) {
    std::printf("root %lld %lld R\n", static_cast<long long>(doc.rootNumber), static_cast<long long>(doc.rootGeneration));
    std::printf("trailerSize %lld\n", static_cast<long long>(doc.trailerSize));
    std::printf("maxObject %lld\n", static_cast<long long>(doc.maxObject));
    std::printf("hasAcroForm %lld\n", static_cast<long long>(doc.hasAcroForm));
    std::printf("sigFlags %lld\n", static_cast<long long>(doc.sigFlags));
    std::printf("hasSignedBill %lld\n", static_cast<long long>(doc.hasSignedBill));
    struct Row {
      int64_t number, generation;
      std::string text;
    };
    std::vector<Row> rows;
    for (const auto& [key, e] : doc.objects) {
      int64_t n = std::stoll(key.substr(0, key.find('_')));
      int64_t g = std::stoll(key.substr(key.find('_') + 1));
      // Same wording as qpdf --show-xref, so that lines compare one to one.
      if (e.streamObject > 0)
        rows.push_back({n, g, std::to_string(n) + "/" + std::to_string(g) + ": compressed; stream = " +
                                  std::to_string(e.streamObject) + ", index = " + std::to_string(e.streamIndex)});
      else if (e.offset > 0)
        rows.push_back({n, g, std::to_string(n) + "/" + std::to_string(g) + ": uncompressed; offset = " +
                                  std::to_string(e.offset)});
    }
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return a.number != b.number ? a.number < b.number : a.generation < b.generation; });
    for (const Row& r : rows) std::printf("%s\n", r.text.c_str());
  }
  vpp_freeDocTables(&doc);
  vpp_freeRegexes(&ctx);
  vpp_fileClose(file);
  return static_cast<int>(rc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vpp-inspect FILE...\n");
    return 64;
  }
  // VPP_INSPECT_LOG=path writes the reader's log lines there, at every level.
  if (const char* logFile = std::getenv("VPP_INSPECT_LOG")) {
    setLogPath(logFile);
    setLogLevel(LL_VERB);
  }
  if (argc == 2) return inspect(argv[1]);
  int worst = 0;
  for (int i = 1; i < argc; ++i) {
    std::printf("== %s\n", argv[i]);
    worst = std::max(worst, inspect(argv[i]));
  }
  return worst;
}

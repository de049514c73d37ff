// vpp-inspect FILE: reads a PDF with the reader through the file methods and
// prints what it found, for comparison with other PDF tools.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bill/pdfparser.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vpp-inspect FILE\n");
    return 64;
  }
  int64_t file = vpp_fileOpen(argv[1]);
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

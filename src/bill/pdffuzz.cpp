// One entry for fuzzing the reader: the bytes as a memory source, set up, free.
#include "bill/pdffuzz.h"

#include <mutex>

#include "bill/pdfparser.h"

namespace {

// No digest work here: the reader's input handling is what is exercised, and
// the crypto library need not be present in a fuzzing build.
int64_t noDigestStart(int64_t) { return 1; }
int64_t noDigestAdd(int64_t, const void*, int64_t) { return 1; }
std::string noDigestFinish(int64_t) { return ""; }

VppIoMethods memoryInput;
VppContext fuzzContext;
std::once_flag fuzzOnce;
int64_t fuzzInitResult = VPP_FAIL;

}  // namespace

int64_t vpp_fuzzOne(const uint8_t* data, size_t size) {
  std::call_once(fuzzOnce, [] {
    vpp_setMemoryMethods(&memoryInput);
    fuzzContext.inputMethods = &memoryInput;
    fuzzContext.digestStart = noDigestStart;
    fuzzContext.digestAdd = noDigestAdd;
    fuzzContext.digestFinish = noDigestFinish;
    fuzzInitResult = VPPInit(&fuzzContext);
  });
  if (fuzzInitResult) return fuzzInitResult;
  VppMemStream* mem = vpp_memOpen(data, static_cast<int64_t>(size));
  if (!mem) return VPP_MISSING;
  VppDocument doc;
  int64_t result = VPPInitDoc(&doc, &fuzzContext, reinterpret_cast<int64_t>(mem));
  vpp_freeDocTables(&doc);
  vpp_memClose(mem);
  return result;
}

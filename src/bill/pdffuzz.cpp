// One entry for fuzzing the reader: the bytes as a memory source, set up, read
// the signed-bill object and its digest when there is one, free.
#include "bill/pdffuzz.h"

#include <mutex>

#include "bill/pdfparser.h"
#include "bill/signedbill.h"

namespace {

// No digest work here: the reader's input handling is what is exercised, and
// the crypto library need not be present in a fuzzing build. The finished
// "hash" is a fixed text so that the digest reading runs on.
int64_t noDigestStart(int64_t) { return 1; }
int64_t noDigestAdd(int64_t, const void*, int64_t) { return 1; }
std::string noDigestFinish(int64_t) { return std::string(64, '0'); }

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
  PdfContext context;
  context.parser = &fuzzContext;
  context.initialised = 1;
  VLDocument doc;
  int64_t result = VLInitDoc(&doc, &context, reinterpret_cast<int64_t>(mem));
  if (result == 0) {
    // The digest of a signed document: its object, the hash without the
    // digest text, the Base64 and the JSON inside.
    if (VLParseDoc(&doc) == VL_VALID) (void)VLGetDigestValue(&doc, "Cipher");
  }
  VPPFreeDoc(&doc);
  vpp_memClose(mem);
  return result;
}

// libFuzzer target of the PDF reader: every input is a whole document in memory.
#include <cstddef>
#include <cstdint>

#include "bill/pdffuzz.h"
#include "bill/pdfparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vpp_fuzzOne(data, size);
  return 0;
}

#ifdef VPP_FUZZ_NO_DIGEST
// The fuzz build leaves the crypto binding out; the entry installs its own
// callbacks, so these defaults are never called.
int64_t vpp_digestStart(int64_t) { return 0; }
int64_t vpp_digestAdd(int64_t, const void*, int64_t) { return 0; }
std::string vpp_digestFinish(int64_t) { return ""; }
#endif

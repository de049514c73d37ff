// libFuzzer target of the PDF reader: every input is a whole document in memory.
#include <cstddef>
#include <cstdint>

#include "bill/pdffuzz.h"
#include "bill/pdfparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vpp_fuzzOne(data, size);
  return 0;
}

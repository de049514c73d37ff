// libFuzzer target of the update check's JSON reader: every input is a whole update information text, read by both readers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/update/jsontree_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string difference = updatejson_compare::readersDisagree(text);
  if (!difference.empty()) {
    std::fprintf(stderr, "readers disagree: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}

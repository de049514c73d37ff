// Fuzzing entry of the PDF reader, shared by the libFuzzer target and the mutation test.
#pragma once
#include <cstddef>
#include <cstdint>

// Reads `data` as a whole document (memory source, set-up, free); the result
// code of the set-up. Never crashes, hangs or allocates without bound.
int64_t vpp_fuzzOne(const uint8_t* data, size_t size);

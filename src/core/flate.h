// Flate decoding with zlib opened by name at run time (for compressed PDF streams).
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

// Opens "libz.so.1" and resolves inflateInit_, inflate and inflateEnd once per
// process. 1 when the library is usable, 0 otherwise (logged at CRIT); a failed
// load is tried again by the next call.
int64_t loadZlib();

// Inflates one zlib stream. On success *result is 0, *outLength the decoded
// length and the bytes are returned; otherwise nothing is returned and
// *result is 99 (data that cannot be inflated, cut off or corrupt) or 68 (no
// memory for the output). Missing arguments, a length of 0 or a library that
// cannot be loaded return nothing and leave *outLength and *result alone.
// A `maxOutput` above 0 caps the decoded length: the length is measured first
// (inflating twice), and data that inflates past the cap is 99 without its
// output ever being held.
std::optional<std::vector<uint8_t>> MiniZip_flateDecode(const void* source, int64_t length, int64_t* outLength,
                                                        int64_t* result, int64_t maxOutput = 0);

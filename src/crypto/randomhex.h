// Random bytes from the crypto library's cryptographic source, as hex text.
#pragma once
#include <cstdint>
#include <string>

// bits / 4 upper-case hex digits of fresh random bytes; "" with code 0 for 0
// bits, "" with 77 for a count not divisible by 8, "" with the code on failure.
std::string GenerateRandomHEX(int64_t bits, int64_t* error = nullptr);

// count random bytes (0 to 2048) written in `encoding`; on 0 *out holds the
// library's block (a NUL-terminated text for hex) and *outLength its announced length.
[[nodiscard]] int64_t ccGenerateRandom(int64_t count, int64_t encoding, std::string* out, int64_t* outLength);

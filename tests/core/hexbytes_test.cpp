// The hex codec the chunk cipher and the crypto library send every byte of a file through.
#include "core/hexbytes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <string>

namespace {

std::string slowHex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02X", c);
    out += two;
  }
  return out;
}

// Every length up to past the widest step (and its tails), each checked
// against a plain byte-by-byte writing; every character that is not a hex
// digit refused at every position, lower-case digits taken.
TEST(HexBytes, RoundTripsEveryLengthAndRefusesEveryNonDigit) {
  std::mt19937 gen(5);
  for (size_t n = 0; n <= 100; ++n) {
    SCOPED_TRACE(n);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    std::string hex(2 * n, '\0');
    hexFromBytes(bytes.data(), n, hex.data());
    ASSERT_EQ(hex, slowHex(bytes));
    std::string back(n, '\0');
    ASSERT_TRUE(bytesFromHex(hex.data(), n, back.data()));
    ASSERT_EQ(back, bytes);
    std::string lower = hex;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(bytesFromHex(lower.data(), n, back.data()));
    ASSERT_EQ(back, bytes);
    if (n != 0 && n != 1 && n != 16 && n != 33 && n != 64 && n != 100) continue;  // the refusals at a few lengths
    for (size_t at = 0; at < 2 * n; ++at) {
      for (int c = 0; c < 256; ++c) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        std::string spoilt = hex;
        spoilt[at] = static_cast<char>(c);
        ASSERT_EQ(bytesFromHex(spoilt.data(), n, back.data()), digit) << "position " << at << " character " << c;
      }
    }
  }
}

}  // namespace

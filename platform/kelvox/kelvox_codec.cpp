// Hex and z-base-32 encodings and the ccEncodeBytes / ccDecodeBytes entry points.
#include <array>
#include <cstring>

#include "kelvox_internal.h"

namespace kx {
namespace {

// Converts bytes to text and back in two encodings, chosen by a code that callers check with
// validEncoding first. Each direction pairs a size function with a writer that does no bounds
// checks, so encodedChars or decodedSize must run before encodeTo or decodeTo to size the buffer.
// The two C entry points follow that order and put checkOut between the steps, which also answers
// size queries.
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kZBase32[] = "ybndrfg8ejkmcpqxot1uwisza345h769";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Value of a z-base-32 character; upper-case letters are read like lower-case.
int zbase32Value(char c) {
  // Built once on first use; -1 marks characters outside the alphabet.
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 32; ++i) {
      unsigned char ch = static_cast<unsigned char>(kZBase32[i]);
      t[ch] = static_cast<int8_t>(i);
      if (ch >= 'a' && ch <= 'z') t[ch - 'a' + 'A'] = static_cast<int8_t>(i);
    }
    return t;
  }();
  // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
  return table[static_cast<unsigned char>(c)];
}

}  // namespace

bool validEncoding(int64_t encoding) { return encoding == KX_ENC_HEX || encoding == KX_ENC_ZBASE32; }

size_t encodedChars(int64_t encoding, size_t n) {
  // Rounds up to whole 5-bit groups: 20 bytes are 160 bits and give 32 characters, 32 bytes are
  // 256 bits and give 52. The terminator is not counted.
  if (encoding == KX_ENC_ZBASE32) return (n * 8 + 4) / 5;
  return n * 2;
}

// Writes encodedChars(encoding, n) characters plus a terminating zero, so `out` needs one more
// than that count.
void encodeTo(int64_t encoding, const uint8_t* data, size_t n, char* out) {
  if (encoding == KX_ENC_ZBASE32) {
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
      // Old bits shifted off the top of acc have already been written; fewer than 5 are pending
      // here.
      acc = (acc << 8) | data[i];
      bits += 8;
      while (bits >= 5) {
        bits -= 5;
        *out++ = kZBase32[(acc >> bits) & 31];
      }
    }
    // Pads the last group with zero bits on the right: the single byte 0xFF gives 31 ('9'), then
    // its last three bits become 28 ('h').
    if (bits > 0) *out++ = kZBase32[(acc << (5 - bits)) & 31];
  } else {
    for (size_t i = 0; i < n; ++i) {
      *out++ = kHexDigits[data[i] >> 4];
      *out++ = kHexDigits[data[i] & 15];
    }
  }
  *out = '\0';
}

std::string encode(int64_t encoding, const uint8_t* data, size_t n) {
  // The extra character takes encodeTo's terminator and is dropped again below.
  std::string s(encodedChars(encoding, n) + 1, '\0');
  encodeTo(encoding, data, n, s.data());
  s.pop_back();
  return s;
}

// Rounds down for z-base-32, so 2 characters (10 bits) give 1 byte. Odd hex lengths are refused,
// which lets decodeTo read digits in pairs.
bool decodedSize(int64_t encoding, size_t chars, size_t* bytes) {
  if (encoding == KX_ENC_ZBASE32) {
    *bytes = chars * 5 / 8;
    return true;
  }
  if (chars % 2) return false;
  *bytes = chars / 2;
  return true;
}

// On a bad character, the bytes decoded before it are already in `out`.
bool decodeTo(int64_t encoding, const char* text, size_t chars, uint8_t* out) {
  if (encoding == KX_ENC_ZBASE32) {
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < chars; ++i) {
      int v = zbase32Value(text[i]);
      if (v < 0) return false;
      acc = (acc << 5) | static_cast<uint32_t>(v);
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        *out++ = static_cast<uint8_t>(acc >> bits);
      }
    }
    return true;  // the zero bits that pad the last group are dropped
  }
  for (size_t i = 0; i < chars; i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out++ = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// An odd length leaves `out` untouched; a bad digit leaves it resized and partly filled.
bool decodeHex(std::string_view hex, std::vector<uint8_t>* out) {
  size_t n = 0;
  if (!decodedSize(KX_ENC_HEX, hex.size(), &n)) return false;
  out->resize(n);
  return decodeTo(KX_ENC_HEX, hex.data(), hex.size(), out->data());
}

}  // namespace kx

using namespace kx;

extern "C" int64_t ccEncodeBytes(const void* data, int64_t len, int64_t encoding, char* out, int64_t* outLen) {
  clearError();
  if (len < 0 || (len > 0 && !data)) return fail(KX_INVALID, "no data or a negative length");
  if (!validEncoding(encoding)) return fail(KX_INVALID, "unknown encoding " + std::to_string(encoding));
  const size_t n = static_cast<size_t>(len);
  // The reported size includes the terminator: 20 bytes in hex need 41.
  int64_t rc = checkOut(out, outLen, static_cast<int64_t>(encodedChars(encoding, n) + 1));
  if (rc) return rc;
  encodeTo(encoding, static_cast<const uint8_t*>(data), n, out);
  *outLen = static_cast<int64_t>(encodedChars(encoding, n) + 1);
  return KX_OK;
}

extern "C" int64_t ccDecodeBytes(const char* text, int64_t encoding, void* out, int64_t* outLen) {
  clearError();
  if (!text) return fail(KX_INVALID, "no text");
  if (!validEncoding(encoding)) return fail(KX_INVALID, "unknown encoding " + std::to_string(encoding));
  const size_t chars = std::strlen(text);
  size_t bytes = 0;
  if (!decodedSize(encoding, chars, &bytes)) return fail(KX_INVALID, "odd number of hex digits");
  // Size queries return here, before the characters are checked against the alphabet.
  int64_t rc = checkOut(out, outLen, static_cast<int64_t>(bytes));
  if (rc) return rc;
  if (!decodeTo(encoding, text, chars, static_cast<uint8_t*>(out)))
    return fail(KX_INVALID, "character outside the encoding's alphabet");
  *outLen = static_cast<int64_t>(bytes);
  return KX_OK;
}

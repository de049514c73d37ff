/*
 * Converts bytes to upper-case hex digits and back, taking the widest step that fits first. On
 * x86-64 a 32-byte AVX2 loop runs when the processor has it, then a 16-byte SSE2 loop, then a
 * byte-by-byte loop; elsewhere the last one does it all. The loops hand on one index counted in
 * bytes, while the hex side is addressed at twice that index. Decoding gathers non-digits in a
 * mask that is tested after each vector loop, so output may already be written when it fails.
 */
#include "core/hexbytes.h"

#include <cstdint>
#include <cstddef>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// The digit test must come before the case fold: OR with 0x20 turns control characters 0x10 to
// 0x19 into '0' to '9', which would then pass as digits.
int digitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<unsigned char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

#if defined(__x86_64__)
// The 16 nibbles of a register as upper-case digits.
inline __m128i digitsOf(__m128i nibbles) {
  // 'A' - '0' - 10 is 7, the gap between '9' and 'A' in ASCII. Nibble 11 gives 11 + 48 + 7 = 66,
  // 'B'; nibbles up to 9 get no gap added.
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('A' - '0' - 10));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
}

// The values of 16 digits; `bad` gains a set byte for each non-digit.
inline __m128i valuesOf(__m128i c, __m128i* bad) {
  const __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
  // An unsigned d equals min(d, 9) just when it is at most 9. Characters below '0' wrap round to
  // large values and fail too, so one comparison checks both ends of the range.
  const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
  const __m128i l = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(5)), l);
  *bad = _mm_or_si128(*bad, _mm_andnot_si128(_mm_or_si128(isDigit, isLetter), _mm_set1_epi8(-1)));
  // A character passes at most one of the two tests, so the OR merges without mixing; a non-digit
  // yields 0.
  return _mm_or_si128(_mm_and_si128(isDigit, d), _mm_and_si128(isLetter, _mm_add_epi8(l, _mm_set1_epi8(10))));
}

// Eight pairs of digit values (first the high nibble) as eight bytes in 16-bit lanes.
inline __m128i pairsOf(__m128i v) {
  // The first digit is the low byte of its lane. For "4F" the lane is 0x0F04: shifted left and
  // masked it gives 0x40, shifted right by 8 it gives 0x0F, together 0x4F.
  return _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 4), _mm_set1_epi16(0x00F0)), _mm_srli_epi16(v, 8));
}

// Where the processor has AVX2 (nearly every one now), 32 bytes at a time.
__attribute__((target("avx2"))) size_t hexFromBytesWide(const unsigned char* p, size_t n, char* out) {
  // The table is there twice because the shuffle looks up within each 128-bit half separately.
  const __m256i table = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E',
                                         'F', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D',
                                         'E', 'F');
  const __m256i low = _mm256_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    // The shift works on 16-bit lanes and drags in bits of the neighbouring byte; the mask removes
    // them.
    const __m256i hi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low));
    const __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(x, low));
    const __m256i a = _mm256_unpacklo_epi8(hi, lo), b = _mm256_unpackhi_epi8(hi, lo);
    // Unpacking also stays within halves: a holds the digits of bytes 0-7 and 16-23, b those of
    // 8-15 and 24-31. 0x20 joins the low halves and 0x31 the high ones, restoring the order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 32), _mm256_permute2x128_si256(a, b, 0x31));
  }
  return i;
}

// The same range tests as valuesOf, but each pair of digits is also joined, leaving one byte value
// in each 16-bit lane.
__attribute__((target("avx2"))) inline __m256i valuesWide(__m256i c, __m256i* bad) {
  const __m256i d = _mm256_sub_epi8(c, _mm256_set1_epi8('0'));
  const __m256i isDigit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
  const __m256i l = _mm256_sub_epi8(_mm256_or_si256(c, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
  const __m256i isLetter = _mm256_cmpeq_epi8(_mm256_min_epu8(l, _mm256_set1_epi8(5)), l);
  *bad = _mm256_or_si256(*bad, _mm256_andnot_si256(_mm256_or_si256(isDigit, isLetter), _mm256_set1_epi8(-1)));
  const __m256i v =
      _mm256_or_si256(_mm256_and_si256(isDigit, d), _mm256_and_si256(isLetter, _mm256_add_epi8(l, _mm256_set1_epi8(10))));
  return _mm256_maddubs_epi16(v, _mm256_set1_epi16(0x0110));  // high nibble * 16 + low nibble
}

// The bytes decoded so far (a multiple of 32), or SIZE_MAX on a non-digit.
__attribute__((target("avx2"))) size_t bytesFromHexWide(const unsigned char* h, size_t n, unsigned char* o) {
  __m256i bad = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i a = valuesWide(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 2 * i)), &bad);
    const __m256i b = valuesWide(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 2 * i + 32)), &bad);
    // Packing interleaves the halves of a and b; 0xD8 swaps the two middle quarters back. Lane
    // values are at most 255, so the saturating pack alters nothing.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
  }
  return _mm256_movemask_epi8(bad) != 0 ? SIZE_MAX : i;
}

// The AVX2 functions may run only behind this test, as a processor without those instructions
// would fault on them.
const bool haveWide = __builtin_cpu_supports("avx2");
#endif

}  // namespace

void hexFromBytes(const void* data, size_t n, char* out) {
  const auto* p = static_cast<const unsigned char*>(data);
  size_t i = 0;
#if defined(__x86_64__)
  if (haveWide) i = hexFromBytesWide(p, n, out);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), _mm_set1_epi8(0x0F));
    const __m128i lo = _mm_and_si128(x, _mm_set1_epi8(0x0F));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), digitsOf(_mm_unpacklo_epi8(hi, lo)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), digitsOf(_mm_unpackhi_epi8(hi, lo)));
  }
#endif
  // Takes what the vector loops left: with AVX2 and n = 50, bytes 0-31 go wide, 32-47 in one
  // 16-byte step and the last 2 here.
  for (; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
}

bool bytesFromHex(const char* hex, size_t n, void* out) {
  auto* o = static_cast<unsigned char*>(out);
  const auto* h = reinterpret_cast<const unsigned char*>(hex);
  size_t i = 0;
#if defined(__x86_64__)
  // The assignment also sets where the next loop starts. SIZE_MAX cannot be mistaken for a
  // position, since those are multiples of 32.
  if (haveWide && (i = bytesFromHexWide(h, n, o)) == SIZE_MAX) return false;
  __m128i bad = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i a = valuesOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 2 * i)), &bad);
    const __m128i b = valuesOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 2 * i + 16)), &bad);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_packus_epi16(pairsOf(a), pairsOf(b)));
  }
  if (_mm_movemask_epi8(bad) != 0) return false;
#endif
  for (; i < n; ++i) {
    const int hi = digitValue(h[2 * i]), lo = digitValue(h[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    o[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

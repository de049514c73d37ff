// Undoes the PNG row filters and the TIFF predictor 2 of an inflated stream.
#include <cstdlib>
#include <cstring>

#include "bill/pdflog.h"
#include "bill/pdfparser.h"

namespace {

// Chooses whichever of left (a), above (b) and upper left (c) lies closest to a + b - c. The order
// of the tests matters: ties go to a, then b, as the PNG filter demands. The sums stay in int
// because p can be negative or above 255. With a=10, b=20, c=15, p is 15 and c wins.
uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

}  // namespace

// Decodes row by row, keeping the current and previous row in buffers with bpp zero bytes in
// front. Those zeros stand in for the missing left neighbours, and the zeroed previous row for the
// one above the first. Predictor 1 returns a plain copy and leaves *error unwritten.
std::optional<std::vector<uint8_t>> vpp_decodePredictor(int64_t predictor, int64_t colors, int64_t bitsPerComponent,
                                                        int64_t columns, const uint8_t* data, int64_t length,
                                                        int64_t* outLength, int64_t* error) {
  PLOG(LL_VERB, "predictor [" + std::to_string(predictor) + "], colors [" + std::to_string(colors) +
                    "], bitsPerPixel [" + std::to_string(bitsPerComponent) + "], columns [" + std::to_string(columns) +
                    "], inLen [" + std::to_string(length) + "]");
  if (outLength) *outLength = 0;
  if (!data || length < 0) {
    if (error) *error = VPP_MISSING;
    return std::nullopt;
  }
  if (predictor == 1) {
    if (outLength) *outLength = length;
    return std::vector<uint8_t>(data, data + length);
  }
  // Row sizes come from the document: only values that make sense are taken,
  // so that a row can never be huge or empty.
  const bool bitsOk = bitsPerComponent == 1 || bitsPerComponent == 2 || bitsPerComponent == 4 ||
                      bitsPerComponent == 8 || bitsPerComponent == 16;
  // The limits also keep the size arithmetic below in range: 2^23 columns of 32 colors at 16 bits
  // give at most 2^32 bits.
  if (colors < 1 || colors > 32 || !bitsOk || columns < 1 || columns > kVppMaxRow * 8) {
    PLOG(LL_WARN, "unsupported predictor parameters: colors " + std::to_string(colors) + ", bits per component " +
                      std::to_string(bitsPerComponent) + ", columns " + std::to_string(columns));
    if (error) *error = VPP_FAIL;
    return std::nullopt;
  }
  // Distance in bytes to the left neighbour, rounded up so it is at least 1 for pixels smaller
  // than a byte. Three 8-bit colors give 3, one 1-bit color gives 1.
  const int64_t bpp = (colors * bitsPerComponent + 7) / 8;
  const int64_t dataBytes = (columns * colors * bitsPerComponent + 7) / 8;
  if (dataBytes > kVppMaxRow) {
    PLOG(LL_WARN, "predictor rows of " + std::to_string(dataBytes) + " bytes are above " + std::to_string(kVppMaxRow));
    if (error) *error = VPP_FAIL;
    return std::nullopt;
  }
  const int64_t rowLength = bpp + dataBytes;
  std::vector<uint8_t> current(static_cast<size_t>(rowLength + 1), 0), previous(static_cast<size_t>(rowLength + 1), 0);
  std::vector<uint8_t> out;
  try {
    out.reserve(static_cast<size_t>(length));
  } catch (const std::exception&) {
    PLOG(LL_CRIT, "Failed to allocate " + std::to_string(length) + " bytes of memeory");
    if (error) *error = VPP_NOMEM;
    return std::nullopt;
  }
  int64_t code = 0;
  int64_t pos = 0;
  while (pos < length) {
    int64_t type = predictor;
    if (predictor >= 10) {
      // Each PNG row names its own filter in a leading byte, so the predictor value itself does
      // not matter from 10 up. Adding 10 keeps row filter 2 (12) apart from TIFF predictor 2.
      type = data[pos] + 10;
      ++pos;
      if (pos >= length) break;
    }
    // A short last row is padded with zeros and still emitted whole. With 4-byte rows, predictor 2
    // and 6 input bytes, the output has 8 bytes, more than was reserved.
    const int64_t n = std::min(dataBytes, length - pos);
    std::memset(current.data() + bpp, 0, static_cast<size_t>(dataBytes));
    std::memcpy(current.data() + bpp, data + pos, static_cast<size_t>(n));
    pos += n;
    if (isLogLevel(LL_VERB)) PLOG(LL_VERB, "old actline: " + vpp_hexDump(current.data() + bpp, n, " "));
    // The loop below adds whole bytes, which fits TIFF differences only when a sample is exactly
    // one byte.
    if (type == 2 && bitsPerComponent != 8) {
      PLOG(LL_CRIT, "TIFF-Predictor with " + std::to_string(bitsPerComponent) + " bits per component not supported");
      code = VPP_FAIL;
      break;
    }
    // Runs left to right in place, so a is already decoded. Sub-filtered bytes 5, 3, 255 with bpp
    // 1 become 5, 8, 7, since sums wrap at 256.
    for (int64_t i = bpp; i < rowLength; ++i) {
      const int a = current[static_cast<size_t>(i - bpp)];
      const int b = previous[static_cast<size_t>(i)];
      const int c = previous[static_cast<size_t>(i - bpp)];
      uint8_t& x = current[static_cast<size_t>(i)];
      switch (type) {
        case 2: case 11: x = static_cast<uint8_t>(x + a); break;
        case 12: x = static_cast<uint8_t>(x + b); break;
        case 13: x = static_cast<uint8_t>(x + (a + b) / 2); break;
        case 14: x = static_cast<uint8_t>(x + paeth(a, b, c)); break;
        default: break;
      }
    }
    if (isLogLevel(LL_VERB)) PLOG(LL_VERB, "new actline: " + vpp_hexDump(current.data() + bpp, dataBytes, " "));
    // The filters refer to the decoded row above, so the copy must follow the loop.
    previous = current;
    try {
      out.insert(out.end(), current.begin() + bpp, current.begin() + rowLength);
    } catch (const std::exception&) {
      PLOG(LL_CRIT, "Failed to allocate " + std::to_string(out.size() + static_cast<size_t>(dataBytes)) +
                        " bytes of memeory");
      code = VPP_NOMEM;
      break;
    }
  }
  if (error) *error = code;
  if (code) return std::nullopt;
  if (outLength) *outLength = static_cast<int64_t>(out.size());
  PLOG(LL_VERB, "Result code was: " + std::to_string(code) + ". Returning " + std::to_string(out.size()) + " bytes.");
  return out;
}

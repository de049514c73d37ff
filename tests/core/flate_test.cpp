// Inflating with the zlib loaded by name: short and highly expanding streams, broken data and missing arguments.
#include <zlib.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/flate.h"

namespace {

// compressBound gives the largest size the packed data can reach. compress2 overwrites `size` with
// the real one, and the vector is cut to that, so no unused bytes follow the stream.
std::vector<uint8_t> deflateText(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9), Z_OK);
  out.resize(size);
  return out;
}

std::string asText(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Flate, LoadsZlibByName) { EXPECT_EQ(loadZlib(), 1); }

TEST(Flate, DecodesShortAndHighlyExpandingStreams) {
  std::string big(5 * 1024 * 1024, 'a');  // compresses about a thousandfold
  for (const std::string& text : {std::string("Hello, flate!"), std::string(), big}) {
    auto packed = deflateText(text);
    // Both start at -1, so a call that leaves them unwritten cannot pass. For the empty text the
    // result must still be present, with length 0.
    int64_t len = -1, rc = -1;
    auto out = MiniZip_flateDecode(packed.data(), static_cast<int64_t>(packed.size()), &len, &rc);
    ASSERT_TRUE(out) << text.size();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(len, static_cast<int64_t>(text.size()));
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 5 MiB of text.
    EXPECT_TRUE(asText(*out) == text) << text.size();
  }
}

TEST(Flate, TruncatedOrRandomDataFails) {
  auto packed = deflateText("The quick brown fox jumps over the lazy dog, again and again and again.");
  std::vector<uint8_t> random(200);
  // The fixed seed makes the bytes the same on each run.
  std::mt19937 gen(7);
  for (auto& b : random) b = static_cast<uint8_t>(gen());
  // The low four bits of the first byte name the method, and zlib streams use 8 there, not 2.
  random[0] = 0x12;  // not a zlib header
  // The first half of a good stream starts correctly but never reaches its end. It must be refused
  // with 99 and length 0, not returned as partial text.
  for (const auto& data : {std::vector<uint8_t>(packed.begin(), packed.begin() + packed.size() / 2), random}) {
    int64_t len = -1, rc = -1;
    EXPECT_FALSE(MiniZip_flateDecode(data.data(), static_cast<int64_t>(data.size()), &len, &rc));
    EXPECT_EQ(rc, 99);
    EXPECT_EQ(len, 0);
  }
}

TEST(Flate, OutputCapRefusesDataThatInflatesPastIt) {
  auto packed = deflateText(std::string(1 << 20, 'a'));
  // The data inflates to 1048576 bytes. A cap of exactly that size passes, one byte less is
  // refused.
  for (int64_t cap : {int64_t{1} << 20, (int64_t{1} << 20) - 1, int64_t{4096}}) {
    int64_t len = -1, rc = -1;
    auto out = MiniZip_flateDecode(packed.data(), static_cast<int64_t>(packed.size()), &len, &rc, cap);
    if (cap >= (int64_t{1} << 20)) {
      ASSERT_TRUE(out);
      EXPECT_EQ(len, int64_t{1} << 20);
    } else {
      EXPECT_FALSE(out) << cap;
      EXPECT_EQ(rc, 99) << cap;
    }
  }
}

TEST(Flate, MissingArgumentsWriteNothing) {
  auto packed = deflateText("x");
  // -7 is a value none of the calls would write, so finding it afterwards shows that the arguments
  // are checked before any output is touched.
  int64_t len = -7, rc = -7;
  EXPECT_FALSE(MiniZip_flateDecode(packed.data(), 0, &len, &rc));
  EXPECT_FALSE(MiniZip_flateDecode(nullptr, 5, &len, &rc));
  EXPECT_FALSE(MiniZip_flateDecode(packed.data(), 5, nullptr, &rc));
  EXPECT_FALSE(MiniZip_flateDecode(packed.data(), 5, &len, nullptr));
  EXPECT_EQ(len, -7);
  EXPECT_EQ(rc, -7);
}

}  // namespace

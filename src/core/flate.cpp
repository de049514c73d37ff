#include "core/flate.h"

#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "core/log.h"
#include "core/owners.h"
#include "core/result.h"

namespace {

constexpr const char* kZlibName = "libz.so.1";
// Any 1.x library accepts a stream record announced with this version.
constexpr const char* kZlibVersion = "1.2.3";

using InflateInitFn = int (*)(z_stream*, const char*, int);
using InflateFn = int (*)(z_stream*, int);
using InflateEndFn = int (*)(z_stream*);

struct Zlib {
  void* handle = nullptr;
  InflateInitFn initFn = nullptr;
  InflateFn inflateFn = nullptr;
  InflateEndFn endFn = nullptr;
};

// Written once, under the mutex; a loaded library is never unloaded, so the
// resolved addresses stay valid for the whole run.
std::mutex zlibMutex;
Zlib zlib;
bool zlibLoaded = false;

bool currentZlib(Zlib* out) {
  std::lock_guard<std::mutex> lock(zlibMutex);
  if (!zlibLoaded) return false;
  *out = zlib;
  return true;
}

// Inflates the whole stream into a small scratch block only to learn its
// length: 0 with *total set, 99 for data that cannot be inflated or that
// goes beyond `limit` bytes. Nothing the size of the output is allocated.
int64_t measureInflated(const Zlib& z, const uint8_t* in, int64_t length, size_t limit, size_t* total) {
  z_stream stream{};
  if (z.initFn(&stream, kZlibVersion, static_cast<int>(sizeof(z_stream))) != Z_OK) return RC_FAILURE;
  uint8_t scratch[16384];
  int64_t inLeft = length;
  int last = Z_OK;
  while (true) {
    if (stream.avail_in == 0 && inLeft > 0) {
      uInt slice = static_cast<uInt>(std::min<int64_t>(inLeft, 1 << 30));
      stream.next_in = const_cast<Bytef*>(in + (length - inLeft));
      stream.avail_in = slice;
      inLeft -= slice;
    }
    stream.next_out = scratch;
    stream.avail_out = sizeof scratch;
    last = z.inflateFn(&stream, Z_NO_FLUSH);
    if (stream.total_out > limit) break;
    if (last == Z_STREAM_END) break;
    if (last != Z_OK && !(last == Z_BUF_ERROR && stream.avail_out == 0)) break;
    if (last == Z_BUF_ERROR && stream.avail_in == 0 && inLeft == 0) break;
  }
  *total = static_cast<size_t>(stream.total_out);
  z.endFn(&stream);
  return last == Z_STREAM_END && *total <= limit ? 0 : 99;
}

}  // namespace

int64_t loadZlib() {
  std::lock_guard<std::mutex> lock(zlibMutex);
  if (zlibLoaded) return 1;
  LoadedLibrary lib(kZlibName, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    VLOG(LL_CRIT, std::string("Can not open ") + kZlibName);
    return 0;
  }
  Zlib z;
  if (!lib.symbol("inflateInit_", z.initFn) || !lib.symbol("inflate", z.inflateFn) ||
      !lib.symbol("inflateEnd", z.endFn)) {
    VLOG(LL_CRIT, std::string("Can not open ") + kZlibName);
    return 0;
  }
  z.handle = lib.release();
  zlib = z;
  zlibLoaded = true;
  return 1;
}

std::optional<std::vector<uint8_t>> MiniZip_flateDecode(const void* source, int64_t length, int64_t* outLength,
                                                        int64_t* result, int64_t maxOutput) {
  Zlib z;
  if (!currentZlib(&z)) {
    if (!loadZlib()) return std::nullopt;
    if (!currentZlib(&z)) return std::nullopt;
  }
  if (!source || length <= 0 || !outLength || !result) return std::nullopt;
  *outLength = 0;

  // Under a cap the length is learnt first, so that data which inflates past
  // it is refused without its output ever being held.
  if (maxOutput > 0) {
    size_t total = 0;
    if (measureInflated(z, static_cast<const uint8_t*>(source), length, static_cast<size_t>(maxOutput), &total)) {
      *result = 99;
      return std::nullopt;
    }
    std::vector<uint8_t> exact;
    try {
      exact.resize(total);
    } catch (const std::exception&) {
      *result = 68;
      return std::nullopt;
    }
    z_stream stream{};
    if (z.initFn(&stream, kZlibVersion, static_cast<int>(sizeof(z_stream))) != Z_OK) {
      *result = 99;
      return std::nullopt;
    }
    const auto* in = static_cast<const uint8_t*>(source);
    int64_t inLeft = length;
    int last = Z_OK;
    // One byte more than measured lets the end of the stream be reached.
    uint8_t spare = 0;
    while (true) {
      if (stream.avail_in == 0 && inLeft > 0) {
        uInt slice = static_cast<uInt>(std::min<int64_t>(inLeft, 1 << 30));
        stream.next_in = const_cast<Bytef*>(in + (length - inLeft));
        stream.avail_in = slice;
        inLeft -= slice;
      }
      size_t used = static_cast<size_t>(stream.total_out);
      if (used < total) {
        stream.next_out = exact.data() + used;
        stream.avail_out = static_cast<uInt>(std::min<size_t>(total - used, 1u << 30));
      } else {
        stream.next_out = &spare;
        stream.avail_out = 1;
      }
      last = z.inflateFn(&stream, Z_NO_FLUSH);
      if (last == Z_STREAM_END || stream.total_out > total) break;
      if (last != Z_OK && last != Z_BUF_ERROR) break;
      if (last == Z_BUF_ERROR && stream.avail_in == 0 && inLeft == 0) break;
    }
    const bool whole = last == Z_STREAM_END && stream.total_out == total;
    z.endFn(&stream);
    if (!whole) {
      *result = 99;
      return std::nullopt;
    }
    *outLength = static_cast<int64_t>(total);
    *result = 0;
    return exact;
  }

  z_stream stream{};
  int rc = z.initFn(&stream, kZlibVersion, static_cast<int>(sizeof(z_stream)));
  if (rc != Z_OK) {
    VLOG(LL_CRIT, "inflateInit_ failed with ec: " + std::to_string(rc) +
                      " z_stream size is: " + std::to_string(sizeof(z_stream)));
    *result = 99;
    return std::nullopt;
  }

  std::vector<uint8_t> out;
  const auto* in = static_cast<const uint8_t*>(source);
  int64_t inLeft = length;
  auto feedInput = [&] {
    // zlib counts in 32 bits: larger inputs go in slices.
    if (stream.avail_in == 0 && inLeft > 0) {
      uInt slice = static_cast<uInt>(std::min<int64_t>(inLeft, 1 << 30));
      stream.next_in = const_cast<Bytef*>(in + (length - inLeft));
      stream.avail_in = slice;
      inLeft -= slice;
    }
  };
  auto grow = [&](size_t extra) -> bool {
    size_t used = static_cast<size_t>(stream.total_out);
    try {
      out.resize(out.size() + extra);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    stream.next_out = out.data() + used;
    stream.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, 1u << 30));
    return true;
  };

  feedInput();
  if (!grow(static_cast<size_t>(std::min<int64_t>(length, int64_t{1} << 28)) * 3)) {
    z.endFn(&stream);
    *result = 68;
    return std::nullopt;
  }
  int last = Z_OK;
  while (true) {
    last = z.inflateFn(&stream, Z_NO_FLUSH);
    if (last == Z_STREAM_END) break;
    if (last == Z_NEED_DICT || last == Z_STREAM_ERROR || last == Z_DATA_ERROR || last == Z_MEM_ERROR) break;
    feedInput();
    size_t used = static_cast<size_t>(stream.total_out);
    if (stream.avail_out == 0 || used == out.size()) {
      // The output area is full: grow it by three times the input still to
      // come, and at least by its own size, so that data which expands a lot
      // is delivered whole.
      int64_t remaining = inLeft + stream.avail_in;
      size_t step = std::max(static_cast<size_t>(std::min<int64_t>(remaining, int64_t{1} << 28)) * 3, out.size());
      if (!grow(step)) {
        z.endFn(&stream);
        *result = 68;
        return std::nullopt;
      }
      continue;
    }
    if (last == Z_BUF_ERROR && stream.avail_in == 0 && inLeft == 0) break;  // the data ended early
  }
  size_t total = static_cast<size_t>(stream.total_out);
  z.endFn(&stream);
  if (last != Z_STREAM_END) {
    *result = 99;
    return std::nullopt;
  }
  out.resize(total);
  *outLength = static_cast<int64_t>(total);
  *result = 0;
  return out;
}

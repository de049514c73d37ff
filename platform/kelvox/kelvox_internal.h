// Shared pieces inside libkelvox.so: per-thread error text, the size-query rule, encodings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvox_api.h"

namespace kx {

// Sets the calling thread's last error text and returns `code`.
int64_t fail(int64_t code, std::string text);
// Clears the calling thread's last error text (start of every entry point).
void clearError();

// The size-query rule: with out == nullptr stores `need` and answers 68
// (nothing else happens); with a buffer smaller than `need` the same, plus an
// error text; otherwise 0 and the caller fills the buffer.
int64_t checkOut(const void* out, int64_t* outLen, int64_t need);

// Reads until `n` bytes are in or the file ends: from `offset` when it is 0
// or more (pread), else from the file's position. -1 with errno on failure.
long readFull(int fd, uint8_t* buf, size_t n, long long offset = -1);

// Case-insensitive comparison of ASCII names.
bool sameName(std::string_view a, std::string_view b);

// Encodings 20 (upper-case hex) and 21 (z-base-32).
bool validEncoding(int64_t encoding);
// Characters of the encoded form of n bytes, without the NUL.
size_t encodedChars(int64_t encoding, size_t n);
// Writes the encoded form of the bytes and a NUL; `out` holds encodedChars + 1.
void encodeTo(int64_t encoding, const uint8_t* data, size_t n, char* out);
std::string encode(int64_t encoding, const uint8_t* data, size_t n);
// Bytes that `chars` characters decode to; false when that many characters
// cannot be a whole encoding (an odd count of hex digits).
bool decodedSize(int64_t encoding, size_t chars, size_t* bytes);
// Decodes exactly `chars` characters into `out` (decodedSize bytes); false on a
// character outside the alphabet.
bool decodeTo(int64_t encoding, const char* text, size_t chars, uint8_t* out);
bool decodeHex(std::string_view hex, std::vector<uint8_t>* out);

// Reads a NUL-terminated text argument; null reads as "".
inline std::string_view arg(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// Overwrites memory that held key material or plaintext.
void wipe(void* p, size_t n);

// Wipes what a thread's part of a file cipher leaves outside the library's
// buffers: the vector registers its last blocks stay in, and the stack below
// the caller, where the dynamic linker saves those registers as it resolves a
// symbol on its first call (so does the kernel for a signal). Called from
// the outermost frame of the library's work on that thread, as that work ends.
void scrubThread();

}  // namespace kx

// Bytes to upper-case hex digits and back, at memory speed: the chunk cipher
// hands every byte of a file to the crypto library's byte cipher, which takes
// and gives hex, so these run over each byte twice.
#pragma once
#include <cstddef>

// Writes the 2 * n upper-case hex digits of the bytes to `out` (no NUL).
void hexFromBytes(const void* data, size_t n, char* out);

// Decodes 2 * n hex digits (either case) into n bytes at `out`; false, with
// `out` written partly, when a character is no hex digit.
[[nodiscard]] bool bytesFromHex(const char* hex, size_t n, void* out);

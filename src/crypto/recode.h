// Recoding of byte strings between the crypto library's text encodings (hex 20, z-base-32 21).
#pragma once
#include <cstdint>
#include <string>

// The bytes that `text` encodes in fromEncoding, written in toEncoding; "" on
// failure (code in *error) and for an empty text (error left as it was).
std::string ccRecodeString(const std::string& text, int64_t fromEncoding, int64_t toEncoding, int64_t* error);

// Hex to z-base-32 (box uids); "" on failure with the code in *error.
std::string hexToZBase32(const std::string& hex, int64_t* error = nullptr);

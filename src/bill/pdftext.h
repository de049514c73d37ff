// Small texts the PDF reader's parts share: object keys, characters in log
// lines and trimming.
#pragma once
#include <cstdint>
#include <string>

// The key of an indirect object in the reader's tables: "<number>_<generation>".
inline std::string keyOf(int64_t number, int64_t generation) {
  return std::to_string(number) + "_" + std::to_string(generation);
}

// A character read from the source as a log line shows it; "EOF" for the end.
inline std::string charText(int64_t c) { return c < 0 ? std::string("EOF") : std::string(1, static_cast<char>(c)); }

// The text without every leading and trailing `c`.
inline std::string stripAll(std::string text, char c) {
  size_t b = text.find_first_not_of(c);
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(c);
  return text.substr(b, e - b + 1);
}

// Names for the cases of parameterized tests.
#pragma once
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace vt {

// A parameterized case's name: its index, then the letters and digits of a
// text that tells the case apart (anything else becomes "_", at most 48
// characters). Unique, and usable as it stands with ctest -R or --gtest_filter,
// where the default would print the parameter's bytes.
inline std::string caseName(size_t index, std::string_view text) {
  std::string name = "c" + std::to_string(index);
  if (!text.empty()) name += "_";
  for (char c : text.substr(0, 48)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace vt

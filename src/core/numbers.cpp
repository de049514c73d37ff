#include "core/numbers.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/strings.h"

std::string NumberText(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10f", value);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

namespace {

// A whole number of tenths below a million as NumberText writes its value
// ("12.3", "12"): the file lists write a size per row, a hundred thousand
// rows at a time, and formatting a double costs more than the rest of the row.
// Below a million tenths, the ten decimals NumberText prints of t / 10 are
// the tenth's digit and zeros.
constexpr double kPlainTenths = 1e6;
std::string tenthsText(int64_t tenths) {
  char buf[16];
  char* end = buf + sizeof buf;
  char* p = end;
  const int64_t tenth = tenths % 10;
  if (tenth) {
    *--p = static_cast<char>('0' + tenth);
    *--p = '.';
  }
  int64_t whole = tenths / 10;
  do {
    *--p = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole);
  return std::string(p, end);
}

// NumberText of r / 10 for a whole r.
std::string tenthsOf(double r) {
  if (r >= 0 && r < kPlainTenths) return tenthsText(static_cast<int64_t>(r));
  return NumberText(r / 10.0);
}

}  // namespace

std::string FormatSize(double base, double bytes) {
  auto oneDecimal = [](double v) { return tenthsOf(std::round(v * 10.0)); };
  if (bytes < base) {
    if (bytes >= 0 && bytes == std::floor(bytes) && bytes * 10 < kPlainTenths) return tenthsOf(bytes * 10) + " B";
    return NumberText(bytes) + " B";
  }
  if (bytes < base * base) return oneDecimal(bytes / base) + " KB";
  if (bytes < base * base * base) return oneDecimal(bytes / base / base) + " MB";
  return oneDecimal(bytes / base / base / base) + " GB";
}

std::string FormatSize1024(double bytes) { return FormatSize(1024.0, bytes); }

namespace {

std::string normaliseVersion(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == 'V' || c == 'v') continue;
    out += (c == '-' || c == '_') ? '.' : c;
  }
  return out;
}

std::vector<std::string> fields(const std::string& v) { return splitOn(v, '.'); }

// Leading decimal digits of a field; anything else reads as 0. Saturates
// instead of overflowing.
int64_t fieldNumber(const std::string& f) {
  int64_t n = 0;
  for (char c : f) {
    if (c < '0' || c > '9') break;
    int d = c - '0';
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

int64_t CompareVersions(std::string_view a, std::string_view b) {
  std::vector<std::string> fa = fields(normaliseVersion(a)), fb = fields(normaliseVersion(b));
  for (size_t m = 0;; ++m) {
    std::string x = m < fa.size() ? fa[m] : "";
    std::string y = m < fb.size() ? fb[m] : "";
    if (x.empty() && y.empty()) return 0;
    int64_t nx = fieldNumber(x), ny = fieldNumber(y);
    if (nx < ny) return -1;
    if (nx > ny) return 1;
  }
}

#include "gui/toolkit/wrap.h"

namespace {

// Byte offsets of the starts of the UTF-8 sequences of s, and s.size() last.
// A stray continuation byte counts as a character of its own.
std::vector<size_t> characterStarts(std::string_view s) {
  std::vector<size_t> at;
  at.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    at.push_back(i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    size_t j = i + 1;
    while (j < s.size() && j < i + len && (static_cast<unsigned char>(s[j]) & 0xc0) == 0x80) ++j;
    i = j;
  }
  at.push_back(s.size());
  return at;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> wrapTextLines(std::string_view text, int64_t width, const TextMeasure& measureOf) {
  // One break mark for all three line ends; a blank at the end lets the last
  // word end at a blank like the others.
  std::string s;
  s.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s.push_back(text[i] == '\n' ? '\r' : text[i]);
  }
  s.push_back(' ');
  const std::vector<size_t> at = characterStarts(s);
  const size_t count = at.size() - 1;  // characters
  auto piece = [&](size_t from, size_t n) { return std::string_view(s).substr(at[from], at[from + n] - at[from]); };
  auto ch = [&](size_t i) { return s[at[i]]; };

  std::vector<std::string> lines;
  size_t q = 0;
  size_t brk = 0;  // the next break at or after q (count when none)
  bool brkKnown = false;
  // The appended blank is never a line of its own.
  while (count - q >= 2) {
    // No line reaches past the next break: search only up to it.
    if (!brkKnown || brk < q) {
      brk = q;
      while (brk < count && ch(brk) != '\r') ++brk;
      brkKnown = true;
    }
    const size_t rest = brk < count ? brk - q + 1 : count - q;
    const std::string_view line = std::string_view(s).substr(at[q], at[q + rest] - at[q]);
    auto measure = [&](std::string_view piece) { return measureOf(line, piece.size()); };
    // Largest n that fits: double until it does not, then halve the gap.
    size_t good = 0, probe = 1;
    while (probe <= rest && measure(piece(q, probe)) <= width) {
      good = probe;
      probe *= 2;
    }
    size_t bad = std::min(probe, rest + 1);
    while (bad - good > 1) {
      size_t mid = good + (bad - good) / 2;
      if (measure(piece(q, mid)) <= width)
        good = mid;
      else
        bad = mid;
    }
    // Nothing fits: one character all the same, or the line would never advance.
    size_t n = good == 0 ? 1 : good;
    size_t skip = 0;
    for (size_t i = 0; i < n; ++i)
      if (ch(q + i) == '\r') {
        n = i;
        skip = 1;
        break;
      }
    if (!skip && q + n < count && ch(q + n) == '\r') {
      skip = 1;  // the line fits right up to its break
    } else if (!skip && q + n < count && measure(piece(q, n + 1)) > width) {
      // The cut would fall inside a word: end after the last blank or hyphen
      // that fits. The blank right after the piece ends it too (it is trimmed
      // away); a hyphen there would make the line too wide.
      for (size_t k = n; k >= 1; --k) {
        char c = ch(q + k);
        if (c == ' ' || (c == '-' && k < n)) {
          n = k + 1;
          break;
        }
      }
    }
    lines.emplace_back(trimBlanks(piece(q, n)));
    q += n + skip;
  }
  return lines;
}

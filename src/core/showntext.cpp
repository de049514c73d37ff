#include "core/showntext.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/strings.h"

namespace {

// Shown by its code: every control and format character, the joiners
// too ("a\u200Db" would read as "ab").
bool hidesItself(int32_t cp) {
  return unseenKind(cp) != UnseenKind::none;
}

void appendShown(std::string& out, std::string_view text, size_t from, size_t to, int32_t cp, bool lines) {
  const bool spacing = cp == '\n' || cp == '\r' || cp == '\t';
  if (cp < 0) {
    AppendUtf8(out, 0xFFFD);
  } else if (spacing && !lines) {
    // One line, as a spreadsheet cell reads: the break or tab is a blank.
    out += ' ';
  } else if (hidesItself(cp) && !spacing) {
    char code[16];
    std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(cp));
    out += code;
  } else {
    out.append(text.substr(from, to - from));
  }
}

// Nothing to change: printable ASCII only (and, for a line, short enough).
bool plain(std::string_view text, size_t maxChars) {
  if (maxChars != 0 && text.size() > maxChars) return false;
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string shown(std::string_view text, size_t maxChars, bool lines) {
  if (plain(text, maxChars)) return std::string(text);
  // Where each character starts, and its code point (-1 for a stray byte).
  std::vector<size_t> starts;
  std::vector<int32_t> points;
  starts.reserve(text.size() + 1);
  points.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    points.push_back(nextCodePoint(text, i));
  }
  starts.push_back(text.size());
  const size_t count = points.size();
  std::string out;
  out.reserve(text.size() + 16);
  auto put = [&](size_t first, size_t last) {
    for (size_t k = first; k < last; ++k) appendShown(out, text, starts[k], starts[k + 1], points[k], lines);
  };
  if (maxChars == 0 || count <= maxChars) {
    put(0, count);
    return out;
  }
  const size_t tail = (maxChars - 1) / 2, head = maxChars - 1 - tail;
  put(0, head);
  out += "\u2026";
  put(count - tail, count);
  return out;
}

}  // namespace

UnseenKind unseenKind(int32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return cp < 0 ? UnseenKind::none : UnseenKind::control;
  if (cp < 0xAD) return UnseenKind::none;
  if (cp == 0x200C || cp == 0x200D) return UnseenKind::joiner;
  // Unicode 15's format characters, and the two separators, as ranges.
  static constexpr int32_t kFormat[][2] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& range : kFormat) {
    if (cp < range[0]) break;
    if (cp <= range[1]) return UnseenKind::format;
  }
  return UnseenKind::none;
}

bool hasHiddenCharacters(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const int32_t cp = nextCodePoint(text, i);
    if (cp >= 0 && hidesItself(cp)) return true;
  }
  return false;
}

std::string shownName(std::string_view name, size_t maxChars) { return shown(name, maxChars, false); }

std::string shownText(std::string_view text) { return shown(text, 0, true); }

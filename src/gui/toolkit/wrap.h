// Breaking a text into lines no wider than a width, over any measure: the
// drawing layer passes its font's pixel widths, the tests one pixel per
// character.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Width in pixels of the first `bytes` bytes of `rest`, where `rest` is the
// text from the start of a line up to its next hard break or its end (so a
// measure may lay out `rest` once and answer every prefix of it). Widths must
// grow with the length of the piece.
using TextMeasure = std::function<int64_t(std::string_view rest, size_t bytes)>;

// The lines, blanks at both ends removed. CR LF, CR and LF end a line; other
// lines end after the last blank or hyphen that fits, and a word wider than
// the line is cut where it stops fitting. A line takes at least one character
// even when none fits, and lines break between characters, never inside a
// UTF-8 sequence. Each line's length is found by a galloping binary search
// over the prefix length, so a line costs a few measures of about its own size.
std::vector<std::string> wrapTextLines(std::string_view text, int64_t width, const TextMeasure& measure);

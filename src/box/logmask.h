// Ending diagnostics logging and copying the logs into tmp/ with the password, box keys and access codes masked.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// A compiled mask: every match of the pattern is replaced by the marker.
struct LogMask {
  std::string marker;
  std::shared_ptr<void> code;  // pcre2_code_8; empty when there is nothing to mask
};

// Writes the end line of diagnostics mode, sets the logger back to the file
// and level chosen at start-up, then copies tmp/vantoro-log to
// tmp/vantoro-log.txt and the data folder's error.log.txt (when not empty) to
// tmp/error.log.txt with the SHA-1 of the stored password, every box key and
// every access code (each list joined by "|") masked, and writes the time each
// step took to tmp/stats.txt. 0; 99 a mask cannot be built; 68 no buffer; 70
// an output file cannot be made or written; 69 a log cannot be read.
int64_t cleanLogfile(const std::string& boxKeys, const std::string& accessCodes);

// The regular expression that matches any of the values literally (longest
// first, every byte but letters and digits escaped, empty values left out);
// "" when no value is left, so that nothing is masked with an empty pattern.
std::string maskPattern(const std::string& joinedValues);

// Copies `in` to `out` through the masks, reading `bufferSize` bytes at a
// time. A piece ends before its last line break or blank; a run without
// either is never split (it waits for more input), and the rest of the input
// is written when it ends. 0, or 70 when writing fails.
int64_t cleanBuffer(FILE* in, FILE* out, size_t bufferSize, const std::vector<LogMask>& masks,
                    std::vector<std::string>& timing);

// Milliseconds since the mark; the mark becomes now.
int64_t lapTime(int64_t& mark);

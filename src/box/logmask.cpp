#define PCRE2_CODE_UNIT_WIDTH 8
#include "box/logmask.h"
#include "core/files.h"

#include <pcre2.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>

#include "core/appstate.h"
#include "core/clock.h"
#include "core/datapaths.h"
#include "core/log.h"
#include "core/result.h"
#include "crypto/hash.h"

namespace {

constexpr size_t kBufferSize = 5242880;

using File = StdioFile;

// Compiles without ever writing the pattern (it holds secrets) into the log.
bool compileMask(const std::string& pattern, uint32_t options, const std::string& marker, LogMask& mask) {
  mask.marker = marker;
  if (pattern.empty()) return true;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset, nullptr);
  if (!code) return false;
  mask.code = std::shared_ptr<void>(code, [](void* p) { pcre2_code_free(static_cast<pcre2_code*>(p)); });
  return true;
}

std::string applyMask(const LogMask& mask, const std::string& text) {
  if (!mask.code || text.empty()) return text;
  auto* code = static_cast<pcre2_code*>(mask.code.get());
  std::string out(text.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE outLen = out.size();
    int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_LITERAL,
                              nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(mask.marker.data()),
                              mask.marker.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &outLen);
    if (rc >= 0) {
      out.resize(outLen);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    out.assign(outLen, '\0');
  }
  // Never let a piece through unmasked: a piece that cannot be masked is dropped.
  VLOG(LL_CRIT, "failed to mask a piece of " + std::to_string(text.size()) + " bytes");
  return std::string();
}

std::string rate(int64_t bytes, int64_t ms) {
  return ms > 0 ? " " + std::to_string(bytes / ms) + " kB/sec" : "";
}

// What one read takes: bufferSize, or what is left of a regular file and
// one byte more (the read that finds the end).
size_t pieceSize(FILE* in, size_t bufferSize) {
  struct stat st {};
  const long at = ftell(in);
  if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode) || at < 0 || st.st_size < at) return bufferSize;
  return std::min(bufferSize, static_cast<size_t>(st.st_size - at) + 1);
}

int64_t copyLog(const std::string& from, const std::string& to, const std::string& label, size_t bufferSize,
                const std::vector<LogMask>& masks, std::vector<std::string>& timing) {
  File in(fopen(from.c_str(), "rb"));
  if (!in) {
    VLOG(LL_CRIT, "failed to read log file " + from);
    return 69;
  }
  File out(fopen(to.c_str(), "wb"));
  if (!out) {
    VLOG(LL_CRIT, "failed to create log file " + to);
    return 70;
  }
  int64_t start = timerMs();
  timing.push_back("cleaning " + label);
  int64_t ret = cleanBuffer(in.get(), out.get(), bufferSize, masks, timing);
  if (fclose(out.release()) != 0 && ret == 0) ret = 70;
  timing.push_back("cleaning " + label + " took " + std::to_string(timerMs() - start) + " ms");
  return ret;
}

}  // namespace

int64_t lapTime(int64_t& mark) {
  int64_t now = timerMs();
  int64_t ms = now - mark;
  mark = now;
  return ms;
}

std::string maskPattern(const std::string& joined) {
  std::vector<std::string> values;
  size_t start = 0;
  for (;;) {
    size_t bar = joined.find('|', start);
    std::string v = joined.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (!v.empty()) values.push_back(v);
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (values.empty()) return "";
  // Longest first, so that a value that begins another is never masked alone
  // and leaves the rest of the longer one in the clear.
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  static const char* digits = "0123456789abcdef";
  std::string pattern = "(";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) pattern += "|";
    for (unsigned char c : values[i]) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        pattern += static_cast<char>(c);
      } else {
        pattern += "\\x{";
        pattern += digits[c >> 4];
        pattern += digits[c & 15];
        pattern += "}";
      }
    }
  }
  return pattern + ")";
}

int64_t cleanBuffer(FILE* in, FILE* out, size_t bufferSize, const std::vector<LogMask>& masks,
                    std::vector<std::string>& timing) {
  // Neither larger than the file nor cleared first: only the bytes read are
  // touched. A log of a few hundred kilobytes otherwise made the thread that
  // cleans it fault in every page of the whole buffer, twice per archive.
  const size_t size = std::max<size_t>(1, pieceSize(in, bufferSize));
  std::unique_ptr<char[]> buffer(new char[size]);
  std::string carry;  // the bytes after the last cut, waiting for the next piece
  int64_t mark = timerMs();
  for (;;) {
    size_t n = fread(buffer.get(), 1, size, in);
    int64_t ms = lapTime(mark);
    timing.push_back("read " + std::to_string(n) + " bytes in " + std::to_string(ms) + " ms" + rate(n, ms));
    std::string data = std::move(carry);
    data.append(buffer.get(), n);
    carry.clear();
    if (n != 0) {
      // Cut before the last line break or blank (not before the first byte).
      size_t cut = std::string::npos;
      for (size_t i = data.size(); i-- > 1;) {
        if (data[i] == '\n' || data[i] == ' ') {
          cut = i;
          break;
        }
      }
      if (cut == std::string::npos) {
        carry = std::move(data);
        data.clear();
      } else {
        carry = data.substr(cut);
        data.resize(cut);
      }
    }
    timing.push_back("peeked line end in " + std::to_string(lapTime(mark)) + " ms");
    for (const LogMask& m : masks) data = applyMask(m, data);
    timing.push_back("ran regexes in " + std::to_string(lapTime(mark)) + " ms");
    size_t written = data.empty() ? 0 : fwrite(data.data(), 1, data.size(), out);
    ms = lapTime(mark);
    timing.push_back("wrote " + std::to_string(written) + " bytes in " + std::to_string(ms) + " ms" +
                     rate(static_cast<int64_t>(written), ms));
    if (written != data.size()) {
      VLOG(LL_CRIT, "failed to write cleaned log: " + std::to_string(data.size() - written) + " bytes not written");
      return 70;
    }
    if (n == 0) return 0;
  }
}

int64_t cleanLogfile(const std::string& boxKeys, const std::string& accessCodes) {
  std::vector<LogMask> masks(3);
  std::string password = getSetting("vantixPass");
  std::string passwordHash = password.empty() ? "" : HashOfString(password, "sha-1");
  // The digest may be written in either letter case.
  if (!compileMask(passwordHash.empty() ? "" : maskPattern(passwordHash), PCRE2_CASELESS, "---PASSWORD---",
                   masks[0])) {
    VLOG(LL_CRIT, "failed to create key expression passwd");
    return RC_FAILURE;
  }
  if (!compileMask(maskPattern(boxKeys), 0, "---BOXKEY---", masks[1])) {
    VLOG(LL_CRIT, "failed to create key expression (" + std::to_string(boxKeys.size()) + " bytes)");
    return RC_FAILURE;
  }
  if (!compileMask(maskPattern(accessCodes), 0, "---ACCESSCODE---", masks[2])) {
    VLOG(LL_CRIT, "failed to create code expression (" + std::to_string(accessCodes.size()) + " bytes)");
    return RC_FAILURE;
  }

  const DataPaths paths = localDataPaths();
  const std::string debugLog = paths.diagnosticsLog;
  const std::string cleanDebugLog = paths.cleanDiagnosticsLog;
  {
    // Made before logging switches back, as the end line must stay in the debug log.
    File probe(fopen(cleanDebugLog.c_str(), "wb"));
    if (!probe) {
      VLOG(LL_CRIT, "failed to create log file " + cleanDebugLog);
      return RC_CANNOT_WRITE;
    }
  }
  const ProgramInfo& info = programInfo();
  VLOG(LL_INFO, "*** Ending " + info.exeName + "-" + info.appVersionArch + " Diagnostics ***");
  setLogPath(appState.logFile);
  setLogLevel(appState.logLevel);

  std::vector<std::string> timing;
  int64_t ret = copyLog(debugLog, cleanDebugLog, "debug log", kBufferSize, masks, timing);
  if (ret == RC_CANNOT_READ) return ret;

  const std::string errorLog = paths.defaultLogFile;
  FILE* probe = fopen(errorLog.c_str(), "rb");
  bool hasErrorLog = false;
  if (probe) {
    hasErrorLog = fseek(probe, 0, SEEK_END) == 0 && ftell(probe) > 0;
    fclose(probe);
  }
  if (hasErrorLog) {
    ret = copyLog(errorLog, paths.cleanErrorLog, "error log", kBufferSize, masks, timing);
    if (ret == RC_CANNOT_READ || ret == RC_CANNOT_WRITE) return ret;
  }

  const std::string stats = paths.statsFile;
  File out(fopen(stats.c_str(), "wb"));
  if (!out) {
    VLOG(LL_CRIT, "failed to create log file " + stats);
    return 70;
  }
  for (const std::string& line : timing) fprintf(out.get(), "%s\n", line.c_str());
  return ret;
}

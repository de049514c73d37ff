#include "core/dates.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "core/clock.h"

namespace {

// localtime_r does not re-read the zone by itself. tzset does, but without TZ
// it looks at /etc/localtime on every call, which costs far more than the
// conversion; so it runs when TZ changed and otherwise at most once a second.
void refreshZone() {
  static std::mutex mutex;
  static std::string lastTz;
  static bool lastSet = false;
  static std::chrono::steady_clock::time_point lastRead;
  const char* tz = std::getenv("TZ");
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex);
  bool same = (tz != nullptr) == lastSet && (!tz || lastTz == tz);
  if (same && now - lastRead < std::chrono::seconds(1)) return;
  tzset();
  lastSet = tz != nullptr;
  lastTz = tz ? tz : "";
  lastRead = now;
}

int64_t zoneOffsetAt(int64_t moment) {
  refreshZone();
  time_t t = static_cast<time_t>(moment);
  struct tm tmv {};
  if (!localtime_r(&t, &tmv)) return 0;
  return tmv.tm_gmtoff;
}

}  // namespace

int64_t UTCToLocal(int64_t date) {
  if (date == 0) date = unixSeconds();
  return date + zoneOffsetAt(date);
}

int64_t LocalToUTC(int64_t date) {
  if (date == 0) date = UTCToLocal(0);
  return date - zoneOffsetAt(date);
}

int64_t localNow() { return UTCToLocal(0); }

std::string clockText(int64_t localSeconds) {
  std::string t = FormatLocalDate(localSeconds);
  return t.size() >= 19 ? t.substr(11) : t;
}

std::string FormatLocalDate(int64_t localDate) {
  time_t t = static_cast<time_t>(localDate);
  struct tm tmv {};
  if (!gmtime_r(&t, &tmv)) return "";
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
  return buf;
}

namespace {

// The date at `seconds` as UTC calendar parts, when it lies in 0001-9999.
bool calendarParts(int64_t seconds, struct tm* out) {
  // Beyond these, gmtime either fails or gives years of five digits or none.
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01 00:00:00
  constexpr int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
  if (seconds < kFirst || seconds > kLast) return false;
  time_t t = static_cast<time_t>(seconds);
  return gmtime_r(&t, out) != nullptr;
}

std::string twoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string applyMask(const struct tm& tmv, const std::string& mask) {
  char year[16];
  std::snprintf(year, sizeof year, "%04d", tmv.tm_year + 1900);
  const std::pair<const char*, std::string> parts[] = {
      {"%yyyy", year},
      {"%mm", twoDigits(tmv.tm_mon + 1)},
      {"%dd", twoDigits(tmv.tm_mday)},
      {"%hh", twoDigits(tmv.tm_hour)},
      {"%ii", twoDigits(tmv.tm_min)},
      {"%ss", twoDigits(tmv.tm_sec)},
  };
  std::string out;
  out.reserve(mask.size() + 8);
  for (size_t i = 0; i < mask.size();) {
    bool done = false;
    if (mask[i] == '%')
      for (const auto& [key, value] : parts)
        if (mask.compare(i, std::strlen(key), key) == 0) {
          out += value;
          i += std::strlen(key);
          done = true;
          break;
        }
    if (!done) out += mask[i++];
  }
  return out;
}

}  // namespace

std::string formatMicroTime(int64_t microTime, const std::string& mask) {
  struct tm tmv {};
  if (!calendarParts(microTime / 1000000, &tmv)) return "";
  return applyMask(tmv, mask);
}

bool readUTCText(const std::string& text, int64_t* seconds) {
  // Exactly "dddd-dd-dd dd:dd:dd": anything looser would turn a broken row
  // into some other date.
  static const char kShape[] = "0000-00-00 00:00:00";
  if (text.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
  }
  auto num = [&](size_t at, size_t len) { return std::stoi(text.substr(at, len)); };
  struct tm tmv {};
  tmv.tm_year = num(0, 4) - 1900;
  tmv.tm_mon = num(5, 2) - 1;
  tmv.tm_mday = num(8, 2);
  tmv.tm_hour = num(11, 2);
  tmv.tm_min = num(14, 2);
  tmv.tm_sec = num(17, 2);
  const struct tm asRead = tmv;
  int64_t s = static_cast<int64_t>(timegm(&tmv));
  // timegm carries a 31st of February into March: such a text is no date.
  if (tmv.tm_year != asRead.tm_year || tmv.tm_mon != asRead.tm_mon || tmv.tm_mday != asRead.tm_mday ||
      tmv.tm_hour != asRead.tm_hour || tmv.tm_min != asRead.tm_min || tmv.tm_sec != asRead.tm_sec || num(0, 4) == 0)
    return false;
  *seconds = s;
  return true;
}

std::string UTCTextToLocal(const std::string& text) {
  int64_t utc = 0;
  if (!readUTCText(text, &utc)) return "";
  // Not UTCToLocal: its 0 means "now", and 0 is a real date here.
  struct tm tmv {};
  if (!calendarParts(utc + zoneOffsetAt(utc), &tmv)) return "";
  return applyMask(tmv, "%yyyy-%mm-%dd %hh:%ii:%ss");
}

int64_t microNow() { return UTCToLocal(0) * 1000000; }

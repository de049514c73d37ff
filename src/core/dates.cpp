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

// The file list and the history show a date per row, a hundred thousand
// rows at a time: these few lines of integer arithmetic replace gmtime,
// timegm and text formatting there. The calendar is the proleptic Gregorian
// one of gmtime and timegm.

// Days from 1970-01-01 to the given date (month 1-12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                  // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  return era * 146097 + doe - 719468;
}

constexpr size_t kDateTextSize = 19;  // "yyyy-mm-dd hh:mm:ss"

void putDigits(char* at, int64_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// `seconds` (in the years 0001-9999) as "yyyy-mm-dd hh:mm:ss", unterminated.
void writeDateText(int64_t seconds, char* out) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  putDigits(out, y, 4);
  out[4] = '-';
  putDigits(out + 5, m, 2);
  out[7] = '-';
  putDigits(out + 8, d, 2);
  out[10] = ' ';
  putDigits(out + 11, rest / 3600, 2);
  out[13] = ':';
  putDigits(out + 14, rest / 60 % 60, 2);
  out[16] = ':';
  putDigits(out + 17, rest % 60, 2);
}

// The dates a text of four-digit years can show.
constexpr int64_t kFirstShown = -62135596800;  // 0001-01-01 00:00:00
constexpr int64_t kLastShown = 253402300799;   // 9999-12-31 23:59:59

// The UTC moment `utc` in local time as text; "" when either side falls
// outside the years 0001-9999.
std::string localTextAt(int64_t utc) {
  if (utc < kFirstShown || utc > kLastShown) return "";
  const int64_t local = utc + zoneOffsetAt(utc);
  if (local < kFirstShown || local > kLastShown) return "";
  char buf[kDateTextSize];
  writeDateText(local, buf);
  return std::string(buf, kDateTextSize);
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

void formatLocalDateInto(int64_t localDate, std::string& out) {
  // strftime writes a year before 1000 without its leading zeros; the
  // written-out path below always writes four digits, so it takes only the
  // years that have four.
  constexpr int64_t kYear1000 = -30610224000;  // 1000-01-01 00:00:00
  if (localDate >= kYear1000 && localDate <= kLastShown) {
    char buf[kDateTextSize];
    writeDateText(localDate, buf);
    out.assign(buf, kDateTextSize);
    return;
  }
  out.clear();
  time_t t = static_cast<time_t>(localDate);
  struct tm tmv {};
  if (!gmtime_r(&t, &tmv)) return;
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
  out.assign(buf);
}

std::string FormatLocalDate(int64_t localDate) {
  std::string text;
  formatLocalDateInto(localDate, text);
  return text;
}

namespace {

// The date at `seconds` as UTC calendar parts, when it lies in 0001-9999.
bool calendarParts(int64_t seconds, struct tm* out) {
  // Beyond these, gmtime either fails or gives years of five digits or none.
  if (seconds < kFirstShown || seconds > kLastShown) return false;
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
  auto num = [&](size_t at, size_t len) {
    int64_t v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int64_t y = num(0, 4), m = num(5, 2), d = num(8, 2), h = num(11, 2), i = num(14, 2), sec = num(17, 2);
  // No carrying: a 31st of February or a 24th hour is no date.
  static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y == 0 || m < 1 || m > 12 || d < 1 || h > 23 || i > 59 || sec > 59) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kMonthDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
  *seconds = daysFromCivil(y, m, d) * 86400 + h * 3600 + i * 60 + sec;
  return true;
}

std::string UTCTextToLocal(const std::string& text) {
  int64_t utc = 0;
  if (!readUTCText(text, &utc)) return "";
  // Not UTCToLocal: its 0 means "now", and 0 is a real date here.
  return localTextAt(utc);
}

std::string microTimeToLocal(int64_t microTime) { return localTextAt(microTime / 1000000); }

int64_t microNow() { return UTCToLocal(0) * 1000000; }

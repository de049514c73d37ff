#include "core/dates.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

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

std::string FormatLocalDate(int64_t localDate) {
  time_t t = static_cast<time_t>(localDate);
  struct tm tmv {};
  if (!gmtime_r(&t, &tmv)) return "";
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
  return buf;
}

int64_t microNow() { return UTCToLocal(0) * 1000000; }

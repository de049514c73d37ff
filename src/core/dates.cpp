#include "core/dates.h"

#include <ctime>

#include "core/clock.h"

namespace {

int64_t zoneOffsetAt(int64_t moment) {
  // localtime_r does not re-read TZ by itself; tzset is cheap when it is unchanged.
  tzset();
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

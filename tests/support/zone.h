// A time zone for the life of a test: TZ set and read again, and the old
// value put back afterwards.
#pragma once
#include <cstdlib>
#include <ctime>
#include <string>

namespace vt {

// The calendar parts of a date (month 1-12), as the C library's struct tm
// holds them; no zone and no check.
inline struct tm calendarTm(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    const char* old = std::getenv("TZ");
    hadTz_ = old != nullptr;
    if (old) oldTz_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedZone() {
    if (hadTz_)
      setenv("TZ", oldTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

}  // namespace vt

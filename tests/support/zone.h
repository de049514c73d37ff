// A time zone for the life of a test: TZ set and read again, and the old
// value put back afterwards.
#pragma once
#include <cstdlib>
#include <ctime>
#include <string>

namespace vt {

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

// Date texts of the windows: microsecond counts written with a mask, and
// stored UTC texts shown in local time, with the edges that go wrong first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/dates.h"

namespace {

// Two hours east of UTC the whole year (POSIX writes the sign the other way).
class ZoneEast2 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    old_ = tz ? tz : "";
    setenv("TZ", "Etc/GMT-2", 1);
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(FormatMicroTime, MasksTheUtcDateWithoutConversion) {
  const std::string mask = "%yyyy-%mm-%dd %hh:%ii:%ss";
  struct Case {
    int64_t micro;
    std::string mask, want;
  } cases[] = {
      {0, mask, "1970-01-01 00:00:00"},
      // Truncated toward zero: -1.5 s is the second before 1970.
      {-1500000, mask, "1969-12-31 23:59:59"},
      {1463565600000000, mask, "2016-05-18 10:00:00"},
      {1463565600999999, "%yyyy/%mm/%dd %hh:%ii:%ss", "2016/05/18 10:00:00"},
      {1463565600000000, "%dd.%mm. %% %yyyy", "18.05. %% 2016"},
      // Far outside the calendar a four-digit year cannot say it.
      {int64_t{1} << 62, mask, ""},
      {-(int64_t{1} << 62), mask, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(formatMicroTime(c.micro, c.mask), c.want) << c.micro;
}

TEST_F(ZoneEast2, FormatMicroTimeIgnoresTheZone) {
  EXPECT_EQ(formatMicroTime(1463565600000000, "%yyyy-%mm-%dd %hh:%ii:%ss"), "2016-05-18 10:00:00");
}

TEST_F(ZoneEast2, UTCTextToLocalAddsTheOffsetAndRefusesWhatIsNoDate) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2016-05-18 10:00:00", "2016-05-18 12:00:00"},
      {"2016-12-31 23:30:00", "2017-01-01 01:30:00"},
      // 0 seconds is a date, not "now".
      {"1970-01-01 00:00:00", "1970-01-01 02:00:00"},
      {"garbage", ""},
      {"", ""},
      {"2016-02-31 10:00:00", ""},
      {"2016-05-18 10:00", ""},
      {"2016-05-18T10:00:00", ""},
      {"2016-05-18 10:00:00 ", ""},
      {"0000-01-01 00:00:00", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UTCTextToLocal(c.in), c.want) << c.in;
}

}  // namespace

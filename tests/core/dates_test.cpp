// Date texts of the windows: microsecond counts written with a mask, and
// stored UTC texts shown in local time, with the edges that go wrong first.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/dates.h"
#include "support/zone.h"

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

// The conversions as the C library does them (gmtime, timegm, localtime,
// strftime): the rows of the lists must read exactly as these.
std::string libraryDateText(const struct tm& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

bool libraryInShownYears(int64_t seconds) { return seconds >= -62135596800 && seconds <= 253402300799; }

std::string libraryUtcTextToLocal(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':' || std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
    return "";
  struct tm t = vt::calendarTm(y, mo, d, h, mi, s);
  const struct tm asRead = t;
  const time_t utc = timegm(&t);
  if (y == 0 || t.tm_year != asRead.tm_year || t.tm_mon != asRead.tm_mon || t.tm_mday != asRead.tm_mday ||
      t.tm_hour != asRead.tm_hour || t.tm_min != asRead.tm_min || t.tm_sec != asRead.tm_sec)
    return "";
  struct tm local {};
  if (!localtime_r(&utc, &local)) return "";
  const int64_t shifted = static_cast<int64_t>(utc) + local.tm_gmtoff;
  if (!libraryInShownYears(shifted)) return "";
  const time_t at = static_cast<time_t>(shifted);
  struct tm out {};
  gmtime_r(&at, &out);
  return libraryDateText(out);
}

std::string libraryMicroToLocal(int64_t micro) {
  const int64_t seconds = micro / 1000000;
  if (!libraryInShownYears(seconds)) return "";
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&t, &parts);
  return libraryUtcTextToLocal(libraryDateText(parts));
}

std::string libraryFormatLocal(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  if (!gmtime_r(&t, &parts)) return "";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
  return buf;
}

// UTC moments around the daylight-saving changes of the zones below, the
// turns of years and centuries and the ends of what four digits can show.
std::vector<int64_t> dateProbeMoments() {
  const int64_t around[] = {
      0,            -1,           951782400 /* 2000-02-29 */, 1711846800 /* 2024-03-31 01:00 UTC, CET->CEST */,
      1729990800 /* 2024-10-27 01:00 UTC */, 1710054000 /* 2024-03-10 07:00 UTC, EST->EDT */,
      1730613600 /* 2024-11-03 06:00 UTC */, 1711814400 /* 2024-03-30 16:00 UTC */,
      1727539200 /* 2024-09-28 16:00 UTC */, 1704067199, 4102444800 /* 2100-01-01 */,
      -2208988800 /* 1900-01-01 */, 946684800 /* 2000-01-01 */, -30610224000 /* 1000-01-01 */,
      -62135596800 /* 0001-01-01 */, 253402300799 /* 9999-12-31 23:59:59 */, -2524521600 /* 1890 */,
  };
  std::vector<int64_t> out;
  for (int64_t m : around)
    for (int64_t d : {-86400, -7200, -3601, -3600, -1800, -1, 0, 1, 1799, 3599, 3600, 7200, 86400}) out.push_back(m + d);
  return out;
}

// Fixed rules (no zone files needed) and, where the system has them, zone
// files with their history; a missing file reads as UTC on both sides.
const char* const kProbeZones[] = {
    "UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3",
    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "<-0330>3:30", "Europe/Berlin", "America/New_York",
    "Australia/Lord_Howe", "Asia/Kathmandu",
};

TEST(FastDateTexts, ReadExactlyAsTheLibraryConversionsInEveryZone) {
  for (const char* zone : kProbeZones) {
    vt::ScopedZone tz(zone);
    for (int64_t at : dateProbeMoments()) {
      const int64_t micro = at * 1000000 + (at < 0 ? -999999 : 999999);
      EXPECT_EQ(microTimeToLocal(micro), libraryMicroToLocal(micro)) << zone << " " << micro;
      EXPECT_EQ(microTimeToLocal(at * 1000000), libraryMicroToLocal(at * 1000000)) << zone << " " << at;
      const std::string text = formatMicroTime(at * 1000000, "%yyyy-%mm-%dd %hh:%ii:%ss");
      EXPECT_EQ(UTCTextToLocal(text), libraryUtcTextToLocal(text)) << zone << " " << text;
      EXPECT_EQ(FormatLocalDate(at), libraryFormatLocal(at)) << zone << " " << at;
      EXPECT_EQ(FormatLocalDate(UTCToLocal(at)), libraryFormatLocal(UTCToLocal(at))) << zone << " " << at;
    }
  }
}

TEST(FastDateTexts, RefuseWhatTheLibraryRefuses) {
  vt::ScopedZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const char* const texts[] = {
      "2016-02-29 10:00:00", "2016-02-30 10:00:00", "2015-02-29 10:00:00", "2000-02-29 00:00:00",
      "1900-02-29 00:00:00", "2016-04-31 00:00:00", "2016-13-01 00:00:00", "2016-00-10 00:00:00",
      "2016-01-00 00:00:00", "2016-01-01 24:00:00", "2016-01-01 23:60:00", "2016-01-01 23:59:60",
      "9999-12-31 23:59:59", "0001-01-01 00:00:00", "0000-12-31 23:59:59", "2016-1-01 00:00:00",
  };
  for (const char* text : texts) EXPECT_EQ(UTCTextToLocal(text), libraryUtcTextToLocal(text)) << text;
  // Beyond the four-digit years.
  EXPECT_EQ(microTimeToLocal(int64_t{1} << 62), "");
  EXPECT_EQ(microTimeToLocal(-(int64_t{1} << 62)), "");
  EXPECT_EQ(FormatLocalDate(int64_t{1} << 40), libraryFormatLocal(int64_t{1} << 40));
}

}  // namespace

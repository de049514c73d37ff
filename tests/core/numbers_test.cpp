// Number and size texts, version comparison and the fixed time-zone conversions.
#include "core/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/dates.h"
#include "support/testsupport.h"

namespace {

TEST(NumberText, Table) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1024.0, "1024"}, {1.50, "1.5"}, {0.0, "0"}, {0.1, "0.1"}, {-2.25, "-2.25"}, {1.0 / 3.0, "0.3333333333"}};
  for (const auto& c : cases) EXPECT_EQ(NumberText(c.v), c.text) << c.v;
}

TEST(FormatSize1024, Table) {
  const double G = 1024.0 * 1024.0 * 1024.0;
  struct Case {
    double bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1100, "1.1 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024 KB"},  // rounds up within the unit, never to the next one
      {1048576, "1 MB"},
      {1024 * 1024 * 2.25, "2.3 MB"},  // halves round away from zero
      {5 * G, "5 GB"},
      {5000 * G, "5000 GB"},  // no larger unit
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize1024(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(FormatSize(1000, 1500), "1.5 KB");
  EXPECT_EQ(FormatSize(1000, 999), "999 B");
}

// FormatSize as it was written first, on NumberText alone: the sizes of
// the lists must read exactly as that.
std::string sizeTextByNumberText(double base, double bytes) {
  auto oneDecimal = [](double v) { return NumberText(std::round(v * 10.0) / 10.0); };
  if (bytes < base) return NumberText(bytes) + " B";
  if (bytes < base * base) return oneDecimal(bytes / base) + " KB";
  if (bytes < base * base * base) return oneDecimal(bytes / base / base) + " MB";
  return oneDecimal(bytes / base / base / base) + " GB";
}

TEST(FormatSize1024, ReadsAsTheNumberTextOfItsValue) {
  std::vector<double> sizes = {0, 1, 9, 10, 99, 100, 999, 1000, 1023, 1024, 1025, 1075, 1076, 1535, 1536, 1587,
                               -1, -1024, 0.5, 1023.5, 1e15, 9.22e18, 1.0 / 3.0};
  for (double unit : {1024.0, 1048576.0, 1073741824.0, 1099511627776.0})
    for (double tenth = 0; tenth <= 10240; tenth += tenth < 200 ? 0.5 : 12.5)
      for (double nudge : {-1.0, 0.0, 1.0}) sizes.push_back(unit * tenth / 10 + nudge);
  for (int64_t i = 0; i < 200000; i += 37) sizes.push_back(1000.0 + 37.0 * static_cast<double>(i));
  for (double bytes : sizes) {
    EXPECT_EQ(FormatSize1024(bytes), sizeTextByNumberText(1024.0, bytes)) << std::fixed << bytes;
    EXPECT_EQ(FormatSize(1000.0, bytes), sizeTextByNumberText(1000.0, bytes)) << std::fixed << bytes;
  }
}

TEST(CompareVersions, Table) {
  struct Case {
    const char *a, *b;
    int64_t result;
  } cases[] = {
      {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},
      {"V1.2", "1.2.0", 0},
      {"1.2-3", "1.2.4", -1},
      {"1.0", "1.0.0", 0},
      {"V2.1", "2-1", 0},
      {"v2_1", "2.1", 0},
      {"1..2", "1..3", 0},  // an empty field in both ends the comparison
      {"2a", "2", 0},
      {"x.1", "0.1", 0},
      {"", "", 0},
      {"", "0.0.1", -1},
      {"10", "9.9.9", 1},
      {"1.2.3.4.5", "1.2.3.4.6", -1},
      {"99999999999999999999", "1", 1},  // no overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.result) << c.b << " vs " << c.a;
  }
}

// Sets TZ for the test and puts the old value back.
class FixedZone : public ::testing::Test {
 protected:
  void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadTz_ = old != nullptr;
    if (old) oldTz_ = old;
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", oldTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(FixedZone, ConversionTable) {
  struct Case {
    const char* tz;
    int64_t utc, local;
  } cases[] = {
      {"UTC0", 3600, 3600},
      {"<+01>-1", 3600, 7200},                 // UTC+1 without daylight saving
      {"<-05>5", 100000, 100000 - 5 * 3600},   // UTC-5
      {"<+0530>-5:30", 0 + 1, 1 + 19800},
      // Central Europe: winter +1, summer +2 (2026-07-01 12:00 UTC).
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782907200, 1782907200 + 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1767225600, 1767225600 + 3600},
      {"<+01>-1", -86400, -86400 + 3600},      // before 1970
  };
  for (const auto& c : cases) {
    useZone(c.tz);
    EXPECT_EQ(UTCToLocal(c.utc), c.local) << c.tz << " " << c.utc;
    EXPECT_EQ(LocalToUTC(c.local), c.utc) << c.tz << " " << c.local;
  }
}

TEST_F(FixedZone, ZeroMeansNow) {
  useZone("<+02>-2");
  vt::FakeClock clock(1767225600000000LL);
  EXPECT_EQ(UTCToLocal(0), 1767225600 + 7200);
  EXPECT_EQ(LocalToUTC(0), 1767225600);
}

TEST_F(FixedZone, LocalToUtcUsesTheOffsetAtTheLocalReading) {
  // 2026-03-29 01:30 local (CET): read as UTC it falls after the 01:00 UTC
  // switch, so the summer offset is taken and the result is an hour early.
  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  int64_t local = 1774747800;  // 2026-03-29 01:30 written as UTC
  EXPECT_EQ(LocalToUTC(local), local - 7200);
}

}  // namespace

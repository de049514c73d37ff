// The progress window's rules without a window: steps by the clock in each
// mode, where the window goes, and the bar's pixels.
#include "gui/progress.h"

#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"
#include "gui/toolkit/image.h"
#include "support/testsupport.h"

namespace {

ProgressState at(int64_t mode, int64_t value, int64_t lastStep) {
  ProgressState s;
  s.mode = mode;
  s.value = value;
  s.lastStep = lastStep;
  return s;
}

TEST(ProgressSteps, CreepingSlowsDownAsTheBarFills) {
  // Each value's interval: exactly the interval after the last step is too
  // early, one millisecond more steps once.
  struct Case {
    int64_t value, interval;
  };
  for (const Case& c : {Case{0, 50}, Case{70, 50}, Case{71, 200}, Case{90, 200}, Case{91, 400}, Case{95, 400},
                        Case{96, 1000}, Case{99, 1000}}) {
    SCOPED_TRACE(c.value);
    vt::FakeClock clock;
    ProgressState s = at(PROGRESS_CREEP, c.value, timerMs() & 0x7FFFFFFF);
    clock.advanceMs(c.interval);
    EXPECT_FALSE(progressStep(s, 0, timerMs()));
    EXPECT_EQ(s.value, c.value);
    clock.advanceMs(1);
    EXPECT_TRUE(progressStep(s, 0, timerMs()));
    EXPECT_EQ(s.value, c.value + 1);
    EXPECT_EQ(s.lastStep, timerMs() & 0x7FFFFFFF);
    // Right after a step the interval starts again.
    EXPECT_FALSE(progressStep(s, 0, timerMs()));
  }
}

TEST(ProgressSteps, OneStepPerCallHowEverLongTheWait) {
  vt::FakeClock clock;
  ProgressState s = at(PROGRESS_CREEP, 10, timerMs());
  clock.advanceMs(10000);
  EXPECT_TRUE(progressStep(s, 0, timerMs()));
  EXPECT_EQ(s.value, 11);
  // The percentage is not used when creeping.
  s.value = 99;
  clock.advanceMs(1001);
  EXPECT_TRUE(progressStep(s, 42, timerMs()));
  EXPECT_EQ(s.value, 100);
  for (int i = 0; i < 3; ++i) {
    clock.advanceMs(1001);
    (void)progressStep(s, 0, timerMs());
    EXPECT_EQ(s.value, 100);
  }
}

TEST(ProgressSteps, CyclingStartsAgainAfterAHundred) {
  vt::FakeClock clock;
  ProgressState s = at(PROGRESS_CYCLE, 99, timerMs());
  clock.advanceMs(50);
  EXPECT_FALSE(progressStep(s, 0, timerMs()));
  clock.advanceMs(1);
  EXPECT_TRUE(progressStep(s, 0, timerMs()));
  EXPECT_EQ(s.value, 100);
  clock.advanceMs(51);
  EXPECT_TRUE(progressStep(s, 7, timerMs()));
  EXPECT_EQ(s.value, 0);
  // The interval stays 50 ms at any value.
  s.value = 97;
  clock.advanceMs(51);
  EXPECT_TRUE(progressStep(s, 0, timerMs()));
  EXPECT_EQ(s.value, 98);
}

TEST(ProgressSteps, PercentageChangesOnlyOnADifferentValue) {
  vt::FakeClock clock;
  ProgressState s = at(PROGRESS_PERCENT, 0, timerMs());
  EXPECT_TRUE(progressStep(s, 30, timerMs()));
  EXPECT_FALSE(progressStep(s, 30, timerMs()));  // the same value: nothing is drawn
  EXPECT_TRUE(progressStep(s, 150, timerMs()));
  EXPECT_EQ(s.value, 150);  // stored as given, drawn as a full bar
  EXPECT_TRUE(progressStep(s, 20, timerMs()));
  EXPECT_EQ(s.value, 20);
}

TEST(ProgressSteps, TheBarGoesOnPastTheTimersWrap) {
  // The last step just below the 31-bit wrap, now just above it.
  ProgressState s = at(PROGRESS_CREEP, 5, 0x7FFFFFFF - 10);
  EXPECT_FALSE(progressStep(s, 0, 0x80000000LL + 30));  // 41 ms later
  EXPECT_TRUE(progressStep(s, 0, 0x80000000LL + 60));   // 71 ms later
  EXPECT_EQ(s.value, 6);
  EXPECT_EQ(s.lastStep, 60);
}

TEST(ProgressPlace, CentredOnTheParentAndLowerOrOnTheMonitor) {
  int64_t x = 0, y = 0;
  progressPlace(300, 20, 100, 50, 600, 400, 1920, 1080, &x, &y);
  EXPECT_EQ(x, 100 + (600 - 300) / 2);
  EXPECT_EQ(y, 50 + (400 - 20) / 2 + 20);
  progressPlace(301, 21, 0, 0, 0, 0, 1024, 768, &x, &y);
  EXPECT_EQ(x, (1024 - 301) / 2);
  EXPECT_EQ(y, (768 - 21) / 2);
}

TEST(ProgressBar, FilledPartOutlinesAndBackground) {
  const Colour bar = RGBA(24, 116, 205), outline = RGBA(0, 90, 180), white = RGBA(255, 255, 255);
  struct Case {
    int64_t value;
    int64_t filledTo;  // the bar's width in pixels
  };
  for (const Case& c : {Case{0, 0}, Case{50, 100}, Case{150, 200}, Case{-20, 0}}) {
    SCOPED_TRACE(c.value);
    int64_t image = createImage(200, 20, 32, RGBA(1, 2, 3));
    ProgressState s;
    s.value = c.value;
    drawProgressBar(s, imageOutput(image));
    // The canvas's outline all round.
    EXPECT_EQ(imagePoint(image, 0, 10), outline);
    EXPECT_EQ(imagePoint(image, 199, 10), outline);
    EXPECT_EQ(imagePoint(image, 100, 0), outline);
    EXPECT_EQ(imagePoint(image, 100, 19), outline);
    if (c.filledTo > 2) {
      EXPECT_EQ(imagePoint(image, c.filledTo / 2, 10), bar);
      // The filled box's own outline at its right edge.
      EXPECT_EQ(imagePoint(image, c.filledTo - 1, 10), outline);
    }
    if (c.filledTo < 198) {
      EXPECT_EQ(imagePoint(image, (c.filledTo + 199) / 2, 10), white);
    }
    freeImage(image);
  }
}

TEST(ProgressBar, CaptionInTheMiddleInItsColour) {
  int64_t image = createImage(200, 30, 32, 0);
  ProgressState s;
  s.value = 0;
  s.caption = "WWWW";
  drawProgressBar(s, imageOutput(image));
  // Glyph pixels (dark) lie in the middle third only.
  int64_t middle = 0, outside = 0;
  for (int64_t y = 2; y < 28; ++y) {
    for (int64_t x = 2; x < 198; ++x) {
      Colour c = imagePoint(image, x, y);
      if (Red(c) < 120 && Green(c) < 120) (x > 60 && x < 140 ? middle : outside)++;
    }
  }
  EXPECT_GT(middle, 20);
  EXPECT_EQ(outside, 0);
  freeImage(image);
}

}  // namespace

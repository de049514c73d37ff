// The popup's ticker without a window: lives, repeats, refusals, the strips'
// heights and how the strips scroll in, stand and leave.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gui/dialogs/notifier.h"
#include "gui/notifier.h"
#include "gui/toolkit/image.h"
#include "support/testsupport.h"

namespace {

// The popup's canvas on a 1920 x 1080 desktop.
constexpr int64_t kW = 288, kH = 108;

struct Ticker : ::testing::Test {
  ToastTicker ticker;
  void SetUp() override { ticker.setCanvas(kW, kH); }
  // Ticks every 40 ms from `from` while `more` says so (bounded); the time after.
  int64_t tickWhile(int64_t from, const std::function<bool()>& more, int limit = 5000) {
    int64_t t = from;
    for (int i = 0; i < limit && more(); ++i, t += 40) (void)ticker.tick(t);
    return t;
  }
};

TEST_F(Ticker, TwentyCharactersLiveEightSecondsAndARepeatOnlyExtendsThat) {
  const std::string text(20, 'x');
  EXPECT_EQ(ticker.add(text, 0, 1000), 0);
  ASSERT_EQ(ticker.entries().size(), 1u);
  EXPECT_EQ(ticker.entries()[0].expiryMs, 9000);
  const int64_t strip = ticker.entries()[0].image;
  EXPECT_EQ(ticker.add("other", 0, 1000), 0);
  EXPECT_EQ(ticker.add(text, 0, 3000), 11000);
  ASSERT_EQ(ticker.entries().size(), 2u);
  EXPECT_EQ(ticker.entries()[0].text, text);  // not moved
  EXPECT_EQ(ticker.entries()[0].image, strip);
  EXPECT_EQ(ticker.entries()[0].startMs, 3000);
  // Characters, not bytes: four two-byte letters count four.
  EXPECT_EQ(ticker.add("\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", 0, 0), 0);
  EXPECT_EQ(ticker.entries()[2].expiryMs, 150 * 4 + 5000);
}

TEST_F(Ticker, ElevenRefuseInformationAndTakeAnAlertTwentyOneRefuseBoth) {
  for (int i = 0; i < 11; ++i) ASSERT_EQ(ticker.add("m" + std::to_string(i), 0, 0), 0);
  EXPECT_EQ(ticker.add("information", 0, 0), 1);
  EXPECT_EQ(ticker.add("alert", 1, 0), 0);
  for (int i = 12; i < 21; ++i) ASSERT_EQ(ticker.add("a" + std::to_string(i), 1, 0), 0);
  ASSERT_EQ(ticker.entries().size(), 21u);
  EXPECT_EQ(ticker.add("late information", 0, 0), 1);
  EXPECT_EQ(ticker.add("late alert", 1, 0), 1);
  EXPECT_EQ(ticker.entries().size(), 21u);
}

TEST_F(Ticker, StripsAreAsHighAsTheirTextWithinTwentyOneAndTheCanvas) {
  (void)ticker.add("word", 1, 0);
  EXPECT_EQ(ticker.entries()[0].height, 21);
  std::string longText;
  while (longText.size() < 2000) longText += "a long notice ";
  (void)ticker.add(longText, 0, 0);
  const toastEntry& e = ticker.entries()[1];
  EXPECT_GT(e.height, 21);
  EXPECT_LE(e.height, kH);
  EXPECT_EQ(imageHeight(e.image), e.height);
  EXPECT_EQ(imageWidth(e.image), kW);
}

TEST_F(Ticker, NoTickBefore40Ms) {
  EXPECT_TRUE(ticker.tick(100).ran);
  EXPECT_FALSE(ticker.tick(139).ran);
  EXPECT_TRUE(ticker.tick(140).ran);
}

TEST_F(Ticker, TwoScrollInStandTheExpiredLeavesAndTheOtherComesInAgain) {
  ASSERT_EQ(ticker.add("one", 1, 0), 0);  // expires at 5450
  ASSERT_EQ(ticker.add("two", 0, 0), 0);
  EXPECT_TRUE(ticker.tick(0).show);
  const int64_t h1 = ticker.entries()[0].height;
  // In from the bottom until the first reaches the top.
  int64_t t = tickWhile(40, [&] { return ticker.scroll() < kH; });
  ASSERT_EQ(ticker.scroll(), kH);
  ASSERT_LT(t, 5000);
  // It stands while nothing has expired.
  ToastTicker::Step standing;
  for (int i = 0; i < 10; ++i, t += 40) standing = ticker.tick(t);
  EXPECT_EQ(ticker.scroll(), kH);
  ASSERT_EQ(standing.strips.size(), 2u);
  EXPECT_EQ(standing.strips[0].second, 0);
  EXPECT_EQ(standing.strips[1].second, h1);
  // "two" lives on; "one" expires and the ticker moves again.
  EXPECT_GT(ticker.add("two", 0, 5000), 10000);
  t = tickWhile(std::max<int64_t>(t, 5450), [&] { return ticker.entries().size() == 2; });
  ASSERT_EQ(ticker.entries().size(), 1u);
  EXPECT_EQ(ticker.entries()[0].text, "two");
  EXPECT_LT(t, 10000);
  // Both left at the top; the one left comes in again from the bottom.
  ToastTicker::Step again = ticker.tick(t);
  ASSERT_EQ(again.strips.size(), 1u);
  EXPECT_GE(again.strips[0].second, kH - 2);
  EXPECT_TRUE(ticker.visible());
}

TEST_F(Ticker, EverythingExpiredHidesThePopup) {
  (void)ticker.add("short", 0, 0);
  int64_t t = tickWhile(0, [&] { return !ticker.entries().empty(); });
  EXPECT_FALSE(ticker.visible());
  EXPECT_GE(t, 150 * 5 + 5000);
}

TEST(Notifier, AClearWithoutHidingHidesAtTheNextTick) {
  vt::FakeClock clock;
  (void)notifierClear(1);
  ASSERT_EQ(notifierAdd("clicked away", 1), 0);
  (void)notifierTick(0, 0, 0, 0, 0);
  EXPECT_TRUE(notifierTicker().visible());
  EXPECT_EQ(notifierClear(0), 0);
  EXPECT_TRUE(notifierTicker().visible());
  clock.advanceMs(40);
  (void)notifierTick(0, 0, 0, 0, 0);
  EXPECT_FALSE(notifierTicker().visible());
}

TEST(NotifierColumns, DateFixedByScaleMessageTakesMostOfTheRest) {
  EXPECT_EQ(notifierColumnWidths(1.0, 800), (std::vector<int64_t>{150, 605}));
  EXPECT_EQ(notifierColumnWidths(2.0, 800), (std::vector<int64_t>{300, 465}));
  EXPECT_EQ(notifierColumnWidths(1.0, 100), (std::vector<int64_t>{150, 0}));
  // A date wider than the column in the font shown widens it.
  EXPECT_EQ(notifierColumnWidths(1.0, 800, 170), (std::vector<int64_t>{170, 586}));
  EXPECT_EQ(notifierColumnWidths(1.0, 800, 120), (std::vector<int64_t>{150, 605}));
}

}  // namespace

// The error table texts, the error sink and the language the error texts come in.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "support/apprecorder.h"
#include "support/testsupport.h"

namespace {

// Puts a small known table in place of the carried one for a test, and the
// carried one back afterwards.
struct ErrorTableFixture : ::testing::Test {
  // Blanks each text under the table's exclusive lock but keeps the vector's size, so a code that
  // the next load does not mention reads as empty instead of showing a text from an earlier load.
  static void emptyTable() {
    LangTable& t = errorMessageTable();
    std::unique_lock<std::shared_mutex> lock(t.lock);
    std::fill(t.texts.begin(), t.texts.end(), std::string());
  }
  // The rows are tab-separated under a header that names the columns, and "en" picks the column to
  // load. Code 47 has no row, which the tests use to reach the fallbacks. Rows 999 and 2001 supply
  // the default text and the status line that errorCodeText adds.
  void SetUp() override {
    emptyTable();
    ASSERT_EQ(langLoad("ID\ten\tde\n"
                       "10\tThe box <VAL1> could not be reached (<NO>).\tDie Box <VAL1>\n"
                       "85\tSorry, but the program can not write the path \\q<VAL1>\\q. Please check your permissions.\t\n"
                       "999\tError code not defined\t\n"
                       "2001\tStatus-Code <NO>.\tStatus-Code <NO>.\n",
                       "en", errorMessageTable()),
              0);
  }
  // The test's texts are blanked before the carried table is loaded for the system language, so
  // none of them can stay behind under a code that table lacks.
  void TearDown() override {
    emptyTable();
    (void)loadErrorMessages(GetSystemLanguage());
  }
};

// The text is chosen in three steps: the table row of the code, else the fallback, else row 999.
// Row 2001 then follows after a blank line. For code 10 the row wins over "ignored", <VAL1>
// becomes "B" and <NO> becomes 10. "C" shows up nowhere because no row has a place for it. The \q
// in row 85 comes out as a double quote.
TEST_F(ErrorTableFixture, ErrorCodeTextThreeCases) {
  struct Case {
    int64_t code;
    const char* fallback;
    const char* expected;
  } cases[] = {
      {10, "ignored", "The box B could not be reached (10).\n\nStatus-Code 10."},
      {85, "", "Sorry, but the program can not write the path \"B\". Please check your permissions.\n\nStatus-Code 85."},
      {47, "x", "x\n\nStatus-Code 47."},
      {47, "", "Error code not defined\n\nStatus-Code 47."},
      {-3, "", "Error code not defined\n\nStatus-Code -3."},
      {123456, "far", "far\n\nStatus-Code 123456."},  // beyond the table: no "?"
  };
  for (const Case& c : cases) EXPECT_EQ(errorCodeText(c.code, c.fallback, "B", "C"), c.expected) << c.code;
}

// Here the caller names the placeholders itself, so <NO> becomes the given "1" and not the code
// 10. A code without a row, a negative one and one far beyond the table give an empty string, with
// no fallback and no status line.
TEST_F(ErrorTableFixture, GetErrorMessageFillsPairsAndNeverFails) {
  EXPECT_EQ(getErrorMessage(10, {{"VAL1", "X"}, {"NO", "1"}}), "The box X could not be reached (1).");
  EXPECT_EQ(getErrorMessage(11), "");
  EXPECT_EQ(getErrorMessage(-1), "");
  EXPECT_EQ(getErrorMessage(1 << 30), "");
}

TEST(ErrorSink, DefaultsPostApplicationEvents) {
  vt::AppEventRecorder rec;
  MessageSink none;
  // Read after the recorder is built, so this is the sink in force during the test. It is put back
  // before the checks, and the empty message list at the end shows that nothing went through it
  // while the empty sink was set.
  MessageSink saved = messageSink();
  setMessageSink(none);
  EXPECT_EQ(showErrorBox("broken"), 0);
  EXPECT_EQ(showErrorDialog(46, "refused", "a", "b"), 0);
  EXPECT_EQ(showErrorDialog(-1, "plain"), 0);
  EXPECT_EQ(showInfoBox("fyi"), 0);
  setMessageSink(saved);
  auto ev = rec.events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].type, AEV_ERROR);
  EXPECT_EQ(ev[0].file, "broken");
  EXPECT_EQ(ev[0].stuff, 0);
  EXPECT_EQ(ev[1].type, AEV_ERROR);
  EXPECT_EQ(ev[1].stuff, 46);
  EXPECT_EQ(ev[1].file, "refused");
  // The dialog was called with code -1, but the event carries 0, the same as an error box without
  // a code.
  EXPECT_EQ(ev[2].stuff, 0);
  EXPECT_EQ(ev[2].file, "plain");
  EXPECT_EQ(ev[3].type, AEV_NOTIFICATION);
  EXPECT_TRUE(rec.messages().empty());
}

// The counterpart of the test above: with a sink in place the calls reach it in call order, with
// code and values, and no application event is posted.
TEST(ErrorSink, InstalledSinkReceivesCalls) {
  vt::AppEventRecorder rec;
  EXPECT_EQ(showErrorBox("e1"), 0);
  EXPECT_EQ(showErrorBox("e2"), 0);
  EXPECT_EQ(showInfoBox("i1"), 0);
  EXPECT_EQ(showErrorDialog(85, "detail", "/path", "v2"), 0);
  auto m = rec.messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].kind, vt::RecordedMessage::ErrorBox);
  EXPECT_EQ(m[1].text, "e2");
  EXPECT_EQ(m[2].kind, vt::RecordedMessage::InfoBox);
  EXPECT_EQ(m[3].kind, vt::RecordedMessage::ErrorDialog);
  EXPECT_EQ(m[3].code, 85);
  EXPECT_EQ(m[3].value1, "/path");
  EXPECT_TRUE(rec.events().empty());
}

// An error event raised for a window's work is shown by that window later,
// as the GUI shows the event: code 0 is an error box with the event's text.
TEST(ErrorSink, CapturedErrorEventsReplayAsTheGuiShowsThem) {
  struct Case {
    int64_t code;
    vt::RecordedMessage::Kind kind;
  } cases[] = {{0, vt::RecordedMessage::ErrorBox}, {46, vt::RecordedMessage::ErrorDialog}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    vt::AppEventRecorder rec;
    std::vector<CapturedMessage> kept;
    {
      // The capture lives only in this inner block. Its messages are taken out before it ends, so
      // they can be shown once nothing is capturing any more.
      MessageCapture capture;
      EXPECT_EQ(aevPush(AEV_ERROR, c.code, "Failed to send message"), 0);
      kept = capture.take();
    }
    EXPECT_TRUE(rec.events().empty()) << "kept, not posted";
    EXPECT_EQ(showCapturedMessages(kept), 0);
    auto m = rec.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].kind, c.kind);
    EXPECT_EQ(m[0].text, "Failed to send message");
    if (c.kind == vt::RecordedMessage::ErrorDialog) {
      EXPECT_EQ(m[0].code, c.code);
    }
  }
}

}  // namespace

namespace {

// The table is loaded once per process, so this runs in a fresh process.
TEST(ErrorTableLanguage, ComesFromTheEnvironmentNotTheLocaleSetting) {
  // This style starts the test binary anew for the child, so no earlier test of this process has
  // loaded the table there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The setting is made before getErrorMessage, whose result is dropped because the call is only
  // there to trigger the load. Had the setting counted, the table's locale would be "fr" and the
  // child would exit with 1.
  EXPECT_EXIT(
      {
        setenv("LANGUAGE", "", 1);
        setenv("LANG", "de_DE.UTF-8", 1);
        setSetting("locale", "fr");
        (void)getErrorMessage(999);
        const LangTable& t = errorMessageTable();
        std::shared_lock<std::shared_mutex> lock(t.lock);
        std::exit(t.locale == "de" && t.tableName == "ErrorMessages" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

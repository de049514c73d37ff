// The update check runs automatically only after seven days, a forced check always, and a package handed over ends the program.
#include <string>
#include <vector>

#include "app/update/autoupdate.h"
#include "app/update/updatetesting.h"
#include "app/update/updateui.h"
#include "app/updatecheck.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/configkeys.h"
#include "core/datapaths.h"
#include "core/dates.h"
#include "core/files.h"
#include "core/modulelang.h"
#include "core/threadblock.h"
#include "crypto/settings.h"
#include "support/apprecorder.h"
#include "support/testsupport.h"

namespace {

class UpdateCheck : public vt::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(vt::prepareUpdateSettings());
    (void)au_loadLanguage("en");
    recorder = std::make_unique<vt::AppEventRecorder>();
    // The administrator forbids the check: a check that runs ends with the
    // refusal, before any network.
    vt::writeFile(deny.path() + "/vantix.conf", "DenyUpdateCheck = 1\n");
    setUpdateDenyFileForTest(deny.path() + "/vantix.conf");
    setUpdateUi(vt::noFetchUpdateUi([this](const std::string& text) { shown.push_back(text); }));
  }
  void TearDown() override {
    setUpdateUi({});
    setUpdateDenyFileForTest("");
    appState.quitFlag = false;
    recorder.reset();
    TempHome::TearDown();
  }
  int64_t nowLocal() const { return UTCToLocal(unixSeconds()); }

  vt::TempDir deny{"deny"};
  vt::FakeClock clock;
  std::unique_ptr<vt::AppEventRecorder> recorder;
  std::vector<std::string> shown;
};

TEST_F(UpdateCheck, AutomaticCheckRunsOnlyAfterSevenDays) {
  struct Case {
    int64_t ageSeconds;
    bool runs;
  };
  for (Case c : {Case{100, false}, Case{604799, false}, Case{604800, true}, Case{900000, true}}) {
    // A stored time that differs from now in every case.
    clock.advanceMs(1000);
    setSetting("lastUpdate", std::to_string(nowLocal() - c.ageSeconds));
    EXPECT_EQ(runUpdateCheck(false), 0);
    // A check that ran stores its time through the completion; the automatic
    // one shows nothing, not even the refusal.
    EXPECT_EQ(getSetting("lastUpdate") == std::to_string(nowLocal()), c.runs) << c.ageSeconds;
  }
  EXPECT_TRUE(shown.empty());
}

TEST_F(UpdateCheck, ForcedCheckIgnoresTheLastTimeAndAPackageEndsTheProgram) {
  setSetting("lastUpdate", std::to_string(nowLocal()));
  clock.advanceMs(5000);
  EXPECT_EQ(runUpdateCheck(true), 0);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], au_text(8));
  EXPECT_EQ(getSetting("lastUpdate"), std::to_string(nowLocal()));
  EXPECT_FALSE(appState.quitFlag.load());
  au_saveLastUpdate(1);
  EXPECT_TRUE(appState.quitFlag.load());
  EXPECT_NE(vt::readFile(dataPaths().settingsFile).find("lastUpdate"), std::string::npos);
}

}  // namespace

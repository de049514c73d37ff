// The update check runs automatically only after seven days, and a forced check that finds a package ends the program.
#include <string>
#include <vector>

#include "app/updatecheck.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/configkeys.h"
#include "core/datapaths.h"
#include "core/dates.h"
#include "core/files.h"
#include "core/threadblock.h"
#include "crypto/settings.h"
#include "support/apprecorder.h"
#include "support/testsupport.h"

namespace {

struct Call {
  int64_t lastCheck;
  std::string product;
  bool automatic;
};

class UpdateCheck : public vt::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    setThreadName("main");
    initConfigKeys();
    (void)setDataPaths(defaultDataFolder());
    ASSERT_EQ(mkDir(dataPaths().dataFolder, false, 0), 0);
    appState.machineKey = std::string(64, 'A');
    appState.quitFlag = false;
    recorder = std::make_unique<vt::AppEventRecorder>();
    setUpdateCheckHook([this](int64_t last, const std::string& product, UpdateDone done, bool automatic) {
      calls.push_back({last, product, automatic});
      if (done) done(result);
    });
  }
  void TearDown() override {
    setUpdateCheckHook({});
    appState.quitFlag = false;
    recorder.reset();
    TempHome::TearDown();
  }
  int64_t nowLocal() const { return UTCToLocal(unixSeconds()); }

  vt::FakeClock clock;
  std::unique_ptr<vt::AppEventRecorder> recorder;
  std::vector<Call> calls;
  int64_t result = 0;
};

TEST_F(UpdateCheck, AutomaticCheckRunsOnlyAfterSevenDays) {
  struct Case {
    int64_t ageSeconds;
    bool runs;
  };
  for (Case c : {Case{100, false}, Case{604799, false}, Case{604800, true}, Case{900000, true}}) {
    calls.clear();
    setSetting("lastUpdate", std::to_string(nowLocal() - c.ageSeconds));
    EXPECT_EQ(runUpdateCheck(false), 0);
    ASSERT_EQ(calls.size(), c.runs ? 1u : 0u) << c.ageSeconds;
    if (c.runs) {
      EXPECT_TRUE(calls[0].automatic);
      EXPECT_EQ(calls[0].product, "vantoro");
      EXPECT_EQ(getSetting("lastUpdate"), std::to_string(nowLocal())) << "the completion stores the time";
    }
  }
}

TEST_F(UpdateCheck, ForcedCheckIgnoresTheLastTimeAndAPackageEndsTheProgram) {
  setSetting("lastUpdate", std::to_string(nowLocal()));
  result = 1;
  EXPECT_EQ(runUpdateCheck(true), 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].lastCheck, 0);
  EXPECT_FALSE(calls[0].automatic);
  EXPECT_TRUE(appState.quitFlag.load());
  EXPECT_NE(vt::readFile(dataPaths().settingsFile).find("lastUpdate"), std::string::npos);
}

}  // namespace

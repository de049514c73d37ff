// The update check with the program's own windows on the private display: the progress window moves while the information is fetched and while the package downloads, the question is answered in its real dialog, a click into the program's windows starts nothing, and the screen keeps being drawn.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/update/autoupdate.h"
#include "app/update/updatetesting.h"
#include "app/update/updateui.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "core/modulelang.h"
#include "core/xmldialog.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "gui/guitest.h"
#include "gui/progressclose.h"
#include "gui/messageboxes.h"
#include "gui/progress.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "setup/updatedialogs.h"
#include "support/standin.h"
#include "support/testsupport.h"

namespace updatedialogs_guitest {

using SJson = vt::Standin::Json;

// What the progress window showed, sampled on the GUI thread while the
// check's own loop runs.
struct ProgressSample {
  int64_t mode;
  int64_t value;
  std::string caption;
};

const char* kOtherWindow = R"(<window text="other" flags="sysmenu titlebar">
  <vbox>
    <button id="990" name="press" text="Press" width="160" height="60"/>
  </vbox>
</window>)";

void recordUpdateGuiResult(int64_t result) { au_saveLastUpdate(result); }

class UpdateWindows : public vt::TempHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    TempHome::SetUp();
    ASSERT_TRUE(vt::prepareUpdateSettings());
    ASSERT_EQ(InitCryptoDLL(), 1);
    (void)au_loadLanguage("en");
    ASSERT_TRUE(standin_->ok()) << standin_->output();
    fake_.add("dpkg", "Usage: dpkg\n");
    fake_.add("xdg-open");
    setUpdateDenyFileForTest(work_ / "vantix.conf");
    setUpdateEndForTest([this] { ++ends_; });
    installGuiDialogs();
    setUpdateUi(guiUpdateUi());
    other_ = dialogOpen(parseXmlDialog(kOtherWindow), 0);
    ASSERT_NE(other_, 0);
    bindWidgetEvent(990, -1, [this] { ++presses_; });
    ASSERT_TRUE(vt::shown(other_));
    setActiveWindow(other_);
    vt::settle(100);
  }
  void TearDown() override {
    if (sampler_) g_source_remove(sampler_);
    unbindWidgetEvent(990, -1);
    if (other_) dialogFree(other_);
    setUpdateUi({});
    setMessageSink({});
    setUpdateEndForTest({});
    setUpdateDenyFileForTest("");
    appState.quitFlag = false;
    EXPECT_TRUE(standin_->violations().empty());
    TempHome::TearDown();
  }
  // The package went, whole, to the program that installs it; its private
  // folder is cleared after.
  void expectPackageOpened(const std::string& data) {
    ASSERT_TRUE(vt::waitUntil([&] { return fake_.calls("xdg-open").size() == 1; }, 10000));
    const std::string target = fake_.calls("xdg-open")[0][0];
    EXPECT_EQ(vt::readFile(target), data);
    (void)::unlink(target.c_str());
    (void)::rmdir(target.substr(0, target.rfind('/')).c_str());
  }
  // Samples the progress window every 40 ms from inside the check's loop;
  // `act` runs at each sample too.
  void sample(std::function<void()> act = {}) {
    act_ = std::move(act);
    sampler_ = g_timeout_add(40, [](gpointer d) -> gboolean {
      auto* self = static_cast<UpdateWindows*>(d);
      const ProgressState& p = progressState();
      if (p.window != -1) self->samples_.push_back({p.mode, p.value, p.caption});
      if (self->act_) self->act_();
      return G_SOURCE_CONTINUE;
    }, this);
  }
  std::string publish(const std::string& name, size_t bytes) {
    std::string data = vt::patternBytes(bytes, 3);
    vt::writeFile(work_ / name, data);
    SJson entry = {{"version", "1.6"},
                   {"requires", ""},
                   {"url", "https://update.vantoro.test/pkg/" + name},
                   {"sha256", HashOfMemory(data.data(), static_cast<int64_t>(data.size()), "sha-256")},
                   {"size", std::to_string(bytes)}};
    SJson info = {{"vantoro", {{"name", "Vantoro"}, {"linux deb", {{"64", SJson::array({entry})}}}}}};
    standin_->control("POST", "updates", {{"info", info}, {"packages", {{name, {{"file", work_ / name}}}}}});
    return data;
  }

  std::unique_ptr<vt::Standin> standin_ = std::make_unique<vt::Standin>();
  vt::TempDir work_{"updwin"};
  vt::FakePrograms fake_;
  int64_t other_ = 0;
  int presses_ = 0;
  int ends_ = 0;
  guint sampler_ = 0;
  std::function<void()> act_;
  std::vector<ProgressSample> samples_;
};

TEST_F(UpdateWindows, ForcedCheckShowsTheProgressWindowWhileTheInformationIsSlow) {
  standin_->control("POST", "updates", {{"info", {{"vantoro", {{"name", "Vantoro"}}}}}});
  standin_->fault({{"kind", "delay"}, {"ms", 3000}, {"endpoint", "update"}, {"op", "info"}});
  vt::Injector inject;
  inject.add([](GtkWindow* w) {
    if (!vt::isMessageWith(w, "No update needed.")) return false;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    return true;
  });
  inject.start();
  sample();
  au_CheckForUpdate(0, "vantoro", ProxySettings{}, recordUpdateGuiResult, false, 0);
  EXPECT_EQ(inject.done(), 1u) << "the up-to-date message was shown";
  ASSERT_GT(samples_.size(), 20u);
  EXPECT_EQ(samples_.front().mode, PROGRESS_CREEP);
  EXPECT_GT(samples_.back().value, samples_.front().value + 10) << "the bar crept on during the 3 s";
  EXPECT_EQ(progressState().window, -1);
  EXPECT_EQ(presses_, 0);
}

TEST_F(UpdateWindows, SlowPackageCyclesTheDownloadBarAndClicksStartNothing) {
  const std::string data = publish("vantoro_1.6_amd64.deb", 100000);
  standin_->fault({{"kind", "delay"}, {"ms", 2500}, {"endpoint", "update"}, {"op", "package"}});
  vt::Injector inject;
  inject.add([](GtkWindow* w) {
    if (!vt::isMessageWith(w, "Do you want to download and install the new version?")) return false;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_YES);
    return true;
  });
  inject.start();
  vt::TempDir shots("updshot");
  bool clicked = false, shot = false;
  int64_t screen = 0;
  ProgressSample atShot{};
  ProgressState placed;
  sample([&] {
    const ProgressState& p = progressState();
    if (p.window == -1 || p.caption != "Download...") return;
    if (!clicked && samples_.size() > 5) {
      clicked = vt::clickWidget(990);  // into the other window, while the package loads
    } else if (clicked && !shot && samples_.size() > 15) {
      shot = true;
      atShot = samples_.back();
      placed = p;
      screen = vt::screenshot(shots);
    }
  });
  au_CheckForUpdate(0, "vantoro", ProxySettings{}, recordUpdateGuiResult, false, 0);
  EXPECT_EQ(inject.done(), 1u);
  EXPECT_EQ(ends_, 1);
  ASSERT_TRUE(clicked);
  ASSERT_TRUE(shot);
  // The download's bar: caption "Download...", cycling.
  std::vector<int64_t> values;
  for (const ProgressSample& s : samples_)
    if (s.caption == "Download...") {
      EXPECT_EQ(s.mode, PROGRESS_CYCLE);
      values.push_back(s.value);
    }
  ASSERT_GT(values.size(), 20u);
  EXPECT_GT(values.back(), values.front());
  // The click was dropped: no handler ran, and none waits to run now.
  vt::settle(200);
  EXPECT_EQ(presses_, 0);
  EXPECT_TRUE(isWindow(other_));
  // The screen was drawn meanwhile: the bar stands where the window is
  // (probed above the caption, near the left end).
  ASSERT_NE(screen, 0);
  const int64_t fill = placed.width * atShot.value / 100;
  const Colour probe = imagePoint(screen, placed.x + 4, placed.y + 3) & 0xffffff;
  const Colour white = RGBA(255, 255, 255) & 0xffffff, blue = RGBA(24, 116, 205) & 0xffffff;
  if (fill > 6) {
    EXPECT_EQ(probe, blue) << atShot.value;
  } else if (fill < 3) {
    EXPECT_EQ(probe, white) << atShot.value;
  }
  (void)freeImage(screen);
  // The package went to the program that installs it.
  expectPackageOpened(data);
}

}  // namespace updatedialogs_guitest

namespace updatedialogs_guitest {

// The GUI thread's wake-ups: every time its main loop polls while the
// download's progress window is open.
struct Wakes {
  static inline int64_t count = 0;
  static gint poll(GPollFD* fds, guint n, gint timeout) {
    const ProgressState& p = progressState();
    if (p.window != -1 && p.caption == "Download...") ++count;
    return g_poll(fds, n, timeout);
  }
};

// A slow package with a known size: the bar shows the percentage the
// transfer reports, up to its last as the window goes, and the GUI thread
// wakes for those reports (and its windows' own events), not every few
// milliseconds while it waits. (On a loaded machine one wake-up may take
// the last reports and the end together: the bar is read as its window
// goes, not at the wake-ups.)
TEST_F(UpdateWindows, TheDownloadBarFollowsTheTransferWithoutPolling) {
  const size_t bytes = 3u << 20;
  const std::string data = publish("vantoro_1.6_amd64.deb", bytes);
  constexpr int kDelayMs = 3000;
  standin_->fault({{"kind", "delay"}, {"ms", kDelayMs}, {"endpoint", "update"}, {"op", "package"}});
  vt::Injector inject;
  inject.add([](GtkWindow* w) {
    if (!vt::isMessageWith(w, "Do you want to download and install the new version?")) return false;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_YES);
    return true;
  });
  inject.start();
  Wakes::count = 0;
  vt::ProgressAtClose atClose;
  g_main_context_set_poll_func(nullptr, &Wakes::poll);
  // The expected size in MiB: the bar shows a percentage.
  au_CheckForUpdate(0, "vantoro", ProxySettings{}, recordUpdateGuiResult, false, 3);
  g_main_context_set_poll_func(nullptr, g_poll);
  EXPECT_EQ(inject.done(), 1u);
  EXPECT_EQ(ends_, 1);
  EXPECT_EQ(atClose.caption, "Download...");
  EXPECT_EQ(atClose.value, 100) << "the transfer's progress did not reach the bar";
  // At most one wake-up per percentage the transfer reports, and some for
  // the windows themselves (more on a loaded machine, whose late timers and
  // redraws come apart: 154 seen under the thread sanitizer beside the
  // end-to-end pass); a wait of 10 ms would have woken it 300 times during
  // the delay alone.
  EXPECT_LE(Wakes::count, 101 + 100);
  EXPECT_GT(Wakes::count, 0);
  expectPackageOpened(data);
}

}  // namespace updatedialogs_guitest

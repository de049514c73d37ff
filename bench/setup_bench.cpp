// The account setup wizard's cost over the login it runs: Return pressed on
// a filled lookup page until getConfig_run has returned with the
// configuration, against vantixGetConfiguration called directly with the
// same address and password, against the same provider stand-in, the two
// alternating. The direct call runs on a new thread each round, as the
// wizard's request does (a thread's connections are its own, so both pay the
// same TLS handshakes). The wizard adds its pass, the thread's hand-over and
// the progress window; it must not add waiting.
//
//   ratio = median wizard time / median direct time (target <= 1.2)
//
// Needs Xvfb and the stand-in (Debian's python3). Run from the build tree:
// bench_setup_bench [rounds]
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/modulelang.h"
#include "crypto/kelvox.h"
#include "gui/messageboxes.h"
#include "gui/toolkit/toolkit.h"
#include "sdk/lookup.h"
#include "sdk/sdksession.h"
#include "setup/providerlist.h"
#include "setup/wizard.h"
#include "setup/wizardpages.h"
#include "support/standin.h"
#include "support/xdisplay.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBenchEmail = "bench@vantoro.test";
constexpr const char* kBenchPassword = "bench-Password-1";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Fills the lookup page once it is up and posts Return as its shortcut
// event; the time runs from that post until getConfig_run has returned.
struct ReturnDriver {
  Clock::time_point pressed{};
  bool done = false;
  static gboolean tick(gpointer data) {
    auto* self = static_cast<ReturnDriver*>(data);
    const WizardPage& page = wizardPage();
    if (self->done || page.page != PAGE_LOOKUP || page.window == 0) return G_SOURCE_CONTINUE;
    setWidgetText(page.loginName, kBenchEmail);
    setWidgetText(page.password, kBenchPassword);
    self->pressed = Clock::now();
    (void)postWindowEvent(WE_MENU, page.window, 0, 0, WIZARD_MENU_RETURN);
    self->done = true;
    return G_SOURCE_REMOVE;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string& display = vt::privateDisplay();
  if (display.empty()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 2;
  }
  setenv("DISPLAY", display.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  gtk_disable_setlocale();
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  toolkitAdopt();
  installGuiDialogs();
  if (InitCryptoDLL() != 1) return 2;
  (void)getConfig_loadLanguage("en");
  vt::Standin standin;
  if (!standin.ok()) return 2;
  (void)standin.addAccount("bench", kBenchPassword, kBenchEmail, "Bench");

  std::vector<double> wizard, direct;
  for (int i = 0; i < rounds; ++i) {
    Clock::time_point t0 = Clock::now();
    std::string conf;
    int64_t error = 0;
    std::thread call([&] {
      conf = vantixGetConfiguration(kBenchEmail, kBenchPassword, "", "", "", "");
      error = vantixGetLastError();
    });
    call.join();
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (conf.empty()) {
      std::fprintf(stderr, "direct login failed: %lld\n", static_cast<long long>(error));
      return 1;
    }

    ReturnDriver driver;
    guint source = g_timeout_add(5, &ReturnDriver::tick, &driver);
    SetupResult result;
    ProxySettings proxy;
    (void)getConfig_run(&result, proxy, 0, "", "");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - driver.pressed).count();
    if (!driver.done) g_source_remove(source);
    if (result.configJson.empty()) {
      std::fprintf(stderr, "wizard login failed\n");
      return 1;
    }
    wizard.push_back(ms);
  }
  const double w = median(wizard), d = median(direct);
  std::printf("setup_bench: rounds %d, wizard median %.1f ms, direct median %.1f ms, ratio %.3f (target <= 1.2)\n",
              rounds, w, d, d > 0 ? w / d : 0);
  return 0;
}

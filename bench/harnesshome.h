// What the window benchmarks on the test harness share: GTK on the harness's
// private X server, the program's data folder below a temporary home with its
// database open on this thread, and the account at the provider stand-in.
#pragma once
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "gui/guitest.h"
#include "gui/guimain.h"
#include "store/db.h"
#include "support/standin.h"
#include "paintwatch.h"

namespace benchhome {

using Clock = std::chrono::steady_clock;

inline double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double leastOf(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// The window watched to its first frame (paintwatch.h).
using bench::armPaintWatch;
using bench::msBetween;
using bench::PaintWatch;
using bench::paintWatch;

// GTK up, the home's data folder, log, texts, machine key and database; false
// (told on stderr) when any of it failed.
inline bool openHome(const vt::TempDir& home) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!vt::guiUp() || !guiStart()) {
    std::fprintf(stderr, "no X server (Xvfb) for the benchmark\n");
    return false;
  }
  setenv("HOME", home.path().c_str(), 1);
  setLogPath(home / "log.txt");
  if (loadAppLanguage("en") != 0 || InitCryptoDLL() != 1) return false;
  forgetMachineKey();
  appState.machineKey = getMachineKey();
  const std::string data = home / ".vantix/vantoro";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(home / "Vantoro");
  (void)setDataPaths(data);
  setDbPath("");
  if (openDb(threadBlock().db, "") != 0) return false;
  setSetting("boxRoot", home / "Vantoro/");
  return true;
}

// The settings of the stand-in's demo account; false when the stand-in did not start.
inline bool useStandinAccount(vt::Standin& standin) {
  if (!standin.ok()) {
    std::fprintf(stderr, "the stand-in did not start\n%s", standin.output().c_str());
    return false;
  }
  vt::Standin::Json conf = standin.configuration();
  setSetting("providerUrl", standin.providerUrl());
  setSetting("providerData", conf["providerData"].get<std::string>());
  setSetting("confChkSum", conf["confChkSum"].get<std::string>());
  setSetting("vantixUser", standin.demo()["userName"].get<std::string>());
  setSetting("vantixPass", standin.demo()["password"].get<std::string>());
  setSetting("email", standin.demo()["email"].get<std::string>());
  setSetting("name", standin.demo()["realName"].get<std::string>());
  return true;
}

}  // namespace benchhome

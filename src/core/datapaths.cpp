#include "core/datapaths.h"

#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "sdk/sdkglobals.h"
#include "store/db.h"

namespace {

std::shared_mutex pathsMutex;
DataPaths currentPaths;

std::string readProgramPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

const ProgramInfo& programInfo() {
  static const ProgramInfo info = [] {
    ProgramInfo p;
    p.appVersion = std::string(VANTORO_VERSION) + "-1";
    p.appVersionArch = p.appVersion + ".x86_64";
    p.installFolder = "/usr/share/vantoro/";
    p.helpFolder = p.installFolder + "help/";
    p.programPath = readProgramPath();
    size_t slash = p.programPath.rfind('/');
    p.exeName = slash == std::string::npos ? p.programPath : p.programPath.substr(slash + 1);
    return p;
  }();
  return info;
}

int64_t setDataPaths(const std::string& folder) {
  std::string base = folder;
  for (char& c : base)
    if (c == '\\') c = '/';
  if (base.empty() || base.back() != '/') base += '/';
  DataPaths p;
  p.dataFolder = base;
  p.defaultLogFile = base + "error.log.txt";
  p.drops = base + "drops/";
  p.restoreTrigger = p.drops + "restore";
  p.tmp = base + "tmp/";
  p.post = base + "post/";
  p.uploads = base + "uploads/";
  p.downloads = base + "downloads/";
  p.diagnosticsLog = p.tmp + appName + "-log";
  p.cleanDiagnosticsLog = p.diagnosticsLog + ".txt";
  p.statsFile = p.tmp + "stats.txt";
  p.cleanErrorLog = p.tmp + "error.log.txt";
  p.fileList = p.tmp + appName + "-filelist.txt";
  p.diagnosticsArchive = p.tmp + appName + "-diagnostics.zip";
  p.restored = p.tmp + "restored/";
  p.cache = base + "cache/";
  p.settingsFile = base + appName + ".ini";
  p.database = base + appName + ".sqlite";
  p.instanceLock = base + appName + ".lock";
  setDbPath(p.database);
  std::unique_lock<std::shared_mutex> lock(pathsMutex);
  currentPaths = std::move(p);
  return 0;
}

DataPaths dataPaths() {
  std::shared_lock<std::shared_mutex> lock(pathsMutex);
  return currentPaths;
}

std::string defaultDataFolder() {
  std::string folder = GetSdkDataPath(0) + appName + "/";
  for (char& c : folder)
    if (c == '\\') c = '/';
  return folder;
}

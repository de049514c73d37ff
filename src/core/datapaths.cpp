#include "core/datapaths.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include <sys/stat.h>

#include "core/appstate.h"
#include "core/buildtree.h"
#include "core/files.h"
#include "core/log.h"
#include "core/safepath.h"

namespace {

std::shared_mutex pathsMutex;
DataPaths currentPaths;
std::mutex dbPathMutex;
std::string configuredDbPath;
// The object store's folder below the data folder.
constexpr const char* kCacheFolder = "cache/";
// Times getCachePath found an object's folders missing and made them.
std::atomic<uint64_t> storeFoldersMade{0};

std::string readProgramPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

namespace {

// A folder whose pages may go into the program's windows: one that happens to
// lie above a program in a shared place (a share/ in /tmp) belongs to whoever
// made it there, so only the user's own or root's count, and only when no
// other user may write into it or into the folder that holds it.
bool ownedDataFolder(const std::filesystem::path& folder) {
  for (const std::filesystem::path& p : {folder, folder.parent_path()}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    if (st.st_mode & S_IWOTH) return false;
  }
  return true;
}

std::string withSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

std::string installFolderFor(const std::string& programPath, const std::string& buildShare) {
  const std::filesystem::path bin = std::filesystem::path(programPath).parent_path();
  if (bin.is_absolute()) {
    const std::filesystem::path beside = bin.parent_path() / "share" / "vantoro";
    if (ownedDataFolder(beside)) return withSlash(beside.string());
  }
  std::filesystem::path built(buildShare);
  if (!built.has_filename()) built = built.parent_path();  // written with its "/"
  if (built.is_absolute() && ownedDataFolder(built)) return withSlash(built.string());
  return "/usr/share/vantoro/";
}

std::string installFolderFor(const std::string& programPath) {
  return installFolderFor(programPath, buildTreeShareDir());
}

namespace {

ProgramInfo& mutableProgramInfo() {
  static ProgramInfo info = [] {
    ProgramInfo p;
    p.appVersion = VANTORO_VERSION;
    p.appVersionArch = p.appVersion + ".x86_64";
    p.programPath = readProgramPath();
    size_t slash = p.programPath.rfind('/');
    p.exeName = slash == std::string::npos ? p.programPath : p.programPath.substr(slash + 1);
    p.installFolder = installFolderFor(p.programPath);
    p.helpFolder = p.installFolder + "help/";
    return p;
  }();
  return info;
}

}  // namespace

const ProgramInfo& programInfo() { return mutableProgramInfo(); }

void setInstallFolderForTest(const std::string& folder) {
  std::string f = folder;
  if (f.empty()) f = installFolderFor(mutableProgramInfo().programPath);
  if (f.back() != '/') f += '/';
  ProgramInfo& p = mutableProgramInfo();
  p.installFolder = f;
  p.helpFolder = f + "help/";
}

DataPaths pathsBelow(const std::string& folder) {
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
  p.cache = base + kCacheFolder;
  p.settingsFile = base + appName + ".ini";
  p.database = base + appName + ".sqlite";
  p.instanceLock = base + appName + ".lock";
  p.resetMarker = base + "reset.pending";
  return p;
}

int64_t setDataPaths(const std::string& folder) {
  DataPaths p = pathsBelow(folder);
  setDbPath(p.database);
  std::unique_lock<std::shared_mutex> lock(pathsMutex);
  currentPaths = std::move(p);
  return 0;
}

DataPaths dataPaths() {
  std::shared_lock<std::shared_mutex> lock(pathsMutex);
  return currentPaths;
}

std::string GetSdkDataPath(int64_t flag) {
  const char* home = std::getenv("HOME");
  std::string path = home ? home : "";
  if (path.empty() || path.back() != '/') path += '/';
  if (flag == 1) return path;
  path += ".vantix/";
  if (fileSizeQuery(path) != -2) (void)mkDir(path, false, 0);
  return path;
}

void setDbPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(dbPathMutex);
  configuredDbPath = path;
}

std::string dbPath() {
  {
    std::lock_guard<std::mutex> lock(dbPathMutex);
    if (!configuredDbPath.empty()) return configuredDbPath;
  }
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.vantix/vantoro/vantoro.sqlite";
}

std::string localDataFolder() {
  // The database lies directly in the data folder, wherever the start-up put it.
  std::string db = dbPath();
  size_t slash = db.rfind('/');
  return slash == std::string::npos ? std::string() : db.substr(0, slash + 1);
}

DataPaths localDataPaths() { return pathsBelow(localDataFolder()); }

bool isSinglePathComponent(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && isValidBoxPath(name);
}

std::string cachePathOf(const std::string& boxUid, const std::string& objectName) {
  if (!isSinglePathComponent(boxUid) || !isValidObjectName(objectName)) {
    VLOG(LL_CRIT, "refusing cache path for uid [" + boxUid + "] and object [" + objectName + "]");
    return "";
  }
  // Asked for every pulled version: only the one folder, not every path of the layout.
  return localDataFolder() + kCacheFolder + boxUid + "/" + objectName.substr(0, 2) + "/" + objectName;
}

std::string getCachePath(const std::string& boxUid, const std::string& objectName) {
  std::string file = cachePathOf(boxUid, objectName);
  if (file.empty()) return "";
  // The store holds the plain content of every member's files: its folders
  // are the owner's alone, whatever the umask.
  std::string path = file.substr(0, file.size() - objectName.size() - 1);
  const std::string cache = localDataFolder() + kCacheFolder;
  // Asked for once for every pulled version: the folders are there nearly
  // always, and one look costs less than making each of the three again.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    (void)::mkdir(cache.c_str(), 0700);
    (void)::mkdir((cache + boxUid).c_str(), 0700);
    (void)::mkdir(path.c_str(), 0700);
    storeFoldersMade.fetch_add(1);
  }
  return path + "/" + objectName;
}

std::string storeFolderOf(const std::string& boxUid) {
  if (!isSinglePathComponent(boxUid)) return "";
  return localDataFolder() + kCacheFolder + boxUid;
}

uint64_t storeFoldersMadeCount() { return storeFoldersMade.load(); }

bool boxLocalPath(const std::string& boxName, const std::string& filePath, std::string* out, struct stat* leaf) {
  out->clear();
  std::string root = getSetting("boxRoot");
  std::string joined;
  if (root.empty() || !isSinglePathComponent(boxName) ||
      joinInsideRoot(root + boxName, filePath, &joined, /*leafMayBeLink=*/false, leaf) != SP_OK) {
    VLOG(LL_CRIT, "refusing path [" + filePath + "] of box [" + boxName + "]");
    return false;
  }
  *out = joined;
  return true;
}

bool boxEntryAbsent(const std::string& boxName, const std::string& filePath, std::string* path) {
  const std::string root = getSetting("boxRoot");
  if (root.empty() || !isSinglePathComponent(boxName) || !isValidBoxPath(filePath)) return false;
  std::string joined = root + boxName + "/" + filePath;
  struct stat st {};
  if (lstat(joined.c_str(), &st) == 0) return false;
  if (path) *path = std::move(joined);
  return true;
}

std::string defaultDataFolder() {
  // Only the name: the usage text and an autostart of a user who never set
  // the program up must leave the home folder as they found it. The start-up
  // makes the folders once it knows it runs.
  std::string folder = GetSdkDataPath(1) + ".vantix/" + appName + "/";
  for (char& c : folder)
    if (c == '\\') c = '/';
  return folder;
}

// Where the program keeps its data: its own name and version, its files, and every path below the data folder.
#pragma once
#include <cstdint>
#include <string>

struct stat;  // <sys/stat.h>

// The base name of the settings and database files, and the product name.
inline constexpr const char* appName = "vantoro";

// The program's identity, fixed before the start-up runs.
struct ProgramInfo {
  std::string appVersion;      // major.minor.patch-build
  std::string appVersionArch;  // appVersion + ".x86_64"
  std::string installFolder;   // installed data: invitation templates (see installFolderFor)
  std::string helpFolder;      // installFolder + "help/": the help pages
  std::string programPath;     // the program's own file (/proc/self/exe)
  std::string exeName;         // the file-name part of programPath
};

// Computed once on first use.
const ProgramInfo& programInfo();

// The installed-data folder (ends in "/") for a program at `programPath`
// (its real path): share/vantoro/ beside the program's folder (an installed
// program under any prefix, the build tree's bin/, a copy placed beside a
// share/ tree), else `buildShare`, the share/vantoro/ of the build that made
// the program (a built program copied elsewhere, as run.sh and the tests
// do), else /usr/share/vantoro/. The first two count only where they are
// folders that nobody but their owner, the user or root, may change.
std::string installFolderFor(const std::string& programPath, const std::string& buildShare);
// The same with this build's share/vantoro/.
std::string installFolderFor(const std::string& programPath);

// Tests: moves programInfo()'s installFolder (and helpFolder below it) to
// `folder` ("/" added when missing); "" puts the program's own back. Only
// while no other thread reads programInfo().
void setInstallFolderForTest(const std::string& folder);

// Every path below the data folder. All folder paths end in "/".
struct DataPaths {
  std::string dataFolder;        // ~/.vantix/vantoro/
  std::string defaultLogFile;    // error.log.txt
  std::string drops;             // drops/
  std::string restoreTrigger;    // drops/restore
  std::string tmp;               // tmp/ (emptied at every start and end)
  std::string post;              // post/
  std::string uploads;           // uploads/
  std::string downloads;         // downloads/
  std::string diagnosticsLog;    // tmp/vantoro-log
  std::string cleanDiagnosticsLog;  // tmp/vantoro-log.txt
  std::string statsFile;         // tmp/stats.txt
  std::string cleanErrorLog;     // tmp/error.log.txt
  std::string fileList;          // tmp/vantoro-filelist.txt
  std::string diagnosticsArchive;  // tmp/vantoro-diagnostics.zip
  std::string restored;          // tmp/restored/
  std::string cache;             // cache/
  std::string settingsFile;      // vantoro.ini
  std::string database;          // vantoro.sqlite
  std::string instanceLock;      // vantoro.lock, held by the running instance
  std::string resetMarker;       // reset.pending: a client reset asked for and not done yet
};

// Every path below `folder` (a trailing "/" is added when missing,
// backslashes become "/"): the one place that names the data layout.
DataPaths pathsBelow(const std::string& folder);

// Sets every path below `dataFolder` (a trailing "/" is added when missing,
// backslashes become "/") and points the database layer at the database
// file. Returns 0.
int64_t setDataPaths(const std::string& dataFolder);
// A copy of the current paths (empty texts until setDataPaths ran).
DataPaths dataPaths();

// The data folder for the current HOME: HOME + "/.vantix/vantoro/", named
// without making any folder (GetSdkDataPath(0) would make ~/.vantix/).
std::string defaultDataFolder();

// The SDK's data folder: HOME + "/.vantix/" (made when missing); with flag 1
// only HOME with a trailing "/".
std::string GetSdkDataPath(int64_t flag);

// The database file the database layer opens ("" before: ~/.vantix/vantoro/vantoro.sqlite).
void setDbPath(const std::string& path);
std::string dbPath();

// The data folder, with a trailing "/": the folder that holds the database
// (~/.vantix/vantoro/ unless the start-up chose another).
std::string localDataFolder();
// pathsBelow(localDataFolder()).
DataPaths localDataPaths();

// A name that may become one folder name below a store: one valid box-path component.
bool isSinglePathComponent(const std::string& name);

// The object-store path of a version: <data folder>cache/<uid>/<first two
// characters of the object name>/<object name>. The two folder levels are
// made when missing (single level, not forced). "" (logged) when the uid is
// not a single path component or the object name is not a valid object name,
// so that nothing outside cache/ can ever be named.
std::string getCachePath(const std::string& boxUid, const std::string& objectName);
// The same path without making any folder, for a look whether the object is
// there: a missing folder is a missing object.
std::string cachePathOf(const std::string& boxUid, const std::string& objectName);
// The object store's folder of a uid (<data folder>cache/<uid>, no slash at
// the end); "" when the uid is not a single path component.
std::string storeFolderOf(const std::string& boxUid);
// How many times getCachePath has made missing store folders in this process:
// a look that found a store folder missing holds while this stays the same.
uint64_t storeFoldersMadeCount();

// The local copy of a file of a box: boxRoot + box name + "/" + path, when the
// box name is a single path component, the path is a valid box path and no
// existing component leads out of the box's folder. false (logged at CRIT)
// otherwise; *out is then empty. `leaf` as for joinInsideRoot.
bool boxLocalPath(const std::string& boxName, const std::string& filePath, std::string* out,
                  struct stat* leaf = nullptr);
// Whether nothing at all stands at the local path of a box file, by one look
// at the path as it is (links in its folders followed): then there is nothing
// to act on wherever those folders lead, and boxLocalPath's walk can be left
// out. false when something is there or boxLocalPath would refuse the names.
// `path`, when true, gets the path boxLocalPath would give (for messages).
bool boxEntryAbsent(const std::string& boxName, const std::string& filePath, std::string* path = nullptr);

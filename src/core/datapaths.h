// Where the program keeps its data: its own name and version, its files, and every path below the data folder.
#pragma once
#include <cstdint>
#include <string>

// The base name of the settings and database files, and the product name.
inline constexpr const char* appName = "vantoro";

// The program's identity, fixed before the start-up runs.
struct ProgramInfo {
  std::string appVersion;      // major.minor.patch-build
  std::string appVersionArch;  // appVersion + ".x86_64"
  std::string installFolder;   // invitation templates
  std::string helpFolder;      // installFolder + "help/"
  std::string programPath;     // the program's own file (/proc/self/exe)
  std::string exeName;         // the file-name part of programPath
};

// Computed once on first use.
const ProgramInfo& programInfo();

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
};

// Sets every path below `dataFolder` (a trailing "/" is added when missing,
// backslashes become "/") and points the database layer at the database
// file. Returns 0.
int64_t setDataPaths(const std::string& dataFolder);
// A copy of the current paths (empty texts until setDataPaths ran).
DataPaths dataPaths();

// The data folder for the current HOME: GetSdkDataPath(0) + "vantoro/".
std::string defaultDataFolder();

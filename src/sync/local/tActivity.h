// The activity thread: claims folders that have been quiet for 10 s and starts one folder thread per claimed folder, at most five at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/local/tFolder.h"

struct AppState;

// One due folder.
struct activityEntry {
  int64_t id = 0;              // files.id of the folder row
  std::string name;            // box name "/" folder path, no trailing "/"
  int64_t lastActivity = -1;   // the stamp read; -1 for NULL
  int64_t folderActivity = -1;
  int64_t state = 0;           // 0x1000000 / 0x2000000: which stamps are due
};

// The thread procedure ("tActivity").
void activityThread(AppState* state);
// One pass: new boxes' top folders, then the due folders claimed and started.
int64_t activityProcessor();
// Fills `list` with the due folders that no running or pending top covers.
int64_t getDueActivities(std::vector<activityEntry>& list);
// Fills `tops` with the outermost folders that a folder thread covers whole.
int64_t getFolderActivties(std::vector<std::string>& tops);
// 1 when `path` lies below one of `tops` (by whole components), else 0.
int64_t isInTops(const std::vector<std::string>& tops, const std::string& path);
// Posts the top folder of every box known to the provider that has no live
// row for it (a new box, or one whose row went).
int64_t postBoxFolders();

// How a claimed folder's thread is started: true when it runs. Tests replace
// it to see and hold the launches; an empty function restores the real one.
using FolderLauncher = std::function<bool(std::unique_ptr<folderParam> param, const std::string& threadName)>;
void setFolderLauncher(FolderLauncher launcher);

// One folder pass over a box folder, as the activity thread starts one, with what it would post only noted.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/settings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "support/folderthread.h"
#include "sync/local/syncactions.h"

namespace vt {

inline std::vector<std::string>& passPosts() {
  static std::vector<std::string> posts;
  return posts;
}

// The postings of one pass over the folder row `folderRow`, sorted: "new
// <path>", "version <path>", "rename <old> <new>", "remove <path>",
// "subscribe <path>".
inline std::vector<std::string> folderPassOver(int64_t folderRow) {
  compileNamePatterns();
  setSetting("enableNetworkMode", "0");
  passPosts().clear();
  resetSyncActions();
  SyncActions& a = syncActions();
  a.postFile = [](syncEntry& e, const BoxCredentials&) { return passPosts().push_back("new " + e.fs.name), int64_t{0}; };
  a.postVersion = [](syncEntry& e) { return passPosts().push_back("version " + e.fs.name), int64_t{0}; };
  a.postRename = [](syncEntry& s, syncEntry& t) {
    return passPosts().push_back("rename " + s.db.name + " " + t.fs.name), int64_t{0};
  };
  a.postRemove = [](syncEntry& e, int64_t) { return passPosts().push_back("remove " + e.db.name), int64_t{0}; };
  a.setSubscribe = [](uint8_t, int64_t, const std::string&, const std::string& path, int64_t, const std::string&,
                      int64_t) { return passPosts().push_back("subscribe " + path), int64_t{1}; };
  // The modes the files were written with here are not the posted ones:
  // not what these tests look at.
  a.postPerm = [](syncEntry&) { return int64_t{0}; };
  (void)sqlExec("update files set lastActivity = null, folderActivity = null, state = state | ? where id = ?",
                {FILE_MASK_FOLDER_CLAIM, folderRow});
  runFolderThreadToEnd(folderRow);
  resetSyncActions();
  std::vector<std::string> posts = passPosts();
  std::sort(posts.begin(), posts.end());
  return posts;
}

}  // namespace vt

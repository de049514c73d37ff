// The rows of the main window's lists, each read in one pass: the box tree's folders, a folder's files with their versions, a file's versions, a box's trash.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// ---- the box tree ----------------------------------------------------------------
// The user's own membership of a box that is not deleted.
struct OwnBoxRole {
  int64_t boxId = 0;
  std::string name;
  int64_t roleId = 0, rolePerms = 0;
};
// Every box the user is a member of (through the box's own address) with
// the own role and its bits. 0, or the query's code.
[[nodiscard]] int64_t listOwnBoxRoles(std::vector<OwnBoxRole>& boxes);
// The highest file row id (a bound of the folder rows, read without a scan); 0 when none.
int64_t highestFileId();
// Calls `each` with every live folder row (box id, name, state, perms) in
// the table's order; the name is valid during the call only. 0, or the
// query's code.
[[nodiscard]] int64_t forEachLiveFolder(
    const std::function<void(int64_t boxId, std::string_view name, int64_t state, int64_t perms)>& each);
// One folder's tree-expanded bit to store.
struct FolderExpanded {
  int64_t boxId = 0;
  std::string path;
  bool expanded = false;
  bool written = false;  // set when the row now holds it
};
// Writes the bits in one transaction, each only where the live row differs.
// 0, or the code of a failed begin or commit (nothing then holds).
[[nodiscard]] int64_t storeFoldersExpanded(std::vector<FolderExpanded>& folders);

// ---- a folder's files --------------------------------------------------------------
// The rows directly inside a folder ("" the box itself), deleted ones included:
// a bound for the list's room. 0 on error.
int64_t countFolderChildren(int64_t boxId, const std::string& folder);
// One file of the folder with one of its versions (a file without versions
// comes once with hasVersion false). Texts are valid during the call only.
struct FolderChildRow {
  std::string_view path, leaf, modDate, versionObject, fileObject;
  int64_t fileId = 0, perms = 0, fState = 0, size = 0, vState = 0;
  bool hasVersion = false;
  bool shown = false;  // this is the version the file shows (the same object)
  // For the newest: -1 no version, 1 not posted yet (microTime 0), else 0; then microTime and id.
  int64_t postRank = 0, microTime = 0, versionId = 0;
};
// Calls `each` for the live files and folders directly inside `folder`, in
// name order, each file's versions one after another. 0, or the query's code.
[[nodiscard]] int64_t forEachFolderChild(int64_t boxId, const std::string& folder,
                                         const std::function<void(const FolderChildRow&)>& each);

// ---- a file's versions ---------------------------------------------------------------
struct FileVersionRow {
  std::string parent, modDate, email, fileObject, versionObject;
  int64_t size = 0, vState = 0, versionId = 0, fState = 0, microTime = 0;
};
// The file's versions with their authors, oldest first. 0, or the query's code.
[[nodiscard]] int64_t listFileVersions(int64_t fileId, std::vector<FileVersionRow>& versions);

// ---- a box's trash -------------------------------------------------------------------
struct TrashRow {
  std::string_view path;
  int64_t size = 0, deleted = 0, fileId = 0, perms = 0;
};
// Calls `each` for the deleted files of the box that can be brought back
// (not being deleted at the server, with a version and a deletion), by
// name; the newest deletion's time and the newest version's size. 0, or the query's code.
[[nodiscard]] int64_t forEachTrashFile(int64_t boxId, const std::function<void(const TrashRow&)>& each);
// The statement forEachTrashFile reads with; it binds the deletion event
// type, the box id, the deleted perms bit and the server-delete state bit.
const std::string& boxTrashStatement();

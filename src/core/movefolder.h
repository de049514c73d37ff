// Moving a folder to a new name without ever replacing what is there: a
// rename where the file system allows it, else a copy of the whole tree that
// appears under the new name only once complete and on disk, followed by
// taking the source away (deleted off the caller's path).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// Renames `from` to `to`, refusing to replace anything at `to` (an empty
// folder included). 0 renamed; EEXIST (or ENOTEMPTY) something is at `to`;
// EXDEV they lie on different file systems (the caller may copy with
// copyFolderAcross); another errno value when the rename failed. Nothing
// changes unless it returns 0.
[[nodiscard]] int renameFolderNoReplace(const std::string& from, const std::string& to);

// Copies the tree at `from` (files with their modes and times; symbolic
// links as links, never followed) into a hidden folder beside `to`, syncs
// it, renames it to `to` without replacing anything, and only then takes
// `from` away: its entries move into a hidden folder beside it
// (".<name>.gone-XXXXXX", marked as ours) that a background thread deletes;
// what cannot be moved there is deleted at once. A few files are copied at
// once; the cancel flag is read before each file, and a cancel or a failure
// stops every copying thread after its current file. 0 moved; ECANCELED
// cancelled; EEXIST something appeared at `to`; EINVAL the tree holds an
// entry that is neither file, folder nor link; another errno value when a
// copy failed. Unless it returns 0, `from` is untouched and nothing is left
// at `to` or beside it. The move is noted for watchers (see
// takeFolderMovedAcrossTo) just before the new name appears.
[[nodiscard]] int copyFolderAcross(const std::string& from, const std::string& to,
                                   const std::atomic<bool>* cancel = nullptr);

// A watcher sees a folder copied across file systems as a new folder that
// appears (renamed from the hidden copy) and the old one emptied and deleted,
// not as one folder renamed. copyFolderAcross therefore notes each folder it
// is about to put under its new name, before that name appears; a watcher
// that meets the new folder (or misses the old one) takes the note and
// follows it as a rename. Paths as given to copyFolderAcross; "/" doubled or
// at the end makes no difference. The notes of one run, the oldest dropped
// past a few dozen.
//
// The folder that was copied to `to`, taken off the notes; "" when none.
std::string takeFolderMovedAcrossTo(const std::string& to);
// Where the folder `from` was copied to, taken off the notes; "" when none.
std::string takeFolderMovedAcrossFrom(const std::string& from);

// Hands the marked folders that an earlier run left directly in `folder`
// to the background deletion: moved-away sources it had not deleted yet and
// copies it had not finished (the source of such a copy is whole). Folders
// of a similar name without the marker, links, and names for which `keep`
// says true (the folders of boxes) are left alone.
void finishLeftoverFolders(const std::string& folder,
                           const std::function<bool(const std::string& name)>& keep = {});

// Waits up to `ms` until no moved-away folder is waiting or being deleted;
// false when the time ran out.
bool waitForSetAsideFolders(int64_t ms);

// Fault injection for tests and the benchmark.
struct MoveFolderSeam {
  bool crossDevice = false;  // renameFolderNoReplace answers EXDEV
  int64_t failAtFile = 0;    // the copy of this file (1-based) fails with EIO
  // After each file copied, with the number copied so far.
  std::function<void(int64_t files)> afterFile;
  // The moved-away source is not deleted, as by a run that ended right after
  // moving it.
  bool leaveAside = false;
  // How many threads copy files (0: the usual number).
  int64_t copyThreads = 0;
};
void setMoveFolderSeam(MoveFolderSeam seam);

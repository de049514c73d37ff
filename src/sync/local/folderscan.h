// One folder level of a box on disk: its digest against the rows, and the scan that hands new and unsubscribed entries to the comparison.
#pragma once
#include <cstdint>
#include <string>

#include "sync/local/syncentry.h"

// Size of the entry at boxRoot + `path` (box name "/" path in the box): -1 when
// it does not exist, -2 for a folder. Below the box folder a symbolic link is
// never followed and counts as absent (-1), dangling or not: what it points to
// is not the box's to share. The box folder itself may be a link.
int64_t boxFileSize(const std::string& path);

// What the disk holds for boxRoot (`root`) + `path`, from one status read:
// the size as boxFileSize gives it, the UTC date as fileDateText gives it and
// the perms as getFilePerms gives them (starting from `rowPerms`); perms 0 and
// no date when the entry counts as absent.
struct DiskSide {
  int64_t size = -1;
  std::string date;
  int64_t perms = 0;
  uint32_t mode = 0;
};
DiskSide diskSide(const std::string& root, const std::string& path, int64_t rowPerms);

// Modification time of the entry as UTC text "yyyy-mm-dd hh:mm:ss" ("" when
// it cannot be read); relative to boxRoot unless `absolute`. A link's own time.
std::string fileDateText(const std::string& path, uint8_t absolute);

// 1 when boxRoot + `path` (box name, "/", folder path) is a folder reached
// without passing a symbolic link below the box folder.
bool isBoxFolderOnDisk(const std::string& path);

// The folder digest of boxRoot + boxName + "/" + folder: one SHA-1 over a
// UTF-16LE line "name|size|date|PERMS" per entry in listing order. "" as soon
// as an entry has no row or differs from its current version (the folder must
// then be compared in full). *result: 69 (98 in network mode) when the folder
// cannot be listed, else 0.
std::string hashScan(int64_t boxId, const std::string& boxName, const std::string& folder, int64_t* result);

// Hands the entries on disk that have no row, or an unsubscribed one, to the
// comparison. `folderPath` is box name "/" folder path (the box name alone for
// the top folder). 0, 69 listing failed, 98 stopped, or the comparison's code.
[[nodiscard]] int64_t fsDbSync(int64_t boxId, const std::string& folderPath, SyncEntryList& adds,
                               SyncEntryList& dels, uint8_t readOnly);

// SHA-1 over a folder's lines: exposed for tests that rebuild a digest by hand.
std::string utf16leBytes(const std::string& utf8);

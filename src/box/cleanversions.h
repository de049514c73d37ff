// Tidying up versions that are no longer wanted on this computer: their download marks, the file's local copy and their cached objects.
#pragma once
#include <cstdint>
#include <string>

#include "store/sqltext.h"

// Cleans the versions of one file (by row id): without an object name every
// version loses its download state and kept mark, its cached object, and,
// unless keepLocal is 1, the file's local copy; with one, every version but
// that one and the kept ones loses its download state and cached object.
// 1 done (also when the id has no row); 0 when resetting the download states
// failed (nothing deleted then).
int64_t cleanFileVersions(int64_t boxId, int64_t fileId, const std::string& objectName, uint8_t keepLocal);

// The clean-up that cleanFileVersions and the download subscription share.
// `fileCondition` chooses the file rows of the box (SQL on the alias "f", its
// values in `args`); `objectName` as for cleanFileVersions; `deleteLocal`
// deletes the local copies of the chosen files (only without an object name).
// A local copy is deleted only when its size and SHA-1 equal a version of the
// file that reached the provider: a copy changed here is kept (logged at WARN)
// so that edits not yet sent are never lost. Every cached object removed
// also loses its cache bit. 1 done, 0 when the reset failed.
struct VersionCleanScope {
  std::string fileCondition;
  SqlArgs args;
};
int64_t cleanVersions(int64_t boxId, const VersionCleanScope& scope, const std::string& objectName, bool deleteLocal);

// Whether the file at `localPath` has the size and SHA-1 of a version of file
// row `fileId` that reached the provider (checksums compared without regard
// to hex letter case).
bool localCopyIsPostedVersion(int64_t fileId, const std::string& localPath);

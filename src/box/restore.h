// Bringing back versions of a file: marking a version for download and acting on it once its object is in the cache.
#pragma once
#include <cstdint>
#include <string>

// Marks a version of the file (0: its newest one by microTime) with the
// act-after-download bit, the kept mark and `flags` (0 open, 0x2000 save to,
// 0x200000 restore into the box folder). 1 when marked; 0 for file id 0, a
// file whose name is not a usable box path, no version, a live file of the
// same name (restore only; reported with application event 6) or a failed
// update.
uint8_t recoverVersion(int64_t fileId, int64_t versionId, int64_t flags);

// Acts on a version whose object is in the cache, chosen by the state bits:
// 0x200000 moves it back to the file's place in the box folder (never over a
// file that stands there), else 0x2000 saves it elsewhere (on the thread
// "main" through saveTo, from any other thread by application event 16),
// else it is copied under tmp/restored/ and opened.
void restoreVersion(int64_t boxId, int64_t versionId, int64_t versionState);

// The restore path of a version: <data folder>tmp/restored/<uid>/<version
// id>/<stem>_<n>[.<extension>], from the last component of `fileName`, n being
// the version's 1-based position among its file's versions by microTime (0
// without a row). With create 1 the uid and version folders are made. "" when
// the uid or the file name is unusable as a path.
std::string getRestorePath(const std::string& boxUid, int64_t versionId, const std::string& fileName,
                           int64_t create);

// Download placement: checks a fetched object, records it, carries out a restore, and puts the file into the box folder.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

#include "core/heldfolder.h"
#include "sync/pull/dlrequests.h"
#include "sync/pull/placewrite.h"
#include "sync/local/chunkcipher.h"

struct BoxCredentials;

// The SHA-1 of the local file that the placement compares with the version's
// rows (is it a posted version, or the user's unposted work?), taken on a
// thread of its own while the version is decrypted. The placement trusts it
// only when a fresh look finds the very file that was hashed, unchanged.
class LocalSumAhead {
 public:
  LocalSumAhead() = default;
  LocalSumAhead(const LocalSumAhead&) = delete;
  LocalSumAhead& operator=(const LocalSumAhead&) = delete;
  ~LocalSumAhead();
  // Starts hashing the file at box root + box name + "/" + fileName when the
  // placement will look at it: a file to place (not cacheOnly). Anything
  // else, or a thread that cannot start, leaves nothing to trust: the
  // placement then hashes as it always did.
  void start(const BoxCredentials& creds, const std::string& fileName, uint8_t cacheOnly);
  // Waits for the hash. Its digest when `path` is the path hashed and it is
  // still the same regular file with the same size and modification and
  // change times (to the nanosecond), and those times lay clearly before the
  // hash began (a change made while it ran could share a time stamp taken
  // just before); else "".
  std::string trusted(const std::string& path);

 private:
  void join();
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string path_;
  // Written by the thread, read after join.
  std::string sha1_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
  timespec mtime_{}, ctime_{};
  int64_t startMicros_ = 0;
};

// Result codes of the placement besides 0, 98 and 99 (and a failed statement's code).
inline constexpr int64_t DL_OBJECT_CORRUPT = 59;   // size or SHA-1 wrong, or the chunks cannot be decrypted
// DL_NOT_PLACED (70): placewrite.h.
inline constexpr int64_t DL_NO_ROOM = 85;          // the box root lacks room for the version
inline constexpr int64_t DL_TARGET_REFUSED = 72;   // the file's path in the box leads out of it (a link)
inline constexpr int64_t DL_NOT_WANTED = 73;       // the file was set "Local off" while its chunks came
inline constexpr int64_t DL_SET_ASIDE = 74;        // not placed for now: its folder refuses it or has no row, or the
                                                   // trash cannot take a reader's unshared changes (told once)
// Whether a result of dlPostProc is worth a CRIT line at its caller: the
// results that tell the user themselves, once, and are tried again on later
// passes are not (their callers would log them every pass).
inline bool dlPostProcFailureIsNews(int64_t rc) { return rc != 0 && rc != DL_SET_ASIDE && rc != DL_TARGET_REFUSED; }

// Finishes the download of one version whose object lies at objectPath: checks
// size and SHA-1 (from `digest` when the download computed them, else from
// the object), records the version as fetched, runs a pending restore and,
// unless cacheOnly, replaces the file in the box folder when that loses no
// local work and the file is still subscribed ("Local off" keeps the object
// in the store only). Local changes that no version holds are kept: a member
// who may write posts them instead (the file is not replaced); for any other
// member they go to the desktop trash first, and the user is told once; while
// the trash cannot take them the file keeps them, the placement ends with 74
// (told once per file) and is put off: dlPlacementPutOff tells when it may be
// tried again (10 s after the first failure, doubling up to 5 min); the
// chunk folder goes once the object is checked and recorded, so nothing is
// fetched or decrypted again. A target path that leads out of the box ends
// the attempt with 72: the object stays in the store, the chunk folder goes, the
// download marks are cleared and the user is told once per file and run; the
// check of fetched versions tries it again later. A file whose folder refuses
// it (no permission, a file in a folder's place) or has no row (its record
// never came) ends with 74 the same way, with a notice naming the file and
// the reason once per file and run. The file is written and renamed in its
// folder held open from the box folder down (core/heldfolder.h): a folder
// swapped for a link meanwhile cannot send it elsewhere. fileId is the file row's id
// or -1. With `localSum` the local file's SHA-1 taken during the decryption
// stands in for hashing it again, when it can be trusted. The placed file
// shares the object's blocks copy-on-write where the file system can (a
// reflink: no second write of the bytes), else it is a copy made in the
// kernel; never a link to the object, which an edit of the placed file would
// then change in the store.
// 0, 59, 70, 72, 74, 99 or a failed statement's code.
[[nodiscard]] int64_t dlPostProc(const BoxCredentials& creds, const dlRequest& request, const std::string& chunkFolder,
                                 const std::string& objectPath, int64_t fileId, const PlainDigest* digest = nullptr,
                                 LocalSumAhead* localSum = nullptr);
// The same with the request's fields one by one.
[[nodiscard]] int64_t dlPostProc(const BoxCredentials& creds, const std::string& chunkFolder,
                                 const std::string& objectPath, const std::string& objectName, int64_t fileId,
                                 const std::string& fileName, int64_t perms, int64_t fileState, int64_t versionId,
                                 int64_t size, const std::string& chkSum, int64_t versionState, uint8_t cacheOnly,
                                 const std::string& modDate, const PlainDigest* digest = nullptr,
                                 LocalSumAhead* localSum = nullptr);

// Whether the placement of the box's file `fileName` (the request's name) is
// put off because the trash could not take a reader's unshared changes, and
// its pause still runs: a request for it then costs no try.
bool dlPlacementPutOff(int64_t boxId, const std::string& fileName);

// The corrupt path: marks the version corrupt and not fetched (it is never
// placed nor fetched again; the file stays subscribed, so its next version
// comes as usual) and tells the user (text 230) or, for a restore or kept
// version, drops the restore and kept marks and tells the user it cannot be
// restored; deletes the chunk folder and the stored object. Returns 59.
int64_t dlMarkCorrupt(const BoxCredentials& creds, const std::string& chunkFolder, const std::string& objectPath,
                      const std::string& objectName, int64_t fileId, const std::string& fileName, uint8_t cacheOnly);

// Whether an execute bit that came from elsewhere may be set on the local file
// at `fullPath`: only when nothing is there yet, or what is there is not a
// regular file or already has an execute bit.
bool pulledExecAllowed(const std::string& fullPath);
// Tells the user, once per file and run, that a pulled execute bit was not
// set on `shownPath` (box name + "/" + path in the box).
void noticeExecNotSet(const std::string& shownPath);

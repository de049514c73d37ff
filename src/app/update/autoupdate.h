// The update check: signed update information from the update server, the choice of a package for this computer, its verified download into a private folder and the hand-over for installation.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/update/updatejson.h"
#include "app/updatecheck.h"

// The seconds that must lie between two automatic checks.
inline constexpr int64_t AU_CHECK_PERIOD = 604800;
// The system-wide file that can forbid the check.
inline constexpr const char* AU_DENY_FILE = "/etc/default/vantix.conf";

// What the download thread and the check share. The thread writes only
// progress, result and done; the check reads them once done is 1.
struct updateJob {
  std::string url;
  std::string target;  // the checked file name in the private folder
  int targetFd = -1;   // opened by the check, handed to the transfer
  int64_t maxBytes = 0;  // the signed size: the transfer stops past it
  std::string proxyServer, proxyUser, proxyPassword;
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> progress{0};  // bytes written so far
  // Told the bytes written so far on the transfer's thread (set while it runs).
  std::function<void(int64_t bytes)> report;
  int64_t httpCode = 0;              // written before done
  int64_t curlCode = 0;
  int64_t overCap = 0;
  std::string digest;  // SHA-256 of what arrived (complete transfers), taken on the thread
};

// 1 when the file exists, reads as a settings file and has a non-zero
// DenyUpdateCheck; else 0 (also when it cannot be read). "" is the
// system-wide file (AU_DENY_FILE, or the one a test set).
int64_t au_isUpdateCheckDenied(const std::string& path = "");
// Tests point the check at a file of their own ("" the system-wide one).
void setUpdateDenyFileForTest(const std::string& path);
// The question with the offered version: 1 Yes, 0 No.
int64_t au_askInstall(const std::string& version, const std::string& productName);
// Runs the job's transfer; sets done whatever the outcome.
void au_downloadThread(std::shared_ptr<updateJob> job);
// The transfer's progress callback (data: the job).
void au_downloadProgress(int64_t bytesWritten, void* job);

// ---- the rules, without network or windows ------------------------------------

// "linux deb" when `dpkg --help` writes anything but blanks, else "linux rpm".
std::string au_packageType();
// The C library's version, or "2.18" when it gives none.
std::string au_requirementValue();
// 1 when the update information's signature text ("<index>|<hex>") holds
// for its bytes with the key table's update key of that index.
int64_t au_signatureHolds(const std::string& info, const std::string& signatureText);
// Why an entry is not offered ("" when it is suitable) on a computer with
// this package type, C library version and running version.
std::string au_entryUnsuitable(const au_jsonNode* entry, const std::string& packageType,
                               const std::string& requirement, const std::string& runningVersion);
// The number (from 1) of the first suitable entry of the array, or 0; each
// unsuitable entry is logged with its reason.
int64_t au_chooseEntry(const au_jsonNode* entries, const std::string& packageType, const std::string& requirement,
                       const std::string& runningVersion);
// The entries for application, package type and architecture "64" (null
// when a member on the way is missing).
const au_jsonNode* au_entriesFor(const au_jsonNode* root, const std::string& product, const std::string& packageType);
// A member's text when it is a string, else "".
std::string au_member(const au_jsonNode* object, const std::string& name);

// ---- the end after the hand-over ----------------------------------------------

// Ends the process at once (exit code 0): no static destructor runs while
// worker threads still work, and no "*** Ending " line is written.
[[noreturn]] void au_endProcess();
// Tests replace the end in process (empty: the real one).
void setUpdateEndForTest(std::function<void()> end);

// One instance per user: the instance lock, the count of running instances and the hand-over of an invitation to the running one.
#pragma once
#include <cstdint>
#include <string>

// Result codes of the hand-over (they are the process's exit codes).
enum InstanceResult : int64_t {
  IR_OK = 0,
  IR_COPY_FAILED = 70,  // the invitation could not be copied into drops/
  IR_BAD_INVITATION = 77,  // missing, a folder, or shorter than 10 bytes
};

// The number of processes of the user (USER; all processes when it is not
// set) whose command name is exactly `name`, as "ps" lists them; 0 when "ps"
// cannot be started.
int64_t countOwnProcesses(const std::string& name);

// Takes the lock file that marks the running instance of this data folder.
// 1 when this process holds it now (or held it already), 0 when another
// process holds it; a lock file that cannot be opened counts as taken by
// this process (logged), so that a broken folder never keeps the program from
// running.
int64_t acquireInstanceLock(const std::string& lockPath);
// Lets the lock go (before a restart and at the end). Nothing when not held.
void releaseInstanceLock();
bool holdsInstanceLock();

// Copies an invitation file into the drops folder under a fresh name that
// keeps the file's extension ("invitation-<random>.vnxo"), never one of the
// drops folder's command names. IR_OK with the new path in *target,
// IR_BAD_INVITATION (logged at WARN "invalid or missing invitation.") or
// IR_COPY_FAILED (logged at WARN "failed to copy <source> to <target>").
[[nodiscard]] int64_t handOverInvitation(const std::string& invitation, const std::string& dropsFolder,
                                         std::string* target);

// Creates (or empties) the trigger file that asks the running instance to
// show its window. 1 on success.
int64_t writeRestoreTrigger(const std::string& triggerPath);

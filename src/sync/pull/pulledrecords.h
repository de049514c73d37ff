// Applying the member and version records of a pull reply to the local store (pullFile, made in filerecord.cpp, is declared here too; events: pulledevent.h), and the list of records refused as unusable.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/dbconst.h"
#include "sync/pull/pullresult.h"
#include "sync/pull/recordfields.h"
#include "sync/pull/refusedrecords.h"



// A member record: stores (or completes) the member row of the box and address.
int64_t pullUser(int64_t boxId, const std::string& boxKey, const Json& record);
// The user's own row of the box is about to take the role `newRole`: when
// that role stops the box here (revoked, or a role this client does not
// know) and the one it had did not, the user is told, once per box and run,
// naming the box. Nothing signs a member record or event: anyone who can
// post to the box can send one.
void noticeOwnRoleLoss(int64_t boxId, const std::string& email, int64_t newRole);
// A version record: stores the version of a known file by a known member, or
// completes this client's own posted row. PULL_HELD when the file or the
// author is not known yet.
int64_t pullVersion(int64_t boxId, const Json& record);
// A file or folder record: inserts it (making a new folder on disk), confirms
// this client's own row, or adds a duplicate row. A new folder that cannot be
// made: PULL_ABORT for the machine's causes, PULL_HELD for one that can go,
// refused when it never can.
int64_t pullFile(int64_t boxId, const std::string& boxName, const std::string& boxKey, int64_t boxState,
                 const Json& record);




// The key of the note of an event applied without its actor (section
// EVENTS_WITHOUT_ACTOR, valued the actor's e-mail) is this prefix and the
// event's row: a member's record seeks the notes of its own address in its
// box, however many other boxes and senders have some.
inline std::string actorNotePrefix(int64_t boxId, const std::string& email) {
  return std::to_string(boxId) + "|" + email + "|";
}

// Forgets that notices about refused records and revoked memberships were
// given, and the alerts of held records (tests).
void resetRefusedNotices();


// What the pull's record and event handling share.
// A files.state bit: the row stands for a second copy the pull set aside.
inline constexpr int64_t FILE_DUPLICATE = 0x8000;

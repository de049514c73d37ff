// The numbers kept in the database's state, perms, type, roleId and serverId columns, by name.
#pragma once
#include <cstdint>

// In SQL these values are always written as decimal numbers (std::to_string of
// the constant), e.g. "state & " + std::to_string(BOX_DELETED) + " = 0".

// ---- boxes.state ----------------------------------------------------------
// Installed from an invitation; its files have not been pulled yet.
inline constexpr int64_t BOX_INVITED = 0x2;
// New files of the box are recorded as subscribed (local copies by default).
inline constexpr int64_t BOX_LOCAL_COPIES = 0x10;
// Deleted: almost every selection of boxes excludes it (0 = state & 64).
inline constexpr int64_t BOX_DELETED = 0x40;
// The box's stored credentials are unusable (empty or malformed e-mail address
// or access code). Such a box is skipped by the look-ups that workers use and
// reported once, instead of ending the process. Chosen well above every bit
// that is in use, so that state bits handed over by invitations cannot clash.
inline constexpr int64_t BOX_CREDS_BROKEN = 0x1000000;
// Gone: the provider refused the box; always set together with BOX_DELETED.
inline constexpr int64_t BOX_GONE = 0x20000;
// Boxes skipped by the check for new events and by the posting of box folders.
inline constexpr int64_t BOX_MASK_GONE_DELETED = 0x20040;
// Boxes whose folders are not posted (gone, deleted or not pulled yet).
inline constexpr int64_t BOX_MASK_NO_FOLDER_POST = 0x20042;

// ---- roles ------------------------------------------------------------------
inline constexpr int64_t ROLE_REVOKED = 0;         // users.roleId of a revoked member (no such role row)
inline constexpr int64_t ROLE_ADMINISTRATOR = 1;
inline constexpr int64_t ROLE_READ_WRITE_PUBLISH = 2;
inline constexpr int64_t ROLE_READ = 3;
inline constexpr int64_t ROLE_READ_WRITE = 4;
inline constexpr int64_t ROLE_OWNER = 5;
// Static roles keep ids 1 to 99; custom roles get 101 and up.
inline constexpr int64_t ROLE_FIRST_CUSTOM_ID = 101;

// roles.boxLangId of the static roles: their names in the application's language table.
inline constexpr int64_t ROLE_NAME_ADMINISTRATOR = 56;
inline constexpr int64_t ROLE_NAME_READ_WRITE_PUBLISH = 57;
inline constexpr int64_t ROLE_NAME_READ = 58;
inline constexpr int64_t ROLE_NAME_READ_WRITE = 81;
inline constexpr int64_t ROLE_NAME_OWNER = 82;

// roles.perms
inline constexpr int64_t PERM_READ = 0x1;
// Write also lets a member change other members' names, notes and roles.
inline constexpr int64_t PERM_WRITE = 0x2;
// Invite members (and invite them again) and change their roles.
inline constexpr int64_t PERM_INVITE = 0x4;
// Remove members from the box.
inline constexpr int64_t PERM_REMOVE_MEMBERS = 0x8;
inline constexpr int64_t PERM_PUBLISH = 0x10;
inline constexpr int64_t PERM_SERVER_DELETE = 0x20;
inline constexpr int64_t PERMS_ADMINISTRATOR = 0xffff;
inline constexpr int64_t PERMS_READ_WRITE_PUBLISH = 0x13;
inline constexpr int64_t PERMS_READ = 0x1;
inline constexpr int64_t PERMS_READ_WRITE = 0x3;
inline constexpr int64_t PERMS_OWNER = 0xffffff;

// ---- serverId of boxes, users, files, versions, events ----------------------
// 0: made here, not posted yet; -1: posted, the provider's id still to come;
// a positive value is the provider's id.
inline constexpr int64_t SERVERID_UNPOSTED = 0;
inline constexpr int64_t SERVERID_POSTED = -1;
// users only: an immediate invitation is being sent right now.
inline constexpr int64_t SERVERID_SENDING = -2;

// ---- users.state -------------------------------------------------------------
// The member accepted the invitation (the provider says so with an event).
inline constexpr int64_t USER_ACTIVATED = 0x80000;

// ---- files.perms -------------------------------------------------------------
inline constexpr int64_t FILE_PERM_UNIX_MASK = 0x1ff;
inline constexpr int64_t FILE_PERM_FOLDER = 0x4000;
inline constexpr int64_t FILE_PERM_DELETED = 0x800000;  // in the trash
// perms & FILE_PERM_MASK_LIVE = 0 selects live files, = FILE_PERM_FOLDER live folders.
inline constexpr int64_t FILE_PERM_MASK_LIVE = 0x804000;

// ---- files.state -------------------------------------------------------------
inline constexpr int64_t FILE_TREE_EXPANDED = 0x1;           // folder row: its tree item was open at the end
inline constexpr int64_t FILE_DOWNLOADING = 0x4;
inline constexpr int64_t FILE_FOLDER_SEEN = 0x8;             // folder row: found on disk by the scan
inline constexpr int64_t FILE_SUBSCRIBED = 0x10;             // the member wants the content on disk
inline constexpr int64_t FILE_POSTING_VERSION = 0x80;
inline constexpr int64_t FILE_PUBLISH_REQUEST = 0x100;
inline constexpr int64_t FILE_UNUSED_0x200 = 0x200;          // never set; cleared at every start
inline constexpr int64_t FILE_UNPUBLISH_REQUEST = 0x800;
inline constexpr int64_t FILE_SERVER_DELETE_REQUEST = 0x4000;
inline constexpr int64_t FILE_NEW_LOCAL = 0x100000;          // registered from this computer in this run
inline constexpr int64_t FILE_ZAP_REQUEST = 0x400000;        // purge of old versions requested
inline constexpr int64_t FILE_CLAIM_FILE_ACTIVITY = 0x1000000;    // folder row
inline constexpr int64_t FILE_CLAIM_FOLDER_ACTIVITY = 0x2000000;  // folder row
inline constexpr int64_t FILE_FOLDER_THREAD_OWNS = 0x4000000;     // folder row
inline constexpr int64_t FILE_DOWNLOAD_PLACING = 0x8000000;       // folder row
// Cleared by a folder thread when it ends.
inline constexpr int64_t FILE_MASK_FOLDER_CLAIM = 0x7000000;
// Cleared on every file at start-up.
inline constexpr int64_t FILE_MASK_STARTUP_CLEAR = 0xf100284;

// ---- versions.state ----------------------------------------------------------
inline constexpr int64_t VERSION_PLACED = 0x2;
inline constexpr int64_t VERSION_DOWNLOADING = 0x4;
inline constexpr int64_t VERSION_CACHED = 0x8;
inline constexpr int64_t VERSION_KEPT = 0x20;
inline constexpr int64_t VERSION_UNUSED_0x80 = 0x80;         // never set; cleared at every start
inline constexpr int64_t VERSION_PUBLISH_REQUEST = 0x100;
inline constexpr int64_t VERSION_PUBLISH_HANDED = 0x200;
inline constexpr int64_t VERSION_PUBLISHED = 0x400;
inline constexpr int64_t VERSION_ACT_WHEN_DOWNLOADED = 0x1000;
inline constexpr int64_t VERSION_SAVE_AS = 0x2000;
inline constexpr int64_t VERSION_CONFLICT_REPORTED = 0x8000;
inline constexpr int64_t VERSION_DOWNLOAD_QUEUED = 0x40000;
inline constexpr int64_t VERSION_MADE_HERE = 0x100000;
inline constexpr int64_t VERSION_RESTORE = 0x200000;
// The object failed its size or SHA-1 check, or could not be decrypted: the
// download selectors leave this version alone (the file's later versions
// come as usual) until the user switches the file's "Local" on again
// (clearCorruptVersions), so that a broken version is not fetched over and
// over, not even when something subscribes the file by itself.
inline constexpr int64_t VERSION_CORRUPT = 0x4000000;
// The publish states as the main window shows them.
inline constexpr int64_t VERSION_MASK_PUBLISH = 0x700;
// Versions made on this computer are inserted with these bits.
inline constexpr int64_t VERSION_NEW_LOCAL = 0x100008;
// Cleared on every version at start-up.
inline constexpr int64_t VERSION_MASK_STARTUP_CLEAR = 0x40284;

// ---- events.type ---------------------------------------------------------------
inline constexpr int64_t EVENT_DELETED = 0x1;
inline constexpr int64_t EVENT_RENAMED = 0x2;
inline constexpr int64_t EVENT_ATTRIBUTES = 0x4;
inline constexpr int64_t EVENT_SERVER_DELETED = 0x8;
inline constexpr int64_t EVENT_MEMBER_ROLE = 0x10;
inline constexpr int64_t EVENT_MEMBER_NAME = 0x20;
inline constexpr int64_t EVENT_MEMBER_NOTES = 0x40;
inline constexpr int64_t EVENT_PUBLISHED = 0x80;
inline constexpr int64_t EVENT_MEMBER_REVOKED = 0x100;
inline constexpr int64_t EVENT_UNPUBLISHED = 0x200;
inline constexpr int64_t EVENT_MEMBER_ACTIVATED = 0x400;
// Events removed with a file's purge (besides its published events).
inline constexpr int64_t EVENT_MASK_FILE_PURGE = 0x207;
// Events whose subject is the file's name.
inline constexpr int64_t EVENT_MASK_FILE_NAME_SUBJECT = 0x20f;
// Events for which the history shows the file's perms as the type.
inline constexpr int64_t EVENT_MASK_FILE_PERMS_TYPE = 0x28f;
// Member events: the subject is a users.id.
inline constexpr int64_t EVENT_MASK_MEMBER = 0x570;
inline constexpr int64_t EVENT_MASK_NO_DETAILS = 0x701;
inline constexpr int64_t EVENT_MASK_ALL = 0x7ff;
// Pseudo types of the activity history; never stored.
inline constexpr int64_t EVENT_PSEUDO_NEW_BOX = 0x1000000;
inline constexpr int64_t EVENT_PSEUDO_NEW_MEMBER = 0x2000000;
inline constexpr int64_t EVENT_PSEUDO_NEW_FILE = 0x4000000;
inline constexpr int64_t EVENT_PSEUDO_NEW_VERSION = 0x8000000;
// events.state of a pulled rename kept in the history only that no member's
// client can make (into a path below a file, as the records known here told):
// it names nothing the members have, and the box model leaves it out.
inline constexpr int64_t EVENT_STATE_NO_CLIENT_MAKES = 0x1;

// ---- schema ------------------------------------------------------------------
// The version a new database is created at and the last update step reaches.
inline constexpr int64_t DB_SCHEMA_VERSION = 13;

// ---- settings sections the pull keeps per box ---------------------------------
// Keys begin with the box's row id and "|"; box ids are reused, so removing a
// box removes its entries of all of them.
// Records refused for good, and numbers asked past: "<boxId>|<table>|<node>|<id>".
inline constexpr const char* REFUSED_SECTION = "refusedRecords";
// Records held until what they lack comes: "<boxId>|<table>|<node>|<id>".
inline constexpr const char* HELD_RECORDS = "heldRecords";
// What the pull is about to change on disk before its rows follow, written
// down first: "<boxId>|step|<kind>|<from>|<to>" -> the step (diskstep.h).
inline constexpr const char* PULL_MOVES = "pullMoves";
// What the pull keeps of a box beside its rows and the held list: records
// given up here at the hold bound ("<boxId>|<table>|<node>|<id>" -> the record
// and what has it tried once more) and rows that lie elsewhere here than
// where the box names them ("<boxId>|row|<file row id>" -> that path).
inline constexpr const char* PULL_OVERLAY = "pullOverlay";
// Rows whose disk step start-up finished after a cut, to be compared with
// where the box names them once the pull has applied what comes next (the
// record whose step was cut does what followed its disk step again):
// "<boxId>|<file row id>" -> "".
inline constexpr const char* PULL_TO_COMPARE = "pullToCompare";
// Events applied without their actor because the actor's member record had
// not come when the wait for it was over, with the actor's address, until
// that record comes: "<boxId>|<event row id>" -> "<email>".
inline constexpr const char* EVENTS_WITHOUT_ACTOR = "eventsWithoutActor";

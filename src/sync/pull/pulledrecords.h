// Applying the member and version records of a pull reply to the local store (pullFile, made in filerecord.cpp, is declared here too; events: pulledevent.h), and the list of records refused as unusable.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/dbconst.h"

// Results of the record operations.
inline constexpr int64_t PULL_ABORT = 0;    // the machine's stop (quitting, no room, no box folder): the pass ends
inline constexpr int64_t PULL_APPLIED = 1;  // stored
inline constexpr int64_t PULL_REFUSED = 2;  // unusable: not stored, remembered as refused, the pull goes on
inline constexpr int64_t PULL_IGNORED = 3;  // unusable and without numbers a pull could ask past: left out
inline constexpr int64_t PULL_HELD = 4;     // not yet: kept whole and tried again once its cause goes (heldrecords.h)

// Highest file size a record may announce (16 TiB).
inline constexpr int64_t PULL_MAX_SIZE = int64_t{1} << 44;
// Highest node number a record may carry; known-highest lists never grow beyond it.
inline constexpr int64_t PULL_MAX_NODE = 65535;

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

// A number read the lenient way of the record formats: the leading decimal
// digits of a text (a "-" before them makes it negative); 0 for anything
// else, and for a value beyond 64 bits.
int64_t leadingNumber(std::string_view text);

// A record number: the text of a JSON string member holding only decimal
// digits, within [minimum, maximum]; -1 otherwise (missing, another JSON type,
// a sign, other characters, out of range).
int64_t recordNumberIn(const Json& record, const char* name, int64_t minimum, int64_t maximum);

// Raises the entries of a known-highest list (entry n-1 for node n) to the
// numbers of the box's refused records of that table, so that the provider
// is not asked for them again.
void raiseToRefused(int64_t boxId, const std::string& table, std::vector<int64_t>& highest);

// Forgets that notices about refused records and revoked memberships were
// given, and the alerts of held records (tests).
void resetRefusedNotices();

// Whether the provider's file record (node, id) of the box lies behind what
// the box has seen of that node while no row holds it: it will not come
// again, so the row is gone for good (purged), not late.
bool fileRecordPassed(int64_t boxId, int64_t node, int64_t id);

// Keeps the provider's numbers of a file row, its versions and the events
// about them apart from the rows, before a purge deletes those rows: the
// known-highest lists stay where they were, so the purged records are not
// asked for again, and a version or event of the purged file that still
// comes is set aside instead of stopping the pull.
void keepPurgedNumbers(int64_t fileId);

// Most entries the list of refused and set-aside records keeps (it grows with
// what a provider sends, so it is bounded).
inline constexpr int64_t PULL_MAX_SET_ASIDE = 20000;
// Bounds that list to `maximum` entries: the oldest are dropped, each (box,
// table, node) keeping one entry with its highest dropped number; WARN once a run.
void capSetAside(int64_t maximum);

// What the pull's record and event handling share.
// A files.state bit: the row stands for a second copy the pull set aside.
inline constexpr int64_t FILE_DUPLICATE = 0x8000;
// Longest name of one path component a record may bring.
inline constexpr size_t MAX_COMPONENT = 255;
// A string member of a record; "" when it is missing or not a string.
inline std::string recordField(const Json& record, const char* name) { return jsonGetString(&record, name, ""); }
// The number of a string member, read the lenient way (leadingNumber).
inline int64_t recordNumber(const Json& record, const char* name) { return leadingNumber(recordField(record, name)); }
// Leaves a record out: logged, its numbers put on the refused list (when it
// has numbers a pull could ask past), and, with `tell`, the user told once per
// box and run. PULL_REFUSED, or PULL_IGNORED without usable numbers.
int64_t refuseRecord(int64_t boxId, const std::string& table, const Json& record, const std::string& why,
                     const std::string& email = "", bool tell = true);
// Why a record's own numbers are not usable ("" when they are).
std::string recordNumbersProblem(const Json& record);
// Why a decrypted name may not be used as a path in the box ("" when it may).
std::string pulledNameProblem(const std::string& name, bool folder);
// Puts the record (node, id) of the box's table on the refused list with
// `value` (the member's address for a member record, "" for most others), then
// bounds the list (looked at every 256 entries, so it may pass its bound by that many).
void keepRefusedNumbers(int64_t boxId, const std::string& table, int64_t node, int64_t id, const std::string& value);
// Takes the record (node, id) of the box's table off the refused list: it was
// applied after all (a record given up here that could be made later).
void forgetRefusedNumbers(int64_t boxId, const std::string& table, int64_t node, int64_t id);
// Whether the record (node, id) of the box's table is on the refused list;
// `purged`, when given, tells whether it stands there because it was purged.
bool isRefused(int64_t boxId, const std::string& table, int64_t node, int64_t id, bool* purged = nullptr);
// Whether the member with this address has records of the box refused.
bool isRefusedMember(int64_t boxId, const std::string& email);

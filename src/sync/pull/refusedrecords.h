// The list of records refused as unusable or set aside: what is on it is never asked for again (the known-highest lists rise past it), and the user is told once per box and run.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "sync/pull/pullresult.h"

// Raises the entries of a known-highest list (entry n-1 for node n) to the
// numbers of the box's refused records of that table, so that the provider
// is not asked for them again.
void raiseToRefused(int64_t boxId, const std::string& table, std::vector<int64_t>& highest);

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

// Leaves a record out: logged, its numbers put on the refused list (when it
// has numbers a pull could ask past), and, with `tell`, the user told once per
// box and run. PULL_REFUSED, or PULL_IGNORED without usable numbers.
int64_t refuseRecord(int64_t boxId, const std::string& table, const Json& record, const std::string& why,
                     const std::string& email = "", bool tell = true);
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

// Forgets that the notice about refused records was given (tests; see
// resetRefusedNotices).
void forgetRefusedRecordNotices();

// What the activity history window decides, apart from its widgets: the
// activity text and picture of each kind of entry, the rows of the list, the
// times and type masks of the filters, the details text, the exported text
// and the delay of the free-text search.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "box/history.h"

struct gridInstance;

// The row pictures, in the order activityRowImages() holds them.
enum ActivityImage : int64_t {
  AI_NEW_FILE, AI_CHANGED_FILE, AI_DELETED_FILE, AI_NEW_FOLDER, AI_CHANGED_FOLDER, AI_DELETED_FOLDER,
  AI_NEW_MEMBER, AI_MEMBER_CHANGED, AI_MEMBER_REVOKED, AI_PUBLISHED, AI_UNPUBLISHED, AI_NEW_BOX, AI_CONFLICT,
  AI_UNUSED, AI_COUNT
};
// The program picture of each ActivityImage.
extern const char* const kActivityImageNames[AI_COUNT];
// The fourteen 24 x 24 row images, made on the first call and kept for the
// run (the window's later openings reuse them).
const std::vector<int64_t>& activityRowImages();

inline constexpr int64_t kFolderPerm = 0x4000;
inline constexpr int64_t kConflictState = 0x8000;

// How an entry is listed: its activity text number (0: no text) and its
// picture (-1: none). false for entries that are never listed (0x4).
struct ActivityKind {
  int64_t text = 0;
  int64_t image = -1;
};
bool activityKindOf(int64_t eventType, int64_t perms, ActivityKind* kind);

// A cell from outside (a member's file name, an address, a box name) with
// tab, CR and LF turned into blanks, so it stays one cell of one row.
std::string activityCell(const std::string& text);

// Empties the grid, titles its five columns and adds one row per listed
// entry (userValue: the entry's index in `events`).
int64_t activityFillGrid(gridInstance* grid, const std::vector<historyEntry>& events);

// The period filter's since time in local microseconds: today's local
// midnight moved back by whole calendar days (0, 1, 7, 30, 90), index 5 the
// last-viewed time, anything else 0.
int64_t activitySinceLocal(int64_t period, int64_t lastViewed);
// A local time in microseconds as UTC microseconds (a 0 second count stands
// for the present).
int64_t activitySinceUTC(int64_t localMicros);
// The kind filter's mask: 0 all, 0xC00028F file activity, 0x2000570 member
// activity; 0 for any other index.
int64_t activityTypeMask(int64_t index);

// The details of the grid's first selected row: "" without one, "please
// refresh search" when its index is no longer in `events`.
std::string activityDetails(gridInstance* grid, const std::vector<historyEntry>& events);

// The grid as tab-separated text for a spreadsheet: a header of the quoted
// column titles, then one CR LF line per top-level row.
std::string activityExportText(const gridInstance* grid);

// The free-text search runs once the typing has paused for 1500 ms.
inline constexpr int64_t kSearchDelayMs = 1500;
struct SearchDelay {
  int64_t searchTime = 0;  // timerMs of the last keystroke, 0 none pending
  void typed(int64_t nowMs) { searchTime = nowMs > 0 ? nowMs : 1; }
  // True once (and then no longer pending) when more than the delay passed.
  bool due(int64_t nowMs) {
    if (searchTime <= 0 || nowMs - searchTime <= kSearchDelayMs) return false;
    searchTime = 0;
    return true;
  }
  // Milliseconds until due() can be true; -1 when nothing is pending.
  int64_t remaining(int64_t nowMs) const {
    return searchTime <= 0 ? -1 : std::max<int64_t>(1, searchTime + kSearchDelayMs + 1 - nowMs);
  }
};

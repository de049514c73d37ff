// The activity history window: the program's one modeless window. It is
// built and filled here and returns at once; the main window's event
// handler hands its events to historyEventHandler.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "box/history.h"
#include "gui/history/activity.h"

class DialogFrame;
struct gridInstance;

struct HistoryWindowState {
  std::unique_ptr<DialogFrame> frame;
  int64_t window = 0;
  int64_t butClose = 0, butRefresh = 0, butExport = 0;
  int64_t cboByBox = 0, cboByDate = 0, cboByType = 0, cboByUser = 0;
  int64_t strBySubject = 0, strDetails = 0, lstActivity = 0;
  gridInstance* grid = nullptr;
  std::vector<historyEntry> events;
  SearchDelay search;
  int64_t searches = 0;  // activityFillEvents runs while open (tests read it)
  // The filters of the last search as getEvents got them.
  int64_t lastSince = 0, lastBoxId = 0, lastMask = 0;
  std::string lastMember, lastSubject;
};
HistoryWindowState& historyWindowState();

// The menu event of the Return key in the window.
inline constexpr int64_t HISTORY_RETURN_MENU = 65;
// The window timer of the delayed free-text search.
inline constexpr int64_t HISTORY_SEARCH_TIMER = 51;

// Builds and shows the window (parent unused: it has none) with a box id
// (0 all), the last-viewed time (local microseconds, 0 never), a member
// address ("" all) and the index of the kind of activity. 0, 99 when it
// cannot be built (logged).
int64_t wActivityHistory(int64_t parent, int64_t boxId, int64_t lastViewed, const std::string& member,
                         int64_t typeIndex);
// Reads the filters, fills the event list and the grid. 0.
int64_t activityFillEvents(int64_t lastViewed);
int64_t activityFillBoxlist(int64_t boxId);
int64_t activityFillUserlist(const std::string& member);
// The event list's rows into the window's grid.
int64_t activityFillGrid(const std::vector<historyEntry>& events);
// Items separated by ";"; "name[number]" becomes name with the number as
// item data. `select` -1 selects none; `show` "" shows no text. 0.
int64_t fillComboFromList(int64_t combo, const std::string& items, int64_t select, const std::string& show);
// One event of the window (waitWindowEvent's result). 0.
int64_t historyEventHandler(int64_t event);
void closeHistoryWindow();
int64_t resizeHistoryGrid();
// The GUI loop's share of the open window, once per turn: the hover of its
// image buttons, and the grid kept on the list's place. 0.
int64_t historyLoopPass();
int64_t exportActivityList();

// What the steps of a pulled file event share (fileevents.cpp, renamestep.cpp, deletestep.cpp): where its file stands on disk, its place in the provider's order, and the history-only way out.
#pragma once
#include <cstdint>
#include <string>

#include <vector>

#include "sync/pull/diskstep.h"
#include "sync/pull/holdrule.h"
#include "sync/pull/pulledevent.h"

namespace pulledevent {

// Where the subject file of a file event stands on disk.
struct FileSpot {
  std::string full;  // its path ("" when the row's path is not usable)
  bool folder = false;
  bool present = false;   // there, and of the row's kind (folder or file)
  bool leadsOut = false;  // a link lies on its way here (what is beyond it is not looked at)
};

inline ProviderOrder orderOf(const Event& e) { return {e.microTime, e.nodeId, e.id}; }

// The alert a failing disk step raises for `full`.
std::string blockedText(const std::string& full);
// The event is kept in the box's history and changes nothing else.
int64_t historyOnly(Event& e);
// Whether another live entry of the box than `rowId` has the path `name`.
bool otherLiveRowAt(int64_t boxId, const std::string& name, int64_t rowId);
// Two live rows of one name (kept apart): the file there is this row's only
// when it was fetched and holds one of its versions.
bool ownsEntryThere(const Event& e, const FileSpot& spot);

// The steps of a rename and of a deletion (renamestep.cpp, deletestep.cpp).
int64_t renamedEvent(Event& e, const Json& record, const FileSpot& spot);
int64_t deletedEvent(Event& e, const Json& record, const FileSpot& spot);
// The renames after `at` kept in the history as no member's (a rename into a
// file or into itself, as the records known then told), those of them that
// `which` (a condition on the events table, with its arguments) picks, are
// judged again with the records known now: one a member's client makes is
// a member's rename, and the compare brings its entry where it names it.
void judgeMarkedRenamesAgain(int64_t boxId, const ProviderOrder& at, const std::string& which, const SqlArgs& whichArgs);
// The entry leaves the disk as a pulled deletion takes it (into the user's
// trash, its rows with it), but for what the box still has live below it:
// that keeps its place and rows until its own change comes, the folder kept
// on disk for it (`left` gets those rows). PULL_APPLIED when done, otherwise
// what the record gets.
int64_t takeOffTheDisk(Event& e, const Json& record, const FileSpot& spot, bool* kept,
                       std::vector<RowName>* left = nullptr);
// A rename kept in the history only (the file's row read): what every
// member's rename took along that nothing here moved follows it.
int64_t renameIntoHistory(Event& e);

}  // namespace pulledevent

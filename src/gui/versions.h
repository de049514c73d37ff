// The version details: every version of the one file selected in the file
// list, numbered, coloured by where its content is, and the version popup
// menu's items for the selected version.
#pragma once
#include <cstdint>
#include <string>

// One row of the version details.
struct versionEntry {
  int64_t versionId = 0;
  int64_t vState = 0;
  std::string objectName;
};

// Front and back colour of a version row (0xBBGGRR).
struct RowColours {
  int64_t front = 0, back = 0;
};
// The colours of a version row: the file's state, the version's state and
// microTime, and whether it is the file's current version.
RowColours versionColours(int64_t fileState, int64_t versionState, int64_t microTime, bool current);

// The mark column of a version row: spoiled (its content did not match what
// its author posted: never fetched again), published, publishing, or asked
// to be published; "" for none.
std::string versionMark(int64_t versionState);

// What the version menu offers for a version; open false: no menu at all.
struct VersionMenuState {
  bool open = false, publish = false, unpublish = false, localOff = false;
};
VersionMenuState versionMenuState(int64_t rolePerms, int64_t fileState, int64_t filePerms, int64_t versionState);

// Refills the details for the file-list selection (only one row: else empty). 0.
int64_t updateDetails();
// Sets the version menu's items for the selected version: 1 when the menu may open, else 0.
int64_t updateVersionMenu();
// The selected row's entry, nullptr when none is selected.
versionEntry* getSelectedVersion();

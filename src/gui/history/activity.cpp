/*
 * Turns history entries into the rows, details and export text of the activity list, and filter
 * choices into times and type masks. activityFillGrid classifies each entry through activityKindOf
 * and stores the entry's index in the row's userValue; activityDetails later uses that index to
 * get back to the entry. The grid and the event list passed in therefore have to come from the
 * same search.
 */
#include "gui/history/activity.h"

#include <map>

#include "core/dates.h"
#include "core/lang.h"
#include "gui/grid/grid.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/imageset.h"

const char* const kActivityImageNames[AI_COUNT] = {
    "act_file_new",      "act_file_changed",   "act_file_deleted",    "act_folder_new", "act_folder_changed",
    "act_folder_deleted", "act_member_new",    "act_member_changed", "act_member_revoked", "act_published",
    "act_unpublished",   "act_box_new",        "act_conflict",        "act_unused"};

namespace {

// File and folder entries: the type, the file's and the folder's text, the
// file's and the folder's picture.
struct FileKind {
  int64_t type, fileText, folderText, fileImage, folderImage;
};
// A folder entry of type 0x200 has text number 0, so its row gets a picture but an empty activity
// text.
constexpr FileKind kFileKinds[] = {
    {0x4000000, 203, 216, AI_NEW_FILE, AI_NEW_FOLDER},
    {0x1, 204, 217, AI_DELETED_FILE, AI_DELETED_FOLDER},
    {0x2, 205, 218, AI_CHANGED_FILE, AI_CHANGED_FOLDER},
    {0x8, 207, 220, AI_DELETED_FILE, AI_DELETED_FOLDER},
    {0x200, 213, 0, AI_UNPUBLISHED, AI_UNPUBLISHED},
};
// Member and box entries.
struct OtherKind {
  int64_t type, text, image;
};
constexpr OtherKind kOtherKinds[] = {
    {0x10, 208, AI_MEMBER_CHANGED},  {0x20, 209, AI_MEMBER_CHANGED}, {0x40, 210, AI_MEMBER_CHANGED},
    {0x80, 211, AI_PUBLISHED},       {0x100, 212, AI_MEMBER_REVOKED}, {0x400, 214, AI_NEW_MEMBER},
    {0x1000000, 201, AI_NEW_BOX},    {0x2000000, 202, AI_NEW_MEMBER}, {0x8000000, 215, AI_CHANGED_FILE},
};
// The types of kFileKinds joined, plus 0x4: 0x4000000, 0x200, 0x8, 0x4, 0x2 and 0x1. A type added
// to that table needs its bit here too, or activityKindOf looks for it in kOtherKinds.
constexpr int64_t kFileTableBits = 0x400020F;
constexpr int64_t kAttributesChanged = 0x4;

constexpr int64_t kDayMicros = 86400LL * 1000000;
// Indexed by the period filter's choice, so index 3 goes back 30 days.
constexpr int64_t kPeriodDays[] = {0, 1, 7, 30, 90};

// A cell as a spreadsheet reads it: one line, quotes doubled, and a text
// that a spreadsheet would take for a formula kept as text.
std::string exportCell(const std::string& text) {
  std::string cell = activityCell(text);
  // The apostrophe goes in front of the first character, so =1+1 becomes '=1+1; the caller adds
  // the surrounding quotes.
  if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@')) cell.insert(0, "'");
  std::string out;
  out.reserve(cell.size() + 2);
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out;
}

}  // namespace

const std::vector<int64_t>& activityRowImages() {
  static const std::vector<int64_t> images = [] {
    std::vector<int64_t> made;
    for (const char* name : kActivityImageNames) {
      // A 0 from programImage is still pushed, because ActivityImage values index this vector and
      // a gap would shift the pictures after it.
      int64_t image = programImage(name);
      if (image && (imageWidth(image) != 24 || imageHeight(image) != 24)) (void)resizeImage(image, 24, 24);
      made.push_back(image);
    }
    return made;
  }();
  return images;
}

// Types are compared whole, not bit by bit: 0x3 enters the file branch, matches no row and is
// still listed, with text 0 and image -1. Only exactly 0x4 is kept out.
bool activityKindOf(int64_t eventType, int64_t perms, ActivityKind* kind) {
  *kind = ActivityKind{};
  if (eventType == kAttributesChanged) return false;
  const bool folder = (perms & kFolderPerm) != 0;
  if (eventType & kFileTableBits) {
    for (const FileKind& k : kFileKinds) {
      if (k.type != eventType) continue;
      kind->text = folder ? k.folderText : k.fileText;
      kind->image = folder ? k.folderImage : k.fileImage;
    }
    return true;
  }
  for (const OtherKind& k : kOtherKinds) {
    if (k.type != eventType) continue;
    kind->text = k.text;
    kind->image = k.image;
  }
  return true;
}

std::string activityCell(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return out;
}

int64_t activityFillGrid(gridInstance* grid, const std::vector<historyEntry>& events) {
  if (!grid) return 0;
  (void)gridResetColumns(grid);
  const int64_t titles[] = {372, 373, 374, 375, 376};
  grid->lastColumn = std::max<int64_t>(grid->lastColumn, 4);
  for (int64_t c = 0; c < 5; ++c) grid->columns[c].title = appText(titles[c]);
  const std::vector<int64_t>& images = activityRowImages();
  // Each activity text once per fill, not once per row.
  std::map<int64_t, std::string> texts;
  const std::string conflict = " " + appText(378);
  grid->rows.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const historyEntry& e = events[i];
    ActivityKind kind;
    if (!activityKindOf(e.ev, e.type, &kind)) continue;
    const bool isConflict = (e.state & kConflictState) != 0;
    const int64_t image = isConflict ? AI_CONFLICT : kind.image;
    auto known = texts.find(kind.text);
    if (known == texts.end()) known = texts.emplace(kind.text, kind.text ? appText(kind.text) : "").first;
    // The row is made with its first cell and given the others as they
    // are: no text of outside holds a tab any more, so nothing is joined
    // only to be split again.
    gridRow* row = gridAddRow(grid, nullptr, isConflict ? known->second + conflict : known->second,
                              image >= 0 ? images[static_cast<size_t>(image)] : 0, "");
    if (!row) continue;
    // The index in events, not the row number: entries skipped above make the two differ.
    row->userValue = static_cast<int64_t>(i);
    // Made in place: a list of cells would be copied once more, texts and all.
    row->cells.reserve(4);
    for (const std::string* text : {&e.date, &e.subjectName, &e.actor, &e.box})
      row->cells.push_back(gridCell{activityCell(*text), 0});
  }
  return 0;
}

int64_t activitySinceLocal(int64_t period, int64_t lastViewed) {
  if (period == 5) return lastViewed;
  if (period < 0 || period > 4) return 0;
  const int64_t today = UTCToLocal(0) * 1000000;
  // Adding a day before the second remainder keeps the rounding downward for negative times too.
  // At 15:00 local time with period 2, 15 hours come off here and 7 days below.
  const int64_t midnight = today - (today % kDayMicros + kDayMicros) % kDayMicros;
  return midnight - kPeriodDays[period] * kDayMicros;
}

int64_t activitySinceUTC(int64_t localMicros) {
  // The conversion takes whole seconds, so the fraction is put back afterwards: of 5250000, the 5
  // seconds are converted and 250000 microseconds added.
  const int64_t seconds = localMicros / 1000000;
  return LocalToUTC(seconds) * 1000000 + localMicros % 1000000;
}

// File activity is kFileTableBits plus 0x80 and 0x8000000; member activity is 0x10, 0x20, 0x40,
// 0x100, 0x400 and 0x2000000. The new box type 0x1000000 is in neither mask, so it takes index 0
// to list it.
int64_t activityTypeMask(int64_t index) {
  if (index == 1) return 0xC00028F;
  if (index == 2) return 0x2000570;
  return 0;
}

std::string activityDetails(gridInstance* grid, const std::vector<historyEntry>& events) {
  std::vector<gridRow> selected;
  (void)gridGetSelected(grid, selected);
  if (selected.empty()) return "";
  const gridRow& row = selected.front();
  // The rows may be older than the event list, so the index is checked before it is used.
  if (row.userValue < 0 || static_cast<size_t>(row.userValue) >= events.size()) return "please refresh search";
  const historyEntry& e = events[static_cast<size_t>(row.userValue)];
  return appTextFmt(377, {{"ACTION", row.text},
                          {"INFO", e.subject},
                          {"VAL1", e.detail},
                          {"VAL2", e.detail2},
                          {"DATE", e.date}});
}

std::string activityExportText(const gridInstance* grid) {
  std::string out;
  if (!grid) return out;
  for (int64_t c = 0; c <= grid->lastColumn; ++c) {
    if (c > 0) out += '\t';
    out += "\"" + exportCell(grid->columns[static_cast<size_t>(c)].title) + "\"";
  }
  out += "\r\n";
  for (const auto& row : grid->rows) {
    out += activityCell(row->text);
    for (const gridCell& cell : row->cells) out += "\t\"" + exportCell(cell.text) + "\"";
    out += "\r\n";
  }
  return out;
}

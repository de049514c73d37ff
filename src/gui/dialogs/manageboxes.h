// The manage boxes window: every box of the user's box list at the provider,
// ticked where it is held on this device, with the box space in use; OK
// offers the newly ticked boxes for synchronisation and hands the unticked
// held ones over for unsubscribing.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gui/toolkit/image.h"
#include "protocol/proto.h"

struct gridInstance;

// The usage line and the chart's segments for `current` of `max` megabytes.
struct BoxUsageSegment {
  double value = 0;
  Colour colour = 0;
};
struct BoxUsage {
  std::string text;  // "" when max is 0
  std::vector<BoxUsageSegment> segments;
};
// Logs the basis the sizes are counted on (INFO).
BoxUsage boxUsage(double current, int64_t max);

// One cell of a row as the grid shows it: a tab or a lone carriage return
// becomes a blank, a carriage return before a line feed goes, and a line
// feed becomes " ↵" (so that the four columns stay four).
std::string manageBoxCell(std::string_view text);
// A description cell with its line breaks back.
std::string manageBoxCellLines(std::string_view cell);

enum ManageBoxIcon : int64_t { MBI_GREY_BOX = 0, MBI_OWN_BOX = 1, MBI_ENVELOPE = 2 };

// A box held on this device, by uid: its row text (name, description, owner
// name and creation time), its id and whether the user owns it.
struct HeldBox {
  std::string text;
  int64_t boxId = 0;
  bool own = false;
};
// Read from this thread's database connection.
std::map<std::string, HeldBox> loadHeldBoxes();

struct ManageBoxRow {
  std::string key;   // the box's uid
  std::string text;  // four tab-separated cells
  ManageBoxIcon icon = MBI_GREY_BOX;
  bool checked = false;
};
// The rows for the provider's list, in its order. Entries without a uid, and
// a uid met again, are passed over (WARN): rows are found by it. `emails` is
// the setting "emails"; `ownerName` names the member with an address.
std::vector<ManageBoxRow> manageBoxRows(const BoxListJson& list, const std::map<std::string, HeldBox>& held,
                                        const std::string& emails,
                                        const std::function<std::string(const std::string&)>& ownerName);

// The grid's four columns at 25 %, 24 %, 23 % and 23 % of the placeholder's
// width, and the grid over the placeholder. 0.
int64_t sizeBoxColumns(gridInstance* grid, int64_t placeholder);

// The grid of the window while it is open (for its tests); null otherwise.
gridInstance* manageBoxesGrid();

// The window: 0 when it was closed or the box list could not be fetched (the
// user was told), 99 when it cannot be built. While the list is fetched the
// parent keeps its passes through `pass` (every window event taken, 0 when
// none came).
int64_t wManageBoxes(int64_t parent, const std::function<void(int64_t event)>& pass = {});

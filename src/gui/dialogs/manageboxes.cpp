/*
 * Lets the user pick which boxes of the provider's list this device holds. The usage figures and
 * the list are fetched on a provider call's thread, then matched by uid with the boxes held here
 * and shown as a grid of check boxes beside a usage line and chart. OK compares each check mark
 * with what was held when the window opened and pushes an application event for each difference,
 * so the window itself neither subscribes nor unsubscribes. The fetched list must outlive the
 * window, because OK reads the entries again for their invitation data.
 */
#include "gui/dialogs/manageboxes.h"

#include <cmath>
#include <memory>
#include <set>

#include "box/user.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/dates.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "gui/chart.h"
#include "gui/dialogs/frame.h"
#include "gui/grid/grid.h"
#include "gui/imgbutton.h"
#include "gui/providercall.h"
#include "gui/toolkit/imageset.h"
#include "gui/toolkit/toolkit.h"
#include "gui/winhelpers.h"
#include "protocol/container.h"
#include "sdk/session.h"
#include "store/boxcreds.h"
#include "box/listing.h"
#include "store/dbconst.h"

namespace {

constexpr int64_t kManageCancel = 50;
constexpr int64_t kManageOk = 51;
constexpr int64_t kMetricsNotOpen = 77;  // no usage figures: the window opens without them
constexpr int64_t kChartSide = 36;
constexpr Colour kManageBack = RGBA(240, 240, 240, 255);
const char* const kNoBoxList = "Could not get Vantoro list from your Vantix provider. Please check internet connectivity...";
const char* const kLineMark = " \xE2\x86\xB5";  // " ↵"
const char* const kDateMask = "%yyyy/%mm/%dd %hh:%ii:%ss";

// "4.5 GB" beside "5.0 GB": the usage line shows one decimal for every unit above bytes.
std::string usageSize(double base, double bytes) {
  // A whole number gets its decimal before the blank: "5 GB" becomes "5.0 GB", while "4.5 GB" and
  // "512 B" stay as they are.
  std::string s = FormatSize(base, bytes);
  const size_t blank = s.find(' ');
  if (blank != std::string::npos && s.compare(blank, std::string::npos, " B") != 0 &&
      s.find('.') == std::string::npos)
    s.insert(blank, ".0");
  return s;
}

// A missing field and one that is not a string both give "", so get is reached only with a string.
std::string entryText(const BoxListJson& entry, const char* name) {
  const auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What the fetch hands back to the GUI thread.
struct ManageFetch {
  double current = 0;
  // Stays 0 when the provider gives no figures, which boxUsage turns into an empty usage line and
  // a blank chart.
  int64_t max = 0;
  std::unique_ptr<BoxListJson> list;
};

// Runs on the provider call's thread, with its own session: the usage
// figures and the box list. 0 when the window may open; otherwise the user
// has been told (the messages show once the call returns).
int64_t fetchManageBoxes(ManageFetch& out) {
  int64_t reused = 0;
  // Each step runs only if the one before it succeeded; a failed session or a metrics error other
  // than kMetricsNotOpen leaves the list unset, which is the one condition tested below.
  bool fetched = getSession(reused) == 0;
  if (fetched) {
    JsonDoc metrics = postGetMetrics();
    if (metrics) {
      out.current = jsonGetFloat(metrics.get(), "boxCurrent", 0);
      out.max = jsonGetNumber(metrics.get(), "boxMax", 0);
    } else if (threadBlock().sdkLastError == kMetricsNotOpen) {
      // Without figures the window still opens, its usage line empty.
      threadBlock().sdkLastError = 0;
    } else {
      fetched = false;
    }
  }
  if (fetched) out.list = postGetBoxList();
  if (!out.list) {
    (void)showErrorBox(kNoBoxList);
    return 1;
  }
  // Only a session this call opened itself is given back; one that was there before stays for its
  // other users.
  if (!reused) freeThreadSession();
  // An error can be set even though a list came back, and it keeps the window shut. That is why
  // kMetricsNotOpen is cleared above: left standing, it would be reported here.
  if (const int64_t code = threadBlock().sdkLastError; code != 0) {
    (void)showErrorDialog(code, "");
    return 1;
  }
  return 0;
}

// The row icons, made for one window and freed with it.
struct ManageIcons {
  // Indexed by the row's MBI_ value, so the order of the pictures has to match those constants.
  int64_t images[3] = {programImage("list_box"), programImage("list_ownerbox"), programImage("list_envelope")};
  ManageIcons() = default;
  ManageIcons(const ManageIcons&) = delete;
  ManageIcons& operator=(const ManageIcons&) = delete;
  ~ManageIcons() {
    for (int64_t image : images) (void)freeImage(image);
  }
};

// Set only while the window has its grid, null otherwise; it does not own the grid.
gridInstance* openManageGrid = nullptr;

// The usage chart shown in its image widget; the chart is kept until the window goes.
std::unique_ptr<chartRecord> showUsageChart(const BoxUsage& usage, int64_t widget) {
  std::unique_ptr<chartRecord> chart = chartCreate(kManageBack, 50.0);
  for (const BoxUsageSegment& s : usage.segments) (void)chartAddSegment(chart.get(), s.value, s.colour);
  setWidgetImage(widget, chartRender(chart.get(), kChartSide, kChartSide));
  return chart;
}

}  // namespace

gridInstance* manageBoxesGrid() { return openManageGrid; }

// Both figures count in units of a million or 1048576 bytes, depending on the maximum. The used
// and the free share become the chart's two segments.
BoxUsage boxUsage(double current, int64_t max) {
  BoxUsage usage;
  // One full segment in the window's grey draws a chart that cannot be seen; the text stays empty.
  if (max == 0) {
    usage.segments.push_back({1.0, kManageBack});
    return usage;
  }
  // The maximum's last three digits choose the basis: 5000 ends in "000" and counts as 5000 *
  // 1000000 bytes on basis 1000, while 5120 counts as 5120 * 1048576 bytes on basis 1024.
  const std::string maxText = std::to_string(max);
  const bool decimal = maxText.size() >= 3 && maxText.compare(maxText.size() - 3, 3, "000") == 0;
  const double base = decimal ? 1000.0 : 1024.0;
  const double unit = decimal ? 1000000.0 : 1048576.0;
  VLOG(LL_INFO, decimal ? "Calculate sizes on basis 1000" : "Calculate sizes on basis 1024");
  usage.text = appTextFmt(251, {{"CURRENT", usageSize(base, current * unit)},
                                {"MAX", usageSize(base, static_cast<double>(max) * unit)}});
  const double maxF = static_cast<double>(max);
  // The colour changes at 90 and 95 percent of the maximum: of 5000, a use of 4400 takes the first
  // colour, 4600 the second and 4800 the third.
  const Colour used = current < maxF * 0.9    ? RGBA(69, 139, 0, 255)
                      : current < maxF * 0.95 ? RGBA(113, 140, 3, 255)
                                              : RGBA(208, 21, 0, 255);
  usage.segments.push_back({current, used});
  usage.segments.push_back({maxF - current, RGBA(187, 187, 187, 255)});
  return usage;
}

// Makes a text fit for one cell. A tab would start the next cell in the joined row text, so it
// becomes a blank, and a line break becomes the visible mark: "a\r\nb\tc" turns into "a ↵b c".
std::string manageBoxCell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The CR of a CRLF pair is dropped, since its LF brings the mark; a lone CR, also one at the
    // very end, becomes a blank below.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\t' || c == '\r')
      out += ' ';
    else if (c == '\n')
      out += kLineMark;
    else
      out += c;
  }
  return out;
}

// Turns the marks back into line breaks. Tabs and lone CRs are not recovered, as they became plain
// blanks.
std::string manageBoxCellLines(std::string_view cell) {
  std::string out(cell);
  replaceAll(out, kLineMark, "\n");
  return out;
}

// The cells are joined in the grid's column order, already cleaned, so manageBoxRows can take the
// text unchanged. If two rows share a uid, the later one replaces the earlier.
std::map<std::string, HeldBox> loadHeldBoxes() {
  std::map<std::string, HeldBox> held;
  std::vector<HeldBoxRow> rows;
  (void)listHeldBoxes(rows);
  for (const HeldBoxRow& row : rows) {
    HeldBox& box = held[row.uid];
    box.text = manageBoxCell(row.name) + "\t" + manageBoxCell(row.description) + "\t" + manageBoxCell(row.ownerName) +
               "\t" + formatMicroTime(row.microTime, kDateMask);
    box.boxId = row.boxId;
    box.own = row.own;
  }
  return held;
}

// One row for each distinct uid, in the list's order. A held box that the provider does not list
// gets no row.
std::vector<ManageBoxRow> manageBoxRows(const BoxListJson& list, const std::map<std::string, HeldBox>& held,
                                        const std::string& emails,
                                        const std::function<std::string(const std::string&)>& ownerName) {
  std::vector<ManageBoxRow> rows;
  if (!list.is_array()) return rows;
  std::set<std::string> seen;
  const std::string emailList = "," + emails + ",";
  for (const BoxListJson& entry : list) {
    if (!entry.is_object()) continue;
    ManageBoxRow row;
    row.key = getBoxUidFromJson(entry);
    // The uid is the row's key, by which OK finds the row again, so an entry without one could not
    // be acted on.
    if (row.key.empty()) {
      VLOG(LL_WARN, "box list entry without uid skipped: " + entryText(entry, "name"));
      continue;
    }
    if (!seen.insert(row.key).second) {
      VLOG(LL_WARN, "box list entry with a uid listed before skipped: " + row.key);
      continue;
    }
    // For a held box the texts stored here win over the provider's, and the row starts checked.
    const auto h = held.find(row.key);
    if (h != held.end()) {
      row.text = h->second.text;
      row.icon = h->second.own ? MBI_OWN_BOX : MBI_GREY_BOX;
      row.checked = true;
      rows.push_back(std::move(row));
      continue;
    }
    const std::string data = entryText(entry, "data");
    const std::string ownerAddress = GetKeyValue(data, "OwnerAddress");
    std::string owner;
    // Without an owner address the entry shows its sender in the owner column, under the envelope
    // icon.
    if (ownerAddress.empty()) {
      owner = appTextFmt(256, {{"NAME", GetKeyValue(data, "Sender")}});
      row.icon = MBI_ENVELOPE;
    } else {
      if (emailList.find("," + ownerAddress + ",") != std::string::npos) row.icon = MBI_OWN_BOX;
      // The name known here is preferred; with no lookup function or an empty answer the address
      // itself is shown.
      owner = ownerName ? ownerName(ownerAddress) : std::string();
      if (owner.empty()) owner = ownerAddress;
    }
    row.text = manageBoxCell(entryText(entry, "name")) + "\t" + manageBoxCell(entryText(entry, "description")) +
               "\t" + manageBoxCell(owner) + "\t" + manageBoxCell(GetKeyValue(data, "CreationDate"));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The shares add up to 0.95, so a width of 1000 gives 250, 240, 230 and 230 and leaves 50 free.
// While the placeholder has no place yet or is under 40 in either direction, the grid keeps its
// own place and is only redrawn.
int64_t sizeBoxColumns(gridInstance* grid, int64_t placeholder) {
  if (!grid) return 0;
  const int64_t w = widgetWidth(placeholder), h = widgetHeight(placeholder);
  const double width = static_cast<double>(w);
  const double shares[] = {0.25, 0.24, 0.23, 0.23};
  for (int64_t c = 0; c < 4; ++c) (void)gridSetColumnWidth(grid, c, std::lround(width * shares[c]));
  int64_t x = 0, y = 0;
  if (!widgetPlace(placeholder, &x, &y) || w < 40 || h < 40) return gridRedraw(grid);
  // A grid already in place still shows its new column widths.
  if (gridResize(grid, x, y, w, h) == 1) (void)gridRedraw(grid);
  return 0;
}

int64_t wManageBoxes(int64_t parent, const std::function<void(int64_t event)>& pass) {
  // Shared with the call's function, which fills it on another thread; the list reference below
  // points into it, so it has to stay until the window is done.
  auto fetched = std::make_shared<ManageFetch>();
  ProviderCallOptions options;
  options.window = parent;
  options.onEvent = [&pass](int64_t event) {
    if (pass) pass(event);
    return false;
  };
  if (runProviderCall([fetched](const std::atomic<bool>&) { return fetchManageBoxes(*fetched); }, options) != 0)
    return 0;
  const BoxListJson& list = *fetched->list;
  const std::map<std::string, HeldBox> held = loadHeldBoxes();
  const BoxUsage usage = boxUsage(fetched->current, fetched->max);

  FrameSpec spec;
  spec.name = "manageboxes";
  spec.values = {usage.text};
  spec.styledLabels = {"lblInfo", "lblMetrics"};
  // Kept hidden until the grid is filled and sorted, so that no empty list appears first.
  spec.visible = false;
  spec.removeOverlays = true;
  DialogFrame frame(spec);
  // The OK action needs the grid, which exists only after open, so it starts as null and is set
  // further down through buttons[1]; keep this order of the two buttons.
  frame.spec().buttons = {{kManageCancel, appText(20), "btn_cross", [&frame] { frame.quit = true; }},
                          {kManageOk, appText(19), "btn_check", nullptr}};
  // Nothing but the frame exists yet, and its destructor tears it down.
  if (int64_t rc = frame.open(parent); rc != 0) return rc;
  const int64_t window = frame.window();
  const int64_t placeholder = frame.widget("boxList");
  const int64_t butCheckAll = frame.widget("butCheckAll");
  const int64_t butUncheckAll = frame.widget("butUncheckAll");
  (void)showDialogPicture(frame.widget("imgBox"), "dialog_logo");
  setWidgetColours(placeholder, -1, 0xF0F0F0);
  // The grid lies over the placeholder's place, which therefore has to be
  // laid out (and found) like a shown widget.
  hideWidget(placeholder, false);
  std::unique_ptr<chartRecord> chart = showUsageChart(usage, frame.widget("pieChart"));

  useWidgetWindow(window);
  // The size is only a start; sizeBoxColumns lays the grid over the placeholder once that has a
  // place.
  gridInstance* grid = gridCreate(0, 0, 500, 500, GRID_FILTER | GRID_CHECKBOXES);
  (void)gridSetStyle(grid, gridWindowStyle());
  openManageGrid = grid;
  (void)gridResetColumns(grid);
  // Columns count from 0, so 3 stands for four of them.
  grid->lastColumn = std::max<int64_t>(grid->lastColumn, 3);
  // Text numbers of the titles, in the order the row texts are joined: name, description, owner,
  // date.
  const int64_t titles[] = {17, 18, 16, 3};
  for (int64_t c = 0; c < 4; ++c) grid->columns[c].title = appText(titles[c]);

  ManageIcons icons;
  const std::vector<ManageBoxRow> rows =
      manageBoxRows(list, held, getSetting("emails"), [](const std::string& address) {
        return getUsernameByEmail(address);
      });
  for (const ManageBoxRow& r : rows) {
    gridRow* row = gridAddRow(grid, nullptr, r.text, icons.images[r.icon], r.key);
    if (row) row->checked = r.checked ? 1 : 0;
  }
  (void)gridSort(grid, GRID_SORT_ASCENDING | GRID_SORT_NOCASE);
  (void)removeOverlays();
  // Shown now, and the waiting events are run so that the layout can happen before the placeholder
  // is measured.
  hideWindow(window, false);
  pumpWindowEvents();
  (void)sizeBoxColumns(grid, placeholder);
  setWidgetFocus(grid->canvas);

  // Changes the marks only; nothing is subscribed or unsubscribed before OK.
  auto checkAll = [grid](int64_t checked) {
    for (const auto& row : grid->rows) row->checked = checked;
    (void)gridRedraw(grid);
  };
  // Acts only where the mark and the held state differ: checked and not held pushes an invitation,
  // unchecked and held pushes an unsubscription. It walks the fetched list rather than the grid
  // because the invitation is read from the entry's data.
  auto ok = [&] {
    std::set<std::string> done;
    for (const BoxListJson& entry : list) {
      if (!entry.is_object()) continue;
      const std::string uid = getBoxUidFromJson(entry);
      // Skips the same entries as manageBoxRows, so a uid listed twice is handled once.
      if (uid.empty() || !done.insert(uid).second) continue;
      const auto h = held.find(uid);
      const bool isHeld = h != held.end();
      VLOG(LL_VERB, "box uid:" + uid + " subscribed:" + (isHeld ? "1" : "0"));
      // Looked up by key because sorting has changed the order of the rows.
      std::vector<gridRow> found;
      (void)gridFindByKey(grid, uid, found);
      if (found.empty()) continue;
      const gridRow& row = found.front();
      if (row.checked && !isHeld) {
        int64_t error = 0;
        std::unique_ptr<InvitationRecord> offer = readVantoro("", entryText(entry, "data"), error);
        // An entry whose data cannot be read is passed over; the others still go through.
        if (!offer) continue;
        offer->boxName = row.text;
        // The first column is the row's own text, so cells[0] is the second, the description.
        offer->boxDescription = row.cells.empty() ? std::string() : manageBoxCellLines(row.cells[0].text);
        offer->fromFile = 0;
        VLOG(LL_VERB, "subscribing:" + offer->boxName);
        (void)aevPush(AEV_INVITATION, std::move(offer), "");
      } else if (!row.checked && isHeld) {
        VLOG(LL_VERB, "unsubscribing:" + row.text);
        (void)aevPush(AEV_UNSUBSCRIBE, h->second.boxId, row.text);
      }
    }
    frame.quit = true;
  };
  frame.spec().buttons[1].action = ok;

  // The placeholder's place is known only once GTK has laid the window out,
  // which may be a pass or two after it showed or was resized: the grid
  // follows each size it is given.
  onWidgetResize(placeholder, [grid, placeholder] { (void)sizeBoxColumns(grid, placeholder); });
  frame.onEvent = [&](int64_t event) {
    if ((event == WE_MOVE || event == WE_SIZE) && eventWindow() == window) {
      (void)sizeBoxColumns(grid, placeholder);
      return;
    }
    // Escape in the filter field ends the filter.
    if (event == WE_MENU) (void)gridLeaveFilter(grid, eventMenu());
    if (event != WE_WIDGET || eventType() != WT_LEFT_CLICK) return;
    if (eventWidget() == butCheckAll) checkAll(1);
    if (eventWidget() == butUncheckAll) checkAll(0);
  };
  (void)frame.run();

  // The shared pointer and the resize callback both refer to the grid, so they are cleared before
  // it is freed. The row icons go later still, when the function returns.
  openManageGrid = nullptr;
  onWidgetResize(placeholder, nullptr);
  (void)gridFree(grid);
  (void)chartFree(chart);
  frame.close();
  return 0;
}

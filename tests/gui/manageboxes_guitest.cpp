// The manage boxes window against the provider stand-in: the demo account's
// box list (written through the provider) beside the boxes held here, the
// usage line and chart from the provider's figures, what OK, Check all,
// Uncheck all, Cancel and the close button do, the fetch's failures, and a
// main window that stays alive while a slow list is on its way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/appevents.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/queue.h"
#include "gui/appeventhandler.h"
#include "gui/dialogs/manageboxes.h"
#include "gui/grid/grid.h"
#include "gui/guitest.h"
#include "gui/maincommands.h"
#include "gui/mainhome.h"
#include "gui/messageboxes.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/imageset.h"
#include "gui/winhelpers.h"
#include "protocol/proto_fixture.h"

namespace {

// These ids name widgets directly, so a test can reach OK, Cancel, the tile and the offer's ignore
// button without first knowing their window. The window's other widgets are looked up by name
// through dialogWidget.
constexpr int64_t kManageCancelId = 50;
constexpr int64_t kManageOkId = 51;
constexpr int64_t kTileManageBoxes = 101;
constexpr int64_t kOfferIgnore = 60;
// Looked for as a part of a message's labels, and expected as the last message whenever the fetch
// fails.
const char* const kNoListText = "Could not get Vantoro list from your Vantix provider. Please check internet connectivity...";
// What the grid shows for a newline in a description: "line one\nline two" becomes "line one", a
// space, the arrow, then "line two".
const std::string kLineArrow = " \xE2\x86\xB5";

// A container as a member's invitation would carry it (only read here).
std::string manageContainer(const std::string& name, const std::string& owner, const std::string& sender,
                            const std::string& created) {
  // The ids inside are the same for each container, so the tests tell rows apart by the list
  // entry's zuid, not by anything in this text.
  std::string text = "Type=vantoro\nRecipient=demo@vantoro.test\nSenderAddress=friend@vantoro.test\nSender=" + sender +
                     "\nBoxId=4711\nBoxName=" + name + "\nBoxUid=0123456789ABCDEF0123456789ABCDEF01234567\n";
  // An empty owner leaves the line out altogether. That is the case in which the owner column
  // falls back to "Invited by" and the sender's name.
  if (!owner.empty()) text += "OwnerAddress=" + owner + "\n";
  return text + "CreationDate=" + created + "\n";
}

// Each test writes the provider's list, builds the main window, then queues injector steps that
// act on the manage boxes window while its loop runs. A step returning false is tried again on a
// later tick, so steps both wait and act.
class ManageBoxesGui : public vt::MainWindowOver<vt::ProtoHome> {
 protected:
  void SetUp() override {
    MainWindowOver::SetUp();
    installGuiDialogs();
    setSetting("emails", demoEmail());
    // 4500 of 5000 gives "4.5 GB" and "5.0 GB" in the usage line and fills 90% of the chart, that
    // is 324 of its 360 degrees. The ring angles sampled in the first test depend on this.
    standin_.setConfig({{"boxCurrent", 4500}, {"boxMax", 5000}});
  }
  void TearDown() override {
    setSetting("emails", "");
    MainWindowOver::TearDown();
  }
  std::string demoEmail() { return standin_.demo()["email"].get<std::string>(); }

  // The demo account's own box held here, with a second member "friend".
  std::string heldBox(const std::string& name) {
    // Returns the box's uid, which a list entry must carry as its zuid for the row to count as
    // held here.
    const BoxCredentials creds = makeBox(name);
    Raw raw(dbFile());
    // A fixed time makes the date column predictable: 1700000000 seconds is 2023/11/14 22:13:20,
    // the text the first test expects.
    raw.exec("update boxes set microTime = 1700000000000000 where id = " + std::to_string(creds.boxId));
    raw.exec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, " +
             std::to_string(creds.boxId) + ", 1, 2, 2, 'friend@vantoro.test', 'Friend Person', '')");
    return raw.one("select uid from boxes where id = " + std::to_string(creds.boxId));
  }
  void writeList(const BoxListJson& list) {
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(postSetBoxList(list), 0);
    // Ends the session the write used. The first test takes its login count after this, so the
    // write adds nothing to the logins it compares.
    freeThreadSession();
  }
  // The zuid becomes the row's key in the grid, which is what rowOf looks for; data is the
  // container text.
  static BoxListJson entry(const std::string& zuid, const std::string& name, const std::string& description,
                           const std::string& data) {
    return BoxListJson{{"zuid", zuid}, {"name", name}, {"description", description}, {"data", data}};
  }

  static int64_t manageWindow() {
    // The id is tested before its handle is fetched, and a widget that exists but is not mapped
    // counts as no window. The result 0 therefore also serves as the sign that the window has
    // closed.
    return isWidget(kManageOkId) && gtk_widget_get_mapped(widgetHandle(kManageOkId)) ? widgetWindow(kManageOkId)
                                                                                     : 0;
  }
  // A click that enters the widget anew, once a newly shown window has
  // reached the screen: before that the click lands on what lies beneath.
  static bool freshClick(int64_t widget) {
    (void)vt::xtestMove(1, 1);
    vt::settle(100);
    return vt::clickWidget(widget);
  }
  // The window is up with its grid laid over the placeholder.
  static bool manageReady() {
    const int64_t win = manageWindow();
    gridInstance* grid = manageBoxesGrid();
    if (!win || !grid) return false;
    const int64_t place = dialogWidget(win, "boxList");
    int64_t x = 0, y = 0;
    // Place and size must both match, because the grid is a separate canvas laid over the
    // placeholder. Clicks computed from row positions would miss while the two still differ.
    return widgetPlace(place, &x, &y) && grid->x == x && grid->y == y && grid->width == widgetWidth(place) &&
           grid->height == widgetHeight(place) && gtk_widget_get_mapped(widgetHandle(grid->canvas));
  }
  // The pointer belongs to the grid's row list, so the steps look the row up anew instead of
  // keeping it between ticks.
  static gridRow* rowOf(const std::string& key) {
    gridInstance* grid = manageBoxesGrid();
    if (!grid) return nullptr;
    for (auto& r : grid->rows)
      if (r->key == key) return r.get();
    return nullptr;
  }
  static std::vector<std::string> rowTexts() {
    std::vector<std::string> out;
    if (gridInstance* grid = manageBoxesGrid())
      for (auto& r : grid->rows) {
        // Gives one string per row in display order, the row's own text first and then its cells,
        // parted by tabs. A tab left inside a name would show up as an extra column.
        std::string text = r->text;
        for (const gridCell& c : r->cells) text += "\t" + c.text;
        out.push_back(text);
      }
    return out;
  }
  // A real click on the row's check box.
  static bool clickCheck(const std::string& key) {
    gridRow* row = rowOf(key);
    gridInstance* grid = manageBoxesGrid();
    int sx = 0, sy = 0;
    // A missing row or one with a negative y is refused, so the step retries instead of clicking
    // outside the grid.
    if (!row || row->y < 0 || !vt::widgetPoint(widgetHandle(grid->canvas), 0, 0, &sx, &sy)) return false;
    // Aims half a row height in from the check box's left edge and from the row's top. With a row
    // height of 20 and checkX 4, that is 14 across and 10 down from the row's top left.
    return vt::xtestClick(sx + static_cast<int>(row->checkX + grid->rowHeight / 2),
                          sy + static_cast<int>(row->y + grid->rowHeight / 2), 1);
  }
  // Whether the row shows `checked` (the injector asks again on its next tick).
  static bool rowChecked(const std::string& key, int64_t checked) {
    gridRow* row = rowOf(key);
    return row && row->checked == checked;
  }
  // The offers and unsubscriptions posted so far (the main window's own
  // events are dropped).
  std::vector<std::unique_ptr<aevEvent>> takeEvents() {
    std::vector<std::unique_ptr<aevEvent>> out;
    // Empties the whole queue, so a second call returns only what was posted since the first. An
    // empty result is how the tests show that Cancel and the close button posted nothing.
    while (auto e = queueTryPopAs<aevEvent>(appState.appEventQueue.get()))
      if (e->type == AEV_INVITATION || e->type == AEV_UNSUBSCRIBE) out.push_back(std::move(e));
    return out;
  }
  // The icon a row shows is the named program picture.
  static bool iconIs(const gridRow* row, const char* picture) {
    const int64_t expect = programImage(picture);
    // The sizes are compared first so that the pixel comparison stays within both images.
    const bool same = isImage(row->icon) && imageWidth(row->icon) == imageWidth(expect) &&
                      std::equal(imagePixels(expect), imagePixels(expect) + imageWidth(expect) * imageHeight(expect),
                                 imagePixels(row->icon));
    (void)freeImage(expect);
    return same;
  }
  // The texts of the error windows and message boxes that came, each closed.
  static vt::Injector::Step noteMessage(std::vector<std::string>* seen) {
    // The step keeps only the pointer, so the vector must outlive the injector. It takes GTK
    // dialogs and windows titled with error text 2000, and passes over the rest.
    return [seen](GtkWindow* w) {
      const char* title = gtk_window_get_title(w);
      const bool errorDialog = title && getErrorMessage(2000) == title;
      if (!GTK_IS_DIALOG(w) && !errorDialog) return false;
      // A closed error window stays on screen until its own loop takes the
      // close, which may be after the injector's next look: each message
      // counts once.
      if (g_object_get_data(G_OBJECT(w), "vt-noted")) return false;
      // Any non-null value will do as the mark; the window's own pointer is at hand and needs no
      // freeing.
      g_object_set_data(G_OBJECT(w), "vt-noted", w);
      std::vector<std::string> labels;
      vt::labelsBelow(GTK_WIDGET(w), &labels);
      std::string all;
      for (const std::string& l : labels) all += l + "\n";
      seen->push_back(all);
      if (GTK_IS_DIALOG(w))
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
      else
        vt::closeNow(w);
      return true;
    };
  }
  // Main-loop turns until the injector has taken `steps` steps (bounded).
  bool loopUntilDone(const vt::Injector& inject, size_t steps, int ms = 20000) {
    // Returns false when the time runs out, so a step whose condition never comes true shows up as
    // a failed ASSERT in the test.
    return turnsUntil([&] { return inject.done() >= steps; }, ms);
  }
};

// The chart's pixel at angle a on the middle of its ring.
Colour manageRingPixel(int64_t image, double a) {
  // Angle 0 is the top and angles run clockwise, hence the 90 taken off. For a = 90 the point is
  // 18 + 13.5 = 31.5, rounded to x 32, with y 18. The mask drops the top byte so that only the
  // colour is compared.
  const double rad = (a - 90.0) * 3.14159265358979323846 / 180.0;
  return imagePoint(image, std::lround(18 + std::cos(rad) * 13.5), std::lround(18 + std::sin(rad) * 13.5)) & 0xffffff;
}

TEST_F(ManageBoxesGui, ListsHeldAndOfferedBoxesUnderTheUsageAndSizesItsColumns) {
  const std::string held = heldBox("Mine");
  // This box is held here but missing from the provider's list. The four expected rows leave it
  // out, which shows that the provider's list decides what appears.
  Raw(dbFile()).exec("insert into boxes (providerUrl, uid, name, description, boxKey, email, accessCode, state) values ('https://x/', 'localonly', 'Local only', '', 'k', 'demo@vantoro.test', 'c', 16)");
  // One entry for each kind of row: owned by a known member, held here, without an owner line, and
  // one with a tab, a newline and an unknown owner.
  writeList(BoxListJson::array(
      {entry("zfriend", "plans", "first",
             manageContainer("plans", "friend@vantoro.test", "Friend", "2026/03/04 05:06:07")),
       entry(held, "Mine", "the provider's words", manageContainer("Mine", demoEmail(), "Demo", "x")),
       entry("zinvite", "Zeta", "", manageContainer("Zeta", "", "Ann", "2026/01/01 00:00:00")),
       entry("ztab", "a\tb", "line one\nline two", manageContainer("ab", "nobody@vantoro.test", "N", "d"))}));
  build();
  const size_t loginsBefore = standin_.log("sdk", "login").size();

  bool overlayGone = false, checkedAll = false, uncheckedAll = false;
  std::vector<std::string> texts;
  std::string usageLine;
  Colour chartUsed = 0, chartFree = 0, chartOnScreen = 0;
  bool heldTicked = false, friendUnticked = false, ownIcon = false, greyIcon = false, envelopeIcon = false;
  std::vector<int64_t> widths, expectedWidths;
  int64_t placeBefore = 0;
  vt::TempDir shots("manageshots");
  vt::Injector inject;
  inject.add([&](GtkWindow*) { return vt::clickWidget(mw().butManageBoxes); });
  inject.add([&](GtkWindow*) {
    if (!manageReady()) return false;
    const int64_t win = manageWindow();
    vt::settle(100);
    overlayGone = overlayMap().empty();
    texts = rowTexts();
    usageLine = widgetText(dialogWidget(win, "lblMetrics"));
    const int64_t pixels = widgetPixels(dialogWidget(win, "pieChart"));
    chartUsed = manageRingPixel(pixels, 90);
    // With 324 degrees used, 342 lies in the middle of the free part, well away from both edges.
    chartFree = manageRingPixel(pixels, 342);
    int cx = 0, cy = 0;
    int64_t shot = vt::screenshot(shots);
    // Offset 32, 18 is the same ring point as angle 90 above. Reading it from a screenshot shows
    // that the chart is really drawn, not merely held in the widget.
    if (vt::widgetPoint(widgetHandle(dialogWidget(win, "pieChart")), 0, 0, &cx, &cy))
      chartOnScreen = imagePoint(shot, cx + 32, cy + 18) & 0xffffff;
    (void)freeImage(shot);
    heldTicked = rowOf(held) && rowOf(held)->checked == 1;
    friendUnticked = rowOf("zfriend") && rowOf("zfriend")->checked == 0;
    ownIcon = rowOf(held) && iconIs(rowOf(held), "list_ownerbox");
    greyIcon = rowOf("zfriend") && iconIs(rowOf("zfriend"), "list_box");
    envelopeIcon = rowOf("zinvite") && iconIs(rowOf("zinvite"), "list_envelope");
    return freshClick(dialogWidget(win, "butCheckAll"));
  });
  inject.add([&](GtkWindow*) {
    gridInstance* grid = manageBoxesGrid();
    if (!grid) return false;
    checkedAll = std::all_of(grid->rows.begin(), grid->rows.end(), [](auto& r) { return r->checked == 1; });
    // Waits for the ticks to arrive before unticking; otherwise the next step could find all rows
    // unticked without either button having worked.
    if (!checkedAll) return false;
    return vt::clickWidget(dialogWidget(manageWindow(), "butUncheckAll"));
  });
  inject.add([&](GtkWindow*) {
    gridInstance* grid = manageBoxesGrid();
    uncheckedAll = std::all_of(grid->rows.begin(), grid->rows.end(), [](auto& r) { return r->checked == 0; });
    if (!uncheckedAll) return false;
    const int64_t win = manageWindow();
    placeBefore = widgetWidth(dialogWidget(win, "boxList"));
    gtk_window_resize(GTK_WINDOW(windowHandle(win)), windowWidth(win) + 80, windowHeight(win) + 40);
    return true;
  });
  inject.add([&](GtkWindow*) {
    const int64_t win = manageWindow();
    gridInstance* grid = manageBoxesGrid();
    const int64_t place = dialogWidget(win, "boxList");
    // The resize takes effect some time after the request. Growth of 60 out of the 80 asked for is
    // enough to know that the new layout is in place.
    if (widgetWidth(place) < placeBefore + 60) return false;
    const double w = static_cast<double>(widgetWidth(place));
    // The four shares add up to 95% of the placeholder's width. A width of 600 gives 150, 144, 138
    // and 138.
    expectedWidths = {std::lround(w * 0.25), std::lround(w * 0.24), std::lround(w * 0.23), std::lround(w * 0.23)};
    widths.clear();
    for (int64_t c = 0; c < 4; ++c) widths.push_back(grid->columns[static_cast<size_t>(c)].width);
    // Wrong widths keep this step from finishing, so they surface as a timeout in loopUntilDone
    // before the comparison at the end is reached.
    if (widths != expectedWidths || grid->width != widgetWidth(place)) return false;
    return freshClick(kManageCancelId);
  });
  inject.start();
  // Five steps, one for each add above. The checks below read what the steps stored, so there is
  // no point in going on without them.
  ASSERT_TRUE(loopUntilDone(inject, 5));
  ASSERT_TRUE(turnsUntil([] { return manageWindow() == 0; }));

  EXPECT_TRUE(overlayGone);
  // Rows sort without regard to case, "plans" before "Zeta". The held box shows its local
  // description and time instead of the provider's words and "x", and the tab in a name becomes a
  // space.
  EXPECT_EQ(texts, (std::vector<std::string>{"a b\tline one" + kLineArrow + "line two\tnobody@vantoro.test\td",
                                             "Mine\tdesc\tDemo\t2023/11/14 22:13:20",
                                             "plans\tfirst\tFriend Person\t2026/03/04 05:06:07",
                                             "Zeta\t\tInvited by Ann\t2026/01/01 00:00:00"}));
  EXPECT_EQ(usageLine, "You are currently using 4.5 GB of\nyour 5.0 GB Vantoro space.");
  EXPECT_EQ(chartUsed, RGBA(113, 140, 3) & 0xffffff);
  EXPECT_EQ(chartFree, RGBA(187, 187, 187) & 0xffffff);
  EXPECT_EQ(chartOnScreen, RGBA(113, 140, 3) & 0xffffff);
  EXPECT_TRUE(heldTicked);
  EXPECT_TRUE(friendUnticked);
  EXPECT_TRUE(ownIcon);
  EXPECT_TRUE(greyIcon);
  EXPECT_TRUE(envelopeIcon);
  EXPECT_TRUE(checkedAll);
  EXPECT_TRUE(uncheckedAll);
  EXPECT_EQ(widths, expectedWidths);
  // Cancel changes nothing, and the main window is back.
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_TRUE(overlayMap().empty());
  EXPECT_TRUE(gtk_widget_get_sensitive(windowHandle(win())));
  EXPECT_EQ(standin_.log("sdk", "login").size(), loginsBefore + 1);

  // The close button, after ticking everything, changes nothing either; the
  // fetch logged in again (its session went with it).
  vt::Injector closing;
  closing.add([&](GtkWindow*) {
    const int64_t win = manageWindow();
    return manageReady() && freshClick(dialogWidget(win, "butCheckAll"));
  });
  closing.add([&](GtkWindow*) {
    // The tick must be seen first; closing an unchanged window would prove nothing.
    if (!rowChecked("zfriend", 1)) return false;
    vt::closeNow(GTK_WINDOW(windowHandle(manageWindow())));
    return true;
  });
  closing.start();
  // The call returns only once the window has closed, so the injector has to be running
  // beforehand.
  EXPECT_EQ(openManageBoxes(win()), 0);
  EXPECT_EQ(closing.done(), 2u);
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(standin_.log("sdk", "login").size(), loginsBefore + 2);
}

TEST_F(ManageBoxesGui, OkOffersTheNewlyTickedAndUnsubscribesTheUntickedHeldBox) {
  const std::string mine = heldBox("Mine");
  const std::string kept = heldBox("Kept");
  writeList(BoxListJson::array(
      {entry("zbroken", "Broken", "", "Sender=Nobody\n"),
       entry(mine, "Mine", "", manageContainer("Mine", demoEmail(), "Demo", "x")),
       entry("zfriend", "Plans", "first\nsecond",
             manageContainer("Plans", "friend@vantoro.test", "Friend", "2026/03/04 05:06:07")),
       entry(kept, "Kept", "", manageContainer("Kept", demoEmail(), "Demo", "x"))}));
  build();
  vt::Injector inject;
  inject.add([&](GtkWindow*) {
    const int64_t win = manageWindow();
    return manageReady() && freshClick(dialogWidget(win, "butCheckAll"));
  });
  // After Check all each row is ticked, so this one click unticks "Mine" alone.
  inject.add([&](GtkWindow*) { return rowChecked("zfriend", 1) && clickCheck(mine); });
  inject.add([&](GtkWindow*) { return rowChecked(mine, 0) && freshClick(kManageOkId); });
  inject.start();
  EXPECT_EQ(wManageBoxes(win()), 0);
  EXPECT_EQ(inject.done(), 3u);
  EXPECT_EQ(manageWindow(), 0);

  std::vector<std::unique_ptr<aevEvent>> events = takeEvents();
  // Only changes give events: "Kept" was held and stays ticked, and "Broken" has no usable
  // container, which leaves "Mine" and "Plans".
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->type, AEV_UNSUBSCRIBE);
  EXPECT_EQ(events[0]->file, "Mine");
  EXPECT_EQ(events[0]->stuff, std::stoll(Raw(dbFile()).one("select id from boxes where name = 'Mine'")));
  EXPECT_EQ(events[1]->type, AEV_INVITATION);
  const InvitationRecord* offer = events[1]->payload.get<InvitationRecord>();
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(offer->fromFile, 0);
  EXPECT_EQ(offer->boxName, "Plans");
  // The offer carries the real newline, not the arrow that the grid shows in its place.
  EXPECT_EQ(offer->boxDescription, "first\nsecond");

  // Handled as the main loop would: the unsubscribe question, then the offer.
  std::string question, offerTitle;
  vt::Injector handled;
  handled.add([&](GtkWindow* w) {
    std::vector<std::string> labels;
    vt::labelsBelow(GTK_WIDGET(w), &labels);
    for (const std::string& l : labels)
      if (l.find("stop synchronisation") != std::string::npos) question = l;
    if (question.empty()) return false;
    vt::closeNow(w);
    return true;
  });
  handled.add([&](GtkWindow*) {
    if (!isWidget(kOfferIgnore) || !gtk_widget_get_mapped(widgetHandle(kOfferIgnore))) return false;
    const char* t = gtk_window_get_title(GTK_WINDOW(windowHandle(widgetWindow(kOfferIgnore))));
    offerTitle = t ? t : "";
    return vt::clickWidget(kOfferIgnore);
  });
  handled.start();
  // Each event is given away here, and the record behind offer goes with it, so all checks on them
  // stand above this loop.
  for (auto& e : events) (void)handleAppEvent(std::move(e));
  EXPECT_EQ(handled.done(), 2u);
  EXPECT_NE(question.find("\"Mine\""), std::string::npos) << question;
  EXPECT_EQ(offerTitle, appText(112));
}

TEST_F(ManageBoxesGui, WithoutUsageFiguresTheWindowOpensWithAnEmptyLineAndAGreyChart) {
  writeList(BoxListJson::array({entry("zfriend", "Plans", "", manageContainer("Plans", "", "Friend", "d"))}));
  // Only the usage figures fail, with code 77, and the window still opens. Code 56 on the same
  // call stops it, as the failed fetch test shows.
  standin_.fault({{"kind", "code"}, {"code", 77}, {"op", "getMetrics"}, {"endpoint", "sdk"}});
  build();
  std::string usageLine = "unset";
  Colour ring = 0;
  vt::Injector inject;
  inject.add([&](GtkWindow*) {
    if (!manageReady()) return false;
    const int64_t win = manageWindow();
    usageLine = widgetText(dialogWidget(win, "lblMetrics"));
    // Angle 90 is in the used part when figures exist, so the plain grey found here cannot be
    // mistaken for the free part's colour.
    ring = manageRingPixel(widgetPixels(dialogWidget(win, "pieChart")), 90);
    return freshClick(kManageCancelId);
  });
  inject.start();
  EXPECT_EQ(wManageBoxes(win()), 0);
  EXPECT_EQ(inject.done(), 1u);
  EXPECT_EQ(usageLine, "");
  EXPECT_EQ(ring, RGBA(240, 240, 240) & 0xffffff);
}

TEST_F(ManageBoxesGui, AFailedFetchTellsTheUserAndOpensNoWindow) {
  writeList(BoxListJson::array({entry("zfriend", "Plans", "", manageContainer("Plans", "", "Friend", "d"))}));
  build();
  struct Case {
    const char* what;
    vt::Standin::Json fault;  // null: the login is refused
    bool errorDialogFirst;
  };
  const Case cases[] = {
      {"metrics in maintenance", {{"kind", "code"}, {"code", 56}, {"op", "getMetrics"}, {"endpoint", "sdk"}}, true},
      {"list refused", {{"kind", "code"}, {"code", 56}, {"op", "getBoxList"}, {"endpoint", "sdk"}}, true},
      {"login refused", nullptr, false},
  };
  const std::string password = getSetting("vantixPass");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault.is_null())
      setSetting("vantixPass", "wrong-password");
    else
      standin_.fault(c.fault);
    std::vector<std::string> seen;
    bool windowCame = false;
    vt::Injector inject;
    // A provider error brings its own error window and then the message about the list; a refused
    // login brings the message alone.
    for (int i = 0; i < (c.errorDialogFirst ? 2 : 1); ++i) inject.add(noteMessage(&seen));
    inject.start();
    // The result is 0 on failure just as after OK, so the messages and the absent window are what
    // tell the outcome.
    EXPECT_EQ(wManageBoxes(win()), 0);
    windowCame = manageWindow() != 0;
    // Put back before the assertions, since a failed ASSERT would leave the test with the wrong
    // password still set.
    setSetting("vantixPass", password);
    appState.passwordValid = true;
    EXPECT_FALSE(windowCame);
    ASSERT_FALSE(seen.empty());
    if (c.errorDialogFirst) {
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_NE(seen[0].find(getErrorMessage(56)), std::string::npos) << seen[0];
    }
    EXPECT_NE(seen.back().find(kNoListText), std::string::npos) << seen.back();
    (void)takeEvents();
  }
}

TEST_F(ManageBoxesGui, ASlowListLeavesTheMainWindowMovingAndDrawing) {
  writeList(BoxListJson::array({entry("zfriend", "Plans", "", manageContainer("Plans", "", "Friend", "d"))}));
  build();
  // The three seconds are the time in which the move, the repaint and the tick samples must all
  // happen.
  standin_.fault({{"kind", "delay"}, {"ms", 3000}, {"op", "getBoxList"}, {"endpoint", "sdk"}});
  const std::string mainOverlay = std::to_string(win());
  vt::TempDir shots("manageslow");
  bool overlaySeen = false, windowCame = false;
  int64_t movedX = -1, repainted = 0;
  // Counts only while the overlay is up and the window is not, that is, during the fetch. The
  // steps pause it around their own blocking calls, so those waits are not taken for a stalled
  // main loop.
  vt::BusyTicks ticks([&] { return overlayMap().count(mainOverlay) > 0 && manageWindow() == 0; });
  vt::Injector inject;
  inject.add([&](GtkWindow*) { return vt::clickWidget(mw().butManageBoxes); });
  inject.add([&](GtkWindow*) {
    if (!overlayMap().count(mainOverlay)) return false;
    overlaySeen = true;
    ticks.pause(true);
    (void)vt::xdotool({"windowmove", std::to_string(windowXid(win())), "150", "90"});
    ticks.pause(false);
    return true;
  });
  inject.add([&](GtkWindow*) {
    // If the window arrived before the move had been seen, this step could no longer pass and the
    // test would time out.
    if (windowX(win()) != 150 || manageWindow() != 0) return false;
    movedX = windowX(win());
    ticks.pause(true);
    vt::settle(300);
    // The main window drawn at its new place: its banner's top-left pixel.
    int64_t shot = vt::screenshot(shots);
    int ox = 0, oy = 0;
    if (vt::widgetPoint(windowHandle(win()), 0, 0, &ox, &oy))
      for (int y = oy + 5; y < oy + 15; ++y)
        for (int x = ox + 5; x < ox + 15; ++x)
          if ((imagePoint(shot, x, y) & 0xffffff) == (imagePoint(mw().headerImage, x - ox, y - oy) & 0xffffff))
            ++repainted;
    (void)freeImage(shot);
    ticks.pause(false);
    return true;
  });
  inject.add([&](GtkWindow*) {
    if (!manageReady()) return false;
    windowCame = true;
    return freshClick(kManageCancelId);
  });
  inject.start();
  ASSERT_TRUE(loopUntilDone(inject, 4));
  ticks.stop();
  EXPECT_TRUE(overlaySeen);
  EXPECT_EQ(movedX, 150);
  EXPECT_GT(repainted, 50);
  EXPECT_TRUE(windowCame);
  // A main loop blocked for the length of the fetch would leave hardly any samples. The longest
  // tick is only recorded, as it varies with the machine.
  EXPECT_GT(ticks.samples(), 50);
  RecordProperty("worstTickMs", static_cast<int>(ticks.worstMs()));
}

TEST_F(ManageBoxesGui, TheStartInformationsSecondTileOpensIt) {
  writeList(BoxListJson::array({entry("zfriend", "Plans", "", manageContainer("Plans", "", "Friend", "d"))}));
  build();
  // The loop begins as the program's does; its own wake-up brings the start
  // information a little later.
  startMainLoop();
  bool opened = false, overlayGone = false;
  vt::Injector inject;
  inject.add([&](GtkWindow* w) {
    const char* t = gtk_window_get_title(w);
    // The title is checked first so that the tile is clicked only once the start information is
    // the window at hand.
    return t && appText(160) == t && freshClick(kTileManageBoxes);
  });
  inject.add([&](GtkWindow*) {
    if (!manageReady()) return false;
    opened = true;
    overlayGone = overlayMap().empty();
    return freshClick(kManageCancelId);
  });
  inject.start();
  ASSERT_TRUE(loopUntilDone(inject, 2));
  EXPECT_TRUE(opened);
  EXPECT_TRUE(overlayGone);
}

}  // namespace

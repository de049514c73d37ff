// The window toolkit against a real X server: clicks and keys through XTest,
// answers to boxes through the injector.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/resources.h"
#include "core/saveto.h"
#include "core/showntext.h"
#include "core/xmldialog.h"
#include "gui/messageboxes.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/scaled.h"
#include "gui/toolkit/storecolumns.h"
#include "gui/toolkit/treeitems.h"
#include "guitest.h"
#include "support/apprecorder.h"
#include "support/testsupport.h"

namespace {

using namespace vt;

bool contains(const std::vector<int64_t>& v, int64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Adds nothing to its base; it only gives the tests below their common suite name.
class Gui : public WindowsTest {};

// The tests that use this definition address its widgets by the literal ids 10, 11 and 12, so a
// changed id must be changed there as well. The item calls of both kinds are tried on list 10,
// which has a single column.
const char* kListCanvas = R"(<window text="t" flags="sysmenu titlebar">
  <vbox>
    <listicon id="10" name="list" width="300" height="150"><column text="Name" width="200"/></listicon>
    <canvas id="11" name="canvas" width="300" height="100"/>
    <string id="12" name="field" width="200"/>
  </vbox>
</window>)";

// After a click the test waits until the wanted type has come from that widget, then looks through
// everything collected up to then. A right click reported along with the left one would therefore
// fail the test instead of being passed over.
TEST_F(Gui, ClicksGiveLeftRightAndDoubleOnListsAndCanvases) {
  XmlDialog def = parseXmlDialog(kListCanvas);
  ASSERT_TRUE(def.ok()) << def.message;
  int64_t win = track(dialogOpen(def, 0));
  ASSERT_NE(win, 0) << dialogError();
  EXPECT_EQ(dialogWidget(win, "list"), 10);
  // The list needs rows before it is clicked: without them the clicks would land on empty space,
  // and the check at the end that row 0 is selected would have nothing to find.
  for (int i = 0; i < 3; ++i) addWidgetItem(10, -1, "row " + std::to_string(i));
  ASSERT_TRUE(shown(win));

  for (int64_t widget : {10, 11}) {
    // A fraction low enough to hit the first row under the header.
    double fy = widget == 10 ? 0.3 : 0.5;
    // Builds the stop condition for collectUntil. Both lambdas copy what they capture, because the
    // inner one is handed on after the call to has that made it is over, when a reference to type
    // would dangle.
    auto has = [widget](int64_t type) {
      return [widget, type](const std::vector<Seen>& v) { return contains(typesOf(v, widget), type); };
    };
    // After the widget come the X button (1 is left, 3 is right), the number of clicks, and the
    // point as fractions of the widget's width and height.
    ASSERT_TRUE(clickWidget(widget, 1, 1, 0.5, fy));
    std::vector<int64_t> left = typesOf(collectUntil(has(WT_LEFT_CLICK)), widget);
    EXPECT_TRUE(contains(left, WT_LEFT_CLICK)) << widget;
    EXPECT_FALSE(contains(left, WT_RIGHT_CLICK)) << widget;
    ASSERT_TRUE(clickWidget(widget, 3, 1, 0.5, fy));
    std::vector<int64_t> right = typesOf(collectUntil(has(WT_RIGHT_CLICK)), widget);
    EXPECT_TRUE(contains(right, WT_RIGHT_CLICK)) << widget;
    EXPECT_FALSE(contains(right, WT_LEFT_CLICK)) << widget;
    ASSERT_TRUE(clickWidget(widget, 1, 2, 0.5, fy));
    EXPECT_TRUE(contains(typesOf(collectUntil(has(WT_DOUBLE_CLICK)), widget), WT_DOUBLE_CLICK)) << widget;
  }
  EXPECT_EQ(widgetState(10), 0);  // the click selected the first row
}

TEST_F(Gui, TypingGivesChangeButSettersDoNot) {
  int64_t win = track(dialogOpen(parseXmlDialog(kListCanvas), 0));
  ASSERT_TRUE(shown(win));
  setWidgetText(12, "<b>%n</b>");
  // An event that must not come cannot be waited for with a condition, so a plain collect is used:
  // text set from code has to leave no event for the field. The text looks like markup with a
  // format code and has to be read back unchanged.
  EXPECT_TRUE(typesOf(collect(100), 12).empty());
  EXPECT_EQ(widgetText(12), "<b>%n</b>");
  // The field is emptied so that the two letters typed later are its whole content.
  setWidgetText(12, "");
  ASSERT_TRUE(clickToType(12));
  // Takes away whatever the click and the change of focus brought, so that the changes counted
  // afterwards come from the two keys.
  collect(100);
  ASSERT_TRUE(xtestType("ab"));
  std::vector<int64_t> types = typesOf(collectUntil([](const std::vector<Seen>& v) {
                                         auto t = typesOf(v, 12);
                                         // Two keys make two changes, first to "a" and then to
                                         // "ab". Stopping at two or more, and comparing with
                                         // exactly 2 afterwards, lets a surplus change that was
                                         // already collected show up as a failure.
                                         return std::count(t.begin(), t.end(), WT_CHANGE) >= 2;
                                       }),
                                       12);
  EXPECT_EQ(std::count(types.begin(), types.end(), WT_CHANGE), 2);
  EXPECT_EQ(widgetText(12), "ab");
}

TEST_F(Gui, ShortcutsComeAsMenuEventsUntilRemoved) {
  int64_t win = track(dialogOpen(parseXmlDialog(kListCanvas), 0));
  ASSERT_TRUE(shown(win));
  // The modifiers are joined to the key by OR, and the last argument is the menu number that the
  // event carries. One shortcut has two modifiers and the other none, so both forms are tried.
  addKeyboardShortcut(win, GDK_KEY_d | SC_CONTROL | SC_ALT, 22);
  addKeyboardShortcut(win, GDK_KEY_F5, 23);
  // Keys sent through XTest go to whatever window has the input focus, so the window must be
  // active before the first key is pressed.
  setActiveWindow(win);
  settle(100);
  ASSERT_TRUE(xtestKey("d", "Control_L", "Alt_L"));
  ASSERT_TRUE(xtestKey("F5"));
  std::vector<int64_t> menus;
  // Picks the menu numbers in the order they came and leaves out those of other windows. The same
  // function serves as the stop condition and as the final reading, so both count alike.
  auto menusOf = [win](const std::vector<Seen>& v) {
    std::vector<int64_t> m;
    for (const Seen& s : v)
      if (s.event == WE_MENU && s.window == win) m.push_back(s.menu);
    return m;
  };
  menus = menusOf(collectUntil([&](const std::vector<Seen>& v) { return menusOf(v).size() >= 2; }));
  EXPECT_EQ(menus, (std::vector<int64_t>{22, 23}));
  removeKeyboardShortcut(win, GDK_KEY_F5);
  ASSERT_TRUE(xtestKey("F5"));
  // The window is still open and active here, so a missing menu event shows that the removal
  // worked. Shortcut 22 stays registered, but its keys are not pressed again.
  for (const Seen& s : collect(200)) EXPECT_NE(s.event, WE_MENU);
}

TEST_F(Gui, ModalChildGetsTheClickTheDisabledParentNone) {
  int64_t parent = track(openWindow(TK_AUTO, 0, 0, 300, 200, "parent", WF_SYSMENU | WF_TITLEBAR));
  int64_t a = createWidget(TK_AUTO, WK_BUTTON, 10, 10, 120, 30, "A");
  ASSERT_TRUE(shown(parent));
  // The child is asked for at 400,300, clear of the parent's 300 by 200 at the origin. A click
  // aimed at the parent's button then cannot land on the child lying over it.
  int64_t child = track(openWindow(TK_AUTO, 400, 300, 200, 100, "child", WF_SYSMENU | WF_TITLEBAR, parent));
  int64_t b = createWidget(TK_AUTO, WK_BUTTON, 10, 10, 120, 30, "B");
  ASSERT_TRUE(shown(child));
  disableWindow(parent, true);
  settle(50);
  // The disabled parent is clicked first. Once the later click on the child's button has been
  // reported, an event from the earlier click would have been collected too, so its absence means
  // something without a fixed wait.
  ASSERT_TRUE(clickWidget(a));
  ASSERT_TRUE(clickWidget(b));
  std::vector<Seen> seen = collectUntil([b](const std::vector<Seen>& v) { return !typesOf(v, b).empty(); });
  EXPECT_TRUE(typesOf(seen, a).empty());
  EXPECT_EQ(typesOf(seen, b), (std::vector<int64_t>{WT_LEFT_CLICK}));
  // Another window's number is refused; a gone number is a no-op.
  useWidgetWindow(parent);
  // Button b belongs to the child while the parent is the window that widgets are now made in, so
  // asking for a widget under that number must give 0 and leave b alone.
  EXPECT_EQ(createWidget(b, WK_TEXT, 0, 0, 10, 10, "x"), 0);
  closeWindow(child);
  setWidgetText(b, "gone");
  EXPECT_EQ(widgetText(b), "");
}

// A -1 keeps that value of the window as it is on screen; given both, a
// place or a size is taken as it is.
TEST_F(Gui, ResizeKeepsTheValuesGivenAsMinusOne) {
  int64_t win = track(openWindow(TK_AUTO, 100, 80, 300, 200, "resized", WF_SYSMENU | WF_TITLEBAR | WF_RESIZABLE));
  ASSERT_TRUE(shown(win));
  struct Case {
    int64_t x, y, w, h;
  };
  // The cases run one after another on the same window, so each starts from the place and size the
  // one before left. The first four change a single value; the last gives all four at once.
  for (Case c : {Case{160, -1, -1, -1}, Case{-1, 130, -1, -1}, Case{-1, -1, 360, -1}, Case{-1, -1, -1, 240},
                 Case{120, 110, 320, 220}}) {
    // What is expected is read before the resize, since afterwards the old values are gone. For
    // 160,-1,-1,-1 that is x 160 with the y, width and height the window has at this moment.
    const int64_t x = c.x != -1 ? c.x : windowX(win), y = c.y != -1 ? c.y : windowY(win);
    const int64_t w = c.w != -1 ? c.w : windowWidth(win), h = c.h != -1 ? c.h : windowHeight(win);
    resizeWindow(win, c.x, c.y, c.w, c.h);
    // The X server and the window manager carry out a move or a resize some time after it was
    // asked for, so the state is polled. All four values must be right in the same look; a passing
    // state with only some of them right does not count.
    auto at = [&] {
      settle(10);
      return windowX(win) == x && windowY(win) == y && windowWidth(win) == w && windowHeight(win) == h;
    };
    EXPECT_TRUE(waitUntil(at, 5000)) << "asked " << c.x << "," << c.y << " " << c.w << "x" << c.h << ": at "
                                     << windowX(win) << "," << windowY(win) << " " << windowWidth(win) << "x"
                                     << windowHeight(win) << ", expected " << x << "," << y << " " << w << "x" << h;
  }
}

TEST_F(Gui, CloseRequestKeepsTheWindowAndBoundHandlersRunFirst) {
  int64_t win = track(openWindow(TK_AUTO, 0, 0, 300, 200, "w", WF_SYSMENU | WF_TITLEBAR));
  int64_t button = createWidget(TK_AUTO, WK_BUTTON, 10, 10, 120, 30, "go");
  ASSERT_TRUE(shown(win));
  int handled = 0;
  // The handler does not use up the click: it has run once, and the same click still comes out of
  // the event queue, also once.
  bindWidgetEvent(button, WT_LEFT_CLICK, [&] { ++handled; });
  ASSERT_TRUE(clickWidget(button));
  std::vector<Seen> seen =
      collectUntil([button](const std::vector<Seen>& v) { return !typesOf(v, button).empty(); });
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(typesOf(seen, button), (std::vector<int64_t>{WT_LEFT_CLICK}));
  vt::closeNow(GTK_WINDOW(windowHandle(win)));
  seen = collectUntil([](const std::vector<Seen>& v) {
    return std::any_of(v.begin(), v.end(), [](const Seen& s) { return s.event == WE_CLOSE; });
  });
  // The X server may still report where the new window went (a configure
  // that comes late on a loaded machine): no answer to the close request.
  std::vector<Seen> answers;
  for (const Seen& s : seen)
    if (s.event != WE_MOVE && s.event != WE_SIZE) answers.push_back(s);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0].event, WE_CLOSE);
  // A close request is only reported. The window stays open after WE_CLOSE until the program
  // closes it itself.
  EXPECT_TRUE(isWindow(win));
}

TEST_F(Gui, KillWindowEventsDropsQueuedAndReturnsUnderATimer) {
  int64_t win = track(openWindow(TK_AUTO, 0, 0, 100, 100, "w", WF_SYSMENU));
  for (int i = 0; i < 50; ++i) postWindowEvent(WE_USER + i, win, 0);
  // The timer keeps making events while the queue is being emptied. A version of KillWindowEvents
  // that went on until nothing more came might not return, so the call has to end in spite of it.
  setWindowTimer(win, 1, 5);
  EXPECT_EQ(KillWindowEvents(), 0);
  setWindowTimer(win, 1, 0);
  // The posted events are numbered from WE_USER to WE_USER + 49, so a number from WE_USER up is
  // one that should have been dropped. Lower numbers, such as late events of the window system,
  // are allowed.
  for (const Seen& s : collect(100)) EXPECT_LT(s.event, WE_USER);
}

TEST_F(Gui, DroppingMovesAndSizesKeepsEveryOtherEventInOrder) {
  int64_t win = track(openWindow(TK_AUTO, 0, 0, 100, 100, "w", WF_SYSMENU));
  int64_t other = track(openWindow(TK_AUTO, 0, 0, 100, 100, "o", WF_SYSMENU));
  (void)KillWindowEvents();
  postWindowEvent(WE_SIZE, win, 0);
  postWindowEvent(WE_TRAY, win, 5, WT_RIGHT_CLICK);
  postWindowEvent(WE_MOVE, win, 0);
  postWindowEvent(WE_MOVE, other, 0);
  postWindowEvent(WE_MENU, win, 0, 0, 42);
  // The window system may add moves of its own: at least the two posted go.
  EXPECT_GE(dropMoveAndSizeEvents(win), 2);
  std::vector<Seen> left;
  // Moves and sizes of the first window are left out here, because the window system may send new
  // ones after the drop. Those of the other window stay in, since the drop was asked for one
  // window and must spare them.
  for (const Seen& s : collect(100))
    if ((s.event != WE_MOVE && s.event != WE_SIZE) || s.window == other) left.push_back(s);
  ASSERT_GE(left.size(), 3u);
  // Posted were size, tray, move, the other window's move, and menu. With the first window's size
  // and move gone, tray, the other window's move and menu remain, in that order.
  EXPECT_EQ(left[0].event, WE_TRAY);
  EXPECT_EQ(left[1].event, WE_MOVE);
  EXPECT_EQ(left[1].window, other);
  EXPECT_EQ(left[2].event, WE_MENU);
}

TEST_F(Gui, MessageBoxesShowTextLiterally) {
  std::string seenText;
  // Starts as TRUE so that the later check for false can pass only if the property was really read
  // from the box.
  gboolean markup = TRUE;
  Injector inject;
  // A step returns false for a window it is not meant for and true once it has answered; done()
  // then tells how many have answered. The steps are added and started before the box is opened,
  // because the call that opens it returns only with the answer.
  inject.add([&](GtkWindow* w) {
    if (!GTK_IS_MESSAGE_DIALOG(w)) return false;
    gchar* text = nullptr;
    g_object_get(w, "text", &text, "use-markup", &markup, nullptr);
    seenText = text ? text : "";
    // g_object_get hands out a copy of a string property, which the caller has to free.
    g_free(text);
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    return true;
  });
  inject.add([&](GtkWindow* w) {
    if (!GTK_IS_MESSAGE_DIALOG(w)) return false;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_YES);
    return true;
  });
  inject.start();
  EXPECT_EQ(showErrorBox("<b>%n</b>"), 0);
  EXPECT_EQ(seenText, "<b>%n</b>");
  EXPECT_FALSE(markup);
  EXPECT_EQ(askYesNo("q", "overwrite?"), 1);
  EXPECT_EQ(inject.done(), 2u);
}

// Widgets that show a text: other members' names with a control in them,
// and one long enough to take a window far past the screen.
const char* kShownWidgets = R"(<window text="t" flags="sysmenu titlebar resizable">
  <vbox>
    <text name="label"/>
    <text name="wrapped" flags="wrap"/>
    <string name="shown" flags="readonly"/>
    <string name="edited"/>
    <editor name="notes" width="200" height="60" flags="readonly wrap"/>
    <combobox name="combo"/>
    <list name="list" width="300" height="80"/>
  </vbox>
</window>)";

TEST_F(Gui, NamesFromOutsideShowSafeAndNoTextTakesAWindowPastTheScreen) {
  int64_t screenW = 0, screenH = 0;
  ASSERT_TRUE(desktopSize(&screenW, &screenH));
  XmlDialog def = parseXmlDialog(kShownWidgets);
  ASSERT_TRUE(def.ok()) << def.message;
  int64_t win = track(dialogOpen(def, 0));
  hideWindow(win, false);
  ASSERT_TRUE(shown(win));
  auto widget = [&](const char* name) { return dialogWidget(win, name); };
  // U+202E turns the reading direction of what follows, so shown raw this name would look like
  // "reportexe.pdf" and hide that it ends in .exe. The safe form writes the character out as
  // <U+202E>.
  const std::string name = "report\u202Efdp.exe";
  // 9988 letters and the 12 characters of "@example.com" make 10000, without a space at which a
  // line could be broken.
  const std::string address = std::string(9988, 'a') + "@example.com";
  // Long first: the short text after it gives the label its own widths back.
  for (const std::string& text : {name + " from " + address, name}) {
    const bool isLong = text.size() > 1000;
    SCOPED_TRACE(isLong ? "long" : "short");
    for (const char* field : {"label", "wrapped", "shown", "edited", "notes"}) setWidgetText(widget(field), text);
    clearWidgetItems(widget("combo"));
    (void)addWidgetItem(widget("combo"), -1, text);
    setWidgetState(widget("combo"), 0);
    clearWidgetItems(widget("list"));
    (void)addWidgetItem(widget("list"), -1, text);
    dialogRefresh(win);
    settle(300);
    EXPECT_LE(windowWidth(win), screenW);
    EXPECT_EQ(widgetText(widget("label")), shownText(text));
    if (!isLong) {
      EXPECT_EQ(widgetText(widget("label")), "report<U+202E>fdp.exe");
    }
    // The label may be cut short on screen only when the text is too long for it. With the short
    // text in place it must show the whole again, which fails if the limits set for the long text
    // are still in force.
    EXPECT_EQ(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(widgetHandle(widget("label"))))), isLong);
    EXPECT_EQ(widgetText(widget("wrapped")), shownText(text));
    // Fields, read-only or edited, show the safe form and give back the text
    // as it came while the user has not changed it.
    for (const char* field : {"shown", "edited", "notes"}) {
      // The fields differ in how they show a text: the editor uses shownText, while the one-line
      // fields use shownName with a limit of 0. What the GTK widget holds is compared here, apart
      // from what widgetText gives back.
      EXPECT_EQ(gtkFieldText(widgetHandle(widget(field))),
                std::string(field) == "notes" ? shownText(text) : shownName(text, 0)) << field;
      EXPECT_EQ(widgetText(widget(field)), text) << field << ": what is saved unedited is what came";
    }
    // The shown text and the kept text are checked separately: what the user sees is made safe and
    // limited to kShownItemChars, while code that asks for the item gets the full original.
    EXPECT_EQ(shownComboText(widget("combo")), shownName(text, kShownItemChars));
    EXPECT_EQ(widgetText(widget("combo")), text) << "the item keeps its text";
    EXPECT_EQ(shownCellText(widget("list"), 0, 0), shownName(text));
    EXPECT_EQ(widgetItemText(widget("list"), 0), text) << "the row keeps its text";
  }

  // A message naming it fits the screen as well.
  int width = 0;
  std::string seen;
  Injector inject;
  inject.add([&](GtkWindow* w) {
    // Before its first layout a GTK widget reports a width of 1. Declining until then means that
    // the width compared with the screen is the one the box really gets.
    if (!GTK_IS_MESSAGE_DIALOG(w) || gtk_widget_get_allocated_width(GTK_WIDGET(w)) <= 1) return false;
    width = gtk_widget_get_allocated_width(GTK_WIDGET(w));
    std::vector<std::string> labels;
    labelsBelow(GTK_WIDGET(w), &labels);
    if (!labels.empty()) seen = labels.front();
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    return true;
  });
  inject.start();
  EXPECT_EQ(showErrorBox(name + " from " + address), 0);
  ASSERT_EQ(inject.done(), 1u);
  EXPECT_GT(width, 1);
  EXPECT_LE(width, screenW);
  EXPECT_EQ(seen, shownText(name + " from " + address));
}

TEST_F(Gui, ErrorDialogForMinusOneShowsDetailAndCopies) {
  std::vector<std::string> labels;
  Injector inject;
  GtkWidget* copyButton = nullptr;
  inject.add([&](GtkWindow* w) {
    if (GTK_IS_MESSAGE_DIALOG(w) || gtk_window_get_title(w) == nullptr) return false;
    // The dialog is known by its title, text 2000. Message boxes are ruled out first, as one of
    // them also opens in this test.
    if (std::string(gtk_window_get_title(w)) != getErrorMessage(2000)) return false;
    labelsBelow(GTK_WIDGET(w), &labels);
    // The copy button is the one labelled with text 2005.
    std::function<void(GtkWidget*)> find = [&](GtkWidget* g) {
      if (GTK_IS_BUTTON(g) && gtk_button_get_label(GTK_BUTTON(g)) &&
          getErrorMessage(2005) == gtk_button_get_label(GTK_BUTTON(g)))
        copyButton = g;
      if (GTK_IS_CONTAINER(g)) {
        // The list of children is newly made for the caller and must be freed, but the widgets in
        // it still belong to the container.
        GList* kids = gtk_container_get_children(GTK_CONTAINER(g));
        for (GList* l = kids; l; l = l->next) find(GTK_WIDGET(l->data));
        g_list_free(kids);
      }
    };
    find(GTK_WIDGET(w));
    if (copyButton) gtk_button_clicked(GTK_BUTTON(copyButton));
    return true;
  });
  // Pressing the copy button brings up a message box, and it has to be answered before the error
  // dialog below it can be closed by the step after this one.
  inject.add([&](GtkWindow* w) {
    if (!GTK_IS_MESSAGE_DIALOG(w)) return false;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    return true;
  });
  inject.add([&](GtkWindow* w) {
    if (GTK_IS_MESSAGE_DIALOG(w) || !gtk_window_get_title(w) ||
        std::string(gtk_window_get_title(w)) != getErrorMessage(2000))
      return false;
    vt::closeNow(w);
    return true;
  });
  inject.start();
  EXPECT_EQ(showErrorDialog(-1, "the detail"), 0);
  EXPECT_EQ(inject.done(), 3u);
  std::string message, additional;
  // Builds the two texts again from the same number and detail, to compare them with what the
  // dialog showed and copied. For -1 the message is the detail, an empty line, and text 2001 with
  // 0 as its number, so -1 itself is not shown.
  errorDialogTexts(-1, "the detail", "", "", &message, &additional);
  EXPECT_EQ(message, "the detail\n\n" + getErrorMessage(2001, {{"NO", "0"}}));
  EXPECT_NE(message.find("Status-Code 0."), std::string::npos);
  EXPECT_EQ(additional, getErrorMessage(2004));
  EXPECT_TRUE(std::find(labels.begin(), labels.end(), message) != labels.end());
  EXPECT_EQ(clipboardText(), message + "\n\n" + additional);
}

TEST_F(Gui, OnAWorkerTheBoxesBecomeEventFive) {
  AppEventRecorder recorder;
  installGuiDialogs();  // the recorder put its own sink in place
  std::thread worker([] { (void)showErrorBox("from a worker"); });
  // The main thread waits here without running its event loop. A box that had to be shown and
  // answered there would keep the worker waiting, and the join would not return.
  worker.join();
  EXPECT_TRUE(recorder.waitForEvent(AEV_ERROR, 2000));
  bool anyWindow = false;
  GList* tops = gtk_window_list_toplevels();
  // Message boxes are top-level windows, so looking through those is enough to see that the worker
  // opened none.
  for (GList* l = tops; l; l = l->next) anyWindow = anyWindow || GTK_IS_MESSAGE_DIALOG(l->data);
  g_list_free(tops);
  EXPECT_FALSE(anyWindow);
}

TEST_F(Gui, ScaledCreatorsMirrorRightToLeft) {
  ScaledLayout layout;
  layout.rightToLeft = 1;
  // At a scale of 1 the numbers given are also the pixels on screen, so the positions can be
  // compared directly.
  setDpiScaleForTest(1.0f);
  layout.window = track(openScaledWindow(layout, 0, 0, 400, 100, "rtl", WF_SYSMENU, 0));
  ASSERT_TRUE(shown(layout.window));
  ASSERT_EQ(windowWidth(layout.window), 400);
  int64_t x = 10, y = 5, w = 100, h = 25;
  // Right to left, the distance from the left edge becomes the distance from the right one: 400
  // wide, less 10, less the width of 100, gives 290. This needs the window at exactly 400, which
  // is why its width is asserted first.
  scaledRect(layout, &x, &y, &w, &h);
  EXPECT_EQ(x, 290);
  int64_t button = createScaledButton(layout, 10, 5, 100, 25, "b", 0);
  settle(50);
  int bx = -1, by = -1;
  // Asks GTK where the button really stands in the window, so the creator is checked to apply the
  // same mirroring as scaledRect.
  ASSERT_TRUE(gtk_widget_translate_coordinates(widgetHandle(button), windowHandle(layout.window), 0, 0, &bx, &by));
  EXPECT_EQ(bx, 290);
  layout.window = 0;  // a record without an open window mirrors nothing
  x = 10, y = 5, w = 100, h = 25;
  scaledRect(layout, &x, &y, &w, &h);
  EXPECT_EQ(x, 10);
}

// One run of saveTo with the answers a user would give, in order. A question or a cancel takes one
// injector step; a file name takes two, because chooseFile adds two.
struct SaveCase {
  const char* what;
  std::vector<std::string> answers;  // chooser names ("" cancels), then "yes"/"no" for questions
  const char* suggested;
  int64_t result;
  const char* savedAs;  // relative to the folder; "" none
  // What taken.txt must still hold afterwards, or nullptr to leave that unchecked.
  const char* oldContent;
};

TEST_F(Gui, SaveToAsksCopiesAndKeepsOldFilesOnFailure) {
  TempDir dir("saveto");
  std::string source = dir.path() + "/source.bin";
  writeFile(source, "new bytes");
  mkdir((dir.path() + "/ro").c_str(), 0555);
  writeFile(dir.path() + "/taken.txt", "old");
  const bool root = geteuid() == 0;
  const SaveCase cases[] = {
      {"cancel", {""}, "box/a.txt", 0, "", nullptr},
      {"extension added", {"plain"}, "box/a.txt", 0, "plain.txt", nullptr},
      {"existing, No asks again", {"taken.txt", "no", "other.txt"}, "box/a.txt", 0, "other.txt", "old"},
      {"existing, Yes overwrites", {"taken.txt", "yes"}, "box/b.txt", 0, "taken.txt", nullptr},
  };
  // The cases share one folder, so their order matters: the one that answers No needs taken.txt
  // with its old content, and the one that overwrites it has to come after.
  for (const SaveCase& c : cases) {
    Injector inject;
    size_t steps = 0;
    for (const std::string& answer : c.answers) {
      if (answer == "yes" || answer == "no") {
        inject.add([answer](GtkWindow* w) {
          if (!GTK_IS_MESSAGE_DIALOG(w)) return false;
          gtk_dialog_response(GTK_DIALOG(w), answer == "yes" ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
          return true;
        });
        ++steps;
      } else if (answer.empty()) {
        inject.add([](GtkWindow* w) {
          if (!GTK_IS_FILE_CHOOSER_DIALOG(w)) return false;
          gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
          return true;
        });
        ++steps;
      } else {
        chooseFile(inject, dir.path(), answer);
        steps += 2;
      }
    }
    inject.start();
    // The result is 0 for a cancel as well as for a finished copy, so the file on disk has to tell
    // the two apart. For "plain" the file is plain.txt, with the extension taken from the
    // suggested a.txt.
    EXPECT_EQ(saveTo(source, c.suggested), c.result) << c.what;
    // Every planned step must have been used. A missing overwrite question would otherwise pass
    // unnoticed, since its answer would just be left over.
    EXPECT_EQ(inject.done(), steps) << c.what;
    if (*c.savedAs) {
      EXPECT_EQ(readFile(dir.path() + "/" + c.savedAs), "new bytes") << c.what;
    }
    if (c.oldContent) {
      EXPECT_EQ(readFile(dir.path() + "/taken.txt"), c.oldContent) << c.what;
    }
  }
  // The folder of the last choice is remembered, with a slash at its end.
  EXPECT_EQ(getSetting("savePath"), dir.path() + "/");
  // Root may write into a folder whatever its mode says, so the 0555 folder would not make the
  // copy fail and this part is left out.
  if (!root) {
    // A folder that cannot be written: 70, and the file already there stays.
    writeFile(dir.path() + "/ro-old", "");
    Injector inject;
    chooseFile(inject, dir.path() + "/ro", "x.txt");
    inject.start();
    EXPECT_EQ(saveTo(source, "box/x.txt"), 70);
  }
  // A copy that fails keeps the old file intact, also for root: the source is gone.
  Injector inject;
  chooseFile(inject, dir.path(), "keep.txt");
  inject.add([&](GtkWindow* w) {
    if (!GTK_IS_MESSAGE_DIALOG(w)) return false;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_YES);
    return true;
  });
  // The file must exist before the requester is answered, as that is what brings up the overwrite
  // question the second step says yes to. After that yes the copy fails, and the old content must
  // still be there.
  writeFile(dir.path() + "/keep.txt", "precious");
  inject.start();
  EXPECT_EQ(saveTo(dir.path() + "/no-such-source", "box/keep.txt"), 70);
  EXPECT_EQ(readFile(dir.path() + "/keep.txt"), "precious");
  chmod((dir.path() + "/ro").c_str(), 0755);
}

// A requester made ahead waits hidden and shows for a call with its values,
// and only for such a call: other values get a requester of their own, and
// none stays behind, also when the prepared one is dropped unused.
TEST_F(Gui, APreparedSaveRequesterShowsOnlyForItsOwnValues) {
  // Requesters made and dropped before they were ever shown.
  FileChooserLateLoad lateLoad;
  TempDir dir("prepared");
  const std::string mine = dir.path() + "/mine", other = dir.path() + "/other";
  for (const std::string& d : {mine, other}) mkdir(d.c_str(), 0755);
  struct Case {
    const char* what;
    std::string title, folder;
    bool prepared;
  };
  for (const Case& c : {Case{"its own values", "Prepared", mine, true}, Case{"another folder", "Prepared", other, false},
                        Case{"another title", "Other", mine, false}}) {
    SCOPED_TRACE(c.what);
    // Each call takes it a step further: made, on the display, laid out.
    for (int i = 0; i < 3; ++i) prepareSaveRequester("Prepared", mine + "/one.zip", "*.zip|*.zip", 0);
    // Three calls with the same values must still have left a single requester. It is realized, so
    // it has its window on the display, but not mapped, so the user does not see it.
    std::vector<GtkWidget*> made = fileRequesters();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(gtk_widget_get_realized(made[0]));
    EXPECT_FALSE(gtk_widget_get_mapped(made[0]));
    // Tagged: a new requester may take the freed one's address.
    g_object_set_data(G_OBJECT(made[0]), "vt-prepared", GINT_TO_POINTER(1));
    std::string title, folder, name;
    bool wasPrepared = false;
    Injector inject;
    inject.add([&](GtkWindow* w) {
      if (!GTK_IS_FILE_CHOOSER_DIALOG(w)) return false;
      gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w));
      // The chooser loads its folder in the background and may not have one to tell yet. The step
      // declines until it has, so that the comparison is not made with an empty folder.
      if (!f) return false;
      folder = f;
      g_free(f);
      gchar* n = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(w));
      name = n ? n : "";
      g_free(n);
      title = gtk_window_get_title(w);
      wasPrepared = g_object_get_data(G_OBJECT(w), "vt-prepared") != nullptr;
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
      return true;
    });
    inject.start();
    // A cancelled requester gives an empty string. The title, the folder and the name were read by
    // the step before it cancelled, so they are those of the requester the user would have seen.
    EXPECT_EQ(saveRequester(c.title, c.folder + "/one.zip", "*.zip|*.zip", 0), "");
    EXPECT_EQ(inject.done(), 1u);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(name, "one.zip");
    EXPECT_EQ(wasPrepared, c.prepared);
    // In the two cases with other values the prepared requester was not shown, and it must be gone
    // all the same, along with the one that took its place.
    EXPECT_TRUE(fileRequesters().empty());
  }
  prepareSaveRequester("Prepared", mine + "/one.zip", "*.zip|*.zip", 0);
  EXPECT_EQ(fileRequesters().size(), 1u);
  dropPreparedRequester();
  EXPECT_TRUE(fileRequesters().empty());
}

TEST_F(Gui, CarriedDefinitionsOpenWithEveryName) {
  for (std::string_view res : resourceNames()) {
    // The prefix is tested first, so a name that gets to the second test has at least 8 characters
    // and taking 4 from its size cannot wrap around.
    if (res.substr(0, 8) != "windows/" || res.substr(res.size() - 4) != ".xml") continue;
    // 12 is the 8 characters of "windows/" and the 4 of ".xml": "windows/x.xml" has 13, which
    // leaves the single "x".
    std::string stem(res.substr(8, res.size() - 12));
    LangTable values;
    ASSERT_EQ(langParse("ID\ten\n0\t20\n1\tone\n2\ttwo\n3\tthree\n4\t20\n5\tfive\n6\tsix\n", "en", values), 0);
    // The text is filled in twice, first for the marker ~ from the application's language and then
    // for ^ from the table parsed above. Both must be done before the definition is opened.
    std::string text = translateXmlText(appState.appLang, *findResource(res), '~');
    XmlDialog def = loadXmlDialogText(values, text, '^');
    ASSERT_TRUE(def.ok()) << stem << ": " << def.message;
    int64_t win = track(dialogOpen(def, 0));
    ASSERT_NE(win, 0) << stem << ": " << dialogError();
    std::function<void(const DialogNode&)> check = [&](const DialogNode& n) {
      // The root is the window itself, not a widget, so its name is not looked up. It is told
      // apart by its address, which works because the nodes are passed by reference and not
      // copied.
      if (n.has("name") && &n != &def.root) {
        EXPECT_NE(dialogWidget(win, n.attr("name")), 0) << stem << " " << n.attr("name");
      }
      for (const DialogNode& c : n.children) check(c);
    };
    check(def.root);
    hideWindow(win, false);
    EXPECT_TRUE(shown(win)) << stem;
  }
}

// A list emptied while it is filled shows only the rows put in after, and
// the item calls of either kind reach the same rows afterwards.
TEST_F(Gui, AListEmptiedDuringAFillShowsOnlyTheNewRows) {
  XmlDialog def = parseXmlDialog(kListCanvas);
  ASSERT_TRUE(def.ok()) << def.message;
  int64_t win = track(dialogOpen(def, 0));
  ASSERT_NE(win, 0) << dialogError();
  for (const char* text : {"a", "b", "c"}) (void)treeInsertItem(10, -1, 0, text, 0);
  ASSERT_TRUE(shown(win));
  // A row is selected before the list is emptied, so that a selection left over from an old row
  // would be seen later on the new one.
  treeSelectItem(10, 1);
  treeBeginFill(10);
  treeClearItems(10);
  EXPECT_EQ(treeItemCount(10), 0);
  (void)treeInsertItem(10, -1, 0, "new", 0);
  treeEndFill(10);
  EXPECT_EQ(treeItemCount(10), 1);
  EXPECT_EQ(treeItemText(10, 0), "new");
  EXPECT_EQ(treeSelectedItems(10), std::vector<int64_t>{});
  // Asks the GTK model itself, in case the item calls count rightly while the list on screen still
  // holds old rows.
  EXPECT_EQ(gtk_tree_model_iter_n_children(gtk_tree_view_get_model(GTK_TREE_VIEW(widgetHandle(10))), nullptr), 1);
  (void)addWidgetItem(10, -1, "more");
  EXPECT_EQ(countWidgetItems(10), 2);
  EXPECT_EQ(treeItemCount(10), 2);
  EXPECT_EQ(treeItemText(10, 1), "more");
  clearWidgetItems(10);
  EXPECT_EQ(treeItemCount(10), 0);
}

const char* kTwoLists = R"(<window text="t" flags="sysmenu titlebar">
  <hbox>
    <listicon id="30" name="whole" width="200" height="150"><column text="A" width="90"/><column text="B" width="90"/></listicon>
    <listicon id="31" name="store" width="200" height="150"><column text="A" width="90"/><column text="B" width="90"/></listicon>
  </hbox>
</window>)";

// Everything one list shows and answers, read through the item calls.
std::string wholeListState(int64_t list) {
  std::string out;
  for (int64_t i = 0; i < countWidgetItems(list); ++i) {
    out += treeItemText(list, i) + "|" + widgetItemText(list, i, 1) + "|" + std::to_string(widgetItemData(list, i));
    GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(widgetHandle(list)));
    GtkTreeIter it;
    if (model && gtk_tree_model_iter_nth_child(model, &it, nullptr, static_cast<gint>(i))) {
      gchar* front = nullptr;
      GdkPixbuf* icon = nullptr;
      // The text comes as a copy and the icon with a reference added, so both must be given back.
      // Either can be null, which is written as "-" or "none".
      gtk_tree_model_get(model, &it, TK_ICON_COLUMN, &icon, TK_FRONT_COLUMN, &front, -1);
      out += std::string("|") + (front ? front : "-") + (icon ? "|icon" : "|none");
      g_free(front);
      if (icon) g_object_unref(icon);
    }
    out += "\n";
  }
  for (int64_t row : treeSelectedItems(list)) out += "selected " + std::to_string(row) + "\n";
  // These two are asked even when the list has no rows, so the answers for an empty list are
  // compared as well.
  return out + "state " + std::to_string(widgetState(list)) + " level " + std::to_string(treeItemLevel(list, 0));
}

// Rows handed over whole to a list being filled (one model swap) show and
// change exactly as rows put in one by one: the same changes on a list filled
// each way leave the same texts, numbers, colours, icons and selection.
TEST_F(Gui, RowsHandedOverWholeAnswerAsRowsPutInOneByOne) {
  XmlDialog def = parseXmlDialog(kTwoLists);
  ASSERT_TRUE(def.ok()) << def.message;
  int64_t win = track(dialogOpen(def, 0));
  ASSERT_NE(win, 0) << dialogError();
  ASSERT_TRUE(shown(win));
  const int64_t icon = createImage(16, 16, 24, 0x808080);
  ASSERT_NE(icon, 0);
  const std::vector<ListRow> first = {{"b\nb1", icon}, {"a\na1", icon}};
  const std::vector<ListRow> more = {{"c\nc1", icon}};
  // Two hand-overs in one fill: the second comes after the first.
  treeBeginFill(30);
  treeClearItems(30);
  treeAppendItems(30, first);
  treeAppendItems(30, more);
  treeEndFill(30);
  treeBeginFill(31);
  treeClearItems(31);
  for (const auto* rows : {&first, &more})
    for (const ListRow& r : *rows) (void)treeInsertItem(31, -1, 0, r.text, r.image);
  treeEndFill(31);
  // Rows handed over whole are kept in a model of another kind than GTK's list store, so code that
  // takes the model of a list for a list store would break on them.
  EXPECT_FALSE(GTK_IS_LIST_STORE(gtk_tree_view_get_model(GTK_TREE_VIEW(widgetHandle(30)))));
  EXPECT_EQ(treeItemText(30, 2), "c\nc1");
  EXPECT_EQ(wholeListState(30), wholeListState(31));

  // The changes build on one another. From b, a, c, inserting at 0 moves the selected a from 1 to
  // 2, and the append makes five rows. Selecting 3 picks c; removing row 0 brings it to 2, and
  // that is the row the next change removes. Reordering them changes what is tested.
  const std::vector<std::pair<const char*, std::function<void(int64_t)>>> changes = {
      {"select", [](int64_t l) { treeSelectItem(l, 1); }},
      {"insert before the selection", [&](int64_t l) { (void)treeInsertItem(l, 0, 0, "new\nn1", icon); }},
      {"append", [](int64_t l) { (void)addWidgetItem(l, -1, "plain\tp1"); }},
      {"colours", [](int64_t l) { setWidgetItemColors(l, 1, 0x0000FF, 0xF0F0F0); }},
      {"number", [](int64_t l) { setWidgetItemData(l, 2, 42); }},
      {"text", [](int64_t l) { setWidgetItemText(l, 0, "renamed", 1); }},
      {"select by state", [](int64_t l) { setWidgetState(l, 3); }},
      {"remove", [](int64_t l) { (void)treeRemoveItem(l, 0); }},
      {"remove the selected", [](int64_t l) { removeWidgetItem(l, 2); }},
      {"hand over to a shown list", [&](int64_t l) { treeAppendItems(l, more); }},
      {"clear", [](int64_t l) { treeClearItems(l); }},
      {"refill", [&](int64_t l) {
         treeBeginFill(l);
         treeClearItems(l);
         treeAppendItems(l, first);
         treeEndFill(l);
         treeSelectItem(l, 0);
       }},
      {"empty", [](int64_t l) { clearWidgetItems(l); }},
  };
  for (const auto& [what, change] : changes) {
    change(30);
    change(31);
    settle(10);
    EXPECT_EQ(wholeListState(30), wholeListState(31)) << what;
  }
  // The next fill one by one puts a list store back.
  treeBeginFill(30);
  treeClearItems(30);
  (void)treeInsertItem(30, -1, 0, "x", 0);
  treeEndFill(30);
  EXPECT_TRUE(GTK_IS_LIST_STORE(gtk_tree_view_get_model(GTK_TREE_VIEW(widgetHandle(30)))));
  EXPECT_EQ(treeItemText(30, 0), "x");
  freeImage(icon);
}

const char* kTwoTrees = R"(<window text="t" flags="sysmenu titlebar">
  <hbox>
    <tree id="20" name="one" width="150" height="150"/>
    <tree id="21" name="many" width="150" height="150" flags="multiselect"/>
  </hbox>
</window>)";

// The selection of a tree is read as flat indexes in row order, on a tree
// that selects one row and on one that selects many; rows put in before a
// selected one move its index; a tree being filled has none.
TEST_F(Gui, TreeSelectionComesAsFlatIndexesInRowOrder) {
  XmlDialog def = parseXmlDialog(kTwoTrees);
  ASSERT_TRUE(def.ok()) << def.message;
  int64_t win = track(dialogOpen(def, 0));
  ASSERT_NE(win, 0) << dialogError();
  for (int64_t tree : {int64_t{20}, int64_t{21}}) {
    // Flat indexes count the rows depth first, whatever their level: a is 0, a1 is 1, a2 is 2, b
    // is 3 and b1 is 4.
    for (auto [level, text] : {std::pair{0, "a"}, {1, "a1"}, {1, "a2"}, {0, "b"}, {1, "b1"}})
      (void)treeInsertItem(tree, -1, level, text, 0);
    // GTK cannot select a row below a closed one, so both parents, 0 and 3, are opened before
    // anything is selected.
    treeExpandItem(tree, 0, true);
    treeExpandItem(tree, 3, true);
  }
  ASSERT_TRUE(shown(win));
  using Rows = std::vector<int64_t>;

  treeSelectItem(20, 4);
  EXPECT_EQ(treeSelectedItems(20), (Rows{4}));
  (void)treeInsertItem(20, 1, 1, "a0", 0);
  EXPECT_EQ(treeSelectedItems(20), (Rows{5})) << "a row put in above moves the selected one down";
  treeSelectItem(20, -1);
  EXPECT_EQ(treeSelectedItems(20), Rows{});

  GtkTreeSelection* many = gtk_tree_view_get_selection(GTK_TREE_VIEW(widgetHandle(21)));
  gtk_tree_selection_unselect_all(many);
  // The paths are GTK's own, counted per level: 1:0 is b1, 0:0 is a1 and 1 is b. They are selected
  // out of order on purpose; the answer must be 1, 3, 4, in the order of the rows and not of the
  // selecting.
  for (const char* path : {"1:0", "0:0", "1"}) {
    GtkTreePath* p = gtk_tree_path_new_from_string(path);
    gtk_tree_selection_select_path(many, p);
    gtk_tree_path_free(p);
  }
  EXPECT_EQ(treeSelectedItems(21), (Rows{1, 3, 4}));

  treeBeginFill(21);
  EXPECT_EQ(treeSelectedItems(21), Rows{}) << "while the tree is filled";
  treeEndFill(21);
  EXPECT_EQ(treeItemCount(21), 5);
}

// Items put in by an appender stand where inserts at the end would put them
// (below the last item one level up, a level skipped goes to the top, texts
// of several cells), after items already there, on a tree being filled; the
// item calls after it find every one of them by index.
TEST_F(Gui, AnAppenderPutsItemsWhereInsertsAtTheEndWould) {
  XmlDialog def = parseXmlDialog(kTwoTrees);
  ASSERT_TRUE(def.ok()) << def.message;
  int64_t win = track(dialogOpen(def, 0));
  ASSERT_NE(win, 0) << dialogError();
  struct Item {
    int64_t level;
    const char* text;
  };
  // These stand in both trees before the fill. The first appended item, a2, belongs below the a
  // already there, so the appender has to take up the tree as it finds it.
  const std::vector<Item> before = {{0, "a"}, {1, "a1"}, {2, "a11"}};
  const std::vector<Item> items = {{1, "a2"}, {0, "b"}, {1, "b1"}, {2, "b11"}, {2, "b12\ncell"}, {1, "b2"},
                                   {3, "skips a level"}, {0, "c"}, {2, "c?"}, {1, "c1"}};
  for (const Item& i : before) {
    (void)treeInsertItem(20, -1, i.level, i.text, 0);
    (void)treeInsertItem(21, -1, i.level, i.text, 0);
  }
  // Tree 20 gets the items through plain inserts and is the measure for tree 21, which gets the
  // same ones through the appender.
  for (const Item& i : items) (void)treeInsertItem(20, -1, i.level, i.text, 0);
  treeBeginFill(21);
  {
    // The inner block ends the appender's life before the fill is ended. Each append returns the
    // item's flat index: with three items there before, the ten new ones get 3 to 12.
    TreeAppender appender(21);
    for (size_t k = 0; k < items.size(); ++k)
      EXPECT_EQ(appender.append(items[k].level, items[k].text, 0), static_cast<int64_t>(before.size() + k));
  }
  treeEndFill(21);
  auto same = [&](const std::string& what) {
    // A failed ASSERT leaves only this lambda, not the test. It still keeps the loop from asking
    // one tree for rows that only the other has.
    ASSERT_EQ(treeItemCount(21), treeItemCount(20)) << what;
    ASSERT_EQ(countWidgetItems(21), treeItemCount(20)) << what << ": the model walked depth first";
    for (int64_t i = 0; i < treeItemCount(20); ++i) {
      EXPECT_EQ(treeItemText(21, i), treeItemText(20, i)) << what << " #" << i;
      EXPECT_EQ(treeItemLevel(21, i), treeItemLevel(20, i)) << what << " #" << i;
      EXPECT_EQ(widgetItemText(21, i), widgetItemText(20, i)) << what << " #" << i;
      EXPECT_EQ(widgetItemLevel(21, i), treeItemLevel(20, i)) << what << " #" << i;
    }
  };
  same("appended");
  // Row 6 is b11, the first item below b1, so b10 goes in before it. These calls work by index, so
  // they go wrong if the appender left the order of the items recorded differently from the model.
  for (int64_t tree : {int64_t{20}, int64_t{21}}) {
    (void)treeInsertItem(tree, 6, 2, "b10", 0);
    (void)treeRemoveItem(tree, 0);
  }
  same("changed after the fill");
  // Removing row 0 takes a together with a1, a11 and a2 below it, so b moves from 4 to 0.
  EXPECT_EQ(treeItemText(21, 0), "b");
}

}  // namespace

namespace {

using namespace vt;

TEST_F(Gui, DropsKeepOnlyLocalFilePaths) {
  // Escapes are decoded once: per%25cent becomes per%cent, where a second pass would take %ce for
  // another escape. An empty host and localhost both count as local; another host, another scheme
  // and plain text are dropped without an error.
  std::vector<std::string> got = dropPathsFromUris({
      "file:///tmp/with%20blank",
      "file:///tmp/per%25cent",
      "file:///tmp/hash%23mark",
      "file://localhost/tmp/local",
      "file://elsewhere.example/tmp/remote",
      "http://example.invalid/x",
      "not a uri",
  });
  EXPECT_EQ(got, (std::vector<std::string>{"/tmp/with blank", "/tmp/per%cent", "/tmp/hash#mark", "/tmp/local"}));
}

TEST_F(Gui, PopupEntriesAndTrayClicksComeAsEvents) {
  int64_t win = track(openWindow(TK_AUTO, 0, 0, 200, 100, "w", WF_SYSMENU));
  ASSERT_TRUE(shown(win));
  ASSERT_EQ(createPopupMenu(7), 7);
  addMenuEntry(7, 31, "<b>first</b>");
  addMenuEntry(7, -1, "");
  addMenuEntry(7, 32, "second");
  showPopupMenu(7, win);
  settle(100);
  // The injector's part: pick the second entry as a user would.
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* menuItem = nullptr;
  // An open popup menu sits in a top-level window of its own, not inside the window it was opened
  // for, so all top-level windows are searched.
  for (GList* l = tops; l; l = l->next) {
    std::function<void(GtkWidget*)> find = [&](GtkWidget* g) {
      // The entry with number -1 and no text serves as the separator, and separators are passed
      // over before labels are compared.
      if (GTK_IS_MENU_ITEM(g) && !GTK_IS_SEPARATOR_MENU_ITEM(g) &&
          std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(g))) == "second")
        menuItem = g;
      if (GTK_IS_CONTAINER(g)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(g));
        for (GList* k = kids; k; k = k->next) find(GTK_WIDGET(k->data));
        g_list_free(kids);
      }
    };
    find(GTK_WIDGET(l->data));
  }
  g_list_free(tops);
  ASSERT_NE(menuItem, nullptr);
  // Activates the entry directly, without moving the pointer. The event must carry the entry's own
  // number, 32, and the window given to showPopupMenu.
  gtk_menu_item_activate(GTK_MENU_ITEM(menuItem));
  std::vector<int64_t> picked;
  for (const Seen& s : collectUntil([](const std::vector<Seen>& v) { return !v.empty(); }))
    if (s.event == WE_MENU && s.window == win) picked.push_back(s.menu);
  EXPECT_EQ(picked, (std::vector<int64_t>{32}));
  freeMenu(7);
  showPopupMenu(7, win);  // gone: nothing happens
}

}  // namespace

namespace {

using namespace vt;

TEST_F(Gui, TrayIconEmbedsAndTellsLeftFromRightClicks) {
  // An icon can be embedded only if something on the display runs a tray, so this is checked first
  // and its absence is not mistaken for a fault of the icon.
  ASSERT_TRUE(trayPresent());
  int64_t win = track(openWindow(TK_AUTO, 0, 0, 100, 100, "w", WF_SYSMENU | WF_INVISIBLE));
  ASSERT_EQ(addTrayIcon(3, win, "dialog-information", "tip"), 3);
  bool embedded = false;
  // The tray is another program and takes the icon in when it gets to it, so the state is polled,
  // at most 200 times, and the loop ends as soon as the icon is in.
  for (int i = 0; i < 200 && !embedded; ++i) {
    settle(20);
    embedded = trayIconEmbedded(3);
  }
  ASSERT_TRUE(embedded);
  GdkRectangle area{};
  ASSERT_TRUE(trayIconArea(3, &area.x, &area.y, &area.width, &area.height));
  settle(200);
  // The clicks go to the middle of the area on screen: an icon 22 wide at x 100 is clicked at 111.
  // Left comes before right, and the events are expected in that order.
  ASSERT_TRUE(xtestClick(area.x + area.width / 2, area.y + area.height / 2, 1));
  ASSERT_TRUE(xtestClick(area.x + area.width / 2, area.y + area.height / 2, 3));
  std::vector<int64_t> types;
  auto trayEvents = [](const std::vector<Seen>& v) {
    return std::count_if(v.begin(), v.end(), [](const Seen& s) { return s.event == WE_TRAY; }) >= 2;
  };
  // The events name the window the icon was added for, although that window is invisible.
  for (const Seen& s : collectUntil(trayEvents))
    if (s.event == WE_TRAY && s.window == win) types.push_back(s.type);
  EXPECT_EQ(types, (std::vector<int64_t>{WT_LEFT_CLICK, WT_RIGHT_CLICK}));
  removeTrayIcon(3);
}

}  // namespace

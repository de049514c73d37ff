// The program's window toolkit on GTK 3: numbered windows and widgets, built
// by hand or from a window definition, and one queue of window events.
//
// GTK's callbacks only queue events. Program code, bound handlers included,
// runs when waitWindowEvent takes an event, so every handler may open a modal
// window with its own loop. Everything here runs on the GUI thread, except
// postWindowEvent and wakeUpToolkit, which any thread may call; the sanitizer
// builds stop the program at a window or widget call from another thread,
// naming it. A window or widget number that is gone (or never was) makes
// every call a no-op.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct XmlDialog;
typedef struct _GtkWidget GtkWidget;

// Number that asks for a fresh window or widget number (returned).
inline constexpr int64_t TK_AUTO = -1;

// What waitWindowEvent returns.
enum WindowEventKind : int64_t {
  WE_NONE = 0,
  WE_WIDGET = 1,  // eventWidget(), eventType()
  WE_MENU = 2,    // a popup entry or shortcut: eventMenu()
  WE_CLOSE = 3,   // the close request of eventWindow(); the window stays open
  WE_MOVE = 4,
  WE_SIZE = 5,
  WE_DROP = 6,     // eventDropKind(), eventDropFiles() / eventDropText()
  WE_TRAY = 7,     // eventType(): 0 left click, 1 right click
  WE_TIMER = 8,    // eventTimer()
  WE_QUIT = 9,     // the program was asked to end (QuitFlag::request): end the loop as on a close
  WE_USER = 1000,  // postWindowEvent's own numbers start here
};

// The events the user makes (widget, menu, drop, tray), as against those of
// the windows themselves (close, move, size, timer, quit).
inline bool isUserInput(int64_t event) {
  return event == WE_WIDGET || event == WE_MENU || event == WE_DROP || event == WE_TRAY;
}

// eventType() of widget events.
enum WidgetEventType : int64_t {
  WT_LEFT_CLICK = 0,
  WT_RIGHT_CLICK = 1,  // lists, trees, images, canvases and editors (which then open no menu of their own)
  WT_DOUBLE_CLICK = 2,
  WT_FOCUS = 256,
  WT_LOST_FOCUS = 512,
  WT_CHANGE = 768,
  // Canvases: all input.
  WT_LEFT_DOWN = 0x1001,
  WT_LEFT_UP = 0x1002,
  WT_RIGHT_DOWN = 0x1003,
  WT_RIGHT_UP = 0x1004,
  WT_MOUSE_MOVE = 0x1005,
  WT_MOUSE_WHEEL = 0x1006,
  WT_KEY_DOWN = 0x1007,
  WT_KEY_UP = 0x1008,
  WT_INPUT = 0x1009,  // a typed character: eventKey() is its code point
};
// eventType() of tray events: WT_LEFT_CLICK or WT_RIGHT_CLICK.

// Drop kinds.
enum DropKind : int64_t { DROP_TEXT = 1, DROP_IMAGE = 8, DROP_FILES = 15, DROP_PRIVATE = 512 };

// Window flags.
enum WindowFlags : int64_t {
  WF_SYSMENU = 1,
  WF_TITLEBAR = 2,
  WF_RESIZABLE = 4,
  WF_SCREEN_CENTERED = 8,
  WF_WINDOW_CENTERED = 16,
  WF_INVISIBLE = 32,
  WF_BORDERLESS = 64,
  WF_MINIMIZE = 128,  // the title bar offers minimise (the window opens normal)
  WF_MAXIMIZE = 256,  // the title bar offers maximise (the window opens normal)
  WF_TOOL = 512,
  WF_NOFOCUS = 1024,  // never takes the keyboard focus, not when it is shown either
};

// Widget kinds (createWidget) and their flags.
enum WidgetKind : int64_t {
  WK_TEXT, WK_STRING, WK_BUTTON, WK_CHECKBOX, WK_OPTION, WK_EDITOR, WK_IMAGE, WK_CANVAS, WK_LIST, WK_LISTICON,
  WK_TREE, WK_COMBOBOX, WK_PROGRESS, WK_SCROLLBAR, WK_TRACKBAR, WK_SPIN, WK_CONTAINER, WK_FRAME,
};
enum WidgetFlags : int64_t {
  WG_READONLY = 1,
  WG_PASSWORD = 2,
  WG_CENTER = 4,
  WG_RIGHT = 8,
  WG_BORDER = 16,  // a text framed by a one-pixel sunken frame
  WG_VERTICAL = 32,
  WG_MULTISELECT = 64,
  WG_WRAP = 128,
  WG_KEYBOARD = 256,  // a canvas that takes the keyboard focus
  WG_BOLD = 512,
  // An image drawn beneath the widgets laid over it (it has no window of its
  // own, so it takes no clicks): a page's background picture.
  WG_BACKDROP = 1024,
  WG_EDITABLE = 2048,  // a combo box whose text can also be typed (and set) freely
  WG_NUMERIC = 4096,   // a one-line input meant for digits (a hint to input methods)
  WG_REORDER = 8192,   // a list whose columns the user may drag into another order by their headers
};

// ---- events ----------------------------------------------------------------

// Takes the next window event: 0 does not wait, -1 waits without a limit.
// WE_NONE when none came in time. Bound handlers of the event run first.
// Once the program was asked to end from outside, every call returns WE_QUIT
// (after a pause of at most 10 ms unless `ms` is 0), so each loop, however
// deeply nested, ends and leaves the program to its shutdown.
int64_t waitWindowEvent(int64_t ms);
int64_t eventWindow();
int64_t eventWidget();
int64_t eventType();
int64_t eventMenu();
int64_t eventTimer();
int64_t eventDropKind();
const std::vector<std::string>& eventDropFiles();
const std::string& eventDropText();
int64_t eventPointerX();  // inside the event's widget (canvas) or window
int64_t eventPointerY();
int64_t eventKey();       // GDK key value, or the code point of WT_INPUT
int64_t eventData();      // postWindowEvent's data
// The modifier keys held at a canvas's click, wheel or key: SC_CONTROL,
// SC_SHIFT and SC_ALT (below) ORed; 0 for other events.
int64_t eventModifiers();

// Queues an event from any thread and wakes the GUI loop. Returns 0.
int64_t postWindowEvent(int64_t event, int64_t window, int64_t widget, int64_t type = 0, int64_t data = 0);
// Runs `handler` when an event of the widget (type -1: any type) is taken.
using WidgetHandler = std::function<void()>;
void bindWidgetEvent(int64_t widget, int64_t type, WidgetHandler handler);
void unbindWidgetEvent(int64_t widget, int64_t type);
// Runs `handler` each time layout gives the widget a new size (its first
// one included), from inside whichever loop takes window events next, never
// from GTK's layout itself; the loops do not see these. One handler per
// widget; an empty one stops it. A widget already laid out is answered for
// its present size too.
void onWidgetResize(int64_t widget, WidgetHandler handler);
// While held, waitWindowEvent drops the user's input (widget, menu, drop and
// tray events) as it takes it, without running bound handlers, and returns
// WE_NONE for it: a loop that must not start anything (the update check's
// download) keeps windows drawn without acting on clicks. Holds nest.
void holdWindowInput(bool hold);
// Lets GTK do its pending work (drawing, input into the queue); takes no event.
void pumpWindowEvents();
// Drops the events that arrive within 1000 ms, until 1 ms passes without one
// (or at once once the program was asked to end). 0.
int64_t KillWindowEvents();
// Drops the window's queued WE_MOVE and WE_SIZE events, and those that follow
// within 1 ms, for at most 1000 ms; every other event stays queued in order.
// Returns how many went.
int64_t dropMoveAndSizeEvents(int64_t window);
// A timer that posts WE_TIMER for the window every `ms`; 0 stops it.
void setWindowTimer(int64_t window, int64_t timer, int64_t ms);

// ---- windows ---------------------------------------------------------------

// Opens a window with the inner size w x h (x, y -1: default place). Returns
// its number, 0 when it cannot be opened. New widgets go into the last
// window opened until useWidgetWindow names another.
int64_t openWindow(int64_t number, int64_t x, int64_t y, int64_t w, int64_t h, std::string_view title,
                   int64_t flags, int64_t parent = 0);
void closeWindow(int64_t window);
bool isWindow(int64_t window);
void useWidgetWindow(int64_t window);
// The window new widgets go into now (0 when none is open), so a helper can
// put it back after it made widgets elsewhere.
int64_t currentWidgetWindow();
void hideWindow(int64_t window, bool hide);
void disableWindow(int64_t window, bool disable);
// Iconifies the window, or sets it back to normal.
void minimizeWindow(int64_t window, bool minimize);
bool windowMinimized(int64_t window);
bool windowVisible(int64_t window);
// Pointer motion over the window wakes the GUI loop's wait (image-button hover).
void watchPointer(int64_t window);
void setActiveWindow(int64_t window);
void stickyWindow(int64_t window, bool above);
void resizeWindow(int64_t window, int64_t x, int64_t y, int64_t w, int64_t h);  // -1 keeps a value
int64_t windowWidth(int64_t window);   // inner size
int64_t windowHeight(int64_t window);
int64_t windowX(int64_t window);
int64_t windowY(int64_t window);
// Both at once: under a window manager each reading asks the X server for
// the window's frame, a few round trips.
void windowPlace(int64_t window, int64_t* x, int64_t* y);
GtkWidget* windowHandle(int64_t window);
// The size of the first desktop (the first monitor); false without a display.
bool desktopSize(int64_t* width, int64_t* height);
// The X id of the window's own (inner) X window, the one a screen grab names;
// 0 while it is not realised. A title names no window for sure: another
// program's window may carry the same one.
uint64_t windowXid(int64_t window);
// Where the window's inner area lies on the screen (root coordinates), below
// any frame a window manager adds. false when the window is not realised.
bool windowClientOrigin(int64_t window, int64_t* x, int64_t* y);
// The number of the window that has the focus, 0 when none of ours.
int64_t activeWindow();

// ---- widgets ---------------------------------------------------------------

// Creates a widget in the current window's free-placement layer (negative
// positions too; w or h -1: natural size). Made under the number of a widget
// of the same window, it takes that widget's place in the layout instead;
// the number of another window's widget is refused (0).
int64_t createWidget(int64_t number, WidgetKind kind, int64_t x, int64_t y, int64_t w, int64_t h,
                     std::string_view text, int64_t flags = 0);
void freeWidget(int64_t widget);
bool isWidget(int64_t widget);
GtkWidget* widgetHandle(int64_t widget);
int64_t widgetWindow(int64_t widget);
// Plain text only: nothing outside becomes markup.
void setWidgetText(int64_t widget, std::string_view text);
std::string widgetText(int64_t widget);
void setWidgetState(int64_t widget, int64_t state);  // check, selected row, value
int64_t widgetState(int64_t widget);
void disableWidget(int64_t widget, bool disable);
void hideWidget(int64_t widget, bool hide);
void setWidgetFocus(int64_t widget);
// Gives a widget the focus without selecting a one-line field's text (the
// toolkit's focus selects all of it): the caret stays where the user left it,
// for a field whose user goes on typing.
void setWidgetFocusKeepingCaret(int64_t widget);
void resizeWidget(int64_t widget, int64_t x, int64_t y, int64_t w, int64_t h);
// A scroll or track bar's range 0 to `maximum` with a page of `page`: the
// position runs from 0 to maximum - page. Sets no change event off.
void setScrollBarRange(int64_t widget, int64_t maximum, int64_t page);
// The pointer's look over the widget: a GDK cursor type, -1 the default.
void setWidgetCursor(int64_t widget, int64_t cursorType);
int64_t widgetWidth(int64_t widget);
int64_t widgetHeight(int64_t widget);
void setWidgetTooltip(int64_t widget, std::string_view text);
void setEditorWrap(int64_t widget, int64_t mode);
// A definition's named splitter: the first pane's size in pixels. Moving it
// posts a WT_CHANGE widget event (setting it here does not).
void setSplitterPosition(int64_t widget, int64_t position);
int64_t splitterPosition(int64_t widget);
// Text and background colours of a widget (0xBBGGRR, -1 keeps the theme's).
void setWidgetColours(int64_t widget, int64_t front, int64_t back);
// The window's background colour (0xBBGGRR).
void setWindowColour(int64_t window, int64_t back);
// The colour the window's background is drawn in (0xBBGGRR); -1 for no window.
int64_t windowColour(int64_t window);

// Items of lists, list icons, trees and combo boxes. Columns are tab-separated
// in `text`; `level` places a tree item under the last item one level up.
int64_t addWidgetItem(int64_t widget, int64_t position, std::string_view text, int64_t level = 0);
void removeWidgetItem(int64_t widget, int64_t item);
void clearWidgetItems(int64_t widget);
int64_t countWidgetItems(int64_t widget);
std::string widgetItemText(int64_t widget, int64_t item, int64_t column = 0);
void setWidgetItemText(int64_t widget, int64_t item, std::string_view text, int64_t column = 0);
void setWidgetItemData(int64_t widget, int64_t item, int64_t data);
int64_t widgetItemData(int64_t widget, int64_t item);
int64_t widgetItemLevel(int64_t widget, int64_t item);
// The item of a list or tree at a point of a click on it (eventPointerX/Y):
// the row a press lands on is known before the list selects it. -1 none.
int64_t widgetItemAt(int64_t widget, int64_t x, int64_t y);
// Colours are 0xBBGGRR; -1 takes the colour away.
void setWidgetItemColors(int64_t widget, int64_t item, int64_t front, int64_t back);
int64_t addWidgetColumn(int64_t widget, int64_t position, std::string_view title, int64_t width);
void setWidgetColumnWidth(int64_t widget, int64_t column, int64_t width);
// The width in pixels the column needs to show every row's values whole; 0
// for no such column or an empty list.
int64_t widgetColumnNeed(int64_t widget, int64_t column);
// Takes every column away (a definition's own one before the window's columns).
void removeWidgetColumns(int64_t widget);
// Rows of one height: long lists lay out without measuring every row.
void setFixedRowHeights(int64_t widget);

// Fonts shared with the drawing layer. 0 when the font cannot be had.
int64_t loadFont(std::string_view name, int64_t size, int64_t flags = 0);
void setWidgetFont(int64_t widget, int64_t font);

// ---- definitions -----------------------------------------------------------

// Builds a window from a parsed definition, as a child of `parent`. Returns
// the window's number; 0 when it cannot be built (dialogError() says why).
int64_t dialogOpen(const XmlDialog& definition, int64_t parent, int64_t x = -1, int64_t y = -1, int64_t w = 10,
                   int64_t h = 10);
// The number of the widget named `name` in the dialog's window; 0 when none.
int64_t dialogWidget(int64_t window, std::string_view name);
// Fits the window to its content again.
void dialogRefresh(int64_t window);
std::string dialogError();
void dialogFree(int64_t window);

// ---- menus, shortcuts, clipboard ------------------------------------------

void addKeyboardShortcut(int64_t window, int64_t shortcut, int64_t menuEvent);
void removeKeyboardShortcut(int64_t window, int64_t shortcut);
// Shortcut codes: a GDK key value ORed with these.
inline constexpr int64_t SC_CONTROL = 1LL << 32;
inline constexpr int64_t SC_ALT = 1LL << 33;
inline constexpr int64_t SC_SHIFT = 1LL << 34;

void setClipboardText(std::string_view text);
std::string clipboardText();

// ---- the GUI thread --------------------------------------------------------

// true once GTK is up on this process; the calling thread then is the GUI thread.
bool toolkitReady();
bool onGuiThread();
// Marks GTK as initialised on the calling thread (done by the program's GUI
// start and by the test harness after gtk_init_check).
void toolkitAdopt();

// Grows by one with every event the window system delivers (input, moves,
// sizes, exposures): unchanged across a wait, nothing of that kind happened.
uint64_t windowEventSerial();

// Waits on GTK's main context up to `ms` (below 0: with no time limit)
// without taking a window event; input, postWindowEvent, wakeUpToolkit and a
// request to end the program end the wait early.
void idleWait(int64_t ms);
// Ends an idleWait or waitWindowEvent from any thread.
void wakeUpToolkit();

// ---- popup menus, tray icon, drops -------------------------------------------

// A popup menu; entries post WE_MENU with their number for `window`.
int64_t createPopupMenu(int64_t menu);
void addMenuEntry(int64_t menu, int64_t entry, std::string_view text);  // entry -1: a separator
void disableMenuEntry(int64_t menu, int64_t entry, bool disable);
void showPopupMenu(int64_t menu, int64_t window);
void freeMenu(int64_t menu);

// Tray clicks and menu choices queue as WE_TRAY and WE_MENU. While the loop
// that reads them is held in a window of its own (a dialog, a message box),
// the user still reaches the tray: a hook set here may take such an event at
// once, from whatever loop runs GTK then, and returns true when it did (the
// event is not queued). During the call the click on the tray is the current
// event, so a menu shown from the hook opens at it. menuEntry: the chosen
// entry of WE_MENU, else 0. Null: every event queues.
using StandingInputHook = bool (*)(int64_t event, int64_t window, int64_t type, int64_t menuEntry);
void setStandingInputHook(StandingInputHook hook);
// Brings to the front the window that takes the user's input while `owner`
// waits (a modal message box or requester; else, while `owner` is disabled,
// the newest enabled window of the toolkit's) and gives it the focus; false
// when no such window shows.
bool raiseInputWindow(int64_t owner);

// The tray icon: a left or right click posts WE_TRAY with eventType() 0 or 1.
// Without a tray host the icon stays unseen and a WARN line says so.
int64_t addTrayIcon(int64_t tray, int64_t window, std::string_view iconName, std::string_view tooltip);
void setTrayTooltip(int64_t tray, std::string_view tooltip);
// Shows one of the program's images (an image handle) as the icon.
void setTrayImage(int64_t tray, int64_t image);
void setTrayVisible(int64_t tray, bool visible);
bool trayIconEmbedded(int64_t tray);
// The X id of the icon's own window (docked into the tray host's); 0 when none.
uint64_t trayIconXid(int64_t tray);
// Where the docked icon lies on the screen; false when it is not docked.
bool trayIconArea(int64_t tray, int* x, int* y, int* w, int* h);
void removeTrayIcon(int64_t tray);

// Makes a window (widget 0) or widget accept drops of one kind (1 text,
// 8 image, 15 files, 512 private); calls for more kinds add up.
void enableDrop(int64_t window, int64_t widget, int64_t kind);
// The local paths among dropped URIs; any other URI is logged and left out.
std::vector<std::string> dropPathsFromUris(const std::vector<std::string>& uris);

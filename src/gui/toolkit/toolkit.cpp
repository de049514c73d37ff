/*
 * Runs the program's GTK windows, widgets, menus and tray icons behind plain integer numbers. GTK
 * callbacks carry such a number rather than a pointer, look it up in the maps below and turn the
 * signal into an Event on a mutex-guarded queue. waitWindowEvent iterates GTK's main context,
 * takes one event off that queue, runs a resize handler or a bound handler for it and leaves it in
 * `current`, where the eventXxx getters read it. dialogOpen builds a window from a parsed
 * definition through openWindow and buildNode, while createWidget adds or replaces single widgets.
 * Setters raise a widget's `quiet` count so that their own changes are not queued as the user's.
 * toolkitAdopt has to run first, on the thread that then owns the GUI, since most entry points
 * that need a display do nothing before it.
 */
#include "gui/toolkit/toolkit.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/appstate.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/showntext.h"
#include "core/xmldialog.h"
#include "gui/toolkit/gpointer.h"
#include "gui/toolkit/pixbuf.h"
#include "gui/toolkit/rowmodel.h"
#include "gui/toolkit/storecolumns.h"
#include "gui/toolkit/textfit.h"

namespace {

// The layout of a row in the stores: one icon, kTextColumns texts starting at TK_TEXT_BASE, one
// 64-bit value and two colour strings. newStore gives the columns their types, and the item
// functions must pass values of exactly those types.
constexpr int kTextColumns = TK_TEXT_COLUMNS;
constexpr int kDataColumn = TK_DATA_COLUMN;
constexpr int kFrontColumn = TK_FRONT_COLUMN;
constexpr int kBackColumn = TK_BACK_COLUMN;
constexpr int kStoreColumns = TK_STORE_COLUMNS;

// One thing that happened, as a plain record. Which fields mean something depends on `event`, and
// for WE_WIDGET also on `type`; the rest keep their defaults, so a getter asked for a field that
// does not apply answers 0 or empty.
struct Event {
  int64_t event = WE_NONE;
  int64_t window = 0;
  int64_t widget = 0;
  int64_t type = 0;
  int64_t menu = 0;
  int64_t timer = 0;
  int64_t dropKind = 0;
  std::vector<std::string> dropFiles;
  std::string dropText;
  // For mouse input the place is the one GDK reported, cut to whole pixels and relative to the
  // GdkWindow that took the input, not to the screen.
  int64_t x = 0, y = 0;
  // Shared by several kinds of input: the keyval for a key going down or up, the Unicode character
  // for WT_INPUT, and 1, -1 or 0 for a turn of the mouse wheel.
  int64_t key = 0;
  // Filled only by postWindowEvent; the GTK callbacks leave it at 0.
  int64_t data = 0;
  int64_t modifiers = 0;  // SC_CONTROL, SC_SHIFT, SC_ALT of a canvas's input
  // The window system's event behind a right click: a popup menu opened for
  // it takes its place, time and device from it (showPopupMenu).
  std::shared_ptr<GdkEvent> trigger;
};

// An open toplevel window. The nesting is win > overlay > layout: the definition's widgets live in
// the layout, and free-placed widgets are further children of the overlay, so they can lie over
// the layout without taking part in it.
struct Window {
  int64_t number = 0;
  GtkWidget* win = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* layout = nullptr;  // the definition's content
  // Names from the definition to widget numbers. An entry outlives its widget, which is why
  // dialogGadget checks the number again before giving it out.
  std::map<std::string, int64_t> names;
  std::map<int64_t, int64_t> shortcuts;  // shortcut code -> menu event
  // Timer number to GLib source id. A source listed here must be removed before the window goes,
  // or it would go on queueing events for it; closeWindow does that.
  std::map<int64_t, guint> timers;
  // The place and size of the last configure event, -1 until the first one came; onConfigure
  // compares against them.
  int lastX = -1, lastY = -1, lastW = -1, lastH = -1;
};

// A numbered widget. `outer` and `inner` are the same GtkWidget for simple kinds and differ where
// the working widget sits inside a scrolled window or an event box: size, visibility and
// sensitivity go to `outer`, while text, state and focus go to `inner`.
struct Widget {
  int64_t number = 0;
  int64_t window = 0;
  WidgetKind kind = WK_TEXT;
  GtkWidget* outer = nullptr;  // what sits in the layout
  GtkWidget* inner = nullptr;  // what takes the input
  // Holds a reference of its own beside the view's, released in onWidgetDestroy, or in
  // createWidget when the widget is made anew. Null for the kinds that are not a list or a tree.
  GtkTreeModel* store = nullptr;  // a GtkListStore behind a list, a GtkTreeStore behind a tree
  // How many view columns were added, and so also the text column the next one shows. It goes back
  // to 0 only in removeWidgetColumns.
  int columns = 0;
  bool reorderColumns = false;  // a list whose columns the user drags into another order
  // A count rather than a flag, so that setters may nest. GTK emits the change signals inside the
  // setter call, so raising it before and lowering it after is enough for onChanged and onToggled
  // to stay silent.
  int quiet = 0;  // >0 while our own setter changes the widget
  // The rectangle on the overlay, used only while `free` is set. A width or height of -1 means the
  // widget's natural size.
  int64_t freeX = 0, freeY = 0, freeW = -1, freeH = -1;
  bool free = false;
  std::vector<int64_t> comboData;  // a combo box's item data (its model has text only)
  WidgetHandler resized;  // onWidgetResize's handler
  int allocW = -1, allocH = -1;  // the size it last reported
  bool allocWatched = false;     // its size-allocate signal is connected
};

// A widget's new size, queued by GTK's layout and answered by the widget's
// resize handler inside the loop that takes it; never returned to a caller.
constexpr int64_t kWidgetResized = -1;

// Set after guiThread is written and read before it, so a thread that sees true also sees the
// finished thread id.
std::atomic<bool> ready{false};
std::thread::id guiThread;

// Guards `queue` and nothing else. The maps and `current` below have no lock and belong to the GUI
// thread.
std::mutex queueMutex;
std::deque<Event> queue;
// The event last taken by waitWindowEvent. Handlers can run loops of their own, so it is saved and
// put back around them.
Event current;

// Both maps hand out pointers to their elements. A std::map does not move its elements when others
// come or go, so such a pointer holds until that very element is erased.
std::map<int64_t, Window> windows;
std::map<int64_t, Widget> widgets;
// Keyed by widget number and event type; type -1 stands for the types of that widget that have no
// binding of their own.
std::map<std::pair<int64_t, int64_t>, WidgetHandler> bindings;
std::map<int64_t, PangoFontDescription*> fonts;
// The next candidate for a number picked by the toolkit. It starts high, away from small numbers a
// caller may choose, and newNumber still skips those in use.
int64_t nextAuto = 1000000;
// The window createWidget puts its widgets in: the last one opened, or the one chosen with
// useWidgetWindow; 0 when that window was closed.
int64_t creationWindow = 0;
std::string lastDialogError;

Window* findWindow(int64_t n) {
  auto it = windows.find(n);
  return it == windows.end() ? nullptr : &it->second;
}
Widget* findWidget(int64_t n) {
  auto it = widgets.find(n);
  return it == widgets.end() ? nullptr : &it->second;
}

// The lock is released before the wake-up, so the woken thread does not run straight into it.
void push(Event e) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    queue.push_back(std::move(e));
  }
  // Ends a blocking iteration of the default main context. Without it an event posted from another
  // thread would lie in the queue until something else woke GTK.
  g_main_context_wakeup(nullptr);
}

// The event a callback receives belongs to GTK and is gone after the call, so a copy is kept. The
// shared pointer lets the Event records around it be copied freely, and the last one frees the
// copy with gdk_event_free.
std::shared_ptr<GdkEvent> keepEvent(const GdkEventButton* ev) {
  return std::shared_ptr<GdkEvent>(gdk_event_copy(reinterpret_cast<const GdkEvent*>(ev)), gdk_event_free);
}

// Builds a WE_WIDGET event. The window number is read from the widget at this moment, so later
// lookups do not need the widget to exist any more; for a number that is not registered nothing is
// queued.
void pushWidget(int64_t widget, int64_t type, int64_t x = 0, int64_t y = 0, int64_t key = 0,
                int64_t modifiers = 0, std::shared_ptr<GdkEvent> trigger = nullptr) {
  Widget* w = findWidget(widget);
  if (!w) return;
  Event e;
  e.trigger = std::move(trigger);
  e.modifiers = modifiers;
  e.event = WE_WIDGET;
  e.window = w->window;
  e.widget = widget;
  e.type = type;
  e.x = x;
  e.y = y;
  e.key = key;
  push(std::move(e));
}

// Takes the oldest event and never waits; false leaves *out untouched.
bool popEvent(Event* out) {
  std::lock_guard<std::mutex> lock(queueMutex);
  if (queue.empty()) return false;
  *out = std::move(queue.front());
  queue.pop_front();
  return true;
}

// ---- GTK callbacks: they only queue --------------------------------------

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  Event e;
  e.event = WE_CLOSE;
  e.window = fromPtr(data);
  push(std::move(e));
  return TRUE;  // a close request never destroys the window
}

// Sorts GTK's configure events into moves and size changes. The first one only records where the
// window is, since -1 marks a value not known yet. An event that changes both place and size is
// queued once, as WE_SIZE. Returning FALSE lets GTK do its own work with the event.
gboolean onConfigure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
  Window* w = findWindow(fromPtr(data));
  if (!w) return FALSE;
  bool moved = w->lastX != -1 && (ev->x != w->lastX || ev->y != w->lastY);
  bool sized = w->lastW != -1 && (ev->width != w->lastW || ev->height != w->lastH);
  w->lastX = ev->x;
  w->lastY = ev->y;
  w->lastW = ev->width;
  w->lastH = ev->height;
  if (moved || sized) {
    Event e;
    e.event = sized ? WE_SIZE : WE_MOVE;
    e.window = w->number;
    push(std::move(e));
  }
  return FALSE;
}

// Translates GDK's modifier mask into the SC_ bits the program uses. Other bits of the mask, such
// as held mouse buttons or Num Lock, are left out.
int64_t modifierBits(guint state) {
  int64_t bits = 0;
  if (state & GDK_CONTROL_MASK) bits |= SC_CONTROL;
  if (state & GDK_MOD1_MASK) bits |= SC_ALT;
  if (state & GDK_SHIFT_MASK) bits |= SC_SHIFT;
  return bits;
}

// Makes the same code addKeyboardShortcut stores: the keyval in lower case plus the modifier bits.
// With Ctrl and Shift held, S arrives as an upper-case keyval and becomes the code of `s` with
// SC_CONTROL and SC_SHIFT.
int64_t shortcutCode(guint keyval, GdkModifierType state) {
  int64_t code = gdk_keyval_to_lower(keyval);
  if (state & GDK_CONTROL_MASK) code |= SC_CONTROL;
  if (state & GDK_MOD1_MASK) code |= SC_ALT;
  if (state & GDK_SHIFT_MASK) code |= SC_SHIFT;
  return code;
}

// Runs at the toplevel before the key reaches the focused widget. A shortcut returns TRUE, so the
// widget does not see the key; a key that is not a shortcut passes on unchanged.
gboolean onWindowKey(GtkWidget*, GdkEventKey* ev, gpointer data) {
  Window* w = findWindow(fromPtr(data));
  if (!w || w->shortcuts.empty()) return FALSE;
  auto it = w->shortcuts.find(shortcutCode(ev->keyval, static_cast<GdkModifierType>(ev->state)));
  if (it == w->shortcuts.end()) return FALSE;
  Event e;
  e.event = WE_MENU;
  e.window = w->number;
  e.menu = it->second;
  push(std::move(e));
  return TRUE;
}

void onClicked(GtkWidget*, gpointer data) { pushWidget(fromPtr(data), WT_LEFT_CLICK); }

// Takes a bare pointer as its first argument because it is connected to objects of different
// types: entries, text buffers, combo boxes, adjustments and spin buttons. The widget is found by
// the number alone.
void onChanged(gpointer, gpointer data) {
  Widget* w = findWidget(fromPtr(data));
  if (w && w->quiet == 0) pushWidget(w->number, WT_CHANGE);
}

// GTK emits `toggled` for a change by the program too, so the quiet count decides whether it was a
// click of the user.
void onToggled(GtkWidget*, gpointer data) {
  Widget* w = findWidget(fromPtr(data));
  if (w && w->quiet == 0) pushWidget(w->number, WT_LEFT_CLICK);
}

// Lists, trees and images: clicks as 0 left, 1 right, 2 double. A right
// click counts once the button is up: the window answers it with a menu, and
// a menu opened while the button is still held takes the release for a click
// beside it and closes at once. The press itself is left to the widget (a
// list selects the row under the pointer).
gboolean onPress(GtkWidget*, GdkEventButton* ev, gpointer data) {
  int64_t n = fromPtr(data);
  // GDK sends the two single presses of a double click as well, so the queue receives a left
  // click, another left click and then the double click.
  if (ev->type == GDK_2BUTTON_PRESS && ev->button == 1) pushWidget(n, WT_DOUBLE_CLICK, ev->x, ev->y);
  if (ev->type == GDK_BUTTON_PRESS && ev->button == 1) pushWidget(n, WT_LEFT_CLICK, ev->x, ev->y);
  return FALSE;
}
gboolean onRelease(GtkWidget*, GdkEventButton* ev, gpointer data) {
  // The event itself travels along so that showPopupMenu can open the menu with it later, when the
  // callback has long returned.
  if (ev->button == 3) pushWidget(fromPtr(data), WT_RIGHT_CLICK, ev->x, ev->y, 0, 0, keepEvent(ev));
  return FALSE;
}

// Editors: a right click (or the menu key) is the window's to answer, so the
// editor's own cut-and-paste menu never opens over a menu of ours. The click
// counts once the button is up, as in lists.
gboolean onEditorPress(GtkWidget*, GdkEventButton* ev, gpointer) { return ev->button == 3 ? TRUE : FALSE; }
gboolean onEditorRelease(GtkWidget* widget, GdkEventButton* ev, gpointer data) {
  if (ev->button != 3) return FALSE;
  (void)onRelease(widget, ev, data);
  return TRUE;
}
// The menu key has no pointer place and no button event, so x and y are 0 and there is no trigger;
// showPopupMenu then looks for another place to open.
gboolean onEditorMenuKey(GtkWidget*, gpointer data) {
  pushWidget(fromPtr(data), WT_RIGHT_CLICK);
  return TRUE;
}

// Canvases: all input.
gboolean onCanvasPress(GtkWidget* widget, GdkEventButton* ev, gpointer data) {
  int64_t n = fromPtr(data);
  // A drawing area does not take the focus by itself when clicked, and without the focus it would
  // get no key events.
  gtk_widget_grab_focus(widget);
  if (ev->type == GDK_2BUTTON_PRESS && ev->button == 1) pushWidget(n, WT_DOUBLE_CLICK, ev->x, ev->y, 0, modifierBits(ev->state));
  // Double and triple presses follow the ordinary press GDK sent just before, so only the ordinary
  // one counts as the button going down.
  if (ev->type != GDK_BUTTON_PRESS) return TRUE;
  if (ev->button == 1) pushWidget(n, WT_LEFT_DOWN, ev->x, ev->y, 0, modifierBits(ev->state));
  if (ev->button == 3) pushWidget(n, WT_RIGHT_DOWN, ev->x, ev->y, 0, modifierBits(ev->state));
  return TRUE;
}
gboolean onCanvasRelease(GtkWidget*, GdkEventButton* ev, gpointer data) {
  int64_t n = fromPtr(data);
  if (ev->button == 1) {
    // Up comes before click, so a program that follows a drag has finished it when the click
    // arrives. A full double click reads: down, up, click, down, double click, up, click.
    pushWidget(n, WT_LEFT_UP, ev->x, ev->y, 0, modifierBits(ev->state));
    pushWidget(n, WT_LEFT_CLICK, ev->x, ev->y, 0, modifierBits(ev->state));
  }
  if (ev->button == 3) {
    pushWidget(n, WT_RIGHT_UP, ev->x, ev->y, 0, modifierBits(ev->state));
    pushWidget(n, WT_RIGHT_CLICK, ev->x, ev->y, 0, modifierBits(ev->state), keepEvent(ev));
  }
  return TRUE;
}
gboolean onCanvasMotion(GtkWidget*, GdkEventMotion* ev, gpointer data) {
  pushWidget(fromPtr(data), WT_MOUSE_MOVE, ev->x, ev->y);
  return TRUE;
}
// One step up gives 1 and one step down -1, carried in the event's key field. Other directions,
// including smooth scrolling, give 0.
gboolean onCanvasScroll(GtkWidget*, GdkEventScroll* ev, gpointer data) {
  int64_t delta = ev->direction == GDK_SCROLL_UP ? 1 : ev->direction == GDK_SCROLL_DOWN ? -1 : 0;
  pushWidget(fromPtr(data), WT_MOUSE_WHEEL, ev->x, ev->y, delta, modifierBits(ev->state));
  return TRUE;
}
// Serves both key signals. A press is queued as WT_KEY_DOWN and, when it types something, as
// WT_INPUT after it.
gboolean onCanvasKey(GtkWidget*, GdkEventKey* ev, gpointer data) {
  int64_t n = fromPtr(data);
  if (ev->type == GDK_KEY_PRESS) {
    pushWidget(n, WT_KEY_DOWN, 0, 0, ev->keyval, modifierBits(ev->state));
    guint32 ch = gdk_keyval_to_unicode(ev->keyval);
    // Control characters and keys held with Ctrl or Alt type nothing. Pressing A gives WT_KEY_DOWN
    // and WT_INPUT, both with 97; Ctrl+A gives only WT_KEY_DOWN with 97.
    if (ch >= 32 && !(ev->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK))) pushWidget(n, WT_INPUT, 0, 0, ch);
  } else {
    pushWidget(n, WT_KEY_UP, 0, 0, ev->keyval);
  }
  return FALSE;  // window shortcuts still see the key
}
// Connected to both focus signals; the event's own `in` field tells which of the two it is.
gboolean onFocus(GtkWidget*, GdkEvent* ev, gpointer data) {
  pushWidget(fromPtr(data), ev->type == GDK_FOCUS_CHANGE && reinterpret_cast<GdkEventFocus*>(ev)->in
                                ? WT_FOCUS
                                : WT_LOST_FOCUS);
  return FALSE;
}
// Paints the background of the widget's style, which is where colours set with setWidgetColours
// show up on a canvas. FALSE lets draw handlers connected after it paint on top.
gboolean onCanvasDraw(GtkWidget* widget, cairo_t* cr, gpointer) {
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  gtk_render_background(style, cr, 0, 0, gtk_widget_get_allocated_width(widget),
                        gtk_widget_get_allocated_height(widget));
  return FALSE;
}

// The free-placement layer: each such widget is an overlay child at its own
// rectangle, so positions may be negative and nothing covers the layout.
gboolean onChildPosition(GtkOverlay*, GtkWidget* child, GdkRectangle* rect, gpointer) {
  // The number was stored on the outer widget by makeGtk; the overlay knows only the GtkWidget.
  int64_t n = fromPtr(g_object_get_data(G_OBJECT(child), "vt-widget"));
  Widget* w = findWidget(n);
  // FALSE leaves the child to the overlay's own placement by its alignment.
  if (!w) return FALSE;
  int minW = 0, natW = 0, minH = 0, natH = 0;
  gtk_widget_get_preferred_width(child, &minW, &natW);
  gtk_widget_get_preferred_height(child, &minH, &natH);
  rect->x = static_cast<int>(w->freeX);
  rect->y = static_cast<int>(w->freeY);
  // A wanted size below the widget's minimum is raised to it: a width of 50 with a minimum of 80
  // gives 80. With -1 the natural size is used.
  rect->width = w->freeW >= 0 ? std::max<int>(static_cast<int>(w->freeW), minW) : natW;
  rect->height = w->freeH >= 0 ? std::max<int>(static_cast<int>(w->freeH), minH) : natH;
  return TRUE;
}

// Layout gave the widget its place: a new size is queued for its handler.
void onSizeAllocate(GtkWidget*, GdkRectangle* area, gpointer data) {
  Widget* w = findWidget(fromPtr(data));
  // GTK allocates far more often than sizes change. Only a size different from the last one queued
  // goes on, which also ends the exchange once a handler's own changes no longer alter the size.
  if (!w || !w->resized || (area->width == w->allocW && area->height == w->allocH)) return;
  w->allocW = area->width;
  w->allocH = area->height;
  Event e;
  e.event = kWidgetResized;
  e.window = w->window;
  e.widget = w->number;
  // The handler is not called from here because GTK is in the middle of its layout;
  // waitWindowEvent calls it when the event is taken.
  push(std::move(e));
}

// ---- widgets ----------------------------------------------------------------

void forgetWidget(int64_t n) {
  widgets.erase(n);
  // Bindings go with the widget, so a later widget given the same number does not inherit them.
  // erase returns the next iterator, which keeps the loop valid.
  for (auto it = bindings.begin(); it != bindings.end();)
    it = it->first.first == n ? bindings.erase(it) : std::next(it);
}

// Connected to the outer widget, so it runs however the widget ends: through freeWidget, with its
// window, or with a parent container.
void onWidgetDestroy(GtkWidget*, gpointer data) {
  int64_t n = fromPtr(data);
  Widget* w = findWidget(n);
  // Only the registry's own reference is dropped here; the tree view holds and releases another.
  if (w && w->store) g_object_unref(w->store);
  forgetWidget(n);
}

// A flat list gets a list store: a tree store finds a row's place among its
// siblings by walking them, on every insert and change, which costs a list
// of 100,000 rows minutes to fill.
GtkTreeModel* newStore(bool tree) {
  // The array order is the column numbering itself, so the constants and the types cannot be
  // changed apart from each other. The caller owns the returned store.
  GType types[kStoreColumns];
  types[TK_ICON_COLUMN] = GDK_TYPE_PIXBUF;
  for (int i = 0; i < kTextColumns; ++i) types[TK_TEXT_BASE + i] = G_TYPE_STRING;
  types[kDataColumn] = G_TYPE_INT64;
  types[kFrontColumn] = G_TYPE_STRING;
  types[kBackColumn] = G_TYPE_STRING;
  return tree ? GTK_TREE_MODEL(gtk_tree_store_newv(kStoreColumns, types))
              : GTK_TREE_MODEL(gtk_list_store_newv(kStoreColumns, types));
}

// Adds a view column that shows the next free text column of the store. `position` is the place in
// the view, -1 for the end, and has no influence on which text is shown.
void addViewColumn(Widget& w, int position, std::string_view title, int64_t width) {
  // The store has a fixed number of text columns, so there is nothing to show in a view column
  // beyond them.
  if (w.columns >= kTextColumns) return;
  GtkCellRenderer* cell = gtk_cell_renderer_text_new();
  // Binds the cell's colours to the row's two colour columns, so setWidgetItemColors only has to
  // write the store and the view follows.
  GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes(
      std::string(title).c_str(), cell, "foreground", kFrontColumn, "cell-background", kBackColumn, nullptr);
  showColumnText(col, cell, TK_TEXT_BASE + w.columns);
  // The program names a column by the order it made them in, whatever
  // order the user dragged them into since.
  g_object_set_data(G_OBJECT(col), kColumnIndexKey, GINT_TO_POINTER(w.columns));
  gtk_tree_view_column_set_reorderable(col, w.reorderColumns);
  gtk_tree_view_column_set_resizable(col, TRUE);
  if (width > 0) {
    // A fixed width needs fixed sizing first; with a width of 0 or less the column keeps sizing
    // itself.
    gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(col, static_cast<int>(width));
  }
  gtk_tree_view_insert_column(GTK_TREE_VIEW(w.inner), col, position);
  ++w.columns;
}

// Makes the GTK widgets of a kind; `w` gets outer and inner.
void makeGtk(Widget& w, std::string_view text, int64_t flags) {
  // A std::string of its own, because GTK wants a text that ends in a zero byte and a string_view
  // does not promise one.
  std::string t(text);
  switch (w.kind) {
    case WK_TEXT: {
      GtkWidget* l = gtk_label_new(nullptr);
      gtk_label_set_xalign(GTK_LABEL(l), (flags & WG_CENTER) ? 0.5f : (flags & WG_RIGHT) ? 1.0f : 0.0f);
      gtk_label_set_yalign(GTK_LABEL(l), 0.0f);
      gtk_label_set_line_wrap(GTK_LABEL(l), (flags & WG_WRAP) != 0);
      setLabelText(l, t);
      w.outer = w.inner = l;
      break;
    }
    case WK_STRING: {
      GtkWidget* e = gtk_entry_new();
      if (flags & WG_PASSWORD) gtk_entry_set_visibility(GTK_ENTRY(e), FALSE);
      if (flags & WG_READONLY) gtk_editable_set_editable(GTK_EDITABLE(e), FALSE);
      setFieldText(e, t);
      if (flags & WG_NUMERIC) gtk_entry_set_input_purpose(GTK_ENTRY(e), GTK_INPUT_PURPOSE_DIGITS);
      // Connected after the first text is set, so making the widget does not queue a WT_CHANGE.
      // The editor below keeps the same order.
      g_signal_connect(e, "changed", G_CALLBACK(onChanged), toPtr(w.number));
      w.outer = w.inner = e;
      break;
    }
    case WK_BUTTON: {
      GtkWidget* b = gtk_button_new_with_label(t.c_str());
      gtk_button_set_use_underline(GTK_BUTTON(b), FALSE);
      g_signal_connect(b, "clicked", G_CALLBACK(onClicked), toPtr(w.number));
      w.outer = w.inner = b;
      break;
    }
    case WK_CHECKBOX:
    case WK_OPTION: {
      GtkWidget* c = gtk_check_button_new_with_label(t.c_str());
      g_signal_connect(c, "toggled", G_CALLBACK(onToggled), toPtr(w.number));
      w.outer = w.inner = c;
      break;
    }
    case WK_EDITOR: {
      GtkWidget* view = gtk_text_view_new();
      GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
      if (flags & WG_READONLY) gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
      setFieldText(view, t);
      if (flags & WG_WRAP) gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
      // The change signal belongs to the text buffer, the mouse and key signals to the view.
      g_signal_connect(buf, "changed", G_CALLBACK(onChanged), toPtr(w.number));
      // Press and release have to be handled as a pair: the press is swallowed so that the
      // editor's own menu stays closed, and the release queues the click.
      g_signal_connect(view, "button-press-event", G_CALLBACK(onEditorPress), toPtr(w.number));
      g_signal_connect(view, "button-release-event", G_CALLBACK(onEditorRelease), toPtr(w.number));
      g_signal_connect(view, "popup-menu", G_CALLBACK(onEditorMenuKey), toPtr(w.number));
      GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
      gtk_container_add(GTK_CONTAINER(scroll), view);
      w.outer = scroll;
      w.inner = view;
      break;
    }
    case WK_IMAGE: {
      // A GtkImage has no window of its own and so gets no button events; the event box around it
      // takes them. As a backdrop the box gets no visible window, so what lies behind shows
      // through.
      GtkWidget* box = gtk_event_box_new();
      GtkWidget* img = gtk_image_new();
      if (flags & WG_BACKDROP) gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
      gtk_container_add(GTK_CONTAINER(box), img);
      gtk_widget_add_events(box, GDK_BUTTON_RELEASE_MASK);
      g_signal_connect(box, "button-press-event", G_CALLBACK(onPress), toPtr(w.number));
      g_signal_connect(box, "button-release-event", G_CALLBACK(onRelease), toPtr(w.number));
      w.outer = box;
      w.inner = img;
      break;
    }
    case WK_CANVAS: {
      GtkWidget* area = gtk_drawing_area_new();
      // A drawing area receives only the input it asks for, so the mask has to cover the handlers
      // connected below. The focus needs to be allowed separately.
      gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                      GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                      GDK_FOCUS_CHANGE_MASK);
      gtk_widget_set_can_focus(area, TRUE);
      g_signal_connect(area, "button-press-event", G_CALLBACK(onCanvasPress), toPtr(w.number));
      g_signal_connect(area, "button-release-event", G_CALLBACK(onCanvasRelease), toPtr(w.number));
      g_signal_connect(area, "motion-notify-event", G_CALLBACK(onCanvasMotion), toPtr(w.number));
      g_signal_connect(area, "scroll-event", G_CALLBACK(onCanvasScroll), toPtr(w.number));
      g_signal_connect(area, "key-press-event", G_CALLBACK(onCanvasKey), toPtr(w.number));
      g_signal_connect(area, "key-release-event", G_CALLBACK(onCanvasKey), toPtr(w.number));
      g_signal_connect(area, "focus-in-event", G_CALLBACK(onFocus), toPtr(w.number));
      g_signal_connect(area, "focus-out-event", G_CALLBACK(onFocus), toPtr(w.number));
      g_signal_connect(area, "draw", G_CALLBACK(onCanvasDraw), nullptr);
      w.outer = w.inner = area;
      break;
    }
    case WK_LIST:
    case WK_LISTICON:
    case WK_TREE: {
      // newStore's reference stays with the widget; the view made from the store on the next line
      // takes its own.
      w.store = newStore(w.kind == WK_TREE);
      GtkWidget* view = gtk_tree_view_new_with_model(w.store);
      // A list's columns have titles; a tree shows its items alone.
      gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(view), w.kind != WK_TREE);
      w.reorderColumns = (flags & WG_REORDER) != 0;
      if (flags & WG_MULTISELECT)
        gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)), GTK_SELECTION_MULTIPLE);
      g_signal_connect(view, "button-press-event", G_CALLBACK(onPress), toPtr(w.number));
      g_signal_connect(view, "button-release-event", G_CALLBACK(onRelease), toPtr(w.number));
      GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
      gtk_container_add(GTK_CONTAINER(scroll), view);
      w.outer = scroll;
      w.inner = view;
      // Lists and trees start with one column even without a title. A WK_LISTICON with an empty
      // title starts with none, so the definition's or the caller's first column becomes column 0.
      if (w.kind != WK_LISTICON || !t.empty()) addViewColumn(w, -1, t, -1);
      break;
    }
    case WK_COMBOBOX: {
      GtkWidget* c = (flags & WG_EDITABLE) ? gtk_combo_box_text_new_with_entry() : gtk_combo_box_text_new();
      showComboItems(c);
      g_signal_connect(c, "changed", G_CALLBACK(onChanged), toPtr(w.number));
      w.outer = w.inner = c;
      break;
    }
    case WK_PROGRESS:
      w.outer = w.inner = gtk_progress_bar_new();
      break;
    case WK_SCROLLBAR:
    case WK_TRACKBAR: {
      // Range 0 to 100 until the definition or setScrollBarRange says otherwise. GTK's largest
      // value is the upper bound less the page, so the scroll bar's page of 10 ends it at 90,
      // while the track bar, with page 0, reaches 100.
      GtkAdjustment* adj = gtk_adjustment_new(0, 0, 100, 1, 10, w.kind == WK_SCROLLBAR ? 10 : 0);
      GtkOrientation o = (flags & WG_VERTICAL) ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL;
      GtkWidget* s = w.kind == WK_SCROLLBAR ? gtk_scrollbar_new(o, adj) : gtk_scale_new(o, adj);
      if (w.kind == WK_TRACKBAR) gtk_scale_set_draw_value(GTK_SCALE(s), FALSE);
      // Connected to the adjustment rather than the widget; both the user's drag and
      // setWidgetState change the value there.
      g_signal_connect(adj, "value-changed", G_CALLBACK(onChanged), toPtr(w.number));
      w.outer = w.inner = s;
      break;
    }
    case WK_SPIN: {
      GtkWidget* s = gtk_spin_button_new_with_range(0, 100, 1);
      g_signal_connect(s, "value-changed", G_CALLBACK(onChanged), toPtr(w.number));
      w.outer = w.inner = s;
      break;
    }
    case WK_FRAME: {
      GtkWidget* f = gtk_frame_new(nullptr);
      if (!t.empty()) gtk_frame_set_label_widget(GTK_FRAME(f), gtk_label_new(t.c_str()));
      w.outer = w.inner = f;
      break;
    }
    case WK_CONTAINER:
      w.outer = w.inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      break;
  }
  // The name is the hook for a style sheet to draw the border.
  if (flags & WG_BORDER && w.kind == WK_IMAGE) gtk_widget_set_name(w.outer, "vt-border");
  // Lets code that holds only the GtkWidget find the number again, as onChildPosition does.
  g_object_set_data(G_OBJECT(w.outer), "vt-widget", toPtr(w.number));
  g_signal_connect(w.outer, "destroy", G_CALLBACK(onWidgetDestroy), toPtr(w.number));
}

// Sizes of 0 or less become GTK's -1, which means no request: the widget then takes what its
// content needs. A positive request is a minimum, not a fixed size.
void sizeRequest(GtkWidget* g, int64_t w, int64_t h) {
  gtk_widget_set_size_request(g, w > 0 ? static_cast<int>(w) : -1, h > 0 ? static_cast<int>(h) : -1);
}

// Puts `fresh` where `old` sits in its parent's layout; false when it cannot.
bool takePlace(GtkWidget* old, GtkWidget* fresh) {
  GtkWidget* parent = gtk_widget_get_parent(old);
  // Nothing has been destroyed when the answer is false, neither here nor at the end, so the
  // caller still has `old` to deal with.
  if (!parent) return false;
  // In a grid the expand flags sit on the child itself rather than on the place, so the new widget
  // has to take them over.
  gtk_widget_set_hexpand(fresh, gtk_widget_get_hexpand(old));
  gtk_widget_set_vexpand(fresh, gtk_widget_get_vexpand(old));
  if (GTK_IS_BOX(parent)) {
    gboolean expand = FALSE, fill = FALSE;
    guint padding = 0;
    GtkPackType pack = GTK_PACK_START;
    int position = 0;
    // The packing is read while `old` is still a child; after gtk_widget_destroy its child
    // properties are gone.
    gtk_container_child_get(GTK_CONTAINER(parent), old, "expand", &expand, "fill", &fill, "padding", &padding,
                            "pack-type", &pack, "position", &position, nullptr);
    gtk_widget_destroy(old);
    gtk_box_pack_start(GTK_BOX(parent), fresh, expand, fill, padding);
    gtk_container_child_set(GTK_CONTAINER(parent), fresh, "pack-type", pack, nullptr);
    // Packing puts the new child last, so it is moved to the old one's position. The children
    // around it keep their order.
    gtk_box_reorder_child(GTK_BOX(parent), fresh, position);
    return true;
  }
  if (GTK_IS_GRID(parent)) {
    int left = 0, top = 0, width = 1, height = 1;
    gtk_container_child_get(GTK_CONTAINER(parent), old, "left-attach", &left, "top-attach", &top, "width", &width,
                            "height", &height, nullptr);
    gtk_widget_destroy(old);
    gtk_grid_attach(GTK_GRID(parent), fresh, left, top, width, height);
    return true;
  }
  if (GTK_IS_PANED(parent)) {
    // Which half it was has to be asked before the destroy, since that empties the half. The
    // packing flags are the ones buildNode uses for a splitter.
    bool first = gtk_paned_get_child1(GTK_PANED(parent)) == old;
    gtk_widget_destroy(old);
    if (first)
      gtk_paned_pack1(GTK_PANED(parent), fresh, TRUE, FALSE);
    else
      gtk_paned_pack2(GTK_PANED(parent), fresh, TRUE, FALSE);
    return true;
  }
  if (GTK_IS_BIN(parent)) {
    // A GtkBin holds a single child, so the old one must be out before the new one can go in.
    gtk_widget_destroy(old);
    gtk_container_add(GTK_CONTAINER(parent), fresh);
    return true;
  }
  return false;
}

// Windows and widgets share one series, so a number picked here names only one of the two.
// nextAuto moves past it, and a number freed later is not picked a second time.
int64_t newNumber() {
  while (widgets.count(nextAuto) || windows.count(nextAuto)) ++nextAuto;
  return nextAuto++;
}

// Registers a widget made for window `window`; number TK_AUTO picks one.
Widget* registerWidget(int64_t number, int64_t window, WidgetKind kind, std::string_view text, int64_t flags) {
  Widget w;
  w.number = number == TK_AUTO ? newNumber() : number;
  w.window = window;
  w.kind = kind;
  // The entry is stored before the GTK widget is made, and makeGtk then fills the stored one, so
  // the callbacks it connects can find the number from the start.
  widgets[w.number] = w;
  Widget& stored = widgets[w.number];
  makeGtk(stored, text, flags);
  return &stored;
}

// ---- definitions --------------------------------------------------------

int64_t windowFlagsOf(const DialogNode& n) {
  // Turns the attribute words of a definition into WF_ bits. A word missing from the table is
  // ignored here, so a new flag needs a row in it.
  static const std::pair<const char*, int64_t> words[] = {
      {"sysmenu", WF_SYSMENU},   {"titlebar", WF_TITLEBAR},       {"resizable", WF_RESIZABLE},
      {"screencentered", WF_SCREEN_CENTERED}, {"windowcentered", WF_WINDOW_CENTERED},
      {"invisible", WF_INVISIBLE}, {"borderless", WF_BORDERLESS}, {"minimize", WF_MINIMIZE},
      {"maximize", WF_MAXIMIZE}, {"tool", WF_TOOL}};
  int64_t f = 0;
  for (auto& [word, bit] : words)
    if (n.flag(word)) f |= bit;
  return f;
}

// The same for widgets and their WG_ bits. makeGtk decides per kind which bits matter.
int64_t widgetFlagsOf(const DialogNode& n) {
  static const std::pair<const char*, int64_t> words[] = {
      {"readonly", WG_READONLY}, {"password", WG_PASSWORD}, {"center", WG_CENTER}, {"right", WG_RIGHT},
      {"border", WG_BORDER},     {"vertical", WG_VERTICAL}, {"multiselect", WG_MULTISELECT},
      {"wrap", WG_WRAP},         {"keyboard", WG_KEYBOARD}, {"bold", WG_BOLD},
      {"editable", WG_EDITABLE}, {"numeric", WG_NUMERIC}, {"reorder", WG_REORDER}};
  int64_t f = 0;
  for (auto& [word, bit] : words)
    if (n.flag(word)) f |= bit;
  return f;
}

// Reads `start,top,end,bottom`. One number counts for all four sides; with two or three the
// remaining sides keep the fallback. With a fallback of 10, "5" gives 5 5 5 5 and "1,2" gives 1 2
// 10 10. Numbers after the fourth are not read.
void applyMargin(GtkWidget* g, const std::string& margin, int fallback) {
  int m[4] = {fallback, fallback, fallback, fallback};
  if (!margin.empty()) {
    int i = 0;
    size_t start = 0;
    while (i < 4) {
      size_t p = margin.find(',', start);
      // atoi stops at the first character that is not a digit, so a part without a number counts
      // as 0.
      m[i++] = std::atoi(margin.substr(start, p == std::string::npos ? std::string::npos : p - start).c_str());
      if (p == std::string::npos) break;
      start = p + 1;
    }
    if (i == 1) m[1] = m[2] = m[3] = m[0];
  }
  gtk_widget_set_margin_start(g, m[0]);
  gtk_widget_set_margin_top(g, m[1]);
  gtk_widget_set_margin_end(g, m[2]);
  gtk_widget_set_margin_bottom(g, m[3]);
}

// Which children of a box expand: "yes" (all), "no", "equal" or an item number.
bool childExpands(const std::string& expand, size_t index) {
  if (expand.empty() || expand == "yes" || expand == "equal") return true;
  if (expand == "no") return false;
  // The definition counts its children from 1 and the code from 0: "2" lets the child at index 1
  // grow. A word that is no number reads as 0 and matches no child.
  return static_cast<size_t>(std::atoll(expand.c_str())) == index + 1;
}

// Elements that become one widget, as against containers that hold others. buildNode looks here
// first, so a new kind of leaf needs an entry here and a case in makeGtk.
const std::map<std::string, WidgetKind>& leafKinds() {
  static const std::map<std::string, WidgetKind> m = {
      {"text", WK_TEXT},         {"string", WK_STRING},       {"button", WK_BUTTON},     {"checkbox", WK_CHECKBOX},
      {"option", WK_OPTION},     {"editor", WK_EDITOR},       {"image", WK_IMAGE},       {"canvas", WK_CANVAS},
      {"list", WK_LIST},         {"listicon", WK_LISTICON},   {"tree", WK_TREE},         {"combobox", WK_COMBOBOX},
      {"progressbar", WK_PROGRESS}, {"scrollbar", WK_SCROLLBAR}, {"trackbar", WK_TRACKBAR}, {"spin", WK_SPIN}};
  return m;
}

GtkWidget* buildNode(Window& win, const DialogNode& n);

// Names hold per window; of two elements with the same name the later one wins.
void registerName(Window& win, const DialogNode& n, int64_t number) {
  std::string name = n.attr("name");
  if (!name.empty()) win.names[name] = number;
}

// Containers get a number only when the definition names them.
GtkWidget* asContainerWidget(Window& win, const DialogNode& n, GtkWidget* g) {
  // Registers the container like any other widget, with the same destroy handler, so that
  // hideWidget, resizeWidget and the rest work on it by number. An unnamed one without an id stays
  // a plain GtkWidget and only gets its size.
  if (n.has("name") || n.id >= 0) {
    int64_t number = n.id >= 0 ? n.id : newNumber();
    Widget w;
    w.number = number;
    w.window = win.number;
    w.kind = WK_CONTAINER;
    w.outer = w.inner = g;
    widgets[number] = w;
    g_object_set_data(G_OBJECT(g), "vt-widget", toPtr(number));
    g_signal_connect(g, "destroy", G_CALLBACK(onWidgetDestroy), toPtr(number));
    registerName(win, n, number);
  }
  sizeRequest(g, n.intAttr("width", -1), n.intAttr("height", -1));
  return g;
}

// Packs the children in the order of the definition. They always fill the room they get; `expand`
// decides who gets more of it when the box is larger than its content.
void packBox(GtkWidget* box, Window& win, const DialogNode& n) {
  std::string expand = n.attr("expand");
  for (size_t i = 0; i < n.children.size(); ++i) {
    GtkWidget* child = buildNode(win, n.children[i]);
    bool grow = childExpands(expand, i);
    gtk_box_pack_start(GTK_BOX(box), child, grow, TRUE, 0);
  }
  // "equal" lets all children grow and also gives them the same size, which growing alone would
  // not do.
  if (expand == "equal") gtk_box_set_homogeneous(GTK_BOX(box), TRUE);
}

// Builds the GtkWidget for one element and, by calling itself, for those below it. The result has
// no parent yet: the caller packs it where it belongs. Children are built before asContainerWidget
// registers their container, so with automatic numbers the inner ones come first.
GtkWidget* buildNode(Window& win, const DialogNode& n) {
  const std::string& e = n.element;
  auto leaf = leafKinds().find(e);
  if (leaf != leafKinds().end()) {
    // An id in the definition becomes the widget's number; -1 lets the toolkit pick one. The
    // pointer stays good while the widget lives, because the map does not move its elements.
    Widget* w = registerWidget(n.id >= 0 ? n.id : TK_AUTO, win.number, leaf->second, n.attr("text"),
                               widgetFlagsOf(n));
    registerName(win, n, w->number);
    sizeRequest(w->outer, n.intAttr("width", -1), n.intAttr("height", -1));
    if (n.has("tooltip")) gtk_widget_set_tooltip_text(w->outer, n.attr("tooltip").c_str());
    for (const DialogNode& c : n.children) {
      if (c.element == "item") gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w->inner), c.attr("text").c_str());
      if (c.element == "column") addViewColumn(*w, -1, c.attr("text"), c.intAttr("width", -1));
    }
    if (w->kind == WK_PROGRESS || w->kind == WK_SCROLLBAR || w->kind == WK_TRACKBAR || w->kind == WK_SPIN) {
      // Spin buttons, scroll bars and track bars take their limits from an adjustment. A progress
      // bar has none, so `adj` stays null and the limits are not applied.
      GtkAdjustment* adj = nullptr;
      if (w->kind == WK_SPIN) adj = gtk_spin_button_get_adjustment(GTK_SPIN_BUTTON(w->inner));
      if (w->kind == WK_SCROLLBAR || w->kind == WK_TRACKBAR) adj = gtk_range_get_adjustment(GTK_RANGE(w->inner));
      if (adj) {
        gtk_adjustment_set_lower(adj, static_cast<double>(n.intAttr("min", 0)));
        gtk_adjustment_set_upper(adj, static_cast<double>(n.intAttr("max", 100)));
      }
    }
    if (n.flag("disabled")) gtk_widget_set_sensitive(w->outer, FALSE);
    if (n.flag("invisible")) {
      // Keeps its place for a widget that the window puts there itself.
      gtk_widget_set_no_show_all(w->outer, TRUE);
      gtk_widget_hide(w->outer);
    }
    return w->outer;
  }
  if (e == "empty") {
    GtkWidget* g = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    return asContainerWidget(win, n, g);
  }
  if (e == "vbox" || e == "hbox") {
    GtkWidget* box = gtk_box_new(e == "vbox" ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL,
                                 static_cast<int>(n.intAttr("spacing", 5)));
    packBox(box, win, n);
    return asContainerWidget(win, n, box);
  }
  if (e == "singlebox" || e == "container") {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // A singlebox with content gets a margin of 10 unless the definition gives one; a plain
    // container gets 0.
    applyMargin(box, n.attr("margin"), e == "singlebox" && !n.children.empty() ? 10 : 0);
    for (const DialogNode& c : n.children) gtk_box_pack_start(GTK_BOX(box), buildNode(win, c), TRUE, TRUE, 0);
    return asContainerWidget(win, n, box);
  }
  if (e == "gridbox") {
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(grid), static_cast<guint>(n.intAttr("colspacing", 5)));
    gtk_grid_set_row_spacing(GTK_GRID(grid), static_cast<guint>(n.intAttr("rowspacing", 5)));
    // At least one column, because the search for a free cell below steps through columns and rows
    // and relies on that.
    int64_t columns = std::max<int64_t>(1, n.intAttr("columns", 2));
    std::string colexpand = n.attr("colexpand", "yes"), rowexpand = n.attr("rowexpand", "no");
    // Cells are filled row by row; a span takes the cells it covers.
    std::map<std::pair<int64_t, int64_t>, bool> taken;
    int64_t col = 0, row = 0;
    for (const DialogNode& c : n.children) {
      // Moves on to the next free cell. With two columns and a first child spanning two rows, the
      // second child goes to row 0, column 1; the third finds row 1, column 0 taken and goes to
      // row 1, column 1.
      while (taken[{row, col}]) {
        if (++col >= columns) col = 0, ++row;
      }
      // A column span cannot reach past the last column: in the second of two columns, a span of 2
      // becomes 1. Rows have no such limit, as the grid grows downwards.
      int64_t cs = std::clamp<int64_t>(c.intAttr("colspan", 1), 1, columns - col);
      int64_t rs = std::max<int64_t>(1, c.intAttr("rowspan", 1));
      GtkWidget* child = buildNode(win, c);
      bool hx = false, vx = false;
      // A child that spans several columns or rows grows as soon as one of them is to expand.
      for (int64_t k = 0; k < cs; ++k) hx = hx || childExpands(colexpand, static_cast<size_t>(col + k));
      for (int64_t k = 0; k < rs; ++k) vx = vx || childExpands(rowexpand, static_cast<size_t>(row + k));
      gtk_widget_set_hexpand(child, hx);
      gtk_widget_set_vexpand(child, vx);
      gtk_grid_attach(GTK_GRID(grid), child, static_cast<int>(col), static_cast<int>(row), static_cast<int>(cs),
                      static_cast<int>(rs));
      for (int64_t r = row; r < row + rs; ++r)
        for (int64_t k = col; k < col + cs; ++k) taken[{r, k}] = true;
    }
    return asContainerWidget(win, n, grid);
  }
  if (e == "frame") {
    GtkWidget* f = gtk_frame_new(nullptr);
    if (n.has("text")) gtk_frame_set_label_widget(GTK_FRAME(f), gtk_label_new(n.attr("text").c_str()));
    if (!n.children.empty()) gtk_container_add(GTK_CONTAINER(f), buildNode(win, n.children[0]));
    return asContainerWidget(win, n, f);
  }
  if (e == "scrollarea") {
    GtkWidget* s = gtk_scrolled_window_new(nullptr, nullptr);
    if (!n.children.empty()) gtk_container_add(GTK_CONTAINER(s), buildNode(win, n.children[0]));
    return asContainerWidget(win, n, s);
  }
  if (e == "splitter") {
    // `vertical` speaks of the dividing bar. GTK's orientation speaks of how the two halves are
    // lined up, so a vertical bar is a horizontal paned, with its halves side by side.
    GtkWidget* p = gtk_paned_new(n.flag("vertical") ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL);
    bool sideBySide = n.flag("vertical");
    // A paned has two halves, so further children of the element are not built.
    for (size_t i = 0; i < n.children.size() && i < 2; ++i) {
      GtkWidget* child = buildNode(win, n.children[i]);
      int64_t min = n.intAttr(i == 0 ? "firstmin" : "secondmin", -1);
      // The minimum counts along the direction the bar moves: the width when the halves are side
      // by side, the height otherwise. It holds because the halves are packed so that they cannot
      // shrink below their request.
      if (min > 0) gtk_widget_set_size_request(child, sideBySide ? static_cast<int>(min) : -1,
                                               sideBySide ? -1 : static_cast<int>(min));
      if (i == 0)
        gtk_paned_pack1(GTK_PANED(p), child, TRUE, FALSE);
      else
        gtk_paned_pack2(GTK_PANED(p), child, TRUE, FALSE);
    }
    GtkWidget* made = asContainerWidget(win, n, p);
    // A named splitter tells its window when the user moves it.
    if (int64_t number = fromPtr(g_object_get_data(G_OBJECT(p), "vt-widget")))
      g_signal_connect(p, "notify::position", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                         Widget* w = findWidget(fromPtr(data));
                         // setSplitterPosition raises the quiet count around its change, so a
                         // position set by the program is not reported here.
                         if (w && w->quiet == 0) pushWidget(w->number, WT_CHANGE);
                       }),
                       toPtr(number));
    return made;
  }
  if (e == "panel") {
    GtkWidget* nb = gtk_notebook_new();
    for (const DialogNode& tab : n.children) {
      // A page takes the first child of its tab; a tab without children gets an empty box, so the
      // page numbers still match the definition.
      GtkWidget* page = tab.children.empty() ? gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)
                                             : buildNode(win, tab.children[0]);
      gtk_notebook_append_page(GTK_NOTEBOOK(nb), page, gtk_label_new(tab.attr("text").c_str()));
    }
    return asContainerWidget(win, n, nb);
  }
  return gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);  // unreachable: the parse refuses other elements
}

// Repeats until its source is removed. Each firing queues another event, whether or not the one
// before has been taken.
gboolean onTimer(gpointer data) {
  auto* key = static_cast<std::pair<int64_t, int64_t>*>(data);
  Event e;
  e.event = WE_TIMER;
  e.window = key->first;
  e.timer = key->second;
  push(std::move(e));
  return G_SOURCE_CONTINUE;
}

// GLib calls it when the source is destroyed, whichever way that happens, so removing the source
// is all a caller has to do to free the pair.
void freeTimerKey(gpointer data) { delete static_cast<std::pair<int64_t, int64_t>*>(data); }

GtkTreeModel* modelOf(const Widget& w) { return w.store; }

// The item at a flat index (depth first), for lists and trees alike.
bool iterAt(GtkTreeModel* model, int64_t index, GtkTreeIter* out) {
  // A null model is answered here, so callers may pass the model of any widget, also of kinds that
  // have no store.
  if (!model || index < 0) return false;
  // A flat model can be asked for its nth row directly. In a tree the rows are counted from the
  // top until the wanted one.
  if (isFlatList(model))
    return index <= G_MAXINT && gtk_tree_model_iter_nth_child(model, out, nullptr, static_cast<gint>(index));
  struct Find {
    int64_t wanted, seen = 0;
    GtkTreeIter* out;
    bool found = false;
  } f{index, 0, out};
  // Visits the rows as a fully opened tree shows them. For A with the children A1 and A2, followed
  // by B, the indexes are A 0, A1 1, A2 2 and B 3, whether or not A is expanded.
  gtk_tree_model_foreach(
      model,
      [](GtkTreeModel*, GtkTreePath*, GtkTreeIter* it, gpointer d) -> gboolean {
        auto* f = static_cast<Find*>(d);
        // TRUE from the callback ends the walk, so rows after the wanted one are not visited.
        if (f->seen++ == f->wanted) {
          *f->out = *it;
          f->found = true;
          return TRUE;
        }
        return FALSE;
      },
      &f);
  return f.found;
}

// Counts the rows at all levels, collapsed ones included; this is one more than the last index
// iterAt accepts.
int64_t flatCount(GtkTreeModel* model) {
  if (!model) return 0;
  if (isFlatList(model)) return gtk_tree_model_iter_n_children(model, nullptr);
  int64_t n = 0;
  gtk_tree_model_foreach(
      model, [](GtkTreeModel*, GtkTreePath*, GtkTreeIter*, gpointer d) -> gboolean {
        ++*static_cast<int64_t*>(d);
        return FALSE;
      },
      &n);
  return n;
}

// The reverse of iterAt: the flat index of a path, or -1 when the path is not in the model. The
// path stays the caller's.
int64_t flatIndexOf(GtkTreeModel* model, GtkTreePath* path) {
  // In a flat model the path's only number is the index already; a deeper path cannot belong to
  // it.
  if (isFlatList(model)) return gtk_tree_path_get_depth(path) == 1 ? gtk_tree_path_get_indices(path)[0] : -1;
  struct Find {
    GtkTreePath* wanted;
    int64_t seen = 0, found = -1;
  } f{path};
  gtk_tree_model_foreach(
      model,
      [](GtkTreeModel*, GtkTreePath* p, GtkTreeIter*, gpointer d) -> gboolean {
        auto* f = static_cast<Find*>(d);
        if (gtk_tree_path_compare(p, f->wanted) == 0) {
          f->found = f->seen;
          return TRUE;
        }
        ++f->seen;
        return FALSE;
      },
      &f);
  return f.found;
}

// Writes a colour as the text GTK and CSS read. The number holds red in its lowest byte, then
// green, then blue, so 0xff8000 becomes #0080ff. A negative number means no colour and gives an
// empty text.
std::string colourText(int64_t bgr) {
  if (bgr < 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<unsigned>(bgr & 0xff),
                static_cast<unsigned>((bgr >> 8) & 0xff), static_cast<unsigned>((bgr >> 16) & 0xff));
  return buf;
}

}  // namespace

// ---- the GUI thread ----------------------------------------------------------

bool toolkitReady() { return ready.load(); }
// `ready` is asked first: before toolkitAdopt there is no GUI thread and the answer is false for
// every caller.
bool onGuiThread() { return ready.load() && std::this_thread::get_id() == guiThread; }
namespace {
// Only ever compared with an earlier value of itself, so relaxed ordering is enough: nothing else
// is published through it.
std::atomic<uint64_t> windowSystemEvents{0};
}  // namespace

void toolkitAdopt() {
  // The calling thread becomes the GUI thread. The id has to be written before `ready` turns true,
  // since onGuiThread may be asked from other threads.
  guiThread = std::this_thread::get_id();
  ready = true;
  // A request to end the program (a signal) wakes whatever wait the GUI
  // thread is in; the loops then learn it from waitWindowEvent.
  static const bool watched = [] {
    // The initialiser of a static runs once, so adopting again does not add a second watch on the
    // same descriptor.
    const int fd = appState.quitFlag.requestWaker().fd();
    if (fd >= 0)
      g_unix_fd_add(
          fd, G_IO_IN,
          [](gint, GIOCondition, gpointer) -> gboolean {
            (void)appState.quitFlag.requestWaker().clear();
            // The watch stays for the next request. The waker is cleared in the callback because a
            // descriptor left readable would make GLib dispatch it again at once, over and over.
            return G_SOURCE_CONTINUE;
          },
          nullptr);
    return true;
  }();
  (void)watched;
  // Every event of the window system passes here on its way to GTK: counted,
  // so that a loop woken by something else (a timer) knows that nothing on
  // screen or under the pointer changed.
  gdk_event_handler_set(
      [](GdkEvent* event, gpointer) {
        // Installing a handler replaces GDK's own way to GTK, so gtk_main_do_event must be called
        // for the event; without that the windows would not react at all.
        windowSystemEvents.fetch_add(1, std::memory_order_relaxed);
        gtk_main_do_event(event);
      },
      nullptr, nullptr);
}

// A growing number to compare with one read earlier: equal means no window system event came in
// between.
uint64_t windowEventSerial() { return windowSystemEvents.load(std::memory_order_relaxed); }

// ---- events -------------------------------------------------------------------

// Waits for the user are real time, whatever clock the program's own rules
// run on (a test's fake clock must not stop the windows from answering).
static int64_t guiWaitMs() {
  // A steady clock, so setting the system time neither shortens nor lengthens a wait. The value
  // has no meaning by itself; only differences between two readings do.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
// Counts nested holds: after two calls with true it takes two with false before input passes
// again.
int64_t inputHolds = 0;  // GUI thread only
// Close requests, timers, moves, size changes and posted events are not in this list and still get
// through a hold.
bool isUserInput(int64_t event) {
  return event == WE_WIDGET || event == WE_MENU || event == WE_DROP || event == WE_TRAY;
}
}  // namespace

void holdWindowInput(bool hold) {
  if (!onGuiThread()) return;
  // A release without a matching hold stays at 0 instead of leaving a debt that would cancel the
  // next hold.
  inputHolds = hold ? inputHolds + 1 : std::max<int64_t>(0, inputHolds - 1);
}

// The heart of the event loop. `ms` below 0 waits until an event comes, 0 only looks, and a
// positive value waits at most that long. The answer is the event's kind, with its details in
// `current`; WE_NONE means nothing came or that held input was dropped. A wait that runs out
// leaves `current` as it was. On a thread other than the GUI's it answers WE_NONE at once.
int64_t waitWindowEvent(int64_t ms) {
  if (!onGuiThread()) return WE_NONE;
  // Looked at before the queue, so events still waiting are not handed out once the end was asked
  // for.
  if (appState.quitFlag.requested()) {
    // Asked to end from outside: nobody answers the windows any more. The
    // pause keeps a loop that does not know the request from spinning.
    if (ms != 0) g_usleep(static_cast<gulong>(1000 * (ms < 0 ? 10 : std::min<int64_t>(ms, 10))));
    current = Event{};
    current.event = WE_QUIT;
    return WE_QUIT;
  }
  // Fixed once for the whole call. Resize events answered in the loop below do not extend the
  // wait.
  const int64_t deadline = guiWaitMs() + (ms < 0 ? 0 : ms);
  Event e;
  for (;;) {
    while (!popEvent(&e)) {
      // Goes through the branch at the top, which fills `current` for WE_QUIT; with 0 it does so
      // without the pause.
      if (appState.quitFlag.requested()) return waitWindowEvent(0);  // it came while waiting
      if (ms == 0) {
        // No wait: let GTK turn what is already there into events, once.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (!popEvent(&e)) return WE_NONE;
        break;
      }
      // Worked out anew in each round, because an iteration may end after dispatching something
      // that queued no event. Of a wait of 100 ms with 30 gone, 70 are left.
      int64_t left = deadline - guiWaitMs();
      if (ms > 0 && left <= 0) return WE_NONE;
      // The timeout's only job is to end the blocking iteration below. It writes to this variable,
      // so the source must be gone before the variable is.
      bool fired = false;
      guint source = 0;
      if (ms > 0)
        source = g_timeout_add(static_cast<guint>(left), [](gpointer d) -> gboolean {
          *static_cast<bool*>(d) = true;
          return G_SOURCE_REMOVE;
        }, &fired);
      g_main_context_iteration(nullptr, TRUE);
      // A source that fired has removed itself, and GLib complains about removing an id it no
      // longer knows; hence the flag.
      if (source && !fired) g_source_remove(source);
    }
    if (e.event != kWidgetResized) break;
    // Answered here, whichever loop runs (a modal dialog's over a window
    // whose grid or buttons grew): the caller never sees it.
    Widget* w = findWidget(e.widget);
    // Widget and handler are looked up when the event is taken: the widget may have gone or its
    // handler been cleared since the event was queued. The handler is copied so that it can
    // replace itself while it runs.
    if (WidgetHandler handler = w ? w->resized : nullptr) {
      // An event loop inside the handler would overwrite `current`, while a caller further up may
      // still be reading the event it took before.
      Event keep = std::move(current);
      handler();
      current = std::move(keep);
    }
  }
  // Held input has already left the queue, so it is discarded and not delivered after the hold.
  // The caller gets WE_NONE, possibly well before its time is up.
  if (inputHolds > 0 && isUserInput(e.event)) {
    current = Event{};
    return WE_NONE;
  }
  current = std::move(e);
  if (current.event == WE_WIDGET) {
    WidgetHandler handler;
    // A binding for the exact type wins; only without one is the widget's binding for type -1
    // used. At most one handler runs for an event.
    auto it = bindings.find({current.widget, current.type});
    if (it == bindings.end()) it = bindings.find({current.widget, -1});
    // Copied out of the map, because the handler may unbind itself or destroy its widget, which
    // erases the entry it was started from.
    if (it != bindings.end()) handler = it->second;
    if (handler) {
      // The handler may run loops of its own; the caller still sees this event.
      Event keep = current;
      handler();
      current = std::move(keep);
    }
  }
  return current.event;
}

// The getters describe the event waitWindowEvent took last, and answer the same until it takes
// another.
int64_t eventWindow() { return current.window; }
int64_t eventWidget() { return current.widget; }
int64_t eventType() { return current.type; }
int64_t eventMenu() { return current.menu; }
int64_t eventTimer() { return current.timer; }
int64_t eventDropKind() { return current.dropKind; }
// A reference into `current`, like the drop text below: a caller that goes on waiting for events
// must copy it first.
const std::vector<std::string>& eventDropFiles() { return current.dropFiles; }
const std::string& eventDropText() { return current.dropText; }
int64_t eventPointerX() { return current.x; }
int64_t eventPointerY() { return current.y; }
int64_t eventKey() { return current.key; }
int64_t eventData() { return current.data; }
int64_t eventModifiers() { return current.modifiers; }

// Queues an event of the program's own. It touches only the locked queue and no widget, so it also
// serves threads other than the GUI's, and the wake-up in push ends a wait there. The numbers are
// not checked.
int64_t postWindowEvent(int64_t event, int64_t window, int64_t widget, int64_t type, int64_t data) {
  Event e;
  e.event = event;
  e.window = window;
  e.widget = widget;
  e.type = type;
  e.data = data;
  // A menu event is read through eventMenu, so the number is given there as well as in the data.
  if (event == WE_MENU) e.menu = data;
  push(std::move(e));
  return 0;
}

// One handler per widget and type: binding again replaces the one before. A type of -1 catches the
// types without a binding of their own. For an unknown widget nothing is stored.
void bindWidgetEvent(int64_t widget, int64_t type, WidgetHandler handler) {
  if (!findWidget(widget)) return;
  bindings[{widget, type}] = std::move(handler);
}

void unbindWidgetEvent(int64_t widget, int64_t type) { bindings.erase({widget, type}); }

// Sets the handler that is told of the widget's new sizes; an empty one ends the reports. The
// widget's size is read by the handler itself, with widgetWidth and widgetHeight.
void onWidgetResize(int64_t widget, WidgetHandler handler) {
  Widget* w = findWidget(widget);
  if (!w) return;
  // The signal is connected at most once per widget, however often the handler changes; a second
  // connection would only repeat the work.
  if (!w->allocWatched && handler) {
    g_signal_connect(w->outer, "size-allocate", G_CALLBACK(onSizeAllocate), toPtr(widget));
    w->allocWatched = true;
  }
  w->resized = std::move(handler);
  // Forgets the size last reported, so that the new handler also hears of a size the former one
  // already knew.
  w->allocW = w->allocH = -1;
  // A widget laid out already gets its present size answered too.
  if (w->resized && gtk_widget_get_allocated_width(w->outer) > 1) {
    // GTK gives a widget the size 1 before its first layout, hence the test above. The present
    // size goes through the same path as a new one and is answered later, in the event loop.
    GtkAllocation a{};
    gtk_widget_get_allocation(w->outer, &a);
    onSizeAllocate(w->outer, &a, toPtr(widget));
  }
}

// Lets GTK work off what is pending, such as redraws, without taking events from the queue; those
// the callbacks add wait for waitWindowEvent. The limit of 1000 rounds keeps a steady stream of
// events from holding the caller here.
void pumpWindowEvents() {
  if (!onGuiThread()) return;
  for (int i = 0; i < 1000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

// Discards the window's queued moves and size changes until a round finds none, for at most about
// a second, and tells how many went. If the first round drops three and the second none, the
// answer is 3.
int64_t dropMoveAndSizeEvents(int64_t window) {
  if (!onGuiThread()) return 0;
  const int64_t deadline = guiWaitMs() + 1000;
  int64_t dropped = 0;
  for (;;) {
    // What GTK has ready is queued first; only the burst's own events go, so
    // a click that lands meanwhile is still there for the caller's loop.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    size_t gone = 0;
    {
      // Held only for the removal, not while GTK runs above, since the callbacks there take the
      // same lock in push.
      std::lock_guard<std::mutex> lock(queueMutex);
      gone = std::erase_if(queue, [window](const Event& e) {
        return (e.event == WE_MOVE || e.event == WE_SIZE) && e.window == window;
      });
    }
    dropped += static_cast<int64_t>(gone);
    if (gone == 0 || guiWaitMs() >= deadline) return dropped;
    g_usleep(1000);  // the burst goes on: its next event comes within a moment
  }
}

// Takes and discards events until 1 ms passes without one, the end is requested or a second is
// over. The events go through waitWindowEvent, so bound handlers still run for them. WE_USER is
// only a start value that lets the loop begin.
int64_t KillWindowEvents() {
  int64_t deadline = guiWaitMs() + 1000;
  VLOG(LL_FLOW, "Killing windowevents until " + std::to_string(deadline));
  for (int64_t event = WE_USER; guiWaitMs() < deadline && event != WE_NONE && event != WE_QUIT;)
    event = waitWindowEvent(1);
  VLOG(LL_FLOW, "Done killing windowevents");
  return 0;
}

// Starts a repeating timer for the window, or replaces the one of that number; 0 or less only
// stops it.
void setWindowTimer(int64_t window, int64_t timer, int64_t ms) {
  Window* w = findWindow(window);
  if (!w) return;
  auto it = w->timers.find(timer);
  if (it != w->timers.end()) {
    // Removing the source also frees its key through freeTimerKey. WE_TIMER events it queued
    // before remain in the queue.
    g_source_remove(it->second);
    w->timers.erase(it);
  }
  if (ms > 0)
    w->timers[timer] = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), onTimer,
                                          new std::pair<int64_t, int64_t>(window, timer), freeTimerKey);
}

// ---- windows ---------------------------------------------------------------

int64_t openWindow(int64_t number, int64_t x, int64_t y, int64_t w, int64_t h, std::string_view title,
                   int64_t flags, int64_t parent) {
  if (!onGuiThread()) return 0;
  if (number == TK_AUTO) number = newNumber();
  if (number <= 0) return 0;
  // Opening a number that is in use closes the old window with all its widgets first, so the
  // number does not point to two windows.
  if (findWindow(number)) closeWindow(number);
  Window win;
  win.number = number;
  win.win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win.win), std::string(title).c_str());
  gtk_window_set_resizable(GTK_WINDOW(win.win), (flags & WF_RESIZABLE) != 0);
  gtk_window_set_decorated(GTK_WINDOW(win.win), !(flags & WF_BORDERLESS));
  if (flags & WF_TOOL) gtk_window_set_type_hint(GTK_WINDOW(win.win), GDK_WINDOW_TYPE_HINT_UTILITY);
  if (flags & WF_NOFOCUS) {
    gtk_window_set_accept_focus(GTK_WINDOW(win.win), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(win.win), FALSE);
  }
  Window* p = findWindow(parent);
  // A child window stays above its parent. An unknown parent is no error; the window then opens on
  // its own.
  if (p) gtk_window_set_transient_for(GTK_WINDOW(win.win), GTK_WINDOW(p->win));
  if (flags & WF_SCREEN_CENTERED) gtk_window_set_position(GTK_WINDOW(win.win), GTK_WIN_POS_CENTER);
  if ((flags & WF_WINDOW_CENTERED) && p)
    gtk_window_set_position(GTK_WINDOW(win.win), GTK_WIN_POS_CENTER_ON_PARENT);
  if (!(flags & (WF_SCREEN_CENTERED | WF_WINDOW_CENTERED)) && x != -1 && y != -1)
    gtk_window_move(GTK_WINDOW(win.win), static_cast<int>(x), static_cast<int>(y));
  // A default size only matters for a resizable window; a fixed one takes its size from the
  // request on the layout below.
  if (flags & WF_RESIZABLE)
    gtk_window_set_default_size(GTK_WINDOW(win.win), static_cast<int>(w), static_cast<int>(h));
  win.overlay = gtk_overlay_new();
  win.layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // A window without a definition keeps its given inner size.
  gtk_widget_set_size_request(win.layout, static_cast<int>(w), static_cast<int>(h));
  gtk_container_add(GTK_CONTAINER(win.overlay), win.layout);
  gtk_container_add(GTK_CONTAINER(win.win), win.overlay);
  // The overlay asks this handler for the rectangle of each free-placed child whenever it lays
  // them out.
  g_signal_connect(win.overlay, "get-child-position", G_CALLBACK(onChildPosition), nullptr);
  g_signal_connect(win.win, "delete-event", G_CALLBACK(onDelete), toPtr(number));
  g_signal_connect(win.win, "configure-event", G_CALLBACK(onConfigure), toPtr(number));
  g_signal_connect(win.win, "key-press-event", G_CALLBACK(onWindowKey), toPtr(number));
  gtk_widget_show_all(win.overlay);
  // The record is copied into the map. From here on the stored one counts, and changes to `win`
  // would be lost.
  windows[number] = win;
  creationWindow = number;
  // Minimise and maximise are the title bar's buttons, offered to the user;
  // the window itself opens in its normal state at its given size.
  int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
  if (flags & WF_RESIZABLE) functions |= GDK_FUNC_RESIZE;
  if (flags & WF_MINIMIZE) functions |= GDK_FUNC_MINIMIZE;
  if (flags & WF_MAXIMIZE) functions |= GDK_FUNC_MAXIMIZE;
  // The GdkWindow the functions are set on exists only once the widget is realized, so it waits
  // for that signal and runs after GTK's own handler. The bits travel inside the data pointer and
  // need no memory.
  g_signal_connect_after(windows[number].win, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                           gdk_window_set_functions(gtk_widget_get_window(widget),
                                                    static_cast<GdkWMFunction>(fromPtr(data)));
                         }),
                         toPtr(functions));
  // Shown last, when signals, size and place are all set. dialogOpen always asks for an invisible
  // window and shows it itself after filling it.
  if (!(flags & WF_INVISIBLE)) gtk_widget_show(windows[number].win);
  return number;
}

// Ends a window in a fixed order: first its timers, then the record, then the GTK widgets. An
// unknown number does nothing. Events already queued for the window stay in the queue.
void closeWindow(int64_t window) {
  Window* w = findWindow(window);
  if (!w) return;
  for (auto& [id, source] : w->timers) g_source_remove(source);
  GtkWidget* gw = w->win;
  // The record goes before the destroy, so signals GTK emits while taking the window down find no
  // window and queue nothing for it.
  windows.erase(window);
  if (creationWindow == window) creationWindow = 0;
  gtk_widget_destroy(gw);  // the widgets' destroy handlers forget them
  // Clears whatever entries of the window are still registered after the destroy handlers ran.
  for (auto it = widgets.begin(); it != widgets.end();)
    it = it->second.window == window ? widgets.erase(it) : std::next(it);
  // Gone from the screen now, even when no event loop runs for a while after.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

bool isWindow(int64_t window) { return findWindow(window) != nullptr; }
// Chooses where createWidget puts its widgets from now on. An unknown window leaves the choice as
// it was.
void useWidgetWindow(int64_t window) {
  if (findWindow(window)) creationWindow = window;
}
int64_t currentWidgetWindow() { return findWindow(creationWindow) ? creationWindow : 0; }
void hideWindow(int64_t window, bool hide) {
  if (Window* w = findWindow(window)) {
    if (hide)
      gtk_widget_hide(w->win);
    else
      gtk_widget_show(w->win);
  }
}
void minimizeWindow(int64_t window, bool minimize) {
  Window* w = findWindow(window);
  if (!w) return;
  if (minimize)
    gtk_window_iconify(GTK_WINDOW(w->win));
  else
    gtk_window_deiconify(GTK_WINDOW(w->win));
}
// A window that was never shown has no GdkWindow and does not count as minimized.
bool windowMinimized(int64_t window) {
  Window* w = findWindow(window);
  GdkWindow* g = w ? gtk_widget_get_window(w->win) : nullptr;
  return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
}
bool windowVisible(int64_t window) {
  Window* w = findWindow(window);
  return w && gtk_widget_get_visible(w->win);
}
// Adds pointer motion to what the window listens for and keeps the other events of its mask. The
// motions then pass the handler of toolkitAdopt and move windowEventSerial on.
void watchPointer(int64_t window) {
  Window* w = findWindow(window);
  if (!w) return;
  gtk_widget_add_events(w->win, GDK_POINTER_MOTION_MASK);
  if (GdkWindow* g = gtk_widget_get_window(w->win))
    gdk_window_set_events(g, static_cast<GdkEventMask>(gdk_window_get_events(g) | GDK_POINTER_MOTION_MASK));
}
void disableWindow(int64_t window, bool disable) {
  if (Window* w = findWindow(window)) gtk_widget_set_sensitive(w->win, !disable);
}
void setActiveWindow(int64_t window) {
  if (Window* w = findWindow(window)) gtk_window_present(GTK_WINDOW(w->win));
}
// The size of the display's first monitor, not of all of them together. On false the two outputs
// keep their values.
bool desktopSize(int64_t* width, int64_t* height) {
  GdkDisplay* display = onGuiThread() ? gdk_display_get_default() : nullptr;
  GdkMonitor* monitor = display ? gdk_display_get_monitor(display, 0) : nullptr;
  if (!monitor) return false;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  *width = area.width;
  *height = area.height;
  return true;
}
void stickyWindow(int64_t window, bool above) {
  if (Window* w = findWindow(window)) gtk_window_set_keep_above(GTK_WINDOW(w->win), above);
}
// Moves and resizes, where -1 keeps that value. A width of 800 with -1 for the rest reads the
// present height, resizes to 800 by that height and leaves the place alone.
void resizeWindow(int64_t window, int64_t x, int64_t y, int64_t w, int64_t h) {
  Window* win = findWindow(window);
  if (!win) return;
  // The current place and size are read only for a value that is kept:
  // asking a window not yet shown where it is makes GTK style and measure
  // every widget in it, which then happens again as it is shown.
  int cx = 0, cy = 0, cw = 0, ch = 0;
  if ((x != -1) != (y != -1)) gtk_window_get_position(GTK_WINDOW(win->win), &cx, &cy);
  if ((w != -1) != (h != -1)) gtk_window_get_size(GTK_WINDOW(win->win), &cw, &ch);
  if (x != -1 || y != -1)
    gtk_window_move(GTK_WINDOW(win->win), x != -1 ? static_cast<int>(x) : cx, y != -1 ? static_cast<int>(y) : cy);
  if (w != -1 || h != -1) {
    int nw = w != -1 ? static_cast<int>(w) : cw, nh = h != -1 ? static_cast<int>(h) : ch;
    // The size given at opening is a request on the layout and so a lower limit. It has to go, or
    // the window could not become smaller than it was opened.
    gtk_widget_set_size_request(win->layout, -1, -1);
    gtk_window_resize(GTK_WINDOW(win->win), nw, nh);
  }
}
// Before the first layout GTK reports a width of 1; the answer is then the size requested for the
// layout, which openWindow set. windowHeight does the same.
int64_t windowWidth(int64_t window) {
  Window* w = findWindow(window);
  if (!w) return 0;
  int width = gtk_widget_get_allocated_width(w->overlay);
  if (width <= 1) gtk_widget_get_size_request(w->layout, &width, nullptr);
  return width;
}
int64_t windowHeight(int64_t window) {
  Window* w = findWindow(window);
  if (!w) return 0;
  int height = gtk_widget_get_allocated_height(w->overlay);
  if (height <= 1) gtk_widget_get_size_request(w->layout, nullptr, &height);
  return height;
}
// Either output may be null when only the other is wanted; an unknown window gives 0 and 0.
void windowPlace(int64_t window, int64_t* x, int64_t* y) {
  Window* w = findWindow(window);
  int px = 0, py = 0;
  if (w) gtk_window_get_position(GTK_WINDOW(w->win), &px, &py);
  if (x) *x = px;
  if (y) *y = py;
}
int64_t windowX(int64_t window) {
  int64_t x = 0;
  windowPlace(window, &x, nullptr);
  return x;
}
int64_t windowY(int64_t window) {
  int64_t y = 0;
  windowPlace(window, nullptr, &y);
  return y;
}
GtkWidget* windowHandle(int64_t window) {
  Window* w = findWindow(window);
  return w ? w->win : nullptr;
}
// Where the window's content begins on the screen, without the title bar. False while the window
// has no GdkWindow, and the outputs are then untouched.
bool windowClientOrigin(int64_t window, int64_t* x, int64_t* y) {
  Window* w = findWindow(window);
  GdkWindow* gw = w ? gtk_widget_get_window(w->win) : nullptr;
  if (!gw) return false;
  int ox = 0, oy = 0;
  gdk_window_get_origin(gw, &ox, &oy);
  *x = ox;
  *y = oy;
  return true;
}
// Only the program's own windows are asked; 0 when another program has the focus.
int64_t activeWindow() {
  for (auto& [n, w] : windows)
    if (gtk_window_is_active(GTK_WINDOW(w.win))) return n;
  return 0;
}

// ---- widgets ---------------------------------------------------------------

int64_t createWidget(int64_t number, WidgetKind kind, int64_t x, int64_t y, int64_t w, int64_t h,
                     std::string_view text, int64_t flags) {
  // Makes a widget in the window chosen last. A number already used in that window replaces the
  // widget it names, in the same place where possible; other widgets go to the free layer at x and
  // y. The answer is the number, or 0 when there is no window or the number does not fit.
  Window* win = findWindow(creationWindow);
  if (!win) return 0;
  GtkWidget* replaced = nullptr;
  bool wasFree = false;  // a free-layer widget made anew stays on that layer
  if (number != TK_AUTO) {
    if (number <= 0) return 0;
    if (Widget* old = findWidget(number)) {
      if (old->window != win->number) {
        VLOG(LL_WARN, "widget number " + std::to_string(number) + " belongs to another window");
        return 0;
      }
      replaced = old->outer;
      wasFree = old->free;
      // The old GtkWidget is destroyed only further down, when its number already belongs to the
      // new widget. Left connected, its destroy handler would then remove the new entry.
      g_signal_handlers_disconnect_by_func(replaced, reinterpret_cast<gpointer>(onWidgetDestroy), toPtr(number));
      // With that handler disconnected, its work has to be done here: the store's reference is
      // released and the entry with its bindings is dropped.
      if (old->store) g_object_unref(old->store);
      forgetWidget(number);
    }
  }
  Widget* made = registerWidget(number, win->number, kind, text, flags);
  int64_t n = made->number;
  GtkWidget* outer = made->outer;
  sizeRequest(outer, w, h);
  // A free widget's parent is the overlay, which is itself a GtkBin and already holds the layout.
  // takePlace would treat it as a container to refill, so free widgets do not go that way.
  if (replaced && !wasFree && takePlace(replaced, outer)) {
    gtk_widget_show_all(outer);
    return n;
  }
  if (replaced) gtk_widget_destroy(replaced);
  made = findWidget(n);
  // The rectangle has to be complete before the widget joins the overlay, since onChildPosition
  // reads it from here.
  made->free = true;
  made->freeX = x;
  made->freeY = y;
  made->freeW = w;
  made->freeH = h;
  gtk_overlay_add_overlay(GTK_OVERLAY(win->overlay), outer);
  gtk_widget_show_all(outer);
  return n;
}

// The destroy handler does the rest: it releases the store and forgets the number and its
// bindings.
void freeWidget(int64_t widget) {
  if (Widget* w = findWidget(widget)) gtk_widget_destroy(w->outer);
}
bool isWidget(int64_t widget) { return findWidget(widget) != nullptr; }
// The working widget, not the scrolled window or event box around it. The caller gets no reference
// of its own.
GtkWidget* widgetHandle(int64_t widget) {
  Widget* w = findWidget(widget);
  return w ? w->inner : nullptr;
}
int64_t widgetWindow(int64_t widget) {
  Widget* w = findWidget(widget);
  return w ? w->window : 0;
}

// Sets the text in whatever way the kind shows it. Kinds without a text, such as lists or sliders,
// ignore the call.
void setWidgetText(int64_t widget, std::string_view text) {
  Widget* w = findWidget(widget);
  if (!w) return;
  std::string t(text);
  // The `changed` signals fire inside the setters below and see the raised count. At the end the
  // widget is looked up once more before the count is lowered, in case a signal removed it.
  ++w->quiet;
  switch (w->kind) {
    case WK_TEXT:
      setLabelText(w->inner, t);
      break;
    case WK_STRING:
      setFieldText(w->inner, t);
      break;
    case WK_BUTTON:
    case WK_CHECKBOX:
    case WK_OPTION:
      gtk_button_set_label(GTK_BUTTON(w->inner), t.c_str());
      break;
    case WK_EDITOR:
      setFieldText(w->inner, t);
      break;
    case WK_COMBOBOX:
      // Only a combo box with an entry holds a text of its own.
      if (gtk_combo_box_get_has_entry(GTK_COMBO_BOX(w->inner)))
        gtk_entry_set_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(w->inner))), t.c_str());
      break;
    case WK_FRAME:
      gtk_frame_set_label_widget(GTK_FRAME(w->inner), gtk_label_new(t.c_str()));
      break;
    case WK_PROGRESS:
      gtk_progress_bar_set_text(GTK_PROGRESS_BAR(w->inner), t.c_str());
      // A progress bar shows its text only when told to, and with an empty text it goes back to
      // the bare bar.
      gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(w->inner), !t.empty());
      break;
    default:
      break;
  }
  if (Widget* again = findWidget(widget)) --again->quiet;
}

// For a list or tree this is the first column of the selected row; without a selection widgetState
// gives -1 and the text is empty. Kinds without a text also give an empty one.
std::string widgetText(int64_t widget) {
  Widget* w = findWidget(widget);
  if (!w) return "";
  switch (w->kind) {
    case WK_TEXT:
      return gtk_label_get_text(GTK_LABEL(w->inner));
    case WK_STRING:
      return gtk_entry_get_text(GTK_ENTRY(w->inner));
    case WK_BUTTON:
    case WK_CHECKBOX:
    case WK_OPTION: {
      const char* l = gtk_button_get_label(GTK_BUTTON(w->inner));
      return l ? l : "";
    }
    case WK_EDITOR: {
      GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w->inner));
      GtkTextIter a, b;
      gtk_text_buffer_get_bounds(buf, &a, &b);
      gchar* s = gtk_text_buffer_get_text(buf, &a, &b, TRUE);
      std::string out = s ? s : "";
      g_free(s);
      return out;
    }
    case WK_COMBOBOX: {
      gchar* s = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(w->inner));
      std::string out = s ? s : "";
      g_free(s);
      return out;
    }
    case WK_LIST:
    case WK_LISTICON:
    case WK_TREE:
      return widgetItemText(widget, widgetState(widget), 0);
    default:
      return "";
  }
}

// What `state` means depends on the kind: 0 or 1 for a check box, a percentage for a progress bar,
// the value for sliders and spin buttons, and the index of the chosen row or item for lists, trees
// and combo boxes.
void setWidgetState(int64_t widget, int64_t state) {
  Widget* w = findWidget(widget);
  if (!w) return;
  ++w->quiet;
  switch (w->kind) {
    case WK_CHECKBOX:
    case WK_OPTION:
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w->inner), state != 0);
      break;
    case WK_PROGRESS:
      // Percent to GTK's fraction: 40 becomes 0.4, and values below 0 or above 100 are held at the
      // ends.
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w->inner), std::clamp<double>(state / 100.0, 0.0, 1.0));
      break;
    case WK_SCROLLBAR:
    case WK_TRACKBAR:
      gtk_range_set_value(GTK_RANGE(w->inner), static_cast<double>(state));
      break;
    case WK_SPIN:
      gtk_spin_button_set_value(GTK_SPIN_BUTTON(w->inner), static_cast<double>(state));
      break;
    case WK_COMBOBOX:
      gtk_combo_box_set_active(GTK_COMBO_BOX(w->inner), static_cast<int>(state));
      break;
    case WK_LIST:
    case WK_LISTICON:
    case WK_TREE: {
      GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(w->inner));
      GtkTreeIter it;
      // A negative or unknown index clears the selection.
      if (state < 0 || !iterAt(modelOf(*w), state, &it)) {
        gtk_tree_selection_unselect_all(sel);
      } else {
        GtkTreePath* path = gtk_tree_model_get_path(modelOf(*w), &it);
        // The parents are opened first, since a row inside a collapsed branch has no place on the
        // screen the cursor could go to.
        gtk_tree_view_expand_to_path(GTK_TREE_VIEW(w->inner), path);
        gtk_tree_view_set_cursor(GTK_TREE_VIEW(w->inner), path, nullptr, FALSE);
        gtk_tree_path_free(path);
      }
      break;
    }
    default:
      break;
  }
  if (Widget* again = findWidget(widget)) --again->quiet;
}

// The counterpart of setWidgetState, in the same units. -1 stands for no selection in a list, tree
// or combo box, and also for an unknown widget.
int64_t widgetState(int64_t widget) {
  Widget* w = findWidget(widget);
  if (!w) return -1;
  switch (w->kind) {
    case WK_CHECKBOX:
    case WK_OPTION:
      return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w->inner)) ? 1 : 0;
    case WK_PROGRESS:
      // Rounded, because a percentage stored as a fraction need not come back whole: 0.29 times
      // 100 is slightly below 29 in floating point and would be cut to 28.
      return static_cast<int64_t>(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w->inner)) * 100.0 + 0.5);
    case WK_SCROLLBAR:
    case WK_TRACKBAR:
      return static_cast<int64_t>(gtk_range_get_value(GTK_RANGE(w->inner)));
    case WK_SPIN:
      return gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(w->inner));
    case WK_COMBOBOX:
      return gtk_combo_box_get_active(GTK_COMBO_BOX(w->inner));
    case WK_LIST:
    case WK_LISTICON:
    case WK_TREE: {
      GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(w->inner));
      // With multiple selection only the first selected row counts. GTK hands over the list
      // together with its paths, so both are freed below.
      GList* rows = gtk_tree_selection_get_selected_rows(sel, nullptr);
      int64_t index = -1;
      if (rows) index = flatIndexOf(modelOf(*w), static_cast<GtkTreePath*>(rows->data));
      g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
      return index;
    }
    default:
      return 0;
  }
}

// Raises the quiet count, because `notify::position` also fires for a position set by the program.
// Does nothing for a widget that is not a splitter.
void setSplitterPosition(int64_t widget, int64_t position) {
  Widget* w = findWidget(widget);
  if (!w || !GTK_IS_PANED(w->inner)) return;
  ++w->quiet;
  gtk_paned_set_position(GTK_PANED(w->inner), static_cast<int>(position));
  --w->quiet;
}
int64_t splitterPosition(int64_t widget) {
  Widget* w = findWidget(widget);
  return w && GTK_IS_PANED(w->inner) ? gtk_paned_get_position(GTK_PANED(w->inner)) : 0;
}

// Finds a column by the number the program knows it under. GTK's own order changes as the user
// drags columns, so the index stored by addViewColumn is compared instead of the place. Null when
// there is none.
GtkTreeViewColumn* viewColumn(GtkTreeView* view, int index) {
  GList* cols = gtk_tree_view_get_columns(view);
  GtkTreeViewColumn* found = nullptr;
  for (GList* l = cols; l && !found; l = l->next)
    if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(l->data), kColumnIndexKey)) == index)
      found = GTK_TREE_VIEW_COLUMN(l->data);
  g_list_free(cols);
  return found;
}

void setWidgetColumnWidth(int64_t widget, int64_t column, int64_t width) {
  Widget* w = findWidget(widget);
  if (!w || !GTK_IS_TREE_VIEW(w->inner)) return;
  GtkTreeViewColumn* col = viewColumn(GTK_TREE_VIEW(w->inner), static_cast<int>(column));
  if (!col || width <= 0) return;
  gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(col, static_cast<int>(width));
}
void removeWidgetColumns(int64_t widget) {
  Widget* w = findWidget(widget);
  if (!w || !GTK_IS_TREE_VIEW(w->inner)) return;
  while (GtkTreeViewColumn* col = gtk_tree_view_get_column(GTK_TREE_VIEW(w->inner), 0))
    gtk_tree_view_remove_column(GTK_TREE_VIEW(w->inner), col);
  // Starting at 0 again makes the next column added show the first text column. The rows and their
  // texts stay in the store.
  w->columns = 0;
}
void setFixedRowHeights(int64_t widget) {
  Widget* w = findWidget(widget);
  if (!w || !GTK_IS_TREE_VIEW(w->inner)) return;
  // Fixed heights need fixed columns; one that sized itself takes the room left.
  GList* cols = gtk_tree_view_get_columns(GTK_TREE_VIEW(w->inner));
  for (GList* l = cols; l; l = l->next) {
    auto* col = GTK_TREE_VIEW_COLUMN(l->data);
    if (gtk_tree_view_column_get_sizing(col) != GTK_TREE_VIEW_COLUMN_FIXED) {
      gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
      gtk_tree_view_column_set_fixed_width(col, 50);
      gtk_tree_view_column_set_expand(col, TRUE);
    }
  }
  g_list_free(cols);
  // GTK requires fixed sizing of all columns before this mode is switched on, hence the loop
  // above. The same holds for columns added later, so they need a width above 0.
  gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(w->inner), TRUE);
}
// Colours one widget through a small style sheet; a negative colour leaves that side to the theme.
// With red as front and no back the sheet reads: color: #ff0000.
void setWidgetColours(int64_t widget, int64_t front, int64_t back) {
  Widget* w = findWidget(widget);
  if (!w) return;
  std::string css = "* {";
  if (front >= 0) css += " color: " + colourText(front) + ";";
  if (back >= 0) css += " background-color: " + colourText(back) + ";";
  css += " }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  GtkWidget* targets[2] = {w->outer, w->inner};
  for (GtkWidget* t : targets) {
    // A provider added to one style context affects that widget alone and not its children, so a
    // wrapped widget needs it on both `outer` and `inner`. The priority lies one above that of
    // application-wide style sheets.
    gtk_style_context_add_provider(gtk_widget_get_style_context(t), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    if (w->outer == w->inner) break;
  }
  // Each style context keeps its own reference, so the one from the creation is released.
  g_object_unref(provider);
}
void setWindowColour(int64_t window, int64_t back) {
  Window* w = findWindow(window);
  if (!w) return;
  std::string css = "* { background-color: " + colourText(back) + "; }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w->win), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

void disableWidget(int64_t widget, bool disable) {
  if (Widget* w = findWidget(widget)) gtk_widget_set_sensitive(w->outer, !disable);
}
void hideWidget(int64_t widget, bool hide) {
  if (Widget* w = findWidget(widget)) gtk_widget_set_visible(w->outer, !hide);
}
void setWidgetFocus(int64_t widget) {
  // The focus belongs to the widget that takes the input; the scrolled window around an editor or
  // list would not pass on the keys.
  if (Widget* w = findWidget(widget)) gtk_widget_grab_focus(w->inner);
}
// For a free widget -1 keeps that value. A widget in the layout has no place of its own, so x and
// y are ignored there, and -1 for one of the sizes drops that request and leaves it to the
// content.
void resizeWidget(int64_t widget, int64_t x, int64_t y, int64_t w, int64_t h) {
  Widget* g = findWidget(widget);
  if (!g) return;
  if (g->free) {
    if (x != -1) g->freeX = x;
    if (y != -1) g->freeY = y;
    if (w != -1) g->freeW = w;
    if (h != -1) g->freeH = h;
    // The size asked for at creation is the widget's minimum: a smaller
    // rectangle takes effect only with the request changed too.
    if (w != -1 || h != -1) sizeRequest(g->outer, g->freeW, g->freeH);
    gtk_widget_queue_resize(g->outer);
  } else if (w != -1 || h != -1) {
    sizeRequest(g->outer, w, h);
  }
}
void setScrollBarRange(int64_t widget, int64_t maximum, int64_t page) {
  Widget* w = findWidget(widget);
  if (!w || (w->kind != WK_SCROLLBAR && w->kind != WK_TRACKBAR)) return;
  GtkAdjustment* adj = gtk_range_get_adjustment(GTK_RANGE(w->inner));
  // A page as long as the range or longer leaves nothing to scroll; the
  // position clamps into the new range without a change event of ours.
  ++w->quiet;
  const double upper = static_cast<double>(std::max<int64_t>(maximum, 0));
  const double pageSize = static_cast<double>(std::clamp<int64_t>(page, 0, std::max<int64_t>(maximum, 0)));
  // The last position is the range less one page. With a maximum of 100, a page of 30 and the
  // value at 90, the value becomes 70. The page step is at least 1, so a page of 0 still lets
  // paging move.
  gtk_adjustment_configure(adj, std::min(gtk_adjustment_get_value(adj), std::max(0.0, upper - pageSize)), 0, upper,
                           1, std::max(1.0, pageSize), pageSize);
  if (Widget* again = findWidget(widget)) --again->quiet;
}
// Needs a widget that is already on the screen, since the cursor belongs to its GdkWindow; before
// that the call has no effect. A negative type takes the cursor away again, and the surrounding
// window's shows.
void setWidgetCursor(int64_t widget, int64_t cursorType) {
  Widget* w = findWidget(widget);
  GdkWindow* gw = w ? gtk_widget_get_window(w->inner) : nullptr;
  if (!gw) return;
  GdkCursor* c = cursorType < 0 ? nullptr
                                : gdk_cursor_new_for_display(gdk_window_get_display(gw),
                                                             static_cast<GdkCursorType>(cursorType));
  gdk_window_set_cursor(gw, c);
  if (c) g_object_unref(c);
}
// The size of the whole widget including its frame and scroll bars, as the last layout gave it.
int64_t widgetWidth(int64_t widget) {
  Widget* w = findWidget(widget);
  return w ? gtk_widget_get_allocated_width(w->outer) : 0;
}
int64_t widgetHeight(int64_t widget) {
  Widget* w = findWidget(widget);
  return w ? gtk_widget_get_allocated_height(w->outer) : 0;
}
void setWidgetTooltip(int64_t widget, std::string_view text) {
  if (Widget* w = findWidget(widget)) gtk_widget_set_tooltip_text(w->outer, std::string(text).c_str());
}
// Mode 1 wraps between words, and inside a word that is too long for a line; other values do not
// wrap.
void setEditorWrap(int64_t widget, int64_t mode) {
  Widget* w = findWidget(widget);
  if (!w || w->kind != WK_EDITOR) return;
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(w->inner), mode == 1 ? GTK_WRAP_WORD_CHAR : GTK_WRAP_NONE);
  setWidgetText(widget, widgetText(widget));  // laid out anew
}

// ---- items -----------------------------------------------------------------

void storeSet(GtkTreeModel* model, GtkTreeIter* it, ...) {
  // Sets columns of a row in whichever of the three stores it is. The arguments are pairs of
  // column number and value, ended by -1. The compiler does not check them, so a value must have
  // the column's exact type: a gint64 for the data and a const char* for the texts.
  va_list args;
  va_start(args, it);
  if (GTK_IS_LIST_STORE(model))
    gtk_list_store_set_valist(GTK_LIST_STORE(model), it, args);
  else if (isRowModel(model))
    rowModelSetValist(model, it, args);
  else if (GTK_IS_TREE_STORE(model))
    gtk_tree_store_set_valist(GTK_TREE_STORE(model), it, args);
  va_end(args);
}

// The iterator must not be used for the removed row afterwards. In a tree store the row's children
// go with it.
void storeRemove(GtkTreeModel* model, GtkTreeIter* it) {
  if (GTK_IS_LIST_STORE(model))
    (void)gtk_list_store_remove(GTK_LIST_STORE(model), it);
  else if (isRowModel(model))
    rowModelRemove(model, it);
  else if (GTK_IS_TREE_STORE(model))
    (void)gtk_tree_store_remove(GTK_TREE_STORE(model), it);
}

void storeClear(GtkTreeModel* model) {
  if (GTK_IS_LIST_STORE(model))
    gtk_list_store_clear(GTK_LIST_STORE(model));
  else if (isRowModel(model))
    rowModelClear(model);
  else if (GTK_IS_TREE_STORE(model))
    gtk_tree_store_clear(GTK_TREE_STORE(model));
}

// A new empty list store in place of the old one, for filling a list from scratch.
GtkTreeModel* renewListStore(int64_t widget) { return replaceListModel(widget, newStore(false)); }

// Takes over the caller's reference to `model`, also when it fails. Only the registry changes
// here: the tree view still shows the old model until the caller sets the new one on it. The
// answer is borrowed, or null when the widget is no flat list.
GtkTreeModel* replaceListModel(int64_t widget, GtkTreeModel* model) {
  Widget* w = findWidget(widget);
  if (!w || !isFlatList(w->store)) {
    g_object_unref(model);
    return nullptr;
  }
  // The view's reference keeps the old model alive for as long as it is shown.
  g_object_unref(w->store);
  w->store = model;
  return w->store;
}

// Adds a row or item and gives its flat index, or -1 when the widget has no items. Tabs in the
// text separate the columns. `level` counts only for trees, and the combo box takes the text
// whole.
int64_t addWidgetItem(int64_t widget, int64_t position, std::string_view text, int64_t level) {
  Widget* w = findWidget(widget);
  if (!w) return -1;
  std::string t(text);
  if (w->kind == WK_COMBOBOX) {
    ++w->quiet;
    const int64_t count = static_cast<int64_t>(w->comboData.size());
    // A position outside the list means the end, so the insert into comboData below stays within
    // its range.
    if (position < 0 || position > count) position = count;
    gtk_combo_box_text_insert_text(GTK_COMBO_BOX_TEXT(w->inner), static_cast<int>(position), t.c_str());
    // The combo box's model holds only texts, so the data runs alongside in a vector; both must be
    // changed at the same index.
    w->comboData.insert(w->comboData.begin() + position, 0);
    --w->quiet;
    return position;
  }
  GtkTreeModel* model = modelOf(*w);
  if (!model) return -1;
  GtkTreeIter parentIt, it;
  GtkTreeIter* parent = nullptr;
  if (w->kind == WK_TREE && level > 0) {
    // Under the last item of the level above, as a flat list of levels reads.
    int64_t count = flatCount(model);
    // Searches backwards for the parent. With A at level 0 and B under it at level 1, an item of
    // level 2 goes under B, and a further one of level 1 goes under A again.
    for (int64_t i = count - 1; i >= 0; --i) {
      GtkTreeIter cand;
      if (!iterAt(model, i, &cand)) break;
      if (gtk_tree_store_iter_depth(GTK_TREE_STORE(model), &cand) == level - 1) {
        parentIt = cand;
        parent = &parentIt;
        break;
      }
    }
  }
  if (isRowModel(model)) {
    rowModelInsert(model, position, "", 0, &it);
  } else if (GTK_IS_LIST_STORE(model)) {
    // GTK reads -1 as the end of the list, which also serves positions too large for an int.
    gtk_list_store_insert(GTK_LIST_STORE(model), &it, position < 0 || position > G_MAXINT ? -1 : static_cast<int>(position));
  } else if (position < 0 || parent) {
    // Below a parent an item is always added last and `position` is not used; it only orders the
    // top level.
    gtk_tree_store_append(GTK_TREE_STORE(model), &it, parent);
  } else {
    gtk_tree_store_insert(GTK_TREE_STORE(model), &it, nullptr, static_cast<int>(position));
  }
  // Fills one text column per tab-separated part. "a\tb" sets columns 0 and 1 and leaves the
  // others unset; parts beyond the last text column are dropped.
  size_t start = 0;
  for (int col = 0; col < kTextColumns; ++col) {
    size_t tab = t.find('\t', start);
    std::string cell = t.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    storeSet(model, &it, TK_TEXT_BASE + col, cell.c_str(), -1);
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  // Asked from the model after the insert, since the place may differ from the position given,
  // above all in a tree.
  GtkTreePath* path = gtk_tree_model_get_path(model, &it);
  int64_t index = flatIndexOf(model, path);
  gtk_tree_path_free(path);
  return index;
}

// The two halves exclude each other: a combo box has no store, so iterAt finds nothing for it, and
// the other kinds do not enter the second branch. An index out of range does nothing.
void removeWidgetItem(int64_t widget, int64_t item) {
  Widget* w = findWidget(widget);
  GtkTreeIter it;
  if (w && iterAt(modelOf(*w), item, &it)) storeRemove(w->store, &it);
  if (w && w->kind == WK_COMBOBOX && item >= 0 && item < static_cast<int64_t>(w->comboData.size())) {
    gtk_combo_box_text_remove(GTK_COMBO_BOX_TEXT(w->inner), static_cast<int>(item));
    w->comboData.erase(w->comboData.begin() + item);
  }
}

void clearWidgetItems(int64_t widget) {
  Widget* w = findWidget(widget);
  if (!w) return;
  // Emptying a combo box with a chosen item emits `changed`, which is not the user's doing.
  ++w->quiet;
  if (w->store) storeClear(w->store);
  if (w->kind == WK_COMBOBOX) gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(w->inner));
  w->comboData.clear();
  --w->quiet;
}

int64_t countWidgetItems(int64_t widget) {
  Widget* w = findWidget(widget);
  if (!w) return 0;
  if (w->kind == WK_COMBOBOX)
    return gtk_tree_model_iter_n_children(gtk_combo_box_get_model(GTK_COMBO_BOX(w->inner)), nullptr);
  return flatCount(modelOf(*w));
}

// An empty text also stands for an unknown widget, row or column. A combo box has only column 0.
std::string widgetItemText(int64_t widget, int64_t item, int64_t column) {
  Widget* w = findWidget(widget);
  GtkTreeIter it;
  if (w && w->kind == WK_COMBOBOX) {
    GtkTreeModel* m = gtk_combo_box_get_model(GTK_COMBO_BOX(w->inner));
    if (column != 0 || item < 0 || !gtk_tree_model_iter_nth_child(m, &it, nullptr, static_cast<int>(item))) return "";
    gchar* s = nullptr;
    // For a text column GTK hands out a copy, which is freed here after being taken over.
    gtk_tree_model_get(m, &it, 0, &s, -1);
    std::string out = s ? s : "";
    g_free(s);
    return out;
  }
  if (!w || column < 0 || column >= kTextColumns || !iterAt(modelOf(*w), item, &it)) return "";
  gchar* s = nullptr;
  gtk_tree_model_get(modelOf(*w), &it, TK_TEXT_BASE + static_cast<int>(column), &s, -1);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Works on the store, so it reaches lists and trees; a combo box has none and stays unchanged.
void setWidgetItemText(int64_t widget, int64_t item, std::string_view text, int64_t column) {
  Widget* w = findWidget(widget);
  GtkTreeIter it;
  if (!w || column < 0 || column >= kTextColumns || !iterAt(modelOf(*w), item, &it)) return;
  storeSet(w->store, &it, TK_TEXT_BASE + static_cast<int>(column), std::string(text).c_str(), -1);
}

void setWidgetItemData(int64_t widget, int64_t item, int64_t data) {
  Widget* w = findWidget(widget);
  GtkTreeIter it;
  if (w && w->kind == WK_COMBOBOX) {
    if (item >= 0 && item < static_cast<int64_t>(w->comboData.size())) w->comboData[item] = data;
    return;
  }
  // The cast matters: the value goes through a variable argument list, where the store reads it
  // back as a gint64 without any conversion.
  if (w && iterAt(modelOf(*w), item, &it)) storeSet(w->store, &it, kDataColumn, static_cast<gint64>(data), -1);
}

// 0 is also the answer for a row that does not exist or was never given data.
int64_t widgetItemData(int64_t widget, int64_t item) {
  Widget* w = findWidget(widget);
  GtkTreeIter it;
  if (w && w->kind == WK_COMBOBOX)
    return item >= 0 && item < static_cast<int64_t>(w->comboData.size()) ? w->comboData[item] : 0;
  if (!w || !iterAt(modelOf(*w), item, &it)) return 0;
  gint64 v = 0;
  gtk_tree_model_get(modelOf(*w), &it, kDataColumn, &v, -1);
  return v;
}

// The row under a point, or -1 beside the rows. The point is counted in the area that holds the
// rows, the same one onPress reports clicks in, so the place of a click can be passed on as it is.
int64_t widgetItemAt(int64_t widget, int64_t x, int64_t y) {
  Widget* w = findWidget(widget);
  if (!w || (w->kind != WK_LIST && w->kind != WK_LISTICON && w->kind != WK_TREE) || !GTK_IS_TREE_VIEW(w->inner))
    return -1;
  GtkTreePath* path = nullptr;
  if (!gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(w->inner), static_cast<gint>(x), static_cast<gint>(y), &path,
                                     nullptr, nullptr, nullptr))
    return -1;
  int64_t index = flatIndexOf(modelOf(*w), path);
  gtk_tree_path_free(path);
  return index;
}

// 0 for the top level and for the rows of a flat list, -1 when there is no such row.
int64_t widgetItemLevel(int64_t widget, int64_t item) {
  Widget* w = findWidget(widget);
  GtkTreeIter it;
  if (!w || !iterAt(modelOf(*w), item, &it)) return -1;
  return GTK_IS_TREE_STORE(w->store) ? gtk_tree_store_iter_depth(GTK_TREE_STORE(w->store), &it) : 0;
}

// Colours one row. The view columns read both colours from the store, so no redraw has to be asked
// for.
void setWidgetItemColors(int64_t widget, int64_t item, int64_t front, int64_t back) {
  Widget* w = findWidget(widget);
  GtkTreeIter it;
  if (!w || !iterAt(modelOf(*w), item, &it)) return;
  std::string f = colourText(front), b = colourText(back);
  // A null takes the colour away and lets the theme's show; an empty text would be read as the
  // name of a colour.
  storeSet(w->store, &it, kFrontColumn, f.empty() ? nullptr : f.c_str(), kBackColumn,
                     b.empty() ? nullptr : b.c_str(), -1);
}

// The answer is the column's number for later calls. It stays the same when the user drags the
// column elsewhere. Only widgets with a store have columns.
int64_t addWidgetColumn(int64_t widget, int64_t position, std::string_view title, int64_t width) {
  Widget* w = findWidget(widget);
  if (!w || !w->store) return -1;
  addViewColumn(*w, static_cast<int>(position), title, width);
  return w->columns - 1;
}

// ---- fonts -------------------------------------------------------------------

int64_t loadFont(std::string_view name, int64_t size, int64_t flags) {
  // Fonts are kept for the run: a face asked for again (every paint of a
  // drawn button, every opening of a window) is the font loaded before, so
  // the table holds each face once.
  for (auto& [id, known] : fonts) {
    // Size, weight and family must all agree. Pango counts sizes in units of 1/PANGO_SCALE point,
    // so the size asked for is scaled before comparing.
    if (pango_font_description_get_size(known) == static_cast<gint>(size * PANGO_SCALE) &&
        (pango_font_description_get_weight(known) == PANGO_WEIGHT_BOLD) == ((flags & WG_BOLD) != 0) &&
        std::string_view(pango_font_description_get_family(known) ? pango_font_description_get_family(known) : "") ==
            name)
      return id;
  }
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, std::string(name).c_str());
  pango_font_description_set_size(d, static_cast<gint>(size * PANGO_SCALE));
  if (flags & WG_BOLD) pango_font_description_set_weight(d, PANGO_WEIGHT_BOLD);
  // Fonts are not removed from the table, so its size gives the next free number, starting at 1; 0
  // does not name a font.
  int64_t id = static_cast<int64_t>(fonts.size()) + 1;
  fonts[id] = d;
  return id;
}

// The description stays the table's: callers use it without freeing it. Null for an unknown
// number.
PangoFontDescription* fontDescription(int64_t font) {
  auto it = fonts.find(font);
  return it == fonts.end() ? nullptr : it->second;
}

void setWidgetFont(int64_t widget, int64_t font) {
  Widget* w = findWidget(widget);
  PangoFontDescription* d = fontDescription(font);
  if (!w || !d) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_override_font(w->inner, d);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// ---- definitions -----------------------------------------------------------

int64_t dialogOpen(const XmlDialog& def, int64_t parent, int64_t x, int64_t y, int64_t w, int64_t h) {
  // Opens a window from a parsed definition and gives its number, or 0 with the reason kept for
  // dialogError. A successful call clears the reason of an earlier failure.
  lastDialogError.clear();
  if (!def.ok()) {
    lastDialogError = "the definition did not parse: " + def.message;
    return 0;
  }
  if (!onGuiThread()) {
    lastDialogError = "no display";
    return 0;
  }
  const DialogNode& root = def.root;
  int64_t flags = windowFlagsOf(root);
  // Opened invisible whatever the definition says, so the user does not watch the window being
  // filled. The definition's own wish is kept in `flags` and followed at the end.
  int64_t number = openWindow(TK_AUTO, x, y, w, h, root.attr("text"), flags | WF_INVISIBLE, parent);
  if (!number) {
    lastDialogError = "the window cannot be opened";
    return 0;
  }
  // openWindow put a copy of its record into the map; the names of the widgets have to go into
  // that one.
  Window& win = windows[number];
  // Drops the size openWindow requested for the layout, so that the content decides how small the
  // window may get.
  gtk_widget_set_size_request(win.layout, -1, -1);
  applyMargin(win.layout, root.attr("margin"), 10);
  for (const DialogNode& c : root.children) gtk_box_pack_start(GTK_BOX(win.layout), buildNode(win, c), TRUE, TRUE, 0);
  int64_t minW = root.intAttr("minwidth", -1), minH = root.intAttr("minheight", -1);
  if (minW > 0 || minH > 0) sizeRequest(win.layout, minW, minH);
  int64_t maxW = root.intAttr("maxwidth", -1), maxH = root.intAttr("maxheight", -1);
  if (maxW > 0 || maxH > 0) {
    GdkGeometry g{};
    // GTK takes both limits together, so the one that is not given becomes a size no screen
    // reaches.
    g.max_width = maxW > 0 ? static_cast<int>(maxW) : G_MAXINT16;
    g.max_height = maxH > 0 ? static_cast<int>(maxH) : G_MAXINT16;
    gtk_window_set_geometry_hints(GTK_WINDOW(win.win), nullptr, &g, GDK_HINT_MAX_SIZE);
  }
  // Shows the content but not the window itself. Widgets marked invisible in the definition are
  // exempt from show_all and stay hidden.
  gtk_widget_show_all(win.overlay);
  if (!(flags & WF_INVISIBLE)) gtk_widget_show(win.win);
  return number;
}

// The number behind a name of the definition. 0 when the window or the name is unknown, or when
// the widget has been destroyed since.
int64_t dialogGadget(int64_t window, std::string_view name) {
  Window* w = findWindow(window);
  if (!w) return 0;
  auto it = w->names.find(std::string(name));
  return it == w->names.end() || !findWidget(it->second) ? 0 : it->second;
}

void dialogRefresh(int64_t window) {
  // GTK does not go below what the content needs, so asking for 1 by 1 shrinks the window to
  // exactly that.
  if (Window* w = findWindow(window)) gtk_window_resize(GTK_WINDOW(w->win), 1, 1);
}

std::string dialogError() { return lastDialogError; }
void dialogFree(int64_t window) { closeWindow(window); }

// ---- shortcuts, clipboard ----------------------------------------------------

void addKeyboardShortcut(int64_t window, int64_t shortcut, int64_t menuEvent) {
  Window* w = findWindow(window);
  if (!w) return;
  // The low 32 bits hold the key and the bits above it the modifiers. Only the key is put in lower
  // case, as shortcutCode does for a pressed one, so a shortcut given with `S` is found under `s`.
  int64_t key = gdk_keyval_to_lower(static_cast<guint>(shortcut & 0xffffffff)) | (shortcut & ~0xffffffffLL);
  w->shortcuts[key] = menuEvent;
}

void removeKeyboardShortcut(int64_t window, int64_t shortcut) {
  Window* w = findWindow(window);
  if (!w) return;
  // Must be worked out exactly as in addKeyboardShortcut, or the entry would not be found.
  int64_t key = gdk_keyval_to_lower(static_cast<guint>(shortcut & 0xffffffff)) | (shortcut & ~0xffffffffLL);
  w->shortcuts.erase(key);
}

void setClipboardText(std::string_view text) {
  if (!onGuiThread()) return;
  GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(c, text.data(), static_cast<gint>(text.size()));
  // Asks for the text to be kept beyond the end of the program, which works where a clipboard
  // manager runs.
  gtk_clipboard_store(c);
}

// The text on the clipboard, or empty when there is none. Waiting for the owner's answer runs
// GTK's main loop, so callbacks may queue events meanwhile.
std::string clipboardText() {
  if (!onGuiThread()) return "";
  GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The UTF-8 bytes as the owner gave them: GTK's text conversion turns CR LF
  // into LF, and pasted table rows must keep their line ends.
  if (GtkSelectionData* raw = gtk_clipboard_wait_for_contents(c, gdk_atom_intern_static_string("UTF8_STRING"))) {
    gint len = 0;
    const guchar* data = gtk_selection_data_get_data_with_length(raw, &len);
    std::string out;
    // Taken only when it is valid UTF-8; otherwise GTK's own conversion below gets its turn.
    bool have = data && len >= 0 && g_utf8_validate(reinterpret_cast<const char*>(data), len, nullptr);
    if (have) out.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    gtk_selection_data_free(raw);
    if (have) return out;
  }
  gchar* s = gtk_clipboard_wait_for_text(c);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Sleeps until something happens, at most `ms`, or without limit when it is negative. It takes no
// event itself. A single iteration is run, so it can return early, and callers are expected to
// check and call again.
void idleWait(int64_t ms) {
  if (!onGuiThread() || appState.quitFlag.requested()) return;
  {
    // Events already queued would not wake GTK a second time, so with some waiting it returns at
    // once instead of sleeping past them.
    std::lock_guard<std::mutex> lock(queueMutex);
    if (!queue.empty()) return;
  }
  if (ms < 0) {
    g_main_context_iteration(nullptr, TRUE);
    return;
  }
  bool fired = false;
  guint source = g_timeout_add(static_cast<guint>(ms), [](gpointer d) -> gboolean {
    *static_cast<bool*>(d) = true;
    return G_SOURCE_REMOVE;
  }, &fired);
  // The same arrangement as in waitWindowEvent: the timeout only ends the iteration and must be
  // removed while `fired` still exists, unless it removed itself.
  g_main_context_iteration(nullptr, TRUE);
  if (!fired) g_source_remove(source);
}

// Makes idleWait return early from another thread. waitWindowEvent only goes round once more and
// keeps waiting if no event was queued.
void wakeUpToolkit() { g_main_context_wakeup(nullptr); }

// ---- popup menus ---------------------------------------------------------------

namespace {
// A popup menu with its clickable entries by number; separators are not listed. `window` is the
// window it was last shown for, and its choices are reported to that one.
struct Menu {
  GtkWidget* menu = nullptr;
  std::map<int64_t, GtkWidget*> entries;
  int64_t window = 0;
};
std::map<int64_t, Menu> menus;

// The item carries its menu's number and the signal its own, so one callback serves the entries of
// all menus. A menu freed meanwhile gives window 0.
void onMenuEntry(GtkMenuItem* item, gpointer data) {
  int64_t menu = fromPtr(g_object_get_data(G_OBJECT(item), "vt-menu"));
  auto it = menus.find(menu);
  Event e;
  e.event = WE_MENU;
  e.window = it == menus.end() ? 0 : it->second.window;
  e.menu = fromPtr(data);
  push(std::move(e));
}

// A tray icon and the window its clicks are reported to. `verdict` is 0 once the timeout has run,
// so that removeTrayIcon does not remove a source that no longer exists.
struct Tray {
  GtkStatusIcon* icon = nullptr;
  int64_t window = 0;
  guint verdict = 0;  // the timeout that tells, later, when no tray took the icon
};
std::map<int64_t, Tray> trays;
constexpr guint kTrayVerdictMs = 3000;

// A left click on the icon counts as it is pressed; a right click once the
// button is up, as in lists (its answer is the tray menu).
gboolean onTrayButton(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
  auto it = trays.find(fromPtr(data));
  if (it == trays.end()) return FALSE;
  const bool right = ev->button == 3;
  // Connected to both press and release, so each button must pick one of the two. Buttons other
  // than the right one count as a left click, and the second press event of a double click is left
  // out.
  if (right ? ev->type != GDK_BUTTON_RELEASE : ev->type != GDK_BUTTON_PRESS) return TRUE;
  Event e;
  e.event = WE_TRAY;
  e.window = it->second.window;
  // For WE_TRAY the widget field holds the tray's number, not that of a widget.
  e.widget = it->first;
  e.type = right ? WT_RIGHT_CLICK : WT_LEFT_CLICK;
  if (right) e.trigger = keepEvent(ev);
  push(std::move(e));
  return TRUE;
}

void onDragData(GtkWidget*, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint info, guint time,
                gpointer data) {
  // The number is that of a widget or of a window, whichever enableDrop was called for. It is
  // tried as a widget first; for a window the event names no widget and keeps the number as its
  // window.
  int64_t target = fromPtr(data);
  Event e;
  e.event = WE_DROP;
  e.x = x;
  e.y = y;
  Widget* w = findWidget(target);
  e.widget = w ? target : 0;
  e.window = w ? w->window : target;
  // `info` is the kind enableDrop registered the data type under, so it tells how the data is to
  // be read.
  if (info == DROP_FILES) {
    gchar** uris = gtk_selection_data_get_uris(sel);
    std::vector<std::string> list;
    for (gchar** u = uris; u && *u; ++u) list.push_back(*u);
    g_strfreev(uris);
    e.dropKind = DROP_FILES;
    e.dropFiles = dropPathsFromUris(list);
  } else if (info == DROP_TEXT) {
    guchar* text = gtk_selection_data_get_text(sel);
    e.dropKind = DROP_TEXT;
    e.dropText = text ? reinterpret_cast<const char*>(text) : "";
    g_free(text);
  } else {
    e.dropKind = info;
    gint len = 0;
    const guchar* raw = gtk_selection_data_get_data_with_length(sel, &len);
    // Other kinds are passed on as raw bytes by their length, as they may contain zero bytes.
    if (raw && len > 0) e.dropText.assign(reinterpret_cast<const char*>(raw), static_cast<size_t>(len));
  }
  // The source waits for this answer, so it is given also when nothing usable was dropped. FALSE
  // for deleting means the source keeps its data even when the user asked for a move.
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  // Files were dropped but none of them is local: there is nothing to report.
  if (e.dropKind == DROP_FILES && e.dropFiles.empty()) return;
  push(std::move(e));
}
}  // namespace

int64_t createPopupMenu(int64_t menu) {
  if (!onGuiThread()) return 0;
  freeMenu(menu);
  Menu m;
  m.menu = gtk_menu_new();
  // A new menu has a floating reference and no parent to take it over. Taking it here keeps the
  // menu alive between showings until freeMenu.
  g_object_ref_sink(m.menu);
  menus[menu] = m;
  return menu;
}

void addMenuEntry(int64_t menu, int64_t entry, std::string_view text) {
  auto it = menus.find(menu);
  if (it == menus.end()) return;
  GtkWidget* item;
  // A negative entry number makes a separator. It is not stored, so disableMenuEntry cannot
  // address it.
  if (entry < 0) {
    item = gtk_separator_menu_item_new();
  } else {
    item = gtk_menu_item_new_with_label(std::string(text).c_str());
    g_object_set_data(G_OBJECT(item), "vt-menu", toPtr(menu));
    g_signal_connect(item, "activate", G_CALLBACK(onMenuEntry), toPtr(entry));
    it->second.entries[entry] = item;
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(it->second.menu), item);
  gtk_widget_show(item);
}

void disableMenuEntry(int64_t menu, int64_t entry, bool disable) {
  auto it = menus.find(menu);
  if (it == menus.end()) return;
  auto e = it->second.entries.find(entry);
  if (e != it->second.entries.end()) gtk_widget_set_sensitive(e->second, !disable);
}

// Opens the menu and returns at once; the choice arrives later as WE_MENU. The event to open with
// is sought in three steps: the trigger of the event being answered, the one GTK is handling now,
// and otherwise the pointer's place.
void showPopupMenu(int64_t menu, int64_t window) {
  auto it = menus.find(menu);
  if (it == menus.end()) return;
  // Set before the menu opens, since onMenuEntry reads it when an entry is chosen.
  it->second.window = window;
  // A menu that answers a click opens with the click's own event: its place,
  // its time (the pointer grab needs one the X server accepts) and device.
  if (current.trigger) {
    gtk_menu_popup_at_pointer(GTK_MENU(it->second.menu), current.trigger.get());
    return;
  }
  if (GdkEvent* now = gtk_get_current_event()) {
    gtk_menu_popup_at_pointer(GTK_MENU(it->second.menu), now);
    // gtk_get_current_event gives a copy that belongs to the caller.
    gdk_event_free(now);
    return;
  }
  // A menu opened for something else (a key, a double click with several
  // rows) opens at the pointer over the window (or the screen).
  Window* w = findWindow(window);
  GdkWindow* anchor = w ? gtk_widget_get_window(w->win) : nullptr;
  // A window that is not on the screen cannot anchor a menu, so the root window takes its part.
  if (!anchor || !gdk_window_is_visible(anchor)) anchor = gdk_get_default_root_window();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  GdkRectangle at{0, 0, 1, 1};
  // The place is asked relative to the anchor. The two gravities on the next line put the menu's
  // top left corner at the bottom right of that one-pixel rectangle.
  if (pointer) gdk_window_get_device_position(anchor, pointer, &at.x, &at.y, nullptr);
  gtk_menu_popup_at_rect(GTK_MENU(it->second.menu), anchor, &at, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_WEST,
                         nullptr);
}

void freeMenu(int64_t menu) {
  auto it = menus.find(menu);
  if (it == menus.end()) return;
  gtk_widget_destroy(it->second.menu);
  // The destroy takes the menu down; this releases the reference createPopupMenu took. Both are
  // needed to free it.
  g_object_unref(it->second.menu);
  menus.erase(it);
}

// ---- tray icon -------------------------------------------------------------------

int64_t addTrayIcon(int64_t tray, int64_t window, std::string_view iconName, std::string_view tooltip) {
  if (!onGuiThread()) return 0;
  // Adding under a number in use replaces the icon, including its pending timeout.
  removeTrayIcon(tray);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  Tray t;
  t.window = window;
  // Without a name the caller gives a picture of its own (setTrayImage).
  t.icon = iconName.empty() ? gtk_status_icon_new() : gtk_status_icon_new_from_icon_name(std::string(iconName).c_str());
  gtk_status_icon_set_tooltip_text(t.icon, std::string(tooltip).c_str());
  g_signal_connect(t.icon, "button-press-event", G_CALLBACK(onTrayButton), toPtr(tray));
  g_signal_connect(t.icon, "button-release-event", G_CALLBACK(onTrayButton), toPtr(tray));
  // The tray host answers asynchronously, and the window must not wait for
  // it: whether one took the icon is judged a while later, without holding
  // anything up (trayIconEmbedded tells at any time).
  t.verdict = g_timeout_add(kTrayVerdictMs, [](gpointer data) -> gboolean {
    auto it = trays.find(fromPtr(data));
    if (it == trays.end()) return G_SOURCE_REMOVE;
    // The source ends with this call, so its id must not be kept for removeTrayIcon.
    it->second.verdict = 0;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!gtk_status_icon_is_embedded(it->second.icon)) VLOG(LL_WARN, "No system tray: the tray icon stays unseen");
    G_GNUC_END_IGNORE_DEPRECATIONS
    return G_SOURCE_REMOVE;
  }, toPtr(tray));
  trays[tray] = t;
  G_GNUC_END_IGNORE_DEPRECATIONS
  return tray;
}

void setTrayImage(int64_t tray, int64_t image) {
  auto it = trays.find(tray);
  GdkPixbuf* pb = cachedPixbuf(image);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (it != trays.end() && pb) gtk_status_icon_set_from_pixbuf(it->second.icon, pb);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void setTrayVisible(int64_t tray, bool visible) {
  auto it = trays.find(tray);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (it != trays.end()) gtk_status_icon_set_visible(it->second.icon, visible);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void setTrayTooltip(int64_t tray, std::string_view tooltip) {
  auto it = trays.find(tray);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (it != trays.end()) gtk_status_icon_set_tooltip_text(it->second.icon, std::string(tooltip).c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// 0 while there is no such tray.
uint64_t trayIconXid(int64_t tray) {
  auto it = trays.find(tray);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return it != trays.end() ? gtk_status_icon_get_x11_window_id(it->second.icon) : 0;
  G_GNUC_END_IGNORE_DEPRECATIONS
}

bool trayIconEmbedded(int64_t tray) {
  auto it = trays.find(tray);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return it != trays.end() && gtk_status_icon_is_embedded(it->second.icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// Where the icon sits on the screen. The outputs are filled for a known tray even when the answer
// is false; an area without width means the icon has not been placed.
bool trayIconArea(int64_t tray, int* x, int* y, int* w, int* h) {
  auto it = trays.find(tray);
  if (it == trays.end()) return false;
  GdkRectangle area{};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  bool ok = gtk_status_icon_get_geometry(it->second.icon, nullptr, &area, nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  *x = area.x;
  *y = area.y;
  *w = area.width;
  *h = area.height;
  return ok && area.width > 0;
}

void removeTrayIcon(int64_t tray) {
  auto it = trays.find(tray);
  if (it == trays.end()) return;
  // The timeout finds its tray by number. Left running, it would judge a new icon added under the
  // same number too early.
  if (it->second.verdict) g_source_remove(it->second.verdict);
  g_object_unref(it->second.icon);
  trays.erase(it);
}

// ---- drops -----------------------------------------------------------------------

std::vector<std::string> dropPathsFromUris(const std::vector<std::string>& uris) {
  // Turns the URIs of a drop into file paths, in their order, with percent-encoded characters
  // decoded. Entries that are no local file are logged and skipped, so the result can be shorter
  // than the input or empty.
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    GError* error = nullptr;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, &error);
    // GLib gives no path for anything but a file URI. A file URI may also name a host; an empty
    // one and localhost both mean this machine.
    bool local = path && (!host || !*host || std::string(host) == "localhost");
    if (local) {
      paths.emplace_back(path);
    } else {
      VLOG(LL_WARN, "Dropped [" + uri + "] is not a local file: left out");
    }
    g_free(path);
    g_free(host);
    if (error) g_error_free(error);
  }
  return paths;
}

void enableDrop(int64_t window, int64_t widget, int64_t kinds) {  // kinds: one DropKind
  GtkWidget* target = nullptr;
  int64_t key = 0;
  if (widget) {
    Widget* w = findWidget(widget);
    // The widget's number when one is given, else the window's. onDragData gets it back and works
    // out from it where the drop landed.
    if (w) target = w->outer, key = widget;
  } else if (Window* w = findWindow(window)) {
    target = w->win;
    key = window;
  }
  if (!target) return;
  // The mark makes the setup happen once per target. A second gtk_drag_dest_set would replace the
  // list of accepted types, and a second connection would report a drop twice.
  if (!g_object_get_data(G_OBJECT(target), "vt-drop")) {
    gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, nullptr, 0,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    GtkTargetList* fresh = gtk_target_list_new(nullptr, 0);
    // Set up without types, the target has no list to add to, so an empty one is given first. The
    // widget keeps its own reference.
    gtk_drag_dest_set_target_list(target, fresh);
    gtk_target_list_unref(fresh);
    g_object_set_data(G_OBJECT(target), "vt-drop", toPtr(1));
    g_signal_connect(target, "drag-data-received", G_CALLBACK(onDragData), toPtr(key));
  }
  GtkTargetList* list = gtk_drag_dest_get_target_list(target);
  // One kind per call; calls add up.
  auto add = [&](const char* type, guint flags) {
    // The kind goes along as the type's info number and comes back in onDragData. Several types
    // can share a kind, as the three for text do.
    gtk_target_list_add(list, gdk_atom_intern_static_string(type), flags, static_cast<guint>(kinds));
  };
  if (kinds == DROP_FILES) add("text/uri-list", 0);
  if (kinds == DROP_TEXT) {
    add("UTF8_STRING", 0);
    add("text/plain;charset=utf-8", 0);
    add("text/plain", 0);
  }
  if (kinds == DROP_IMAGE) add("image/png", 0);
  // Accepted only when the drag started in this program.
  if (kinds == DROP_PRIVATE) add("application/x-vantoro-private", GTK_TARGET_SAME_APP);
}


// The toolkit's own state, shared by its files and by no one else: the window
// and widget tables, the event being answered, the widget bindings, and the
// helpers more than one of the toolkit's files call. Included only by
// src/gui/toolkit/*.cpp; the program sees gui/toolkit/toolkit.h.
#pragma once
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/toolkit/storecolumns.h"
#include "gui/toolkit/toolkit.h"

struct DialogNode;

namespace toolkitstate {

constexpr int kTextColumns = TK_TEXT_COLUMNS;
constexpr int kDataColumn = TK_DATA_COLUMN;
constexpr int kFrontColumn = TK_FRONT_COLUMN;
constexpr int kBackColumn = TK_BACK_COLUMN;
constexpr int kStoreColumns = TK_STORE_COLUMNS;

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
  int64_t x = 0, y = 0;
  int64_t key = 0;
  int64_t data = 0;
  int64_t modifiers = 0;  // SC_CONTROL, SC_SHIFT, SC_ALT of a canvas's input
  // The window system's event behind a right click: a popup menu opened for
  // it takes its place, time and device from it (showPopupMenu).
  std::shared_ptr<GdkEvent> trigger;
};

struct Window {
  int64_t number = 0;
  GtkWidget* win = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* layout = nullptr;  // the definition's content
  std::map<std::string, int64_t> names;
  std::map<int64_t, int64_t> shortcuts;  // shortcut code -> menu event
  std::map<int64_t, guint> timers;
  int lastX = -1, lastY = -1, lastW = -1, lastH = -1;
};

struct Widget {
  int64_t number = 0;
  int64_t window = 0;
  WidgetKind kind = WK_TEXT;
  GtkWidget* outer = nullptr;  // what sits in the layout
  GtkWidget* inner = nullptr;  // what takes the input
  GtkTreeModel* store = nullptr;  // a GtkListStore behind a list, a GtkTreeStore behind a tree
  int columns = 0;
  bool reorderColumns = false;  // a list whose columns the user drags into another order
  int quiet = 0;  // >0 while our own setter changes the widget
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

// The event that waitWindowEvent returned last (read by the event* calls).
inline Event current;
inline std::map<int64_t, Window> windows;
inline std::map<int64_t, Widget> widgets;
inline std::map<std::pair<int64_t, int64_t>, WidgetHandler> bindings;
// The window createWidget makes its widgets in.
inline int64_t creationWindow = 0;

Window* findWindow(int64_t n);
Widget* findWidget(int64_t n);

// GTK knows one thread: a window or widget touched from a worker races the
// GUI thread. The sanitizer builds stop the program at such a call and name
// it, so the test that reaches it fails there (events.cpp); the shipped build
// checks nothing. Once the toolkit is up, every call that finds or changes a
// window or widget starts with TK_GUI_THREAD_ONLY().
void requireGuiThread(const char* call);
#ifdef VANTORO_CHECK_THREAD
#define TK_GUI_THREAD_ONLY() ::toolkitstate::requireGuiThread(__func__)
#else
#define TK_GUI_THREAD_ONLY() static_cast<void>(0)
#endif

// The hook that may take a tray click or menu choice before it queues
// (setStandingInputHook); GUI thread only.
inline StandingInputHook standingInputHook = nullptr;
// Offers the hook an event that GTK's signal brought; true when it took it.
// `trigger`, when given, is the current event during the call.
bool offerStandingInput(int64_t event, int64_t window, int64_t type, int64_t menuEntry,
                        std::shared_ptr<GdkEvent> trigger = nullptr);

// The queue (events.cpp): any thread may push.
void push(Event e);
std::shared_ptr<GdkEvent> keepEvent(const GdkEventButton* ev);
void pushWidget(int64_t widget, int64_t type, int64_t x = 0, int64_t y = 0, int64_t key = 0,
                int64_t modifiers = 0, std::shared_ptr<GdkEvent> trigger = nullptr);

// GTK's signal handlers (events.cpp): they only queue.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data);
gboolean onConfigure(GtkWidget*, GdkEventConfigure* ev, gpointer data);
gboolean onWindowKey(GtkWidget*, GdkEventKey* ev, gpointer data);
void onClicked(GtkWidget*, gpointer data);
void onChanged(gpointer, gpointer data);
void onToggled(GtkWidget*, gpointer data);
gboolean onPress(GtkWidget*, GdkEventButton* ev, gpointer data);
gboolean onRelease(GtkWidget*, GdkEventButton* ev, gpointer data);
gboolean onEditorPress(GtkWidget*, GdkEventButton* ev, gpointer);
gboolean onEditorRelease(GtkWidget* widget, GdkEventButton* ev, gpointer data);
gboolean onEditorMenuKey(GtkWidget*, gpointer data);
gboolean onCanvasPress(GtkWidget* widget, GdkEventButton* ev, gpointer data);
gboolean onCanvasRelease(GtkWidget*, GdkEventButton* ev, gpointer data);
gboolean onCanvasMotion(GtkWidget*, GdkEventMotion* ev, gpointer data);
gboolean onCanvasScroll(GtkWidget*, GdkEventScroll* ev, gpointer data);
gboolean onCanvasKey(GtkWidget*, GdkEventKey* ev, gpointer data);
gboolean onFocus(GtkWidget*, GdkEvent* ev, gpointer data);
gboolean onCanvasDraw(GtkWidget* widget, cairo_t* cr, gpointer);
gboolean onChildPosition(GtkOverlay*, GtkWidget* child, GdkRectangle* rect, gpointer);
void onSizeAllocate(GtkWidget*, GdkRectangle* area, gpointer data);

// Widgets (widgets.cpp).
void onWidgetDestroy(GtkWidget*, gpointer data);
GtkTreeModel* newStore(bool tree);
void addViewColumn(Widget& w, int position, std::string_view title, int64_t width);
void sizeRequest(GtkWidget* g, int64_t w, int64_t h);
int64_t newNumber();
Widget* registerWidget(int64_t number, int64_t window, WidgetKind kind, std::string_view text, int64_t flags);
std::string colourText(int64_t bgr);

// Items (items.cpp).
GtkTreeModel* modelOf(const Widget& w);
bool iterAt(GtkTreeModel* model, int64_t index, GtkTreeIter* out);
int64_t flatIndexOf(GtkTreeModel* model, GtkTreePath* path);

}  // namespace toolkitstate

// The window events: one queue that GTK's signal handlers fill and
// waitWindowEvent empties, the GUI thread that owns it, timers and waits.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#if defined(VANTORO_CHECK_THREAD) && __has_include(<sanitizer/common_interface_defs.h>)
#define TK_STACK_TRACE 1
#include <sanitizer/common_interface_defs.h>
#endif

#include "core/appstate.h"
#include "core/log.h"
#include "gui/toolkit/gpointer.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/toolkitstate.h"

using namespace toolkitstate;

namespace {
std::atomic<bool> ready{false};
std::thread::id guiThread;

std::mutex queueMutex;
std::deque<Event> queue;
}  // namespace

namespace toolkitstate {

void push(Event e) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    queue.push_back(std::move(e));
  }
  g_main_context_wakeup(nullptr);
}

std::shared_ptr<GdkEvent> keepEvent(const GdkEventButton* ev) {
  return std::shared_ptr<GdkEvent>(gdk_event_copy(reinterpret_cast<const GdkEvent*>(ev)), gdk_event_free);
}

void pushWidget(int64_t widget, int64_t type, int64_t x, int64_t y, int64_t key, int64_t modifiers,
                std::shared_ptr<GdkEvent> trigger) {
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

bool offerStandingInput(int64_t event, int64_t window, int64_t type, int64_t menuEntry,
                        std::shared_ptr<GdkEvent> trigger) {
  if (!standingInputHook) return false;
  // The hook runs as a handler of this event would: the event* calls tell it.
  Event kept = current;
  current = Event{};
  current.event = event;
  current.window = window;
  current.type = type;
  current.menu = menuEntry;
  current.trigger = std::move(trigger);
  const bool taken = standingInputHook(event, window, type, menuEntry);
  current = std::move(kept);
  return taken;
}

}  // namespace toolkitstate

void setStandingInputHook(StandingInputHook hook) { standingInputHook = hook; }

namespace {
bool popEvent(Event* out) {
  std::lock_guard<std::mutex> lock(queueMutex);
  if (queue.empty()) return false;
  *out = std::move(queue.front());
  queue.pop_front();
  return true;
}

gboolean onTimer(gpointer data) {
  auto* key = static_cast<std::pair<int64_t, int64_t>*>(data);
  Event e;
  e.event = WE_TIMER;
  e.window = key->first;
  e.timer = key->second;
  push(std::move(e));
  return G_SOURCE_CONTINUE;
}

void freeTimerKey(gpointer data) { delete static_cast<std::pair<int64_t, int64_t>*>(data); }
}  // namespace

// ---- GTK callbacks: they only queue --------------------------------------
namespace toolkitstate {

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  Event e;
  e.event = WE_CLOSE;
  e.window = fromPtr(data);
  push(std::move(e));
  return TRUE;  // a close request never destroys the window
}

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

int64_t modifierBits(guint state) {
  int64_t bits = 0;
  if (state & GDK_CONTROL_MASK) bits |= SC_CONTROL;
  if (state & GDK_MOD1_MASK) bits |= SC_ALT;
  if (state & GDK_SHIFT_MASK) bits |= SC_SHIFT;
  return bits;
}

int64_t shortcutCode(guint keyval, GdkModifierType state) {
  int64_t code = gdk_keyval_to_lower(keyval);
  if (state & GDK_CONTROL_MASK) code |= SC_CONTROL;
  if (state & GDK_MOD1_MASK) code |= SC_ALT;
  if (state & GDK_SHIFT_MASK) code |= SC_SHIFT;
  return code;
}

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

void onChanged(gpointer, gpointer data) {
  Widget* w = findWidget(fromPtr(data));
  if (w && w->quiet == 0) pushWidget(w->number, WT_CHANGE);
}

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
  if (ev->type == GDK_2BUTTON_PRESS && ev->button == 1) pushWidget(n, WT_DOUBLE_CLICK, ev->x, ev->y);
  if (ev->type == GDK_BUTTON_PRESS && ev->button == 1) pushWidget(n, WT_LEFT_CLICK, ev->x, ev->y);
  return FALSE;
}
gboolean onRelease(GtkWidget*, GdkEventButton* ev, gpointer data) {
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
gboolean onEditorMenuKey(GtkWidget*, gpointer data) {
  pushWidget(fromPtr(data), WT_RIGHT_CLICK);
  return TRUE;
}

// Canvases: all input.
gboolean onCanvasPress(GtkWidget* widget, GdkEventButton* ev, gpointer data) {
  int64_t n = fromPtr(data);
  gtk_widget_grab_focus(widget);
  if (ev->type == GDK_2BUTTON_PRESS && ev->button == 1) pushWidget(n, WT_DOUBLE_CLICK, ev->x, ev->y, 0, modifierBits(ev->state));
  if (ev->type != GDK_BUTTON_PRESS) return TRUE;
  if (ev->button == 1) pushWidget(n, WT_LEFT_DOWN, ev->x, ev->y, 0, modifierBits(ev->state));
  if (ev->button == 3) pushWidget(n, WT_RIGHT_DOWN, ev->x, ev->y, 0, modifierBits(ev->state));
  return TRUE;
}
gboolean onCanvasRelease(GtkWidget*, GdkEventButton* ev, gpointer data) {
  int64_t n = fromPtr(data);
  if (ev->button == 1) {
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
gboolean onCanvasScroll(GtkWidget*, GdkEventScroll* ev, gpointer data) {
  int64_t delta = ev->direction == GDK_SCROLL_UP ? 1 : ev->direction == GDK_SCROLL_DOWN ? -1 : 0;
  pushWidget(fromPtr(data), WT_MOUSE_WHEEL, ev->x, ev->y, delta, modifierBits(ev->state));
  return TRUE;
}
gboolean onCanvasKey(GtkWidget*, GdkEventKey* ev, gpointer data) {
  int64_t n = fromPtr(data);
  if (ev->type == GDK_KEY_PRESS) {
    pushWidget(n, WT_KEY_DOWN, 0, 0, ev->keyval, modifierBits(ev->state));
    guint32 ch = gdk_keyval_to_unicode(ev->keyval);
    if (ch >= 32 && !(ev->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK))) pushWidget(n, WT_INPUT, 0, 0, ch);
  } else {
    pushWidget(n, WT_KEY_UP, 0, 0, ev->keyval);
  }
  return FALSE;  // window shortcuts still see the key
}
gboolean onFocus(GtkWidget*, GdkEvent* ev, gpointer data) {
  pushWidget(fromPtr(data), ev->type == GDK_FOCUS_CHANGE && reinterpret_cast<GdkEventFocus*>(ev)->in
                                ? WT_FOCUS
                                : WT_LOST_FOCUS);
  return FALSE;
}
gboolean onCanvasDraw(GtkWidget* widget, cairo_t* cr, gpointer) {
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  gtk_render_background(style, cr, 0, 0, gtk_widget_get_allocated_width(widget),
                        gtk_widget_get_allocated_height(widget));
  return FALSE;
}

// The free-placement layer: each such widget is an overlay child at its own
// rectangle, so positions may be negative and nothing covers the layout.
gboolean onChildPosition(GtkOverlay*, GtkWidget* child, GdkRectangle* rect, gpointer) {
  int64_t n = fromPtr(g_object_get_data(G_OBJECT(child), "vt-widget"));
  Widget* w = findWidget(n);
  if (!w) return FALSE;
  int minW = 0, natW = 0, minH = 0, natH = 0;
  gtk_widget_get_preferred_width(child, &minW, &natW);
  gtk_widget_get_preferred_height(child, &minH, &natH);
  rect->x = static_cast<int>(w->freeX);
  rect->y = static_cast<int>(w->freeY);
  rect->width = w->freeW >= 0 ? std::max<int>(static_cast<int>(w->freeW), minW) : natW;
  rect->height = w->freeH >= 0 ? std::max<int>(static_cast<int>(w->freeH), minH) : natH;
  return TRUE;
}

// Layout gave the widget its place: a new size is queued for its handler.
void onSizeAllocate(GtkWidget*, GdkRectangle* area, gpointer data) {
  Widget* w = findWidget(fromPtr(data));
  if (!w || !w->resized || (area->width == w->allocW && area->height == w->allocH)) return;
  w->allocW = area->width;
  w->allocH = area->height;
  Event e;
  e.event = kWidgetResized;
  e.window = w->window;
  e.widget = w->number;
  push(std::move(e));
}

}  // namespace toolkitstate

// ---- the GUI thread ----------------------------------------------------------

bool toolkitReady() { return ready.load(); }
bool onGuiThread() { return ready.load() && std::this_thread::get_id() == guiThread; }
namespace {
std::atomic<uint64_t> windowSystemEvents{0};
}  // namespace

void toolkitAdopt() {
  guiThread = std::this_thread::get_id();
  ready = true;
  // A request to end the program (a signal) wakes whatever wait the GUI
  // thread is in; the loops then learn it from waitWindowEvent.
  static const bool watched = [] {
    const int fd = appState.quitFlag.requestWaker().fd();
    if (fd >= 0)
      g_unix_fd_add(
          fd, G_IO_IN,
          [](gint, GIOCondition, gpointer) -> gboolean {
            (void)appState.quitFlag.requestWaker().clear();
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
        windowSystemEvents.fetch_add(1, std::memory_order_relaxed);
        gtk_main_do_event(event);
      },
      nullptr, nullptr);
}

uint64_t windowEventSerial() { return windowSystemEvents.load(std::memory_order_relaxed); }

void toolkitstate::requireGuiThread(const char* call) {
  if (!toolkitReady() || onGuiThread()) return;
  std::fprintf(stderr, "toolkit: %s called off the GUI thread\n", call);
#ifdef TK_STACK_TRACE
  __sanitizer_print_stack_trace();  // which worker made the call
#endif
  std::abort();
}

// ---- events -------------------------------------------------------------------

// Waits for the user are real time, whatever clock the program's own rules
// run on (a test's fake clock must not stop the windows from answering).
static int64_t guiWaitMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
int64_t inputHolds = 0;  // GUI thread only
}  // namespace

void holdWindowInput(bool hold) {
  if (!onGuiThread()) return;
  inputHolds = hold ? inputHolds + 1 : std::max<int64_t>(0, inputHolds - 1);
}

int64_t waitWindowEvent(int64_t ms) {
  if (!onGuiThread()) return WE_NONE;
  if (appState.quitFlag.requested()) {
    // Asked to end from outside: nobody answers the windows any more. The
    // pause keeps a loop that does not know the request from spinning.
    if (ms != 0) g_usleep(static_cast<gulong>(1000 * (ms < 0 ? 10 : std::min<int64_t>(ms, 10))));
    current = Event{};
    current.event = WE_QUIT;
    return WE_QUIT;
  }
  const int64_t deadline = guiWaitMs() + (ms < 0 ? 0 : ms);
  Event e;
  for (;;) {
    while (!popEvent(&e)) {
      if (appState.quitFlag.requested()) return waitWindowEvent(0);  // it came while waiting
      if (ms == 0) {
        // No wait: let GTK turn what is already there into events, once.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (!popEvent(&e)) return WE_NONE;
        break;
      }
      int64_t left = deadline - guiWaitMs();
      if (ms > 0 && left <= 0) return WE_NONE;
      bool fired = false;
      guint source = 0;
      if (ms > 0)
        source = g_timeout_add(static_cast<guint>(left), [](gpointer d) -> gboolean {
          *static_cast<bool*>(d) = true;
          return G_SOURCE_REMOVE;
        }, &fired);
      g_main_context_iteration(nullptr, TRUE);
      if (source && !fired) g_source_remove(source);
    }
    if (e.event != kWidgetResized) break;
    // Answered here, whichever loop runs (a modal dialog's over a window
    // whose grid or buttons grew): the caller never sees it.
    Widget* w = findWidget(e.widget);
    if (WidgetHandler handler = w ? w->resized : nullptr) {
      Event keep = std::move(current);
      handler();
      current = std::move(keep);
    }
  }
  if (inputHolds > 0 && isUserInput(e.event)) {
    current = Event{};
    return WE_NONE;
  }
  current = std::move(e);
  if (current.event == WE_WIDGET) {
    WidgetHandler handler;
    auto it = bindings.find({current.widget, current.type});
    if (it == bindings.end()) it = bindings.find({current.widget, -1});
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

int64_t eventWindow() { return current.window; }
int64_t eventWidget() { return current.widget; }
int64_t eventType() { return current.type; }
int64_t eventMenu() { return current.menu; }
int64_t eventTimer() { return current.timer; }
int64_t eventDropKind() { return current.dropKind; }
const std::vector<std::string>& eventDropFiles() { return current.dropFiles; }
const std::string& eventDropText() { return current.dropText; }
int64_t eventPointerX() { return current.x; }
int64_t eventPointerY() { return current.y; }
int64_t eventKey() { return current.key; }
int64_t eventData() { return current.data; }
int64_t eventModifiers() { return current.modifiers; }

int64_t postWindowEvent(int64_t event, int64_t window, int64_t widget, int64_t type, int64_t data) {
  Event e;
  e.event = event;
  e.window = window;
  e.widget = widget;
  e.type = type;
  e.data = data;
  if (event == WE_MENU) e.menu = data;
  push(std::move(e));
  return 0;
}

void bindWidgetEvent(int64_t widget, int64_t type, WidgetHandler handler) {
  TK_GUI_THREAD_ONLY();
  if (!findWidget(widget)) return;
  bindings[{widget, type}] = std::move(handler);
}

void unbindWidgetEvent(int64_t widget, int64_t type) {
  TK_GUI_THREAD_ONLY();
  bindings.erase({widget, type});
}

void onWidgetResize(int64_t widget, WidgetHandler handler) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  if (!w) return;
  if (!w->allocWatched && handler) {
    g_signal_connect(w->outer, "size-allocate", G_CALLBACK(onSizeAllocate), toPtr(widget));
    w->allocWatched = true;
  }
  w->resized = std::move(handler);
  w->allocW = w->allocH = -1;
  // A widget laid out already gets its present size answered too.
  if (w->resized && gtk_widget_get_allocated_width(w->outer) > 1) {
    GtkAllocation a{};
    gtk_widget_get_allocation(w->outer, &a);
    onSizeAllocate(w->outer, &a, toPtr(widget));
  }
}

void pumpWindowEvents() {
  if (!onGuiThread()) return;
  for (int i = 0; i < 1000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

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

int64_t KillWindowEvents() {
  int64_t deadline = guiWaitMs() + 1000;
  VLOG(LL_FLOW, "Killing windowevents until " + std::to_string(deadline));
  for (int64_t event = WE_USER; guiWaitMs() < deadline && event != WE_NONE && event != WE_QUIT;)
    event = waitWindowEvent(1);
  VLOG(LL_FLOW, "Done killing windowevents");
  return 0;
}

void setWindowTimer(int64_t window, int64_t timer, int64_t ms) {
  TK_GUI_THREAD_ONLY();
  Window* w = findWindow(window);
  if (!w) return;
  auto it = w->timers.find(timer);
  if (it != w->timers.end()) {
    g_source_remove(it->second);
    w->timers.erase(it);
  }
  if (ms > 0)
    w->timers[timer] = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), onTimer,
                                          new std::pair<int64_t, int64_t>(window, timer), freeTimerKey);
}

void idleWait(int64_t ms) {
  if (!onGuiThread() || appState.quitFlag.requested()) return;
  {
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
  g_main_context_iteration(nullptr, TRUE);
  if (!fired) g_source_remove(source);
}

void wakeUpToolkit() { g_main_context_wakeup(nullptr); }

// The gui tests' harness: GTK on the program's private X server, widget
// positions for XTest, and bounded waits for window events.
#pragma once
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "gui/messageboxes.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/storecolumns.h"
#include "gui/toolkit/toolkit.h"
#include "support/testsupport.h"
#include "support/xdisplay.h"

extern char** environ;

namespace vt {

// GLib reads the home and the desktop's data folder (where the trash and the
// list of recent files live) once per process and keeps them. Both are
// pinned to a folder of the test program's own before anything reads them,
// so no test writes into the real user's and every test finds its trash in
// the same place whatever HOME it set. Returns that data folder.
inline const std::string& pinnedUserDataDir() {
  static TempDir pinned("desktop");
  static const std::string dataDir = [] {
    const std::string home = pinned.path();
    const std::string data = home + "/.local/share";
    const char* oldHome = std::getenv("HOME");
    const char* oldData = std::getenv("XDG_DATA_HOME");
    const std::string keptHome = oldHome ? oldHome : "", keptData = oldData ? oldData : "";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    (void)g_get_home_dir();
    (void)g_get_user_data_dir();
    if (oldHome) setenv("HOME", keptHome.c_str(), 1); else unsetenv("HOME");
    if (oldData) setenv("XDG_DATA_HOME", keptData.c_str(), 1); else unsetenv("XDG_DATA_HOME");
    return std::string(g_get_user_data_dir());
  }();
  return dataDir;
}

// Where the desktop trash put the file or folder that was at `original`
// ("" when it holds none such): the entry whose trash record names that path.
inline std::string trashedAs(const std::string& original) {
  const std::string trash = pinnedUserDataDir() + "/Trash";
  GDir* dir = g_dir_open((trash + "/info").c_str(), 0, nullptr);
  if (!dir) return "";
  std::string found;
  while (const gchar* name = g_dir_read_name(dir)) {
    const std::string entry = name;
    const std::string suffix = ".trashinfo";
    if (entry.size() <= suffix.size() || entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    GKeyFile* info = g_key_file_new();
    if (g_key_file_load_from_file(info, (trash + "/info/" + entry).c_str(), G_KEY_FILE_NONE, nullptr)) {
      gchar* path = g_key_file_get_string(info, "Trash Info", "Path", nullptr);
      gchar* plain = path ? g_uri_unescape_string(path, nullptr) : nullptr;
      if (plain && original == plain) found = trash + "/files/" + entry.substr(0, entry.size() - suffix.size());
      g_free(plain);
      g_free(path);
    }
    g_key_file_free(info);
    if (!found.empty()) break;
  }
  g_dir_close(dir);
  return found;
}

// Complaints a test knows to come from GTK's own code, whatever the program
// does (each named where it is allowed, with why); GUI thread only.
inline std::vector<std::string>& toleratedComplaints() {
  static std::vector<std::string> texts;
  return texts;
}
// While it lives, a complaint holding `text` fails no test (it is still printed).
class ToleratedComplaint {
 public:
  explicit ToleratedComplaint(std::string text) { toleratedComplaints().push_back(std::move(text)); }
  ~ToleratedComplaint() { toleratedComplaints().pop_back(); }
  ToleratedComplaint(const ToleratedComplaint&) = delete;
  ToleratedComplaint& operator=(const ToleratedComplaint&) = delete;
};

// GTK's file chooser destroyed before it finished loading its folder (never
// shown, or closed at once) may still finish the load afterwards and then
// set up its views, already gone (at times, under load): its own fault, not
// the program's. While it lives, those complaints fail no test.
class FileChooserLateLoad {
 public:
  FileChooserLateLoad()
      : view_("assertion 'GTK_IS_TREE_VIEW (tree_view)' failed"),
        column_("assertion 'GTK_IS_TREE_VIEW_COLUMN (tree_column)' failed"),
        selection_("assertion 'GTK_IS_TREE_SELECTION (selection)' failed") {}

 private:
  ToleratedComplaint view_, column_, selection_;
};

// Every warning or critical of the toolkit fails the test that was running
// when it came (and is still printed as before): none may come back unseen.
// GTK logs through the structured writer, where every other message ends
// too, so the check sits there.
inline void failOnToolkitComplaints() {
  g_log_set_writer_func(
      [](GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) -> GLogWriterOutput {
        if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) {
          std::string domain, message;
          for (gsize i = 0; i < count; ++i) {
            const std::string key = fields[i].key;
            const char* value = static_cast<const char*>(fields[i].value);
            if (!value || fields[i].length > 0) continue;  // only texts ending in a zero
            if (key == "GLIB_DOMAIN") domain = value;
            if (key == "MESSAGE") message = value;
          }
          bool tolerated = false;
          for (const std::string& t : toleratedComplaints()) tolerated = tolerated || message.find(t) != std::string::npos;
          for (const char* d : kToolkitLogDomains)
            if (domain == d && !tolerated) ADD_FAILURE() << "the toolkit complained: " << domain << ": " << message;
        }
        return g_log_writer_default(level, fields, count, data);
      },
      nullptr, nullptr);
}

// Brings GTK up on the private display, once per process; false (the test
// then fails) when there is no server.
inline bool guiUp() {
  static int state = 0;  // 0 untried, 1 up, 2 failed
  if (state == 0) {
    state = 2;
    (void)pinnedUserDataDir();
    const std::string& display = privateDisplay();
    if (!display.empty()) {
      setenv("DISPLAY", display.c_str(), 1);
      setenv("NO_AT_BRIDGE", "1", 1);
      setenv("GSETTINGS_BACKEND", "memory", 1);
      gtk_disable_setlocale();
      gdk_set_allowed_backends("x11");
      // As the program's own start does: the windows' class is fixed when
      // GTK starts, so it is the program's whichever test started GTK.
      g_set_prgname(appName);
      failOnToolkitComplaints();
      if (gtk_init_check(nullptr, nullptr)) {
        toolkitAdopt();
        installGuiDialogs();
        state = 1;
      }
    }
  }
  return state == 1;
}

// Lets GTK work for a while (bounded), taking no window event.
inline void settle(int ms = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(2000);
  }
}

// How long the calling thread has waited for a CPU while it could have run
// (ms since it started), from the kernel's scheduler statistics; 0 where the
// kernel keeps none. A gap between two ticks on the GUI thread less the
// growth of this is the thread's own time (working, or blocked on something),
// apart from what other programs on a loaded machine took from it.
inline double runQueueWaitMs() {
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  if (!f) return 0;
  unsigned long long ran = 0, waited = 0;
  const bool read = std::fscanf(f, "%llu %llu", &ran, &waited) == 2;
  std::fclose(f);
  return read ? static_cast<double>(waited) / 1e6 : 0;
}

}  // namespace vt

// GDK's X id of a window, declared here: <gdk/gdkx.h> would bring Xlib's
// macros (None, Status, Bool, …) into every window test.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace vt {

// Whether the server shows the widget's top-level window (viewable). GTK
// calls a widget mapped as soon as it asks for the map, and GDK's own state
// says so too; under a window manager the window appears only once the
// manager has framed and placed it, and a click sent before that lands on
// whatever was there.
inline bool onScreen(GtkWidget* widget) {
  if (!widget || !gtk_widget_get_mapped(widget)) return false;
  GdkWindow* top = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
  return top && xViewable(gdk_x11_window_get_xid(top));
}

// Closes the window as its title bar's close button does, now: the close
// request is delivered before this returns. gtk_window_close() sends it from
// an idle source instead, which a second call for the same window (a later
// step that took the window again before the first request came) replaces
// without removing, and the first one then fires at a window already gone.
inline void closeNow(GtkWindow* w) {
  GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
  if (!gw) return;
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gw));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// The top-level windows, each held, since a close may destroy one while the
// list is walked; g_list_free_full(list, g_object_unref) when done.
inline GList* heldToplevels() {
  GList* all = gtk_window_list_toplevels();
  g_list_foreach(all, [](gpointer window, gpointer) { g_object_ref(window); }, nullptr);
  return all;
}

// Waits until the window is on screen and laid out.
inline bool shown(int64_t window) {
  GtkWidget* w = windowHandle(window);
  for (int i = 0; w && i < 300; ++i) {
    if (onScreen(w) && gtk_widget_get_allocated_width(w) > 1) {
      settle(80);
      return true;
    }
    settle(10);
  }
  return false;
}

// The root-window point at the widget's (fx, fy) fraction of its size.
inline bool widgetPoint(GtkWidget* widget, double fx, double fy, int* x, int* y) {
  if (!widget || !gtk_widget_get_mapped(widget)) return false;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int tx = 0, ty = 0, ox = 0, oy = 0;
  if (!gtk_widget_translate_coordinates(widget, top, 0, 0, &tx, &ty)) return false;
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  *x = ox + tx + static_cast<int>(gtk_widget_get_allocated_width(widget) * fx);
  *y = oy + ty + static_cast<int>(gtk_widget_get_allocated_height(widget) * fy);
  return true;
}

inline bool clickWidget(int64_t widget, int button = 1, int count = 1, double fx = 0.5, double fy = 0.5) {
  GtkWidget* g = widgetHandle(widget);
  for (int i = 0; g && gtk_widget_get_mapped(g) && !onScreen(g) && i < 250; ++i) settle(10);
  // A widget of a window that never came on screen (iconified, or not yet
  // placed) cannot be clicked by a user either.
  int x = 0, y = 0;
  if (!onScreen(g) || !widgetPoint(g, fx, fy, &x, &y)) return false;
  return xtestClick(x, y, button, count);
}

// Clicks into a field and waits (bounded) until it has the keyboard: under a
// window manager its window takes the focus only once the manager has acted
// on the click, and keys sent before that go to whichever window had it.
inline bool clickToType(int64_t widget, double fx = 0.5, double fy = 0.5) {
  if (!clickWidget(widget, 1, 1, fx, fy)) return false;
  GtkWidget* g = widgetHandle(widget);
  GtkWindow* top = GTK_WINDOW(gtk_widget_get_toplevel(g));
  for (int i = 0; i < 300; ++i) {
    GtkWidget* focus = gtk_window_get_focus(top);
    if (gtk_window_is_active(top) && focus && (focus == g || gtk_widget_is_ancestor(focus, g))) return true;
    settle(10);
  }
  return false;
}

struct Seen {
  int64_t event, window, widget, type, menu;
};

// Takes window events for up to `ms` (bounded) and returns them all.
inline std::vector<Seen> collect(int ms = 400) {
  std::vector<Seen> out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    int64_t ev = waitWindowEvent(20);
    if (ev != WE_NONE) out.push_back({ev, eventWindow(), eventWidget(), eventType(), eventMenu()});
  }
  return out;
}

// Takes window events until `enough` says so (at most `ms`, for loaded
// machines), then for `tailMs` more to catch what should not come.
inline std::vector<Seen> collectUntil(const std::function<bool(const std::vector<Seen>&)>& enough, int ms = 5000,
                                      int tailMs = 150) {
  std::vector<Seen> out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end && !enough(out)) {
    int64_t ev = waitWindowEvent(20);
    if (ev != WE_NONE) out.push_back({ev, eventWindow(), eventWidget(), eventType(), eventMenu()});
  }
  std::vector<Seen> tail = collect(tailMs);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

inline std::vector<int64_t> typesOf(const std::vector<Seen>& seen, int64_t widget) {
  std::vector<int64_t> out;
  for (const Seen& s : seen)
    if (s.event == WE_WIDGET && s.widget == widget) out.push_back(s.type);
  return out;
}

// Acts on the next toplevel that `match` accepts, from inside nested dialog
// loops: polls the toplevels every 20 ms until `act` returns true (or the
// step budget runs out).
class Injector {
 public:
  using Step = std::function<bool(GtkWindow*)>;
  // maxTicks: the 20 ms polls all steps together may take (1500: 30 s at
  // least, more on a loaded machine, whose ticks come late) before every
  // dialog is answered so that a test whose step never matches fails instead
  // of hanging. The steps wait on what the windows show; this bound is only
  // for that failure, and a loaded machine (CI on two cores, beside other
  // runs) took more than the 5 s it once was for a window that fetches from
  // the stand-in before it shows.
  explicit Injector(int maxTicks = 1500) : maxTicks_(maxTicks) {}
  void add(Step step) { steps_.push_back(std::move(step)); }
  void start() {
    source_ = g_timeout_add(20, [](gpointer d) -> gboolean {
      auto* self = static_cast<Injector*>(d);
      if (self->next_ >= self->steps_.size()) {
        // Every step taken: a dialog the test did not expect after them is
        // answered once the same bound has passed again (and every bound
        // after), so that the test fails instead of waiting in it. One
        // wake-up per bound, not one per tick: tests count the loop's wakes.
        self->source_ = g_timeout_add(static_cast<guint>(self->maxTicks_) * 20u, [](gpointer) -> gboolean {
          GList* all = heldToplevels();
          for (GList* l = all; l; l = l->next)
            if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
              gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_DELETE_EVENT);
          g_list_free_full(all, g_object_unref);
          return G_SOURCE_CONTINUE;
        }, nullptr);
        return G_SOURCE_REMOVE;
      }
      if (++self->ticks_ > self->maxTicks_) {
        // A step that never matched: answer every open dialog and close
        // every other window on screen (the program's own windows run a loop
        // of their own that only a close ends), so that the test fails
        // instead of hanging.
        GList* all = heldToplevels();
        for (GList* l = all; l; l = l->next) {
          if (GTK_IS_DIALOG(l->data))
            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_DELETE_EVENT);
          else if (onScreen(GTK_WIDGET(l->data)))
            closeNow(GTK_WINDOW(l->data));
        }
        g_list_free_full(all, g_object_unref);
        return G_SOURCE_CONTINUE;
      }
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        if (onScreen(GTK_WIDGET(w)) && self->steps_[self->next_](w)) {
          ++self->next_;
          break;
        }
      }
      g_list_free(tops);
      return G_SOURCE_CONTINUE;
    }, this);
  }
  ~Injector() {
    if (source_) g_source_remove(source_);
  }
  size_t done() const { return next_; }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  int ticks_ = 0;
  int maxTicks_ = 250;
  guint source_ = 0;
};

// The quit signal as the session or `kill` sends it, to the program's own
// handler (installed for the object's life): step() is an Injector step that
// raises SIGTERM once a toplevel that `shown` accepts is on screen. An
// object still alive 90 s after it was made (a window that never showed, a
// loop that did not end) ends the test program with a message rather than
// hanging it. The destructor puts the quit flag and the signal's default back.
class QuitSignal {
 public:
  QuitSignal() {
    installQuitSignals();
    watchdog_ = std::thread([this] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      std::unique_lock<std::mutex> lock(mutex_);
      if (!cv_.wait_until(lock, end, [this] { return over_; })) {
        std::fprintf(stderr, sent_ ? "A window loop did not end after the quit signal\n"
                                   : "The window to send the quit signal to did not show\n");
        std::_Exit(1);
      }
    });
  }
  ~QuitSignal() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      over_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    appState.quitFlag = false;
  }
  QuitSignal(const QuitSignal&) = delete;
  QuitSignal& operator=(const QuitSignal&) = delete;

  Injector::Step step(std::function<bool(GtkWindow*)> shown) {
    return [this, shown = std::move(shown)](GtkWindow* w) { return shown(w) && send(); };
  }
  // Raises it now (on the GUI thread, from inside the loop to end).
  bool send() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_ = true;
    }
    return raise(SIGTERM) == 0;
  }
  bool sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool over_ = false;
  bool sent_ = false;
  std::thread watchdog_;
};

// A step's test of a toplevel: its title is exactly `title`.
inline std::function<bool(GtkWindow*)> titled(const std::string& title) {
  return [title](GtkWindow* w) {
    const char* t = gtk_window_get_title(w);
    return t && title == t;
  };
}

// Two injector steps for a file chooser: type the name into the folder, then
// accept once the chooser has taken the folder in.
inline void chooseFile(Injector& inject, const std::string& folder, const std::string& name) {
  inject.add([folder, name](GtkWindow* w) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w)) return false;
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), folder.c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(w), name.c_str());
    return true;
  });
  inject.add([folder](GtkWindow* w) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w)) return false;
    // Accepting before the chooser has the folder loaded leaves it waiting.
    gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w));
    bool there = current && folder == current;
    g_free(current);
    if (!there) return false;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    return true;
  });
}

// The file requesters of this process, shown or not (one made ahead waits
// hidden until it is shown).
inline std::vector<GtkWidget*> fileRequesters() {
  std::vector<GtkWidget*> found;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data)) found.push_back(GTK_WIDGET(l->data));
  g_list_free(tops);
  return found;
}

// The texts of every label below a widget, in order.
inline void labelsBelow(GtkWidget* w, std::vector<std::string>* out) {
  if (GTK_IS_LABEL(w)) out->push_back(gtk_label_get_text(GTK_LABEL(w)));
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = kids; l; l = l->next) labelsBelow(GTK_WIDGET(l->data), out);
    g_list_free(kids);
  }
}

// The first widget at or below `w` that `match` accepts; null when none.
inline GtkWidget* widgetBelow(GtkWidget* w, const std::function<bool(GtkWidget*)>& match) {
  if (match(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* l = kids; l && !found; l = l->next) found = widgetBelow(GTK_WIDGET(l->data), match);
  g_list_free(kids);
  return found;
}

// The text a cell renderer of `layout` draws for the model's row `iter`,
// after the layout's own rules (attributes and data functions) ran on it.
inline std::string renderedText(GtkCellLayout* layout, GtkTreeModel* model, GtkTreeIter* iter) {
  if (GTK_IS_TREE_VIEW_COLUMN(layout))
    gtk_tree_view_column_cell_set_cell_data(GTK_TREE_VIEW_COLUMN(layout), model, iter, FALSE, FALSE);
  else
    gtk_cell_area_apply_attributes(gtk_cell_layout_get_area(layout), model, iter, FALSE, FALSE);
  std::string text;
  GList* cells = gtk_cell_layout_get_cells(layout);
  for (GList* l = cells; l; l = l->next) {
    if (!GTK_IS_CELL_RENDERER_TEXT(l->data)) continue;
    gchar* t = nullptr;
    g_object_get(l->data, "text", &t, nullptr);
    text = t ? t : "";
    g_free(t);
    break;
  }
  g_list_free(cells);
  return text;
}

// What row `row` of a flat list shows in the column made as `column`
// (whatever order the user dragged the columns into).
inline std::string shownCellText(int64_t widget, int64_t row, int column) {
  GtkTreeView* view = GTK_TREE_VIEW(widgetHandle(widget));
  GtkTreeModel* model = view ? gtk_tree_view_get_model(view) : nullptr;
  GtkTreeIter it;
  GtkTreeViewColumn* col = view ? viewColumn(view, column) : nullptr;
  if (!col || !gtk_tree_model_iter_nth_child(model, &it, nullptr, static_cast<int>(row))) return "";
  return renderedText(GTK_CELL_LAYOUT(col), model, &it);
}

// What a combo box shows for its chosen item.
inline std::string shownComboText(int64_t widget) {
  GtkComboBox* combo = GTK_COMBO_BOX(widgetHandle(widget));
  GtkTreeIter it;
  if (!combo || !gtk_combo_box_get_active_iter(combo, &it)) return "";
  return renderedText(GTK_CELL_LAYOUT(combo), gtk_combo_box_get_model(combo), &it);
}

// A 10 ms GLib timeout on the GUI thread that counts its runs while `busy`
// says the window waits for a provider call: a GUI thread blocked by the call
// would run none of them. The test pauses it around its own blocking calls
// (xdotool, screenshots); worstMs is the longest gap seen, for the record.
class BusyTicks {
 public:
  explicit BusyTicks(std::function<bool()> busy) : busy_(std::move(busy)) {
    source_ = g_timeout_add(10, [](gpointer d) -> gboolean {
      static_cast<BusyTicks*>(d)->tick();
      return G_SOURCE_CONTINUE;
    }, this);
  }
  ~BusyTicks() { stop(); }
  BusyTicks(const BusyTicks&) = delete;
  BusyTicks& operator=(const BusyTicks&) = delete;
  void stop() {
    if (source_) g_source_remove(source_);
    source_ = 0;
  }
  void pause(bool paused) {
    paused_ = paused;
    counting_ = false;
  }
  int64_t samples() const { return samples_; }
  int64_t worstMs() const { return worstMs_; }

 private:
  void tick() {
    auto now = std::chrono::steady_clock::now();
    bool busy = !paused_ && busy_();
    if (busy && counting_) {
      worstMs_ = std::max<int64_t>(worstMs_,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count());
      ++samples_;
    }
    counting_ = busy;
    last_ = now;
  }
  std::function<bool()> busy_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  bool counting_ = false, paused_ = false;
  int64_t samples_ = 0, worstMs_ = 0;
  guint source_ = 0;
};

// A message box (a GTK dialog) one of whose labels holds `text`.
inline bool isMessageWith(GtkWindow* w, const std::string& text) {
  if (!GTK_IS_DIALOG(w)) return false;
  std::vector<std::string> labels;
  labelsBelow(GTK_WIDGET(w), &labels);
  for (const std::string& l : labels)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The whole screen as an image (taken with `import` into `dir`); 0 when the
// screenshot failed.
inline int64_t screenshot(const TempDir& dir) {
  std::string file = dir / "screen.png";
  std::string cmd = "import -window root png:" + file + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return 0;
  return loadPngFile(file);
}

// What GTK itself holds in an entry or a text view (the form it shows).
inline std::string gtkFieldText(GtkWidget* field) {
  if (GTK_IS_ENTRY(field)) return gtk_entry_get_text(GTK_ENTRY(field));
  GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(buf, &a, &b);
  gchar* s = gtk_text_buffer_get_text(buf, &a, &b, TRUE);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// A test that opens toolkit windows of its own, closed when it ends.
class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guiUp()) << "no private X server";
    (void)KillWindowEvents();
  }
  void TearDown() override {
    for (int64_t w : opened_) closeWindow(w);
    settle(20);
  }
  int64_t track(int64_t w) {
    opened_.push_back(w);
    return w;
  }
  std::vector<int64_t> opened_;
};

// The width a list's text cell has in `column` at `row`; in *need, the
// pixels its text (as the cell shows it) takes whole in the list's font, with
// the cell's padding. A cell whose room is below its need is cut.
inline int textRoom(GtkTreeView* view, int column, int row, int* need) {
  *need = 0;
  GtkTreeViewColumn* col = gtk_tree_view_get_column(view, column);
  GtkTreeModel* model = gtk_tree_view_get_model(view);
  GtkTreeIter it;
  if (!col || !model || !gtk_tree_model_iter_nth_child(model, &it, nullptr, row)) return 0;
  gtk_tree_view_column_cell_set_cell_data(col, model, &it, FALSE, FALSE);
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(col));
  int room = 0;
  for (GList* l = cells; l; l = l->next) {
    if (!GTK_IS_CELL_RENDERER_TEXT(l->data)) continue;
    gchar* text = nullptr;
    g_object_get(l->data, "text", &text, nullptr);
    PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(view), text ? text : "");
    g_free(text);
    int w = 0, h = 0, xpad = 0, ypad = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    gtk_cell_renderer_get_padding(GTK_CELL_RENDERER(l->data), &xpad, &ypad);
    *need = w + 2 * xpad;
    // What the column is wide, less what stands before the text (an icon)
    // and what the view keeps between columns.
    int start = 0, width = 0, separator = 0;
    (void)gtk_tree_view_column_cell_get_position(col, GTK_CELL_RENDERER(l->data), &start, &width);
    gtk_widget_style_get(GTK_WIDGET(view), "horizontal-separator", &separator, nullptr);
    room = gtk_tree_view_column_get_width(col) - start - separator;
    break;
  }
  g_list_free(cells);
  return room;
}

// Keeps a screenshot for a person to look at: saved as `name` in the folder
// that VT_SHOT_DIR names, when it is set.
inline void keepShot(int64_t shot, const std::string& name) {
  if (const char* dir = std::getenv("VT_SHOT_DIR")) (void)savePngFile(shot, std::string(dir) + "/" + name);
}

// A toolkit window's state as the desktop shows it, once the window manager
// has placed it (xSettledScreenState), GTK working meanwhile: "normal
// viewable" for a window the user sees as it opened.
inline std::string screenStateOf(int64_t window, int ms = 10000) {
  return xSettledScreenState(static_cast<unsigned long>(windowXid(window)), ms, [](int step) { settle(step); });
}

// The colour on screen at a root point, read from the server (a pixel probe
// without a screenshot); 0 off screen.
inline Colour screenPoint(int x, int y) {
  const long rgb = xScreenPixel(x, y);
  return rgb < 0 ? 0 : RGBA(static_cast<int>((rgb >> 16) & 0xff), static_cast<int>((rgb >> 8) & 0xff),
                             static_cast<int>(rgb & 0xff));
}

// How far apart two colours are: the sum of their channels' differences.
inline int colourDistance(Colour a, Colour b) {
  return std::abs(Red(a) - Red(b)) + std::abs(Green(a) - Green(b)) + std::abs(Blue(a) - Blue(b));
}

// How many screen pixels along the widget's middle row differ clearly from
// the colour just left of it (the window behind): a button that shows its
// picture has its border, icon and text there; one drawn at no size, none.
inline int drawnAcross(int64_t widget) {
  GtkWidget* g = widgetHandle(widget);
  int left = 0, right = 0, y = 0;
  if (!onScreen(g) || !widgetPoint(g, 0, 0.5, &left, &y) || !widgetPoint(g, 1, 0.5, &right, &y)) return 0;
  const Colour behind = screenPoint(left - 3, y);
  int drawn = 0;
  for (int x = left; x < right; ++x)
    if (colourDistance(screenPoint(x, y), behind) > 40) ++drawn;
  return drawn;
}

}  // namespace vt

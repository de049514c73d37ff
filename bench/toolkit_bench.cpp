// The window toolkit against plain GTK, on a private X server (Xvfb).
//
//   DefinitionOpen: the largest carried window definition (most elements)
//     filled, parsed, built and realised by dialogOpen, against the same
//     widgets made by direct GTK calls from the already parsed tree.
//     Counter ratio = toolkit / direct.
//   ClickToEvent: an XTest click on a button until waitWindowEvent returns
//     its event, against a raw GTK "clicked" handler on a button of a plain
//     window; the two alternate. Counters toolkit_median_us, toolkit_p99_us,
//     gtk_median_us, gtk_p99_us, ratio_median, ratio_p99.
//   AevToGuiLoop: aevPush of the shutdown event on a worker until the GUI
//     loop (the main window's loop turns, asleep without a period) has taken it and returned,
//     against g_main_context_invoke from a worker to a thread that iterates
//     the default context. Counters as above, in microseconds.
//
// Needs Xvfb. Run from the build tree: bench_toolkit_bench.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/mainloop.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/resources.h"
#include "core/xmldialog.h"
#include "gui/guimain.h"
#include "gui/mainwindow.h"
#include "gui/toolkit/toolkit.h"
#include "ratio_reporter.h"
#include "support/xdisplay.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system's time during a run can't bend a sample. The
// result keeps fractions of a microsecond.
double usSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Takes the samples by value because it sorts them: the caller's vector keeps its order. Without
// samples the result is 0, which is why the ratios below guard their divisor.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The nearest rank, rounded half up. With 200 samples, q 0.5 gives 99.5 + 0.5 = index 100 and q
  // 0.99 gives 197.01 + 0.5, cut to index 197.
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

bool guiReady = false;

// Called first by each benchmark, in whatever order or selection they run. Only the first call
// does the work; later ones return the remembered outcome, so a failed start is not tried again.
bool bringUpGui() {
  static bool tried = false;
  if (tried) return guiReady;
  tried = true;
  const std::string& display = vt::privateDisplay();
  if (display.empty()) return false;
  // Has to come before guiStart, since GTK reads the environment as it starts. The display is
  // overwritten so that windows open on the private server; the other two keep the accessibility
  // bridge out and GSettings in memory, away from the user's own settings.
  setenv("DISPLAY", display.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  // A writable array and not a pointer to a literal, because mkdtemp puts the chosen name in place
  // of the X's.
  char dir[] = "/tmp/vt-toolkit-bench-XXXXXX";
  if (mkdtemp(dir)) setLogPath(std::string(dir) + "/log.txt");
  appState.appEventQueue = queueNew(0, aevFreeQueued);
  loadAppLanguage("en");
  // The program's own way into GTK: dialogs, the wake hook, the GUI loop.
  guiReady = guiStart();
  return guiReady;
}

// Runs what is ready without blocking and ends at the first iteration that dispatches nothing. The
// bound keeps a source that is ready again each time from holding the caller forever.
void drain() {
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// ---- DefinitionOpen ----------------------------------------------------------

struct Definition {
  // Without the "windows/" prefix and the ".xml" ending; DefinitionOpen adds both again to find
  // the resource.
  std::string name;
  std::string text;  // after the first fill, as the tests open them
  size_t nodes = 0;
};

// Counts the node itself too: a root with two childless children gives 3.
size_t countNodes(const DialogNode& n) {
  size_t c = 1;
  for (const DialogNode& k : n.children) c += countNodes(k);
  return c;
}

// The values for the '^' pass of loadXmlDialogText. They are parsed at the first call, which
// largestDefinition makes before any timing starts, so the cost of this table is in no sample.
LangTable& numberValues() {
  static LangTable values;
  static bool done = false;
  if (!done) {
    done = true;
    (void)langParse("ID\ten\n0\t20\n1\tone\n2\ttwo\n3\tthree\n4\t20\n5\tfive\n6\tsix\n", "en", values);
  }
  return values;
}

// Each definition goes through the same two steps as in the timed loop: language texts first
// ('~'), then values ('^'). The comparison is strict, so of two equally large definitions the
// first one listed stays.
Definition largestDefinition() {
  Definition best;
  for (std::string_view res : resourceNames()) {
    // The 12 is the 8 characters of the prefix plus the 4 of the ending, and the size test keeps
    // the subtraction below from wrapping. "windows/main.xml" has 16 characters, so the name is
    // the 4 from position 8: "main".
    if (res.substr(0, 8) != "windows/" || res.size() < 12 || res.substr(res.size() - 4) != ".xml") continue;
    Definition d;
    d.name = std::string(res.substr(8, res.size() - 12));
    d.text = translateXmlText(appState.appLang, *findResource(res), '~');
    XmlDialog def = loadXmlDialogText(numberValues(), d.text, '^');
    if (!def.ok()) continue;
    d.nodes = countNodes(def.root);
    if (d.nodes > best.nodes) best = d;
  }
  return best;
}

// The handler connected to the direct widgets, so that their side pays for signal connections as
// well.
void noop() {}

// The same widgets as the toolkit makes for a node, made directly.
GtkWidget* directLeaf(const DialogNode& n) {
  const std::string& e = n.element;
  const std::string text = n.attr("text");
  // Stays null for an element that has no branch below, such as "vbox"; directNode takes that as
  // the sign to build a container.
  GtkWidget* g = nullptr;
  if (e == "text") {
    g = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(g), 0.0f);
  } else if (e == "string") {
    g = gtk_entry_new();
    // Set before the handler is connected, so the first text raises no "changed" call.
    gtk_entry_set_text(GTK_ENTRY(g), text.c_str());
    g_signal_connect(g, "changed", G_CALLBACK(noop), nullptr);
  } else if (e == "button") {
    g = gtk_button_new_with_label(text.c_str());
    g_signal_connect(g, "clicked", G_CALLBACK(noop), nullptr);
  } else if (e == "checkbox" || e == "option") {
    g = gtk_check_button_new_with_label(text.c_str());
    g_signal_connect(g, "toggled", G_CALLBACK(noop), nullptr);
  } else if (e == "editor") {
    GtkWidget* view = gtk_text_view_new();
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text.c_str(), -1);
    g = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(g), view);
  } else if (e == "image") {
    // A GtkImage has no window of its own to receive button presses; the event box around it
    // supplies one.
    g = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(g), gtk_image_new());
    g_signal_connect(g, "button-press-event", G_CALLBACK(noop), nullptr);
  } else if (e == "canvas") {
    g = gtk_drawing_area_new();
    // A drawing area gets no pointer events unless they are asked for.
    gtk_widget_add_events(g, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(g, "button-press-event", G_CALLBACK(noop), nullptr);
  } else if (e == "list" || e == "listicon" || e == "tree") {
    GtkTreeStore* store = gtk_tree_store_new(1, G_TYPE_STRING);
    GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    // The view holds its own reference, so after this the store lives exactly as long as the view.
    g_object_unref(store);
    auto column = [&](const std::string& title, int64_t width) {
      GtkTreeViewColumn* c =
          gtk_tree_view_column_new_with_attributes(title.c_str(), gtk_cell_renderer_text_new(), "text", 0, nullptr);
      if (width > 0) gtk_tree_view_column_set_fixed_width(c, static_cast<int>(width));
      gtk_tree_view_append_column(GTK_TREE_VIEW(view), c);
    };
    // A list or tree gets a first column even with an empty title; a listicon without text has
    // just the columns named by its children. The width of -1 leaves the column unfixed.
    if (e != "listicon" || !text.empty()) column(text, -1);
    for (const DialogNode& c : n.children)
      if (c.element == "column") column(c.attr("text"), c.intAttr("width", -1));
    g = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(g), view);
  } else if (e == "combobox") {
    g = gtk_combo_box_text_new();
    for (const DialogNode& c : n.children)
      if (c.element == "item") gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(g), c.attr("text").c_str());
  } else if (e == "progressbar") {
    g = gtk_progress_bar_new();
  } else if (e == "scrollbar" || e == "trackbar") {
    GtkAdjustment* adj = gtk_adjustment_new(0, 0, 100, 1, 10, 0);
    g = e == "scrollbar" ? gtk_scrollbar_new(GTK_ORIENTATION_HORIZONTAL, adj)
                         : gtk_scale_new(GTK_ORIENTATION_HORIZONTAL, adj);
  } else if (e == "spin") {
    g = gtk_spin_button_new_with_range(0, 100, 1);
  }
  // directWindow ends with gtk_widget_show_all, which would show this widget again if it were only
  // hidden.
  if (g && n.flag("invisible")) {
    gtk_widget_set_no_show_all(g, TRUE);
    gtk_widget_hide(g);
  }
  if (g) {
    // A missing size stays -1, GTK's value for "natural size": a width of 80 alone requests 80 by
    // -1.
    int64_t w = n.intAttr("width", -1), h = n.intAttr("height", -1);
    if (w > 0 || h > 0) gtk_widget_set_size_request(g, static_cast<int>(w), static_cast<int>(h));
  }
  return g;
}

// Builds the subtree depth first. Every path returns a widget, since an unknown element ends in
// the plain box at the bottom, so callers can pack the result without testing it.
GtkWidget* directNode(const DialogNode& n) {
  if (GtkWidget* leaf = directLeaf(n)) return leaf;
  const std::string& e = n.element;
  if (e == "vbox" || e == "hbox") {
    GtkWidget* box = gtk_box_new(e == "vbox" ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL, 5);
    for (const DialogNode& c : n.children) gtk_box_pack_start(GTK_BOX(box), directNode(c), TRUE, TRUE, 0);
    return box;
  }
  if (e == "gridbox") {
    GtkWidget* grid = gtk_grid_new();
    // At least 1, because the column count divides below and is the upper bound of the clamp.
    int columns = static_cast<int>(std::max<int64_t>(1, n.intAttr("columns", 2)));
    int i = 0;
    for (const DialogNode& c : n.children) {
      int span = static_cast<int>(std::clamp<int64_t>(c.intAttr("colspan", 1), 1, columns));
      // `i` counts cells row by row. With 2 columns, a first child spanning 2 takes row 0 and
      // moves `i` to 2, so the next child lands in column 0 of row 1.
      gtk_grid_attach(GTK_GRID(grid), directNode(c), i % columns, i / columns, span, 1);
      i += span;
    }
    return grid;
  }
  if (e == "frame") {
    GtkWidget* f = gtk_frame_new(nullptr);
    if (n.has("text")) gtk_frame_set_label_widget(GTK_FRAME(f), gtk_label_new(n.attr("text").c_str()));
    // A frame holds a single child, so just the first one is built; the scrollarea below does the
    // same.
    if (!n.children.empty()) gtk_container_add(GTK_CONTAINER(f), directNode(n.children[0]));
    return f;
  }
  if (e == "scrollarea") {
    GtkWidget* s = gtk_scrolled_window_new(nullptr, nullptr);
    if (!n.children.empty()) gtk_container_add(GTK_CONTAINER(s), directNode(n.children[0]));
    return s;
  }
  if (e == "splitter") {
    GtkWidget* p = gtk_paned_new(GTK_ORIENTATION_VERTICAL);
    if (n.children.size() > 0) gtk_paned_pack1(GTK_PANED(p), directNode(n.children[0]), TRUE, FALSE);
    if (n.children.size() > 1) gtk_paned_pack2(GTK_PANED(p), directNode(n.children[1]), TRUE, FALSE);
    return p;
  }
  if (e == "panel") {
    GtkWidget* nb = gtk_notebook_new();
    // Each child is a tab, and its first child becomes the page. A tab without children still
    // needs a page widget, hence the empty box.
    for (const DialogNode& tab : n.children)
      gtk_notebook_append_page(GTK_NOTEBOOK(nb),
                               tab.children.empty() ? gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)
                                                    : directNode(tab.children[0]),
                               gtk_label_new(tab.attr("text").c_str()));
    return nb;
  }
  // singlebox, container, empty
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (e == "singlebox" && !n.children.empty()) gtk_container_set_border_width(GTK_CONTAINER(box), 10);
  for (const DialogNode& c : n.children) gtk_box_pack_start(GTK_BOX(box), directNode(c), TRUE, TRUE, 0);
  int64_t w = n.intAttr("width", -1), h = n.intAttr("height", -1);
  if (w > 0 || h > 0) gtk_widget_set_size_request(box, static_cast<int>(w), static_cast<int>(h));
  return box;
}

// The caller owns the window and ends it with gtk_widget_destroy, which takes the whole tree of
// widgets along.
GtkWidget* directWindow(const DialogNode& root) {
  // The window as the definition asks for it: the same size, place and state.
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), root.attr("text").c_str());
  gtk_window_set_resizable(GTK_WINDOW(win), root.flag("resizable"));
  if (root.flag("screencentered")) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  // GTK raises a default size to what the content needs, so the window opens at its smallest
  // possible size.
  if (root.flag("resizable")) gtk_window_set_default_size(GTK_WINDOW(win), 10, 10);
  GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  int64_t minW = root.intAttr("minwidth", -1), minH = root.intAttr("minheight", -1);
  if (minW > 0 || minH > 0) gtk_widget_set_size_request(layout, static_cast<int>(minW), static_cast<int>(minH));
  for (const DialogNode& c : root.children) gtk_box_pack_start(GTK_BOX(layout), directNode(c), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), layout);
  gtk_widget_show_all(win);
  if (root.flag("minimize")) gtk_window_iconify(GTK_WINDOW(win));
  if (root.flag("maximize")) gtk_window_maximize(GTK_WINDOW(win));
  return win;
}

void DefinitionOpen(benchmark::State& state) {
  if (!bringUpGui()) {
    state.SkipWithError("no X server");
    return;
  }
  const Definition d = largestDefinition();
  XmlDialog parsed = loadXmlDialogText(numberValues(), d.text, '^');
  if (!parsed.ok()) {
    state.SkipWithError("no definition");
    return;
  }
  // The text before any filling: `d.text` has already been through the language pass, and the
  // toolkit side must pay for that pass in each round.
  const std::string raw(*findResource("windows/" + d.name + ".xml"));
  std::vector<double> toolkit, direct, parse;
  for (auto _ : state) {
    for (int round = 0; round < 20; ++round) {
      Clock::time_point t0 = Clock::now();
      std::string text = translateXmlText(appState.appLang, raw, '~');
      XmlDialog def = loadXmlDialogText(numberValues(), text, '^');
      // Shares its start with the toolkit sample, so this time is a part of that one and not an
      // addition to it.
      parse.push_back(usSince(t0));
      int64_t win = dialogOpen(def, 0);
      gtk_widget_realize(windowHandle(win));
      drain();
      toolkit.push_back(usSince(t0));
      // Closing and the work it leaves are done outside both timed spans, so neither side pays for
      // the other's teardown.
      closeWindow(win);
      drain();

      t0 = Clock::now();
      GtkWidget* w = directWindow(parsed.root);
      gtk_widget_realize(w);
      drain();
      direct.push_back(usSince(t0));
      gtk_widget_destroy(w);
      drain();
    }
  }
  state.SetLabel(d.name + ", " + std::to_string(d.nodes) + " elements");
  state.counters["toolkit_median_us"] = quantile(toolkit, 0.5);
  state.counters["direct_median_us"] = quantile(direct, 0.5);
  state.counters["fill_parse_median_us"] = quantile(parse, 0.5);
  // The lower bound avoids a division by zero when there are no samples.
  state.counters["ratio"] = quantile(toolkit, 0.5) / std::max(1e-9, quantile(direct, 0.5));
}
// A fixed count, so the library doesn't pick its own: 10 iterations of 20 rounds make 200 samples
// for each side.
BENCHMARK(DefinitionOpen)->Iterations(10)->Unit(benchmark::kMillisecond);

// ---- ClickToEvent --------------------------------------------------------------

bool centre(GtkWidget* widget, int* x, int* y) {
  // On failure the outputs are left untouched.
  if (!widget || !gtk_widget_get_mapped(widget)) return false;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int tx = 0, ty = 0, ox = 0, oy = 0;
  if (!gtk_widget_translate_coordinates(widget, top, 0, 0, &tx, &ty)) return false;
  // The origin is in root window coordinates, which the XTest click uses. An origin of 600,100
  // with a 160 by 80 button at offset 0,0 gives 680,140.
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  *x = ox + tx + gtk_widget_get_allocated_width(widget) / 2;
  *y = oy + ty + gtk_widget_get_allocated_height(widget) / 2;
  return true;
}

// Keeps GTK working for at least `ms` milliseconds. drain doesn't block, so the short sleep keeps
// this loop from spinning.
void settle(int ms) {
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    drain();
    g_usleep(1000);
  }
}

void ClickToEvent(benchmark::State& state) {
  if (!bringUpGui()) {
    state.SkipWithError("no X server");
    return;
  }
  int64_t win = openWindow(TK_AUTO, 100, 100, 200, 120, "toolkit", 0);
  int64_t button = createWidget(TK_AUTO, WK_BUTTON, 20, 20, 160, 80, "toolkit");
  GtkWidget* raw = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Clear of the toolkit's window, which is placed at x 100 and is 200 wide, so that neither
  // covers the other's button.
  gtk_window_move(GTK_WINDOW(raw), 600, 100);
  GtkWidget* rawButton = gtk_button_new_with_label("gtk");
  gtk_widget_set_size_request(rawButton, 160, 80);
  gtk_container_add(GTK_CONTAINER(raw), rawButton);
  std::atomic<int> rawClicks{0};
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast. The
  // counter is on the stack, so the window has to be destroyed before this function returns, as
  // both later exits do.
  g_signal_connect(rawButton, "clicked", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     ++*static_cast<std::atomic<int>*>(d);
                   }),
                   &rawClicks);
  gtk_widget_show_all(raw);
  settle(500);
  // Discards the events of opening, so that the first round starts with an empty queue.
  while (waitWindowEvent(0) != WE_NONE) {
  }
  int tx = 0, ty = 0, gx = 0, gy = 0;
  if (!centre(widgetHandle(button), &tx, &ty) || !centre(rawButton, &gx, &gy)) {
    state.SkipWithError("buttons not on screen");
    gtk_widget_destroy(raw);
    closeWindow(win);
    return;
  }
  std::vector<double> toolkit, gtk;
  int lost = 0;
  for (auto _ : state) {
    for (int round = 0; round < 20; ++round) {
      Clock::time_point t0 = Clock::now();
      vt::xtestClick(tx, ty, 1);
      bool got = false;
      // Other events are read and passed over until the left click on this button comes or 2 s
      // (2e6 microseconds) are up.
      while (!got && usSince(t0) < 2e6) {
        int64_t ev = waitWindowEvent(2000);
        got = ev == WE_WIDGET && eventWidget() == button && eventType() == WT_LEFT_CLICK;
      }
      // A missed click is counted and not entered as a sample; a 2 s timeout among the samples
      // would distort the 99th percentile.
      if (got)
        toolkit.push_back(usSince(t0));
      else
        ++lost;
      settle(5);

      // The counter is never reset; a click shows as a change from this value.
      int before = rawClicks.load();
      t0 = Clock::now();
      vt::xtestClick(gx, gy, 1);
      while (rawClicks.load() == before && usSince(t0) < 2e6) g_main_context_iteration(nullptr, TRUE);
      if (rawClicks.load() != before)
        gtk.push_back(usSince(t0));
      else
        ++lost;
      settle(5);
      // The toolkit's queue gets no stray events from the other window.
      while (waitWindowEvent(0) != WE_NONE) {
      }
    }
  }
  gtk_widget_destroy(raw);
  closeWindow(win);
  drain();
  state.counters["toolkit_median_us"] = quantile(toolkit, 0.5);
  state.counters["toolkit_p99_us"] = quantile(toolkit, 0.99);
  state.counters["gtk_median_us"] = quantile(gtk, 0.5);
  state.counters["gtk_p99_us"] = quantile(gtk, 0.99);
  state.counters["ratio_median"] = quantile(toolkit, 0.5) / std::max(1e-9, quantile(gtk, 0.5));
  state.counters["ratio_p99"] = quantile(toolkit, 0.99) / std::max(1e-9, quantile(gtk, 0.99));
  state.counters["lost"] = lost;
}
BENCHMARK(ClickToEvent)->Iterations(10)->Unit(benchmark::kMillisecond);

// ---- AevToGuiLoop ------------------------------------------------------------------

void AevToGuiLoop(benchmark::State& state) {
  if (!bringUpGui()) {
    state.SkipWithError("no X server");
    return;
  }
  std::vector<double> loop, invoke;
  for (auto _ : state) {
    for (int round = 0; round < 50; ++round) {
      // The loop is asleep when the worker pushes: the worker waits first.
      appState.quitFlag = false;
      // Leftover work would keep the loop busy, and the sample would then lack the wake-up it is
      // meant to include.
      drain();
      Clock::time_point t0;
      std::atomic<bool> pushed{false};
      std::thread worker([&] {
        // Time for the main thread to fall asleep. The clock is read after the pause, so the pause
        // is not in the sample.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        t0 = Clock::now();
        pushed = true;
        aevPush(AEV_SHUTDOWN, 0, "");
      });
      while (!appState.quitFlag.load()) (void)mainLoopTurn(-1);
      // Read before the join, so the end of the worker thread is not counted.
      double us = usSince(t0);
      worker.join();
      if (pushed) loop.push_back(us);

      struct Hop {
        Clock::time_point t0;
        std::atomic<bool> done{false};
        double us = 0;
      } hop;
      std::thread plain([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        hop.t0 = Clock::now();
        g_main_context_invoke(nullptr, [](gpointer d) -> gboolean {
          auto* h = static_cast<Hop*>(d);
          // Taken inside the callback, so this side stops at delivery, while the loop's sample
          // above also includes the return from mainLoopTurn. `done` is set last because the main
          // thread reads `us` once it sees it.
          h->us = usSince(h->t0);
          h->done = true;
          return G_SOURCE_REMOVE;
        }, &hop);
      });
      for (int i = 0; i < 100000 && !hop.done; ++i) g_main_context_iteration(nullptr, TRUE);
      // `hop` lives on this stack and the thread writes to it, so the thread has to end before the
      // round does.
      plain.join();
      if (hop.done) invoke.push_back(hop.us);
    }
  }
  // The last round leaves the flag set; it is cleared so that code running later in this process
  // doesn't find a shutdown pending.
  appState.quitFlag = false;
  state.counters["loop_median_us"] = quantile(loop, 0.5);
  state.counters["loop_p99_us"] = quantile(loop, 0.99);
  state.counters["invoke_median_us"] = quantile(invoke, 0.5);
  state.counters["invoke_p99_us"] = quantile(invoke, 0.99);
  state.counters["ratio_median"] = quantile(loop, 0.5) / std::max(1e-9, quantile(invoke, 0.5));
  state.counters["ratio_p99"] = quantile(loop, 0.99) / std::max(1e-9, quantile(invoke, 0.99));
}
BENCHMARK(AevToGuiLoop)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out in place of the library's ready-made main so that the results go through
// RatioReporter. A benchmark that finds no X server reports it as its own error, and the exit code
// is still 0.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

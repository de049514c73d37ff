// The manage boxes window against a bare GTK list, on a private X server.
//
//   A box list of 2,000 entries as the provider stand-in answers it. Ours:
//   wManageBoxes from the moment the list reply is parsed (the request seam
//   hands the real reply through and notes the time) to the first frame the
//   box grid draws: the containers read, the rows made, sorted and drawn.
//   Bare: the same four texts per row read from the same parsed reply into a
//   GtkListStore shown in a GtkTreeView of the window's size, sorted ignoring
//   case and drawn with gtk_widget_draw. Alternating runs after one warm-up
//   each; figure ratio = median ours / median bare.
//
//   build/release/bin/bench_manageboxes_bench [runs=9]
//
// Built with the tests (it uses the stand-in harness of tests/support).
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "gui/dialogs/manageboxes.h"
#include "gui/grid/grid.h"
#include "gui/guitest.h"
#include "gui/guimain.h"
#include "protocol/proto.h"
#include "sdk/session.h"
#include "store/db.h"
#include "support/standin.h"
#include "harnesshome.h"

namespace {

using benchhome::Clock;
using benchhome::leastOf;
using benchhome::medianOf;
using benchhome::msBetween;
constexpr int kListEntries = 2000;
constexpr int kOurOk = 51;  // the window's OK button: its window is the one to close

// One run of the window: when its list reply was parsed, when the grid first drew.
struct ManageRun {
  Clock::time_point parsed{}, drawn{};
  bool haveParsed = false, haveDrawn = false;
  bool connected = false;
  int winWidth = 0, winHeight = 0;
  size_t rows = 0;  // in the grid at its first frame
} manageRun;

std::shared_ptr<ProviderRequestHooks> listSeam;

// The list request goes to the stand-in as always; the seam only notes when
// its parsed reply is in hand.
std::unique_ptr<BoxListJson> timedBoxList() {
  setProviderRequestHooks(nullptr);
  std::unique_ptr<BoxListJson> list = postGetBoxList();
  setProviderRequestHooks(listSeam);
  manageRun.parsed = Clock::now();
  manageRun.haveParsed = list != nullptr;
  return list;
}

gboolean onGridDraw(GtkWidget* canvas, cairo_t*, gpointer) {
  if (manageRun.haveDrawn) return FALSE;
  manageRun.drawn = Clock::now();
  manageRun.haveDrawn = true;
  if (gridInstance* grid = manageBoxesGrid()) manageRun.rows = grid->rows.size();
  GtkWidget* top = gtk_widget_get_toplevel(canvas);
  gtk_window_get_size(GTK_WINDOW(top), &manageRun.winWidth, &manageRun.winHeight);
  (void)postWindowEvent(WE_CLOSE, widgetWindow(kOurOk), 0);
  return FALSE;
}

// GTK emits "draw" only for widgets with a handler: the grid's canvas gets
// one as it is mapped.
gboolean onAnyMap(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* obj = static_cast<GObject*>(g_value_get_object(&params[0]));
  gridInstance* grid = manageBoxesGrid();
  if (manageRun.connected || !grid || obj != G_OBJECT(widgetHandle(grid->canvas))) return TRUE;
  manageRun.connected = true;
  g_signal_connect_after(obj, "draw", G_CALLBACK(onGridDraw), nullptr);
  return TRUE;
}

double oursOnce() {
  manageRun = ManageRun{};
  (void)wManageBoxes(0);
  if (!manageRun.haveParsed || !manageRun.haveDrawn) return -1;
  vt::settle(20);
  return msBetween(manageRun.parsed, manageRun.drawn);
}

// A container's value by a plain line scan.
std::string containerValue(const std::string& data, const std::string& key) {
  const std::string start = key + "=";
  size_t at = 0;
  if (data.compare(0, start.size(), start) == 0) {
    at = start.size();
  } else {
    at = data.find("\n" + start);
    if (at == std::string::npos) return "";
    at += 1 + start.size();
  }
  const size_t end = data.find('\n', at);
  return data.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string memberText(const BoxListJson& entry, const char* name) {
  const auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

gint caselessOrder(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, gpointer) {
  gchar *x = nullptr, *y = nullptr;
  gtk_tree_model_get(model, a, 0, &x, -1);
  gtk_tree_model_get(model, b, 0, &y, -1);
  const gint order = g_ascii_strcasecmp(x ? x : "", y ? y : "");
  g_free(x);
  g_free(y);
  return order;
}

double bareOnce(const BoxListJson& list, const std::string& invitedBy, int width, int height) {
  const auto t0 = Clock::now();
  GtkListStore* store = gtk_list_store_new(4, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
  for (const BoxListJson& entry : list) {
    const std::string data = memberText(entry, "data");
    std::string owner = containerValue(data, "OwnerAddress");
    if (owner.empty()) owner = invitedBy + containerValue(data, "Sender");
    GtkTreeIter it;
    gtk_list_store_insert_with_values(store, &it, -1, 0, memberText(entry, "name").c_str(), 1,
                                      memberText(entry, "description").c_str(), 2, owner.c_str(), 3,
                                      containerValue(data, "CreationDate").c_str(), -1);
  }
  gtk_tree_sortable_set_sort_func(GTK_TREE_SORTABLE(store), 0, caselessOrder, nullptr, nullptr);
  gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(store), 0, GTK_SORT_ASCENDING);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), width, height);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  const double shares[] = {0.25, 0.24, 0.23, 0.23};
  for (int c = 0; c < 4; ++c) {
    GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes("c", gtk_cell_renderer_text_new(), "text", c,
                                                                      nullptr);
    gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(col, static_cast<int>(width * shares[c]));
    gtk_tree_view_append_column(GTK_TREE_VIEW(view), col);
  }
  gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(view), TRUE);
  g_object_unref(store);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  gtk_container_add(GTK_CONTAINER(win), scroll);
  // Drawn right after GTK's layout phase has placed the list, before the
  // frame clock's own paint of the window.
  struct BareDraw {
    GtkWidget* win;
    bool placed = false, drawn = false;
    cairo_surface_t* surface = nullptr;
  } bare{win};
  g_signal_connect_after(view, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer d) {
                           static_cast<BareDraw*>(d)->placed = true;
                         }),
                         &bare);
  gtk_widget_show_all(win);
  gulong layout = g_signal_connect_after(
      gtk_widget_get_frame_clock(win), "layout", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
        auto* b = static_cast<BareDraw*>(d);
        if (!b->placed || b->drawn) return;
        b->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(b->win),
                                                gtk_widget_get_allocated_height(b->win));
        cairo_t* cr = cairo_create(b->surface);
        gtk_widget_draw(b->win, cr);
        cairo_destroy(cr);
        cairo_surface_flush(b->surface);
        b->drawn = true;
      }),
      &bare);
  for (auto end = Clock::now() + std::chrono::seconds(10); !bare.drawn && Clock::now() < end;)
    g_main_context_iteration(nullptr, TRUE);
  const double ms = bare.drawn ? msBetween(t0, Clock::now()) : -1;
  g_signal_handler_disconnect(gtk_widget_get_frame_clock(win), layout);
  if (bare.surface) cairo_surface_destroy(bare.surface);
  gtk_widget_destroy(win);
  vt::settle(20);
  return ms;
}

// The stand-in's list: boxes of other owners, the user's own, and offers
// that name only their sender; names of mixed case so the sort has work.
BoxListJson benchList(const std::string& ownEmail) {
  BoxListJson list = BoxListJson::array();
  for (int i = 0; i < kListEntries; ++i) {
    const int n = (i * 7919) % 10007;
    const std::string name = (i % 2 ? "box " : "Box ") + std::to_string(n);
    std::string data = "Type=vantoro\nRecipient=" + ownEmail + "\nSenderAddress=friend" + std::to_string(i % 40) +
                       "@vantoro.test\nSender=Friend " + std::to_string(i % 40) + "\nBoxId=" +
                       std::to_string(5000 + i) + "\nBoxName=" + name + "\n";
    if (i % 3 == 0) data += "OwnerAddress=" + ownEmail + "\n";
    if (i % 3 == 1) data += "OwnerAddress=owner" + std::to_string(i % 50) + "@vantoro.test\n";
    data += "CreationDate=2026/0" + std::to_string(1 + i % 9) + "/1" + std::to_string(i % 10) + " 12:34:56\n";
    list.push_back({{"zuid", "zbench" + std::to_string(i)},
                    {"name", name},
                    {"description", i % 10 ? "notes of box " + std::to_string(n) : "two\nlines"},
                    {"data", data}});
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
  vt::TempDir home("manageboxes-bench");
  if (!benchhome::openHome(home)) return 1;
  vt::Standin standin;
  if (!benchhome::useStandinAccount(standin)) return 1;
  const std::string email = standin.demo()["email"].get<std::string>();
  setSetting("emails", email);
  standin.setConfig({{"boxCurrent", 4500}, {"boxMax", 5000}});
  if (postSetBoxList(benchList(email)) != 0) {
    std::fprintf(stderr, "the box list could not be written\n");
    return 1;
  }
  std::unique_ptr<BoxListJson> reply = postGetBoxList();
  freeThreadSession();
  if (!reply || reply->size() != static_cast<size_t>(kListEntries)) {
    std::fprintf(stderr, "the box list did not come back whole\n");
    return 1;
  }
  listSeam = std::make_shared<ProviderRequestHooks>();
  listSeam->getBoxList = timedBoxList;
  setProviderRequestHooks(listSeam);
  g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, onAnyMap, nullptr, nullptr);
  // The owner text of an offer, as the window words it.
  const std::string invitedBy = appTextFmt(256, {{"NAME", ""}});

  // The warm-up run of the window also gives the size of the bare list's window.
  const double warm = oursOnce();
  if (warm < 0) {
    std::fprintf(stderr, "the window did not draw its list\n");
    return 1;
  }
  const int width = manageRun.winWidth, height = manageRun.winHeight;
  (void)bareOnce(*reply, invitedBy, width, height);
  std::vector<double> ours, bare;
  for (int i = 0; i < runs; ++i) {
    const double b = bareOnce(*reply, invitedBy, width, height), o = oursOnce();
    if (b < 0 || o < 0) {
      std::fprintf(stderr, "run %d: a side did not draw\n", i);
      continue;
    }
    bare.push_back(b);
    ours.push_back(o);
    std::fprintf(stderr, "run %d: wManageBoxes %.1f ms, GtkTreeView %.1f ms\n", i, ours.back(), bare.back());
  }
  setProviderRequestHooks(nullptr);
  std::printf("manage boxes window, %d entries, parsed reply to first frame (%dx%d), runs=%zu\n", kListEntries, width,
              height, ours.size());
  std::printf("  wManageBoxes min %.1f median %.1f ms; GtkListStore+GtkTreeView min %.1f median %.1f ms; ratio %.2f\n",
              leastOf(ours), medianOf(ours), leastOf(bare), medianOf(bare), medianOf(ours) / medianOf(bare));
  std::printf("  rows in the grid at its first frame %zu, getBoxList requests %zu\n", manageRun.rows,
              standin.log("sdk", "getBoxList").size());
  (void)closeDb(threadBlock().db);
  return 0;
}

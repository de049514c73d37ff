// The box members window and the address completion against their bare
// primitives, on a private X server (Xvfb); the window sides run in child
// processes of their own.
//
//   window: wBoxMembers on a box of 5,000 members, from the call to the
//           member list's first painted frame, against the same query run by
//           sqlite3_exec into a GtkListStore shown in a GtkTreeView of three
//           columns. Ratio of the times.
//   completion: one completeText keystroke over 20,000 addresses whose match
//           is the last one, against a bare byte-prefix scan of the same
//           vector. Ratio of the times.
//
// Needs Xvfb. Run from the build tree: bench_members_bench.
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "gui/dialogs/invite.h"
#include "gui/dialogs/members.h"
#include "gui/guimain.h"
#include "gui/toolkit/toolkit.h"
#include "store/db.h"
#include "guibench.h"
#include "support/xdisplay.h"

namespace {

using namespace guibench;
// Counts the owner too: makeDatabase inserts that row by itself and then loops from 1, so the
// table ends with 5,000 users, not 5,001.
constexpr int kMembers = 5000;
constexpr int kCandidates = 20000;
// The column order matters: plainSide's callback reads these as v[0] to v[4].
const char* const kQuery = "select id, name, email, roleId, state from users where boxId = 1 and roleId != 0 order "
                           "by name COLLATE NOCASE";

// Only inserts, so the tables must already exist in the file at path.
void makeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // One transaction around all the inserts; without it SQLite would commit each of the 5,000 rows
  // separately.
  exec(db, "begin");
  exec(db, "insert into boxes (id, providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
           "accessCode, state) values (1, 'https://p.test/', 7, '', 'Team', '', 'obj', 'KEY', 'ann@example.com', "
           "'0123456789abcdef', 0)");
  // Role 5 marks the owner; plainSide tests for the same number.
  exec(db, "insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes, state) values "
           "(1, 1, 1, 500, 5, 'ann@example.com', 'Ann', '', 0)");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes, state) "
                         "values (1, 1, 1, ?, 3, ?, ?, 'notes', ?)", -1, &st, nullptr);
  for (int i = 1; i < kMembers; ++i) {
    // Scatters the numbers so that insertion order is not name order and the query has to sort: i
    // = 1 gives 7919, i = 2 gives 15838, i = 13 gives 2947. 7919 shares no factor with 100000, so
    // no two members get the same number.
    std::string n = std::to_string((i * 7919) % 100000);
    sqlite3_bind_int(st, 1, 1000 + i);
    // The temporary string is gone before sqlite3_step runs, so SQLite has to take its own copy.
    sqlite3_bind_text(st, 2, ("member" + n + "@example.test").c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, ("Member " + n).c_str(), -1, SQLITE_TRANSIENT);
    // Odd rows carry the state bit that plainSide turns into a check mark, so about half the list
    // shows one.
    sqlite3_bind_int(st, 4, i % 2 ? 0x80000 : 0);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(db, "commit");
  sqlite3_close(db);
}

// The window side: the time until the member list first paints, then the
// window is closed from inside its own loop.
std::vector<double> ourSide(const std::string& dbFile) {
  openProgramDb(dbFile);
  if (!gtkUp()) return {};
  // Static because the callbacks below are captureless lambdas passed as C function pointers and
  // could not reach ordinary locals.
  static Clock::time_point t0;
  static double firstFrameMs = -1;
  // Polls for the window's list, hooks its first frame, then closes it.
  g_timeout_add(1, [](gpointer) -> gboolean {
    if (!isWidget(43)) return G_SOURCE_CONTINUE;
    int64_t win = widgetWindow(43);
    int64_t list = dialogWidget(win, "memberlist");
    GtkWidget* view = widgetHandle(list);
    if (!view) return G_SOURCE_CONTINUE;
    // Connected after the default handler, so the clock is read once the list has painted itself.
    // The window's id travels in the user data pointer.
    g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer w) -> gboolean {
                             // -1 means no frame yet. Later draws neither overwrite the time nor
                             // post a second close.
                             if (firstFrameMs < 0) {
                               firstFrameMs = msSince(t0);
                               (void)postWindowEvent(WE_CLOSE, reinterpret_cast<intptr_t>(w), 0);
                             }
                             return FALSE;
                           }),
                           reinterpret_cast<gpointer>(static_cast<intptr_t>(win)));
    // Ends the polling once the handler is attached, so it is connected only once.
    return G_SOURCE_REMOVE;
  }, nullptr);
  // The timer above cannot fire before this is set: it needs a running main loop, and the next one
  // is inside wBoxMembers.
  t0 = Clock::now();
  (void)wBoxMembers(0, 1, "Team");
  // Still -1 if the list never painted, which main rejects.
  return {firstFrameMs};
}

// Builds the window and its columns before starting the clock, so the time covers opening the
// database, the query, filling the store and the first draw.
std::vector<double> plainSide(const std::string& dbFile) {
  if (!gtkUp()) return {};
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 560, 400);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  GtkWidget* view = gtk_tree_view_new();
  for (int c = 0; c < 3; ++c)
    gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(view), -1, "c", gtk_cell_renderer_text_new(), "text", c,
                                                nullptr);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  gtk_container_add(GTK_CONTAINER(win), scroll);
  static bool drawn = false;
  g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                           drawn = true;
                           return FALSE;
                         }),
                         nullptr);
  auto t0 = Clock::now();
  // The fourth column holds the user's id and has no view column.
  GtkListStore* store = gtk_list_store_new(4, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT64);
  sqlite3* db = nullptr;
  sqlite3_open(dbFile.c_str(), &db);
  sqlite3_exec(
      db, kQuery,
      [](void* s, int, char** v, char**) -> int {
        GtkTreeIter it;
        // v[3] cannot be null here, since "roleId != 0" is not true for a null role.
        const bool owner = std::atoi(v[3]) == 5;
        std::string name = std::string(v[1] ? v[1] : "") + (owner ? " (Owner)" : "");
        // Position -1 appends, which keeps the query's order. The condition groups as (owner or
        // bit set): Ann becomes "Ann (Owner)" with a mark, "Member 7919" gets a mark from its bit,
        // "Member 15838" gets none.
        gtk_list_store_insert_with_values(static_cast<GtkListStore*>(s), &it, -1, 0, name.c_str(), 1, v[2], 2,
                                          owner || (std::atoll(v[4]) & 0x80000) ? "\xE2\x9C\x94" : "", 3,
                                          static_cast<gint64>(std::atoll(v[0])), -1);
        // Any other value would make sqlite3_exec stop the query.
        return 0;
      },
      store, nullptr);
  sqlite3_close(db);
  // Attached only after filling, so the view does not have to react to each inserted row.
  gtk_tree_view_set_model(GTK_TREE_VIEW(view), GTK_TREE_MODEL(store));
  gtk_widget_show_all(win);
  auto end = Clock::now() + std::chrono::seconds(120);
  while (!drawn && Clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  return {msSince(t0)};
}

void completion() {
  std::vector<std::string> candidates;
  for (int i = 0; i < kCandidates; ++i) candidates.push_back("person" + std::to_string(i) + "@example.test");
  // The only address starting with "zo", placed last so that the bare scan must compare all
  // 20,000.
  candidates.back() = "zoe@example.test";
  const std::string typed = "zo";
  double ours = 1e9, bare = 1e9;
  // Keeps the fastest of 20 rounds for each side, which filters out interruptions. The completion
  // state is new each round, so nothing carries over in it.
  for (int round = 0; round < 20; ++round) {
    auto t0 = Clock::now();
    CompletionState state;
    Completion c = completeText(typed, state, candidates, 0);
    ours = std::min(ours, msSince(t0));
    t0 = Clock::now();
    const std::string* hit = nullptr;
    for (const std::string& s : candidates)
      if (s.compare(0, typed.size(), typed) == 0) {
        hit = &s;
        break;
      }
    bare = std::min(bare, msSince(t0));
    if (!c.changed || !hit) std::printf("completion: no match\n");
  }
  std::printf("one keystroke over %d addresses: completeText %.3f ms, bare prefix scan %.3f ms, ratio %.2f\n",
              kCandidates, ours, bare, ours / bare);
}

}  // namespace

int main() {
  completion();
  const std::string dir = benchFolder("members-bench");
  if (dir.empty()) return 1;
  std::string dbFile = dir + "/vantoro.sqlite";
  makeDatabase(dbFile);
  std::vector<double> plain = inChild([&] { return plainSide(dbFile); });
  std::vector<double> ours = inChild([&] { return ourSide(dbFile); });
  // A side that could not start GTK returns no figures, and ours returns -1 without a frame;
  // either way no ratio is printed.
  if (plain.size() == 1 && ours.size() == 1 && ours[0] > 0)
    std::printf("members window with %d members to its first frame: ours %.0f ms, sqlite3_exec into a GtkListStore "
                "%.0f ms, ratio %.2f\n",
                kMembers, ours[0], plain[0], ours[0] / plain[0]);
  else
    std::printf("members window: a side failed (%zu, %zu figures)\n", plain.size(), ours.size());
  std::filesystem::remove_all(dir);
  return 0;
}

// Helpers of the window benchmarks that fill a database of their own and let
// GTK work between measurements.
#pragma once
#include <gtk/gtk.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// Runs a statement on the benchmark's own database; a failure ends the run.
inline void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "");
    std::exit(2);
  }
}

// Lets GTK work for a while, taking no window event.
inline void settle(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(2000);
  }
}

}  // namespace bench

// The help window against a bare web view, one cold run each, as ratios:
// showHelpBox until its page has finished loading, against a plain
// GtkWindow holding a WebKitWebView that loads the same file; and the
// memory this adds (the program's own resident size plus that of the web
// processes it started) on each side.
//
// Both sides start without WebKit in the process (ours loads it on the
// first view; the bare side loads it by hand at the same point), each in a
// child of its own on a private X server (Xvfb), after a warm-up child
// that is not counted. Run from the build tree:
// bench_help_bench (it shows the build's share/vantoro/help/ page).
#include <dirent.h>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/datapaths.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/strings.h"
#include "gui/help.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/webview.h"
#include "support/xdisplay.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
  double ms = -1;     // from the call to the finished load
  double growKb = 0;  // resident size added: this process and its descendants
  double selfKb = 0;  // of that, this process
};

// Resident kilobytes of one process (0 when it is gone).
long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// This process and every process below it (the web and network processes).
long treeRssKb() {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string stat;
      std::getline(in, stat);
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(d);
  }
  long sum = 0;
  const pid_t self = getpid();
  for (const auto& [pid, ppid] : parent) {
    pid_t p = pid;
    for (int depth = 0; depth < 16 && p > 1 && p != self; ++depth) p = parent.count(p) ? parent[p] : 0;
    if (p == self) sum += rssKb(pid);
  }
  return sum;
}

std::string pagePath() { return programInfo().helpFolder + "firstBox_EN.html"; }

// Ours: showHelpBox, closed from its own loop once the page has loaded.
Result runOurs() {
  Result r;
  struct Poll {
    Clock::time_point t0;
    Result* r;
    long before, self;
  } poll{Clock::now(), &r, 0, 0};
  poll.before = treeRssKb();
  poll.self = rssKb(getpid());
  poll.t0 = Clock::now();
  guint source = g_timeout_add(1, [](gpointer d) -> gboolean {
    auto* p = static_cast<Poll*>(d);
    int64_t view = helpBoxView();
    if (!view || webViewState(view) == WV_LOADING) return G_SOURCE_CONTINUE;
    p->r->ms = std::chrono::duration<double, std::milli>(Clock::now() - p->t0).count();
    if (webViewState(view) != WV_LOADED) p->r->ms = -1;
    p->r->growKb = static_cast<double>(treeRssKb() - p->before);
    p->r->selfKb = static_cast<double>(rssKb(getpid()) - p->self);
    (void)postWindowEvent(WE_CLOSE, widgetWindow(view), 0);
    return G_SOURCE_REMOVE;
  }, &poll);
  (void)showHelpBox("");
  if (r.ms < 0) g_source_remove(source);
  return r;
}

// The bare primitive: WebKit loaded by hand, a window, a view, the same file.
Result runBare() {
  Result r;
  struct State {
    Clock::time_point t0;
    Result* r;
    long before, self;
    bool done;
  } st{Clock::now(), &r, treeRssKb(), rssKb(getpid()), false};
  st.t0 = Clock::now();
  void* lib = dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return r;
  auto viewNew = reinterpret_cast<GtkWidget* (*)()>(dlsym(lib, "webkit_web_view_new"));
  auto loadUri = reinterpret_cast<void (*)(GtkWidget*, const char*)>(dlsym(lib, "webkit_web_view_load_uri"));
  if (!viewNew || !loadUri) return r;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  GtkWidget* view = viewNew();
  gtk_container_add(GTK_CONTAINER(window), view);
  // WEBKIT_LOAD_FINISHED is 3.
  void (*onLoad)(GtkWidget*, int, gpointer) = [](GtkWidget*, int event, gpointer d) {
    auto* s = static_cast<State*>(d);
    if (event != 3 || s->done) return;
    s->r->ms = std::chrono::duration<double, std::milli>(Clock::now() - s->t0).count();
    s->r->growKb = static_cast<double>(treeRssKb() - s->before);
    s->r->selfKb = static_cast<double>(rssKb(getpid()) - s->self);
    s->done = true;
  };
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoad), &st);
  gtk_widget_show_all(window);
  loadUri(view, ("file://" + percentEscaped(pagePath(), "/")).c_str());
  auto end = Clock::now() + std::chrono::seconds(60);
  while (!st.done && Clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  gtk_widget_destroy(window);
  return r;
}

// Runs one side in a child of its own; its figures come back through a pipe.
Result inChild(bool ours) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Result r;
    gdk_set_allowed_backends("x11");
    if (gtk_init_check(nullptr, nullptr)) {
      toolkitAdopt();
      (void)loadAppLanguage("en");
      r = ours ? runOurs() : runBare();
    }
    (void)!write(fds[1], &r, sizeof r);
    _exit(0);
  }
  close(fds[1]);
  Result r;
  if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = {};
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return r;
}

}  // namespace

int main() {
  const std::string& display = vt::privateDisplay();
  if (display.empty()) {
    std::printf("no private X server (Xvfb): nothing measured\n");
    return 0;
  }
  setenv("DISPLAY", display.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  if (fileSizeQuery(pagePath()) < 0) {
    std::printf("no help page at %s: build the program first\n", pagePath().c_str());
    return 0;
  }
  // The first web view on a machine fills caches on disk that every later
  // start reads (a first child grows by about 55 MB more than the next):
  // a child that is not counted takes that cost for both sides.
  (void)inChild(false);
  Result bare = inChild(false);
  Result ours = inChild(true);
  std::printf("page: %s\n", pagePath().c_str());
  std::printf("%-44s %10s %10s\n", "", "ours", "bare");
  std::printf("%-44s %10.0f %10.0f\n", "call to load finished, ms", ours.ms, bare.ms);
  std::printf("%-44s %10.0f %10.0f\n", "resident size added (with web processes), KB", ours.growKb, bare.growKb);
  std::printf("%-44s %10.0f %10.0f\n", "  of that, in the program's own process, KB", ours.selfKb, bare.selfKb);
  if (ours.ms <= 0 || bare.ms <= 0 || bare.growKb <= 0) {
    std::printf("a side did not load its page: no ratios\n");
    return 0;
  }
  std::printf("\nratios, one cold run each:\n");
  std::printf("%-52s %6.2f  (target <= 1.2)\n", "time: showHelpBox / bare web view", ours.ms / bare.ms);
  std::printf("%-52s %6.2f  (target <= 1.1)\n", "memory: showHelpBox / bare web view", ours.growKb / bare.growKb);
  return 0;
}

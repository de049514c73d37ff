// The settings window against its bare counterparts, on a private X server.
//
//   mail: sendTestMail from the open window (its values: a local SMTP server
//     with STARTTLS and login, certificate from the tests' CA), from the call
//     to the outcome being told, against the curl program sending the bytes
//     that server received from us to the same server the same way (process
//     start included). Every run opens a new connection: our runs lie more
//     than the two seconds apart within which the mail handle would be
//     reused. Figure mail_ratio = median ours / median curl.
//   open: wConfig from the call to the window's first painted frame (the
//     definition loaded, the widgets made and filled, shown) against the same
//     widgets made, filled and shown by direct GTK calls until their first
//     paint. Figure open_ratio = median ours / median bare.
//
//   build/release/bin/bench_settings_bench [runs=7]
//
// Built with the tests (it uses the SMTP server and the CA of tests/support).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/appstate.h"
#include "core/configkeys.h"
#include "core/errors.h"
#include "core/lang.h"
#include "gui/mainwindow.h"
#include "net/curl_include.h"
#include "setup/configwindow.h"
#include "setup/wconfig.h"
#include "support/smtpserver.h"
#include "harnesshome.h"

// Times two things: test mails sent from inside the open settings window, and the opening of that
// window, each against a bare equivalent. main prepares a temporary home, the settings and a local
// SMTP server, then opens the window once; mailBenchPass, called from that window's passes, sends
// the mails, gathers the times in mailBench and closes it. Messages meant for the user land in
// mailOutcome, by which a send is judged and timed. Then main opens the bare and the real window
// in turn, paintWatch recording the first paint. Message sink, handler and mailBench must be ready
// before the first wConfig call.
extern char** environ;

namespace {

using benchhome::armPaintWatch;
using benchhome::Clock;
using benchhome::leastOf;
using benchhome::medianOf;
using benchhome::msBetween;
using benchhome::paintWatch;

// ---- the window's first paint --------------------------------------------------------

double oursOpen() {
  // Armed before the clock starts, so its own cost stays out of the figure. The title, text 23, is
  // the one bareOpen gives its window too.
  armPaintWatch(appText(23), true);
  const auto t0 = Clock::now();
  (void)wConfig(0, nullptr);
  paintWatch().title.clear();
  vt::settle(20);
  // The end is the recorded moment of the paint, not the return of wConfig, so closing the window
  // and settling are not counted. On -1 main drops the pair.
  return paintWatch().painted ? msBetween(t0, paintWatch().at) : -1;
}

// ---- the same widgets by direct GTK calls ---------------------------------------------

GtkWidget* bareLabel(int text, bool right, const char* suffix = ":") {
  GtkWidget* l = gtk_label_new((appText(text) + suffix).c_str());
  if (right) gtk_label_set_xalign(GTK_LABEL(l), 1.0f);
  return l;
}

// Reads its text from the same settings store the window's values live in, so both sides have a
// lookup and a fill to do. A width of -1 leaves the natural width.
GtkWidget* bareEntry(const char* key, bool enabled = true, bool password = false, int width = -1) {
  GtkWidget* e = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(e), getSetting(key).c_str());
  if (password) gtk_entry_set_visibility(GTK_ENTRY(e), FALSE);
  if (!enabled) gtk_widget_set_sensitive(e, FALSE);
  if (width > 0) gtk_widget_set_size_request(e, width, -1);
  return e;
}

// Text 0 gives a box without a label. Only the exact value "1" ticks it; an empty value or "0"
// leaves it clear.
GtkWidget* bareCheck(const char* key, int text = 0) {
  GtkWidget* c = text ? gtk_check_button_new_with_label(appText(text).c_str()) : gtk_check_button_new();
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c), getSetting(key) == "1");
  return c;
}

GtkWidget* bareButton(const std::string& text, int width = -1) {
  GtkWidget* b = gtk_button_new_with_label(text.c_str());
  if (width > 0) gtk_widget_set_size_request(b, width, -1);
  return b;
}

// A filler: it draws nothing but holds a grid cell, takes spare room where a box or grid lets it
// grow, or keeps a row at a minimum height.
GtkWidget* bareEmpty(int height = -1) {
  GtkWidget* e = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  if (height > 0) gtk_widget_set_size_request(e, -1, height);
  return e;
}

// A box whose child at `grows` (1-based; 0: none) takes the spare room.
GtkWidget* bareBox(bool vertical, int grows, std::initializer_list<GtkWidget*> children) {
  GtkWidget* box = gtk_box_new(vertical ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL, 5);
  int i = 0;
  // The counter is raised before the comparison, so the first child is 1 and a `grows` of 0
  // matches none. With 3 and the children check, button, empty, the empty one takes the rest and
  // keeps the other two at the left.
  for (GtkWidget* c : children) gtk_box_pack_start(GTK_BOX(box), c, ++i == grows, TRUE, 0);
  return box;
}

// Lets a cell be written as {widget} for one column or {widget, 2} for two. It only carries the
// pointer; the grid takes over the widget when it is attached.
struct BareCell {
  GtkWidget* widget;
  int span = 1;
};

// Cells row by row; column `growColumn` and row `growRow` (1-based; 0: none) take the spare room.
GtkWidget* bareGrid(int columns, int growColumn, int growRow, std::initializer_list<BareCell> cells) {
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_column_spacing(GTK_GRID(grid), 5);
  gtk_grid_set_row_spacing(GTK_GRID(grid), 5);
  int col = 0, row = 0;
  for (const BareCell& c : cells) {
    // A span is cut to what is left of the row. The chkAutoStart cell asks for 2 but starts in the
    // second of two columns, so it gets min(2, 2 - 1) = 1.
    const int span = std::min(c.span, columns - col);
    // True when the growing column lies anywhere under the cell. With growColumn 2, a one-column
    // cell at col 0 fails (2 <= 1), one at col 1 passes, and so does a cell at col 0 that spans
    // two.
    gtk_widget_set_hexpand(c.widget, col + 1 <= growColumn && growColumn <= col + span);
    gtk_widget_set_vexpand(c.widget, row + 1 == growRow);
    gtk_grid_attach(GTK_GRID(grid), c.widget, col, row, span, 1);
    col += span;
    // Since spans are cut to the row, col lands exactly on `columns` at the end of a row and the
    // next cell starts a new one.
    if (col >= columns) col = 0, ++row;
  }
  return grid;
}

GtkWidget* bareTab(GtkWidget* grid) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The four margin setters share one signature, so the loop can call them through a plain
  // function pointer.
  for (auto side : {gtk_widget_set_margin_start, gtk_widget_set_margin_end, gtk_widget_set_margin_top,
                    gtk_widget_set_margin_bottom})
    side(box, 10);
  gtk_box_pack_start(GTK_BOX(box), grid, TRUE, TRUE, 0);
  return box;
}

GtkWidget* bareCombo(bool editable = false, int width = -1) {
  GtkWidget* c = editable ? gtk_combo_box_text_new_with_entry() : gtk_combo_box_text_new();
  if (width > 0) gtk_widget_set_size_request(c, width, -1);
  return c;
}

// Builds the window by hand from the same texts and settings. Widget creation belongs to the
// measured time, so it all happens after t0; the result is -1 when no paint came in time.
double bareOpen() {
  armPaintWatch(appText(23), false);
  const auto t0 = Clock::now();
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), appText(23).c_str());
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);

  GtkWidget* locale = bareCombo();
  {
    std::vector<std::string> names;
    {
      // The names are copied under the shared lock and added to the combo after its release, so no
      // GTK call runs while the lock is held.
      std::shared_lock<std::shared_mutex> lock(appState.appLang.lock);
      names = appState.appLang.names;
    }
    for (const std::string& n : names) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(locale), n.c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(locale), 0);
  }
  GtkWidget* networkMode = bareCombo(false, 140);
  // The three modes are the consecutive texts 240, 241 and 242.
  for (int i = 0; i < 3; ++i) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(networkMode), appText(240 + i).c_str());
  gtk_combo_box_set_active(GTK_COMBO_BOX(networkMode), 0);
  GtkWidget* driveLetter = bareCombo(true);
  gtk_widget_set_sensitive(driveLetter, FALSE);
  GtkWidget* shortcut = bareCheck("explorerShortcut", 255);
  gtk_widget_set_sensitive(shortcut, FALSE);
  // Kept in a variable because it has to be hidden again after gtk_widget_show_all.
  GtkWidget* copyMe = bareCheck("smtpCopyMe", 41);

  GtkWidget* tabs = gtk_notebook_new();
  // Seven rows. The sixth is a filler across both columns and is the growing one (growRow 6),
  // which pushes the last button to the bottom of the page.
  gtk_notebook_append_page(
      GTK_NOTEBOOK(tabs),
      bareTab(bareGrid(2, 2, 6,
                       {{bareLabel(135, true)}, {bareEntry("providerName", false)}, {bareLabel(24, true)},
                        {bareEntry("vantixUser", false)}, {bareLabel(25, true)}, {bareEntry("vantixPass", true, true)},
                        {bareLabel(26, true)}, {bareButton(appText(27))}, {bareEmpty()}, {bareButton(appText(28))},
                        {bareEmpty(), 2}, {bareButton(appText(29))}, {bareEmpty()}})),
      gtk_label_new(appText(22).c_str()));
  // The two fillers of height 15 span all three columns, so each makes a blank row of its own
  // above the last button. In the boxes with "?", the empty first child grows and moves the button
  // to the right.
  gtk_notebook_append_page(
      GTK_NOTEBOOK(tabs),
      bareTab(bareGrid(3, 2, 0,
                       {{bareLabel(31, true)}, {locale}, {gtk_label_new(("(" + appText(32) + ")").c_str())},
                        {bareLabel(45, true)}, {bareEntry("boxRoot", false, false, 250)},
                        {bareBox(false, 1, {bareEmpty(), bareButton("?")})}, {bareLabel(233, true)},
                        {bareBox(false, 4, {bareCheck("enableNetworkMode"), bareLabel(234, true), networkMode,
                                            bareEmpty()})},
                        {bareBox(false, 1, {bareEmpty(), bareButton("?")})}, {bareEmpty(15), 3}, {bareEmpty(15), 3},
                        {bareEmpty()}, {bareButton(appText(179))}, {bareEmpty()}})),
      gtk_label_new(appText(30).c_str()));
  gtk_notebook_append_page(
      GTK_NOTEBOOK(tabs),
      bareTab(bareGrid(2, 2, 0,
                       {{bareLabel(36, true)}, {bareEntry("smtpServer")}, {bareLabel(42, true)},
                        {bareEntry("smtpPort")}, {bareEmpty()}, {bareCheck("smtpUseTls", 44)}, {bareLabel(37, true)},
                        {bareEntry("smtpSender")}, {bareLabel(40, true)}, {bareEntry("replyTo")},
                        {bareLabel(38, true)}, {bareEntry("smtpUser")}, {bareLabel(39, true)},
                        {bareEntry("smtpPass", true, true)}, {bareEmpty()}, {copyMe}, {bareEmpty()},
                        {bareBox(false, 0, {bareButton(appText(187)), bareButton(appText(148))})}})),
      gtk_label_new(appText(33).c_str()));
  gtk_notebook_append_page(
      GTK_NOTEBOOK(tabs),
      bareTab(bareGrid(
          2, 2, 0,
          {{bareLabel(114, true)}, {bareCheck("chkAutoStart"), 2}, {bareLabel(199, true)},
           {bareBox(false, 3, {bareCheck("enableEventInfo"), bareButton(appText(227)), bareEmpty()})},
           {bareLabel(254, true)}, {shortcut}, {bareLabel(198, true)},
           {bareBox(false, 0, {driveLetter, bareEmpty(), bareEmpty(), bareEmpty()})}, {bareLabel(260, true)},
           {bareBox(true, 0,
                    {bareBox(false, 3, {bareEntry("speedDownload", true, false, 50), bareLabel(261, false, ""),
                                        bareEmpty()}),
                     bareBox(false, 3, {bareEntry("speedUpload", true, false, 50), bareLabel(262, false, ""),
                                        bareEmpty()})})}})),
      gtk_label_new(appText(197).c_str()));
  // The empty middle column takes the spare width, so the two buttons sit at the outer edges.
  GtkWidget* buttons =
      bareGrid(3, 2, 0, {{bareButton(appText(20), 100)}, {bareEmpty()}, {bareButton(appText(19), 100)}});
  GtkWidget* layout = bareBox(true, 1, {tabs, buttons});
  for (auto side : {gtk_widget_set_margin_start, gtk_widget_set_margin_end, gtk_widget_set_margin_top,
                    gtk_widget_set_margin_bottom})
    side(layout, 10);
  gtk_container_add(GTK_CONTAINER(win), layout);
  // Shows the contents while the window itself is still hidden. copyMe must be hidden after this
  // call, which would show it again, and before the window is shown, or the first frame would
  // contain it.
  gtk_widget_show_all(layout);
  gtk_widget_hide(copyMe);
  gtk_widget_show(win);
  // Runs the main loop until the paint is recorded. TRUE lets an iteration sleep until there is an
  // event, and the ten-second limit is looked at between iterations.
  for (auto end = Clock::now() + std::chrono::seconds(10); !paintWatch().painted && Clock::now() < end;)
    g_main_context_iteration(nullptr, TRUE);
  paintWatch().title.clear();
  const double ms = paintWatch().painted ? msBetween(t0, paintWatch().at) : -1;
  // Destroying and settling come after the time has been taken, so the next run starts without
  // this window and its clean-up is not measured.
  gtk_widget_destroy(win);
  vt::settle(20);
  return ms;
}

// ---- the test mail --------------------------------------------------------------------

// What the window told the user, and when.
struct MailOutcome {
  // An empty `info` counts as a failed send; `error` then supplies the reason that is printed.
  std::string info, error;
  Clock::time_point at{};
} mailOutcome;

// Replaces the message boxes with callbacks that note text and time and return 0 at once, so no
// dialog waits for a click during a run. The time is stamped inside the callback, the moment at
// which the user would be told.
void catchMessages() {
  MessageSink sink;
  sink.infoBox = [](const std::string& text) {
    mailOutcome.info = text;
    mailOutcome.at = Clock::now();
    return int64_t{0};
  };
  sink.errorBox = [](const std::string& text) {
    mailOutcome.error = text;
    mailOutcome.at = Clock::now();
    return int64_t{0};
  };
  sink.errorDialog = [](int64_t code, const std::string& detail, const std::string&, const std::string&) {
    mailOutcome.error = "code " + std::to_string(code) + " " + detail;
    mailOutcome.at = Clock::now();
    return int64_t{0};
  };
  setMessageSink(sink);
}

// Shared between main, which fills in the inputs, and the handler, which has no parameter of its
// own for them. `server` is borrowed: it points at a local of main that outlives the window.
struct MailBench {
  int runs = 0;
  const vt::SmtpServer* server = nullptr;
  std::string messageFile, caFile, sender;
  bool started = false;
  std::vector<double> ours, curl;
  std::string failure;
} mailBench;

// One test mail from the open window; -1 when it was not sent.
double oursMail(int64_t window) {
  // Clears the last result first, or an old `info` would make a failed send look like a success.
  mailOutcome = MailOutcome{};
  const auto t0 = Clock::now();
  (void)sendTestMail(window);
  if (mailOutcome.info.empty()) {
    mailBench.failure = "the test mail failed: " + mailOutcome.error;
    return -1;
  }
  return msBetween(t0, mailOutcome.at);
}

// The curl program with the same message to the same server; -1 when it failed.
double curlMail() {
  // The plain smtp scheme together with --ssl-reqd makes curl upgrade by STARTTLS and fail if it
  // can't. Login and sender repeat the values main puts into the settings, and the sender is also
  // the recipient.
  const std::string url = "smtp://localhost:" + std::to_string(mailBench.server->port());
  std::vector<std::string> args = {"curl", "-sS", "--url", url, "--ssl-reqd", "--cacert", mailBench.caFile,
                                   "--user", "user:secret", "--mail-from", mailBench.sender,
                                   "--mail-rcpt", mailBench.sender, "--upload-file", mailBench.messageFile};
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must stay unchanged until the process is
  // started. posix_spawnp needs the closing null pointer.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  // Stays -1 if the process can't be started; WIFEXITED is false for that value, so the check
  // below reports it as a failure too.
  int status = -1;
  if (posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ) == 0) (void)waitpid(pid, &status, 0);
  const double ms = msBetween(t0, Clock::now());
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    mailBench.failure = "curl failed (status " + std::to_string(status) + ")";
    return -1;
  }
  return ms;
}

// Every mail: the warm-up one of ours gives the bytes the curl program sends.
void runMails(int64_t window) {
  // The first mail of each side is not counted. A failure anywhere ends the series, and the times
  // gathered so far are kept.
  if (oursMail(window) < 0) return;
  vt::writeFile(mailBench.messageFile, mailBench.server->message(0));
  if (curlMail() < 0) return;
  // Taken after curl's warm-up, so the first pause is counted from a point later than our own last
  // mail.
  auto lastOurs = Clock::now();
  for (int i = 0; i < mailBench.runs; ++i) {
    const double c = curlMail();
    if (c < 0) return;
    mailBench.curl.push_back(c);
    // Past the time within which the window's mail handle is reused.
    std::this_thread::sleep_until(lastOurs + std::chrono::milliseconds(2300));
    // The curl run before it uses up part of the pause: if it took 150 ms, the sleep was about
    // 2150 ms.
    const double o = oursMail(window);
    lastOurs = Clock::now();
    if (o < 0) return;
    mailBench.ours.push_back(o);
    std::fprintf(stderr, "mail run %d: sendTestMail %.1f ms, curl %.1f ms\n", i, o, c);
  }
}

// Runs once per pass of the settings window: the first pass with the window
// up sends every mail, then closes the window.
int64_t mailBenchPass(int64_t, int64_t, int64_t, int64_t, int64_t) {
  // `started` is never reset, so this handler, still registered later, does nothing in the windows
  // opened for the paint figures.
  if (mailBench.started) return 0;
  int64_t window = 0;
  GList* tops = gtk_window_list_toplevels();
  // Looks for a mapped toplevel that has a settings window number and stops at the first. If there
  // is none yet, the pass returns and a later one tries again.
  for (GList* l = tops; l && !window; l = l->next)
    if (gtk_widget_get_mapped(GTK_WIDGET(l->data))) window = vt::configWindowNumber(GTK_WINDOW(l->data));
  g_list_free(tops);
  if (!window) return 0;
  // Set before sending, so that a pass running during a send can't start a second series.
  mailBench.started = true;
  runMails(window);
  (void)postWindowEvent(WE_CLOSE, window, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number becomes 0 in atoi and is raised to 1, so there is at least one run.
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
  vt::TempDir home("settings-bench");
  if (!benchhome::openHome(home)) return 1;
  auto keys = configKeys();
  // Gives the ordinary keys their defaults. The settings made further down must come after this
  // loop, or it would overwrite them.
  for (const ConfigKey& k : *keys)
    if (!(k.flags & CK_HIDDEN) && !(k.flags & CK_ACCOUNT)) setSetting(k.name, k.defaultValue);
  setSetting("locale", "en");
  setSetting("smtpIgnoreSslError", "0");
  if (!guiState().dialogHandlers) guiState().dialogHandlers = newHandlerList();
  catchMessages();

  // ---- mail
  vt::TempDir certs("settings-bench-certs");
  vt::SmtpServer::Options o;
  // The certificate is issued for localhost, the name both senders connect to, and signed by the
  // test CA. Our side gets that CA through setCurlCaCertsFile, the curl program through --cacert.
  std::tie(o.cert, o.key) = vt::issueServerCert(certs.path(), {"localhost"}, {"127.0.0.1"});
  vt::SmtpServer server(o);
  if (!server.ok()) {
    std::fprintf(stderr, "the SMTP server did not start\n");
    return 1;
  }
  setCurlCaCertsFile(vt::testCa().cert);
  setSetting("smtpServer", "localhost");
  setSetting("smtpPort", std::to_string(server.port()));
  setSetting("smtpSender", "ann@example.test");
  setSetting("replyTo", "reply@example.test");
  setSetting("smtpUser", "user");
  setSetting("smtpPass", "secret");
  setSetting("smtpUseTls", "1");
  // All of this must be filled in before wConfig below, because mailBenchPass reads it while that
  // call is running.
  mailBench.runs = runs;
  mailBench.server = &server;
  mailBench.messageFile = certs / "message.eml";
  mailBench.caFile = vt::testCa().cert;
  mailBench.sender = "ann@example.test";
  (void)addHandler(guiState().dialogHandlers.get(), "settings-bench-mail", mailBenchPass, 0);
  (void)wConfig(0, nullptr);
  if (!mailBench.failure.empty()) std::fprintf(stderr, "%s\n", mailBench.failure.c_str());
  // The count is of measured mails, so it is lower than asked for when a send failed.
  std::printf("test mail, STARTTLS and login to a local SMTP server, new connection each, runs=%zu\n",
              mailBench.ours.size());
  if (!mailBench.ours.empty() && !mailBench.curl.empty())
    std::printf("  sendTestMail min %.1f median %.1f ms; curl program min %.1f median %.1f ms; mail_ratio %.2f\n",
                leastOf(mailBench.ours), medianOf(mailBench.ours), leastOf(mailBench.curl), medianOf(mailBench.curl),
                medianOf(mailBench.ours) / medianOf(mailBench.curl));
  // Includes the warm-ups: with 7 full runs each side sends 1 + 7 mails, 16 together.
  std::printf("  messages the server received %zu\n", server.eventsOf("data").size());

  // ---- open
  (void)oursOpen();
  (void)bareOpen();
  std::vector<double> ours, bare;
  // Opening is quick next to a mail with its pause, so it gets three times the runs, 21 by
  // default.
  for (int i = 0; i < runs * 3; ++i) {
    // The declarators are evaluated from left to right, so the bare window always goes first. If
    // either didn't paint, both times are dropped and the two lists stay paired.
    const double b = bareOpen(), o = oursOpen();
    if (b < 0 || o < 0) {
      std::fprintf(stderr, "open run %d: a window did not paint\n", i);
      continue;
    }
    bare.push_back(b);
    ours.push_back(o);
    std::fprintf(stderr, "open run %d: wConfig %.1f ms, GTK calls %.1f ms\n", i, ours.back(), bare.back());
  }
  std::printf("settings window to its first paint, runs=%zu\n", ours.size());
  std::printf("  wConfig min %.1f median %.1f ms; direct GTK calls min %.1f median %.1f ms; open_ratio %.2f\n",
              leastOf(ours), medianOf(ours), leastOf(bare), medianOf(bare), medianOf(ours) / medianOf(bare));
  (void)closeDb(threadBlock().db);
  return 0;
}

// Diagnostics mode on the main window under the private X server, switched
// with a real Ctrl+Alt+D: the question, the verbose log in tmp/, the archive
// built beside the window's overlay against the provider stand-in, the save
// requester with its retry, and the way back to the normal log when the
// archive cannot be made. Then -D of the whole program.
#include <archive.h>
#include <archive_entry.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "box/box.h"
#include "box/diagnostics.h"
#include "core/datapaths.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "gui/appwindows.h"
#include "gui/diagnostics.h"
#include "gui/guitest.h"
#include "gui/mainhome.h"
#include "support/nooverride.h"
#include "gui/winhelpers.h"
#include "net/curl_include.h"
#include "net/pool.h"
#include "protocol/proto_fixture.h"

namespace {

namespace fs = std::filesystem;

// The entries of a ZIP archive, each name with its bytes.
std::vector<std::pair<std::string, std::string>> zipEntries(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string bytes;
      char buf[65536];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
      out.emplace_back(archive_entry_pathname(e), bytes);
    }
  }
  archive_read_free(a);
  return out;
}

std::string labelsOf(GtkWindow* w) {
  std::vector<std::string> labels;
  vt::labelsBelow(GTK_WIDGET(w), &labels);
  std::string all;
  for (const std::string& l : labels) all += l + "\n";
  return all;
}

// Answers the question of diagnostics mode.
void answerQuestion(vt::Injector& inject, bool yes, std::string* text = nullptr) {
  inject.add([yes, text](GtkWindow* w) {
    if (!GTK_IS_MESSAGE_DIALOG(w) || appText(79) != gtk_window_get_title(w)) return false;
    if (text) *text = labelsOf(w);
    gtk_dialog_response(GTK_DIALOG(w), yes ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
    return true;
  });
}

class DiagnosticsGui : public vt::MainWindowOver<vt::ProtoHome> {
 protected:
  void SetUp() override {
    MainWindowOver::SetUp();
    paths_ = localDataPaths();
    fs::create_directories(paths_.tmp);
    oldLogPath_ = logPath();
    oldLogLevel_ = logLevel();
    // The program's usual log: error.log.txt at WARN.
    appState.logFile = paths_.defaultLogFile;
    appState.logLevel = LL_WARN;
    ASSERT_EQ(setLogPath(appState.logFile), 0);
    setLogLevel(LL_WARN);
    appState.diagnosticsMode = false;
    build();
  }
  void TearDown() override {
    setDiagnosticsArchiveStep({});
    appState.diagnosticsMode = false;
    (void)setLogPath(oldLogPath_);
    setLogLevel(oldLogLevel_);
    MainWindowOver::TearDown();
  }

  // Ctrl+Alt+D on the main window, then its own loop until the injector has
  // taken `steps` steps (bounded).
  void pressCtrlAltD(vt::Injector& inject, size_t steps) {
    inject.start();
    int x = 0, y = 0;
    // Without a window manager the keyboard follows the pointer.
    ASSERT_TRUE(vt::widgetPoint(windowHandle(win()), 0.5, 0.9, &x, &y));
    ASSERT_TRUE(vt::xtestMove(x, y));
    vt::settle(40);
    ASSERT_TRUE(vt::xtestKey("d", "Control_L", "Alt_L"));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (inject.done() < steps && std::chrono::steady_clock::now() < end) (void)mainLoopTurn(20);
    ASSERT_EQ(inject.done(), steps) << "diagnostics mode " << (appState.diagnosticsMode.load() ? "on" : "off")
                                    << ", overlays " << overlayMap().size();
  }
  void switchOn() {
    vt::Injector inject;
    answerQuestion(inject, true);
    pressCtrlAltD(inject, 1);
    ASSERT_TRUE(appState.diagnosticsMode.load());
  }
  void expectNormalLog() {
    EXPECT_FALSE(appState.diagnosticsMode.load());
    EXPECT_EQ(logPath(), paths_.defaultLogFile);
    EXPECT_EQ(logLevel(), LL_WARN);
  }

  DataPaths paths_;
  std::string oldLogPath_;
  int64_t oldLogLevel_ = 0;
};

TEST_F(DiagnosticsGui, NoLeavesTheLogAlone) {
  vt::Injector inject;
  std::string question;
  answerQuestion(inject, false, &question);
  pressCtrlAltD(inject, 1);
  EXPECT_NE(question.find(appText(128)), std::string::npos) << question;
  expectNormalLog();
  EXPECT_FALSE(fs::exists(paths_.diagnosticsLog));
}

// On: the verbose log in tmp/ with its start line and the connection
// library's line, the pooled connections gone. A box installed meanwhile and
// a login over TLS leave neither key nor access code in that log or in the
// archive. Off: the overlay while the archive is built, the requester in
// `savePath`, a read-only folder refused with text 127 and the question
// again, then the archive saved byte for byte.
TEST_F(DiagnosticsGui, OnThenOffSavesTheCleanedArchive) {
  int64_t reused = 0;
  ASSERT_EQ(getSession(reused), 0);
  ASSERT_FALSE(curlPoolSnapshot().empty());

  switchOn();
  EXPECT_EQ(logPath(), paths_.diagnosticsLog);
  EXPECT_EQ(logLevel(), LL_VERB);
  EXPECT_TRUE(curlPoolSnapshot().empty());
  const ProgramInfo& info = programInfo();
  std::string debugLog = vt::readFile(paths_.diagnosticsLog);
  EXPECT_NE(debugLog.find("*** Starting " + info.exeName + "-" + info.appVersionArch + " Diagnostics ***"),
            std::string::npos)
      << debugLog;
  EXPECT_NE(debugLog.find(CURL_getVersionInfo()), std::string::npos);

  // Meanwhile: a new login (logged in full now) and a box installed.
  freeThreadSession();
  ASSERT_EQ(getSession(reused), 0);
  InvitationRecord inv;
  inv.recipient = getSetting("email");
  inv.boxServerId = 901;
  inv.boxName = "Diagnosed";
  inv.boxDescription = "while diagnostics ran";
  inv.objectName = "objectname901";
  inv.boxKey = GenerateRandomHEX(256);
  inv.providerUrl = getSetting("providerUrl");
  inv.accessCode = GenerateRandomHEX(64);
  inv.hexUid = "0385";
  inv.zUid = "zuid901";
  inv.fromFile = 0;
  const std::string key = inv.boxKey, code = inv.accessCode;
  ASSERT_EQ(key.size(), 64u);
  ASSERT_EQ(installBox(inv), 0);
  debugLog = vt::readFile(paths_.diagnosticsLog);
  EXPECT_NE(debugLog.find("Diagnosed"), std::string::npos);
  EXPECT_EQ(debugLog.find(key), std::string::npos);
  EXPECT_EQ(debugLog.find(code), std::string::npos);

  vt::TempDir dir("diagsave");
  const std::string start = dir.path() + "/start", readOnly = dir.path() + "/ro", saved = dir.path() + "/saved";
  for (const std::string& d : {start, readOnly, saved}) fs::create_directories(d);
  chmod(readOnly.c_str(), 0555);
  setSetting("savePath", start + "/");
  // The archive is built once the test has seen the window wait for it
  // (bounded): a fixed wait is not enough, as the GUI thread readies the save
  // requester meanwhile, which on a loaded machine may outlast the build.
  std::atomic<bool> seenWaiting{false};
  setDiagnosticsArchiveStep([&seenWaiting] {
    for (int i = 0; i < 1000 && !seenWaiting.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return createCleanDbCopy();
  });

  bool overlay = false, disabled = false;
  std::string title, proposed, proposedFolder, filter, refusal, againFolder, archive;
  vt::Injector inject;
  inject.add([&](GtkWindow* w) {
    if (GTK_WIDGET(w) != windowHandle(win())) return false;
    auto it = overlayMap().find(std::to_string(win()));
    if (it == overlayMap().end() || !isWidget(it->second)) return false;
    overlay = widgetText(it->second) == appText(180);
    // The overlay comes first and drops what was clicked before it, turning
    // the loop (this step may run then); the window is disabled right after,
    // for the whole build. A window never disabled leaves this step waiting
    // and the steps after it undone.
    disabled = !gtk_widget_get_sensitive(GTK_WIDGET(w));
    seenWaiting = disabled;
    return disabled;
  });
  inject.add([&](GtkWindow* w) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w)) return false;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(w);
    gchar* folder = gtk_file_chooser_get_current_folder(chooser);
    if (!folder) return false;
    proposedFolder = folder;
    g_free(folder);
    title = gtk_window_get_title(w);
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    proposed = name ? name : "";
    g_free(name);
    GtkFileFilter* f = gtk_file_chooser_get_filter(chooser);
    filter = f && gtk_file_filter_get_name(f) ? gtk_file_filter_get_name(f) : "";
    archive = vt::readFile(paths_.diagnosticsArchive);
    return true;
  });
  vt::chooseFile(inject, readOnly, "refused.zip");
  inject.add([&](GtkWindow* w) {
    if (!GTK_IS_MESSAGE_DIALOG(w)) return false;
    refusal = std::string(gtk_window_get_title(w)) + "\n" + labelsOf(w);
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    return true;
  });
  inject.add([&](GtkWindow* w) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w)) return false;
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w));
    if (!folder) return false;
    againFolder = folder;
    g_free(folder);
    return true;
  });
  vt::chooseFile(inject, saved, "report.zip");
  {
    vt::NoOverride readOnlyHolds;
    ASSERT_TRUE(readOnlyHolds.ok());
    pressCtrlAltD(inject, 8);
  }

  EXPECT_TRUE(overlay);
  EXPECT_TRUE(disabled);
  EXPECT_TRUE(gtk_widget_get_sensitive(windowHandle(win())));
  EXPECT_TRUE(overlayMap().empty());
  EXPECT_EQ(title, appText(126));
  EXPECT_EQ(proposedFolder, start);
  EXPECT_EQ(proposed, std::string(appName) + "-diagnostics.zip");
  EXPECT_EQ(filter, "*.zip");
  EXPECT_NE(refusal.find(appTextFmt(127, {{"PATH", readOnly + "/refused.zip"}})), std::string::npos) << refusal;
  EXPECT_EQ(againFolder, start);  // savePath is kept until a copy succeeds
  EXPECT_TRUE(fs::is_empty(readOnly));

  ASSERT_FALSE(archive.empty());
  EXPECT_EQ(vt::readFile(saved + "/report.zip"), archive);
  EXPECT_EQ(getSetting("savePath"), saved + "/");
  EXPECT_FALSE(fs::exists(paths_.diagnosticsArchive));
  expectNormalLog();
  EXPECT_TRUE(curlPoolSnapshot().empty());

  auto entries = zipEntries(saved + "/report.zip");
  bool sawLog = false, sawDb = false;
  for (const auto& [name, bytes] : entries) {
    sawLog = sawLog || (name == std::string(appName) + "-log.txt" && bytes.find("Diagnosed") != std::string::npos);
    sawDb = sawDb || name == std::string(appName) + ".sqlite";
    EXPECT_EQ(bytes.find(key), std::string::npos) << name;
    EXPECT_EQ(bytes.find(code), std::string::npos) << name;
  }
  EXPECT_TRUE(sawLog);
  EXPECT_TRUE(sawDb);
}

TEST_F(DiagnosticsGui, CancelledRequesterDropsTheArchive) {
  switchOn();
  vt::Injector inject;
  inject.add([](GtkWindow* w) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w)) return false;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
    return true;
  });
  pressCtrlAltD(inject, 1);
  EXPECT_FALSE(fs::exists(paths_.diagnosticsArchive));
  expectNormalLog();
}

// An archive that cannot be made: its error dialog, the mode off, the logger
// back at its file and level, so the next line lands in error.log.txt.
TEST_F(DiagnosticsGui, ArchiveFailureShowsItsErrorAndRestoresTheLog) {
  switchOn();
  // The failure comes once the save requester has been made ahead (hidden)
  // while the window waits: it must not stay behind.
  std::atomic<bool> requesterMade{false};
  guint watch = g_timeout_add(5, [](gpointer made) -> gboolean {
    if (!vt::fileRequesters().empty()) static_cast<std::atomic<bool>*>(made)->store(true);
    return G_SOURCE_CONTINUE;
  }, &requesterMade);
  setDiagnosticsArchiveStep([&requesterMade] {
    for (int i = 0; i < 1000 && !requesterMade.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return int64_t{70};
  });
  std::string dialog;
  vt::Injector inject;
  inject.add([&](GtkWindow* w) {
    const char* t = gtk_window_get_title(w);
    if (!t || getErrorMessage(2000) != t) return false;
    dialog = labelsOf(w);
    vt::closeNow(w);
    return true;
  });
  pressCtrlAltD(inject, 1);
  g_source_remove(watch);
  EXPECT_TRUE(requesterMade.load());
  EXPECT_TRUE(vt::fileRequesters().empty());
  std::string message, additional;
  errorDialogTexts(70, "", "", "", &message, &additional);
  EXPECT_NE(dialog.find(message.substr(0, 20)), std::string::npos) << dialog;
  expectNormalLog();
  VLOG(LL_WARN, "the line after diagnostics");
  EXPECT_NE(vt::readFile(paths_.defaultLogFile).find("the line after diagnostics"), std::string::npos);
  EXPECT_NE(vt::readFile(paths_.diagnosticsLog).find("Diagnostics ***"), std::string::npos);
}

// -D: the whole program asks the question as its window comes up.
class DiagnosticsProgram : public vt::AppWindowsTest {};

TEST_F(DiagnosticsProgram, DashDAsksAtStart) {
  writeSettings("boxRoot = " + home() + "/boxes/\nCloseButtonMinimizes = 1\n");
  pid_t pid = start({"-l", logPath(), "-D"});
  ASSERT_GT(pid, 0);
  // The question's title, text 79 (this process has no language table loaded).
  const std::string title = "^Confirmation$";
  std::string question = waitForWindow(title);
  ASSERT_FALSE(question.empty()) << vt::readFile(logPath());
  // No: the program goes on in its usual mode.
  (void)vt::xdotool({"mousemove", "--window", question, "20", "20"});
  (void)vt::xdotool({"key", "Escape"});
  EXPECT_TRUE(gone(title));
  vt::writeFile(dataFolder() + "drops/quit", "");
  EXPECT_EQ(waitExit(pid), 0) << outputOf(pid);
  EXPECT_EQ(vt::readFile(logPath()).find("Diagnostics ***"), std::string::npos);
}

}  // namespace

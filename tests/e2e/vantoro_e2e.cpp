// The program as the end-to-end tests run it: the ordinary start-up, whose loop on the thread "main" also runs the action files a test writes and records every application event.
//
// The shipped program has no such channel: only this test build reads
// VANTORO_E2E_ACTIONS (and the test knobs VANTORO_E2E_CONNECT_TO and
// VANTORO_E2E_HELD_BOUNDS, see main). On a display it brings up the windows
// as the program does (its GUI and setup hooks), but keeps this loop in place
// of the main window's. The actions are the calls the window makes for the
// user (new box, invite, accept, local copy, publish, open a copy, restore,
// diagnostics, the proxy dialog), run on the thread "main" with its own database connection,
// exactly where the window runs them.
//
// Protocol with the test, all in the folder that VANTORO_E2E_ACTIONS names:
//   <n>.json      an action, written by the test (complete before it is renamed
//                 into place); run in the order of n, each once;
//   <n>.done      {"rc": <result>, "text": "..."} once the action ran;
//   events.jsonl  one line per application event: {"type", "number", "text", "path"};
//   buttons.want  written by the test: on a display the program answers, from
//                 whichever loop runs (a modal question's too), with
//   buttons.json  [{"window", "label", "x", "y"}]: every shown button of every
//                 shown window, its label without mnemonic marks and its centre
//                 in root-window pixels, where the test then clicks through XTest.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/mainloop.h"
#include "app/startup.h"
#include "box/box.h"
#include "box/diagnostics.h"
#include "box/publish.h"
#include "box/restore.h"
#include "box/subscribe.h"
#include "box/user.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "crypto/settings.h"
#include "gui/guimain.h"
#include "gui/toolkit/toolkit.h"
#include "setup/proxydialog.h"
#include "setup/setuphooks.h"
#include "setup/wconfig.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/configkeys.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/strings.h"
#include "net/curl_include.h"
#include "protocol/container.h"
#include "protocol/proto.h"
#include "protocol/tWs.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "sync/pull/heldrecords.h"

namespace {

using Json = nlohmann::ordered_json;

std::string actionsFolder;
// The newest invitation the drops side announced (event 10), kept for "accept".
std::unique_ptr<InvitationRecord> newestInvitation;

bool writeWhole(const std::string& path, const std::string& text, bool append) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == text.size();
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Written under another name and renamed, so the test never reads half a result.
void writeResult(const std::string& n, int64_t rc, const std::string& text) {
  Json result{{"rc", rc}, {"text", text}};
  std::string tmp = actionsFolder + "/." + n + ".done.tmp";
  if (writeWhole(tmp, result.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", false))
    (void)rename(tmp.c_str(), (actionsFolder + "/" + n + ".done").c_str());
}

void recordEvent(const aevEvent& event) {
  std::string path;
  if (const aevFileInfo* info = event.payload.get<aevFileInfo>()) path = info->boxName + "/" + info->filePath;
  if (const saveToPair* pair = event.payload.get<saveToPair>()) path = pair->source;
  Json line{{"type", aevTypeName(event.type)}, {"number", event.type}, {"text", event.file}, {"path", path}};
  (void)writeWhole(actionsFolder + "/events.jsonl", line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                   true);
}

// ---- looking up what an action names -------------------------------------------------------

int64_t boxIdByName(const std::string& name) {
  int64_t id = 0;
  if (sqlQuery("select id from boxes where name = ?", {name}, 1, 0) == 0) id = sqlInt64(0);
  (void)sqlFinish();
  return id;
}

int64_t fileIdByName(int64_t boxId, const std::string& path) {
  int64_t id = 0;
  if (sqlQuery("select id from files where boxId = ? and name = ? order by id desc", {boxId, path}, 1, 0) == 0)
    id = sqlInt64(0);
  (void)sqlFinish();
  return id;
}

struct VersionRow {
  int64_t id = 0;
  int64_t state = 0;
};

// The version of the file with that object name, or its n-th version by age (1 the oldest).
VersionRow versionOf(int64_t fileId, const std::string& objectName, int64_t position) {
  VersionRow row;
  if (!objectName.empty()) {
    if (sqlQuery("select id, state from versions where fileId = ? and objectName = ?", {fileId, objectName}, 1, 0) ==
        0) {
      row.id = sqlInt64(0);
      row.state = sqlInt64(1);
    }
  } else if (sqlQuery("select id, state from versions where fileId = ? order by microTime limit 1 offset ?",
                      {fileId, position - 1}, 1, 0) == 0) {
    row.id = sqlInt64(0);
    row.state = sqlInt64(1);
  }
  (void)sqlFinish();
  return row;
}

std::string objectNameOf(int64_t versionId) {
  std::string name;
  if (sqlQuery("select objectName from versions where id = ?", {versionId}, 1, 0) == 0) name = sqlText(0);
  (void)sqlFinish();
  return name;
}

std::string text(const Json& a, const char* key) { return a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : ""; }
int64_t number(const Json& a, const char* key, int64_t fallback) {
  return a.contains(key) && a[key].is_number_integer() ? a[key].get<int64_t>() : fallback;
}

// ---- the actions ---------------------------------------------------------------------------

struct Outcome {
  int64_t rc = 0;
  std::string text;
};

Outcome accept(const Json& a) {
  std::unique_ptr<InvitationRecord> record;
  if (!text(a, "file").empty()) {
    // What the drops side does with an invitation file before it asks the user.
    int64_t error = 0;
    record = readVantoro(text(a, "file"), "", error);
    if (!record) return {error ? error : 99, "unreadable invitation"};
    record->fromFile = 1;
  } else {
    record = std::move(newestInvitation);
    if (!record) return {98, "no invitation announced"};
  }
  if (!text(a, "name").empty()) record->boxName = text(a, "name");
  record->state = number(a, "localCopies", 1) ? 0x10 : 0;
  int64_t rc = decryptVantoro(record.get());
  if (rc != 0) return {rc, "decryptVantoro"};
  rc = installBox(*record);
  return {rc, rc ? "installBox" : record->boxName};
}

Outcome run(const Json& a) {
  const std::string action = text(a, "action");
  const std::string boxName = text(a, "box");
  const std::string path = text(a, "path");
  int64_t boxId = boxName.empty() ? 0 : boxIdByName(boxName);
  if (action == "newBox") return {newBox(text(a, "name"), text(a, "description")), ""};
  if (action == "invite") {
    if (!boxId) return {48, "no box"};
    return {newUser(boxId, number(a, "role", 4), text(a, "email"), text(a, "name"), text(a, "notes"),
                    text(a, "subject"), text(a, "body"), true),
            ""};
  }
  if (action == "accept") return accept(a);
  if (action == "proxyDialog") {
    // The settings window's proxy button; needs the windows (a display).
    if (!toolkitReady()) return {99, "no windows"};
    (void)getProxyForApplication(-1, "");
    return {0, std::to_string(proxySettings().selection)};
  }
  if (action == "settings") {
    // The settings window, as the main window's button opens it; the test
    // drives it from outside (xdotool). "saved" when left with OK.
    if (!toolkitReady()) return {99, "no windows"};
    uint8_t saved = 0;
    const int64_t rc = wConfig(0, &saved);
    return {rc, saved ? "saved" : ""};
  }
  if (!boxId && action != "diagnostics") return {48, "no box"};
  uint8_t isFile = static_cast<uint8_t>(number(a, "isFile", 1));
  if (action == "localCopy") return {setSubscribe(isFile, boxId, boxName, path, number(a, "on", 1), "", 0), ""};
  if (action == "publish") {
    std::string links = publishFile(boxId, boxName, path, text(a, "objectName"));
    if (!links.empty()) appState.pushNow = true;
    return {links.empty() ? 99 : 0, links};
  }
  if (action == "unpublish") {
    int64_t rc = unpublishFile(boxId, boxName, path);
    appState.pushNow = true;
    return {rc, ""};
  }
  if (action == "openCopy") {
    // The version menu's "Open Temporary Copy" (mode 0) and "Save Copy As" (0x2000).
    int64_t mode = number(a, "mode", 0);
    int64_t fileId = fileIdByName(boxId, path);
    VersionRow v = versionOf(fileId, text(a, "objectName"), number(a, "version", 1));
    if (!fileId || !v.id) return {98, "no such version"};
    if (v.state & 0x8) {
      restoreVersion(boxId, v.id, mode);
      return {0, "restored"};
    }
    return {setSubscribe(isFile, boxId, boxName, path, 1, objectNameOf(v.id), mode | 0x1000) == 1 ? 0 : 99,
            "subscribed"};
  }
  if (action == "recover") {
    int64_t fileId = fileIdByName(boxId, path);
    uint8_t marked = recoverVersion(fileId, 0, 0x200000);
    if (marked) (void)pullRequest(getUidFromBoxId(boxId));
    return {marked ? 0 : 99, ""};
  }
  if (action == "pull") return {pullRequest(getUidFromBoxId(boxId)), ""};
  if (action == "diagnostics") return {createCleanDbCopy(), ""};
  return {77, "unknown action " + action};
}

// The action files not run yet, in the order of their numbers.
std::vector<long> pendingActions() {
  std::vector<long> numbers;
  DIR* dir = opendir(actionsFolder.c_str());
  if (!dir) return numbers;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    std::string stem = name.substr(0, name.size() - 5);
    if (stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos || stem.size() > 9) continue;
    if (access((actionsFolder + "/" + stem + ".done").c_str(), F_OK) == 0) continue;
    numbers.push_back(std::stol(stem));
  }
  closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

void runPendingActions() {
  for (long n : pendingActions()) {
    std::string stem = std::to_string(n);
    std::string body = readWhole(actionsFolder + "/" + stem + ".json");
    Json a = Json::parse(body, nullptr, false);
    Outcome out = a.is_object() ? run(a) : Outcome{77, "not a JSON object"};
    VLOG(LL_INFO, "e2e action " + stem + " [" + (a.is_object() ? text(a, "action") : std::string("?")) +
                      "] rc:" + std::to_string(out.rc));
    writeResult(stem, out.rc, out.text);
  }
}

int64_t e2eLoop() {
  while (!appState.quitFlag.load()) {
    // The action folder is looked at every 100 ms; an event wakes the loop at once.
    std::unique_ptr<aevEvent> event = waitPopAs<aevEvent>(appState.appEventQueue.get(), timerMs() + 100);
    if (event) {
      recordEvent(*event);
      if (event->type == AEV_INVITATION) {
        if (auto record = event->payload.take<InvitationRecord>()) newestInvitation = std::move(record);
      }
      handleHeadlessEvent(std::move(event));
    }
    if (!appState.quitFlag.load()) runPendingActions();
    // On a display GTK gets its turn: a window an action closed goes from the screen.
    if (toolkitReady()) pumpWindowEvents();
  }
  newestInvitation.reset();
  return 0;
}

// The settings file as the account setup leaves it, for the HOME this runs
// under: every key at its default, then the values of the JSON object in
// `path`, secrets sealed with this computer's machine-bound key. Tests and the
// newcomer run write it before the first start.
int writeSettingsFrom(const std::string& path) {
  Json values = Json::parse(readWhole(path), nullptr, false);
  if (!values.is_object()) return 77;
  if (InitCryptoDLL() != 1 || setDataPaths(defaultDataFolder()) != 0) return 99;
  const DataPaths paths = dataPaths();
  if (mkDir(paths.dataFolder, false, 1) != 0) return 70;
  appState.machineKey = GetSecuredKeyCode("", "", "");
  for (const ConfigKey& k : *configKeys()) setSetting(k.name, k.defaultValue);
  for (auto it = values.begin(); it != values.end(); ++it)
    if (it.value().is_string()) setSetting(it.key(), it.value().get<std::string>());
  return saveSettings() == 0 ? 0 : 70;
}

// The bounds on held records that VANTORO_E2E_HELD_BOUNDS sets: "<per
// author>,<per box>[,<given up and kept per box>]", each a number above 0, so
// that a test overruns them with a hundred records instead of tens of
// thousands. false when the text is not that.
bool lowerHeldBounds(const std::string& value) {
  const std::vector<std::string> parts = splitOn(value, ',');
  if (parts.size() < 2 || parts.size() > 3) return false;
  std::vector<int64_t> bounds;
  for (const std::string& part : parts) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || end != part.data() + part.size() || n <= 0) return false;
    bounds.push_back(n);
  }
  setHeldBoundsForTests(bounds[0], bounds[1], bounds.size() > 2 ? bounds[2] : 0);
  return true;
}

// The program's own GUI start (on a display), then the test loop back in
// place of the main window's.
bool e2eGuiStart() {
  if (!guiStart()) return false;
  setMainLoopHook(&e2eLoop);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-settings") return writeSettingsFrom(argv[2]);
  installGuiHooks();
  installSetupHooks();
  // Compiled-in host names (the lookup service, the maker's site) reach the
  // test's stand-in; URLs, server names and certificate checks stay theirs.
  if (const char* connectTo = std::getenv("VANTORO_E2E_CONNECT_TO"); connectTo && *connectTo) {
    std::vector<std::string> rules;
    (void)SplitString(connectTo, ",", rules);
    setCurlConnectToForTest(rules);
  }
  // Set before the program starts a thread: the pull threads only read them.
  if (const char* bounds = std::getenv("VANTORO_E2E_HELD_BOUNDS"); bounds && *bounds && !lowerHeldBounds(bounds)) {
    std::fprintf(stderr, "VANTORO_E2E_HELD_BOUNDS: \"%s\" is not <per author>,<per box>[,<kept per box>]\n", bounds);
    return 64;
  }
  const char* folder = std::getenv("VANTORO_E2E_ACTIONS");
  if (folder && *folder) {
    actionsFolder = folder;
    setMainLoopHook(&e2eLoop);
    setGuiInitHook(&e2eGuiStart);
  }
  return vantoroMain(argc, argv);
}

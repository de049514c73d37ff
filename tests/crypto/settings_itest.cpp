// The settings file: hand-edited files, secrets sealed to this machine, failed and concurrent writes, account setup and the client reset.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/reset.h"
#include "core/appstate.h"
#include "core/configkeys.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "crypto/settings.h"
#include "store/db.h"
#include "support/apprecorder.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

// Two 64-character keys standing for two machines: a test saves under keyA, switches
// appState.machineKey to keyB and loads the same file again.
const std::string keyA(64, 'A');
const std::string keyB = std::string(32, '1') + std::string(32, 'F');

// Account keys with values, as a completed setup leaves them.
const char* accountLines =
    "providerUrl = https://provider.test/\n"
    "providerName = Test Provider\n"
    "providerData = signed-data\n"
    "email = ann@example.com\n"
    "vantixUser = ann\n";

// Runs the real load and save code against a temporary home. appState is global and outlives a
// test, so SetUp resets the parts these tests depend on, and the account setup is replaced by a
// callback that counts its calls.
class Settings : public vt::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // The thread name matters: saveSettings reports a failed write in an error box on "main", but
    // as an event on a thread with another name.
    setThreadName("main");
    initConfigKeys();
    (void)setDataPaths(defaultDataFolder());
    // A copy, taken after setDataPaths so that the tests build their file names from the temporary
    // data folder.
    paths = dataPaths();
    ASSERT_EQ(mkDir(paths.dataFolder, false, 1), 0);
    appState.machineKey = keyA;
    clearMap();
    setProxySettings({});
    appState.startedMinimized = false;
    appState.accountReady = false;
    setupCalls = 0;
    setupResult = 0;
    // onSetup runs before the result is returned, so a test can write the settings file there and
    // have loadSettings find it on its next read.
    setAccountSetupProc([this] {
      ++setupCalls;
      if (onSetup) onSetup();
      return setupResult;
    });
    recorder = std::make_unique<vt::AppEventRecorder>();
  }
  void TearDown() override {
    // The callback captures this fixture, so it is taken out before the fixture is destroyed.
    setAccountSetupProc({});
    (void)closeDb(threadBlock().db);
    recorder.reset();
    TempHome::TearDown();
  }

  static void clearMap() {
    // settingsMutex is a shared mutex; changing the map needs the exclusive lock.
    std::unique_lock<std::shared_mutex> lock(appState.settingsMutex);
    appState.settingsMap.clear();
  }

  // Empties the map first, so that what a test reads afterwards comes from the file or the
  // defaults and not from an earlier setSetting. A failure is recorded here without stopping;
  // callers wrap the call in ASSERT_EQ to stop the test.
  int64_t load() {
    clearMap();
    int64_t endCode = -1;
    int64_t rc = loadSettings(1, &endCode);
    EXPECT_EQ(rc, 0) << "end code " << endCode;
    return rc;
  }

  // Returns copies, so the result stays valid after recorder->clear().
  std::vector<vt::RecordedMessage> errorBoxes() {
    std::vector<vt::RecordedMessage> out;
    for (auto& m : recorder->messages())
      if (m.kind == vt::RecordedMessage::ErrorBox) out.push_back(m);
    return out;
  }

  DataPaths paths;
  int setupCalls = 0;
  int64_t setupResult = 0;
  // Empty unless a test sets it; the setup callback checks that before calling.
  std::function<void()> onSetup;
  std::unique_ptr<vt::AppEventRecorder> recorder;
};

// Nearly every line of the file is an edge case: "25a" is read as 25, the unknown locale xx
// becomes en, the first of name and NAME wins, chkTs = 0 comes back as 1, and -5 is kept as it is.
TEST_F(Settings, ReadsAHandEditedFileAndWritesItBackInItsOwnFormat) {
  std::string boxes = home() + "/data/boxes";
  // There is no keyTest line here, so the load cannot tell whether vantixPass was sealed with this
  // machine's key and leaves it empty.
  vt::writeFile(paths.settingsFile, std::string("; written by hand\n") + accountLines +
                                        "BOXROOT=" + boxes + "\n"
                                        "smtpPort = 25a\n"
                                        "locale = xx\n"
                                        "name = First Name  \n"
                                        "NAME = Second Name\n"
                                        "chkTs = 0\n"
                                        "networkMode = -5\n"
                                        "vantixPass = 00112233\n"
                                        "unknownKey = kept out\n"
                                        "[General]\n"
                                        "savePath = /hidden/\n");
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(getSetting("boxRoot"), boxes + "/");
  // fileSizeQuery gives a file's size, -2 for a folder and -1 when nothing is there.
  EXPECT_EQ(fileSizeQuery(boxes), -2) << "the box root is created";
  EXPECT_EQ(getSetting("smtpPort"), "25");
  EXPECT_EQ(getSetting("locale"), "en");
  EXPECT_EQ(getSetting("name"), "First Name");
  EXPECT_EQ(getSetting("chkTs"), "1");
  EXPECT_EQ(getSetting("networkMode"), "-5");
  // savePath stands below [General], where reading has already stopped, so the default, the home
  // folder, applies.
  EXPECT_EQ(getSetting("savePath"), home() + "/");
  EXPECT_EQ(getSetting("vantixPass"), "") << "without a check value no secret is trusted";
  EXPECT_TRUE(errorBoxes().empty()) << "a missing check value is no message";
  EXPECT_EQ(setupCalls, 0);
  EXPECT_TRUE(appState.accountReady.load());
  // The about line carries LICENSE's copyright years, the one place they are kept.
  const std::string licence = vt::readFile(vt::sourceDir() + "/LICENSE");
  const size_t years = licence.find("Copyright (c) ") + 14;
  EXPECT_NE(appText(21).find("Copyright (C) " + licence.substr(years, licence.find(' ', years) - years) + " Vantoro"),
            std::string::npos)
      << appText(21);
  // Both patterns are dereferenced below, so the test has to stop here if the load did not set
  // them.
  ASSERT_TRUE(appState.ignorePattern && appState.invalidNamePattern);
  for (const char* n : {"~lock", "x~", ".hidden", "dot.", "Thumbs.db", "DESKTOP.INI"})
    EXPECT_TRUE(regexSearch(*appState.ignorePattern, n)) << n;
  EXPECT_FALSE(regexSearch(*appState.ignorePattern, "report.pdf"));
  for (const char* n : {"a:b", "a|b", "q?", "COM1", "nul", "ends.", "ends ", " starts", "tab\tname"})
    EXPECT_TRUE(regexSearch(*appState.invalidNamePattern, n)) << n;
  // Near misses: com10 and console begin like the reserved names COM1 and CON but are ordinary
  // names, so a pattern that matched just the beginning would fail here.
  for (const char* n : {"report.pdf", "com10", "console"})
    EXPECT_FALSE(regexSearch(*appState.invalidNamePattern, n)) << n;

  ASSERT_EQ(saveSettings(), 0);
  std::string text = vt::readFile(paths.settingsFile);
  // The file starts with the three-byte UTF-8 mark and a line feed, four bytes together, which is
  // why the split below starts at offset 4.
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF\n", 0), 0u);
  std::vector<std::string> lines;
  ASSERT_EQ(SplitString(text.substr(4), "\n", lines), 0);
  // The line after the mark is no setting, so it is dropped before keys are compared.
  lines.erase(lines.begin());
  // The text ends in a line feed, so the split yields one empty piece at the end.
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  auto keys = configKeys();
  std::vector<std::string> expectedOrder;
  // Keys are written in the order of the key table, without the transient ones.
  for (const ConfigKey& k : *keys)
    if (!(k.flags & CK_TRANSIENT)) expectedOrder.push_back(k.name);
  // A new key that is written to the file changes this number and the same one in the test of
  // concurrent saves.
  ASSERT_EQ(lines.size(), 46u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, lines[i].find(" = ")), expectedOrder[i]);
  EXPECT_NE(text.find("\nlocale = en\n"), std::string::npos);
  EXPECT_NE(text.find("\nname = First Name\n"), std::string::npos);
  EXPECT_EQ(text.find("Second Name"), std::string::npos);
  EXPECT_NE(text.find("\nvantixPass = \n"), std::string::npos);
  EXPECT_EQ(text.find("chkTs"), std::string::npos);
  EXPECT_EQ(text.find("unknownKey"), std::string::npos);
  EXPECT_EQ(text.find(keyTestText), std::string::npos) << "the check value is stored encrypted";
  std::string stored;
  // keyTest holds a known text encrypted with the machine key. Decrypting it shows a later load
  // whether the key still fits.
  ASSERT_TRUE(findSettingsValue(parseSettingsText(text), "keyTest", &stored));
  int64_t err = -1;
  EXPECT_EQ(decryptSetting(stored, &err), keyTestText);

  struct stat st {};
  ASSERT_EQ(stat(paths.settingsFile.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets nobody but the owner read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(paths.dataFolder))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(Settings, SecretsSurviveOnThisMachineAndOnlyThemALaterMachineLoses) {
  vt::writeFile(paths.settingsFile, std::string(accountLines) + "name = Ann Lee\n");
  ASSERT_EQ(load(), 0);
  setSetting("vantixPass", "password one");
  setSetting("smtpPass", "smtp secret");
  setProxySettings({1, "proxy.test:3128", "", "puser", "proxy secret"});
  ASSERT_EQ(saveSettings(), 0);
  std::string text = vt::readFile(paths.settingsFile);
  for (const char* secret : {"password one", "smtp secret", "proxy secret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("\nproxyServer = proxy.test:3128\n"), std::string::npos);

  // The proxy settings are kept apart from the map that load() empties, so they are cleared here
  // to prove that the password below came from the file.
  setProxySettings({});
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(getSetting("vantixPass"), "password one");
  EXPECT_EQ(getSetting("smtpPass"), "smtp secret");
  EXPECT_EQ(proxySettings().password, "proxy secret");
  EXPECT_EQ(proxySettings().selection, 1);
  EXPECT_TRUE(errorBoxes().empty());

  // The same file on a computer with another machine-bound key.
  appState.machineKey = keyB;
  // Counts from zero for this load: losing the passwords leaves the account keys complete, so no
  // setup may be asked for.
  setupCalls = 0;
  ASSERT_EQ(load(), 0);
  auto boxes = errorBoxes();
  // Three secrets are lost, but the user gets a single message.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].text.find("must be re-entered"), std::string::npos);
  EXPECT_EQ(getSetting("vantixPass"), "");
  EXPECT_EQ(getSetting("smtpPass"), "");
  EXPECT_EQ(getSetting("proxyPass"), "");
  EXPECT_EQ(getSetting("name"), "Ann Lee");
  EXPECT_EQ(getSetting("email"), "ann@example.com");
  EXPECT_EQ(getSetting("proxyServer"), "proxy.test:3128");
  EXPECT_EQ(setupCalls, 0);
}

TEST_F(Settings, AWrongKeyNeverDecryptsSecretsWhileTheAccountIsIncomplete) {
  vt::writeFile(paths.settingsFile, std::string(accountLines));
  ASSERT_EQ(load(), 0);
  setSetting("vantixPass", "password one");
  setSetting("providerUrl", "");  // the account is incomplete again
  ASSERT_EQ(saveSettings(), 0);

  appState.machineKey = keyB;
  ASSERT_EQ(load(), 0);
  // The stub returns 0 without completing the account, so loadSettings may ask more than once; the
  // exact number is checked in AccountSetup.
  EXPECT_GE(setupCalls, 1);
  EXPECT_EQ(getSetting("vantixPass"), "") << "a secret decrypted with the wrong key is garbage";
  EXPECT_TRUE(errorBoxes().empty()) << "the account setup asks for everything anyway";
}

// One way through loadSettings: how the program was started, what the setup returns and whether it
// writes an account, then the expected outcome. endCode is compared just when rc is not 0.
struct AccountCase {
  std::string label;
  bool minimised;
  int64_t setupResult;
  bool setupSaves;
  int64_t rc;
  int64_t endCode;
  int calls;
};

// Settings already derives from the test base class, so just the parameter interface is added;
// TestWithParam would bring in a second base.
class AccountSetup : public Settings, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(AccountSetup, DecidesWhetherTheProgramGoesOn) {
  const AccountCase& c = GetParam();
  appState.startedMinimized = c.minimised;
  setupResult = c.setupResult;
  if (c.setupSaves) onSetup = [this] { vt::writeFile(paths.settingsFile, std::string(accountLines) + "vantixPass = x\n"); };
  // No case expects -1, so an end code that was never set shows up as a failure.
  int64_t endCode = -1;
  EXPECT_EQ(loadSettings(1, &endCode), c.rc);
  if (c.rc != 0) {
    EXPECT_EQ(endCode, c.endCode);
  }
  EXPECT_EQ(setupCalls, c.calls);
  EXPECT_EQ(appState.accountReady.load(), c.rc == 0);
}

// Started minimised, the load ends without calling the setup. A setup result of 99 ends the
// process with code 1. A setup that saves is called once, and one that returns 0 without saving is
// called twice, after which the load still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountSetup,
    ::testing::Values(AccountCase{"minimisedEndsWithZero", true, 0, false, SR_END_PROCESS, 0, 0},
                      AccountCase{"notCompletedEndsWithOne", false, 99, false, SR_END_PROCESS, 1, 1},
                      AccountCase{"completedLoadsAgain", false, 0, true, 0, 0, 1},
                      AccountCase{"completedWithoutAccountAsksOnceMore", false, 0, false, 0, 0, 2}),
    [](const auto& info) { return info.param.label; });

TEST_F(Settings, AFailedWriteIsReportedAndTheOldFileStays) {
  ASSERT_EQ(load(), 0);
  // A folder where the file should be: nothing can be written there.
  ASSERT_EQ(mkDir(paths.settingsFile, false, 0), 0);
  EXPECT_EQ(saveSettings(), SR_WRITE_FAILED);
  auto boxes = errorBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Unable to open INI file " + paths.settingsFile + ".");

  // Forgets the box shown on the main thread, so that the check below sees just what the worker
  // caused.
  recorder->clear();
  int64_t rc = 0;
  std::thread worker([&] {
    setThreadName("tWorker");
    rc = saveSettings();
  });
  // rc is written by the worker without a lock; reading it is sound because join comes first.
  worker.join();
  EXPECT_EQ(rc, SR_WRITE_FAILED);
  EXPECT_TRUE(errorBoxes().empty()) << "no dialog off the thread main";
  auto events = recorder->events(5);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].file, "Unable to open INI file " + paths.settingsFile + ".");
}

TEST_F(Settings, ConcurrentSavesAlwaysLeaveAWholeFile) {
  ASSERT_EQ(load(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      setThreadName("tSave" + std::to_string(t));
      for (int i = 0; i < 15; ++i) {
        // Lengths and letters differ by thread: 200 to 214 times 'a' for thread 0, 350 to 364
        // times 'd' for thread 3. Mixed or leftover bytes from two writes would show in the name
        // or the line count.
        setSetting("name", std::string(200 + t * 50 + i, static_cast<char>('a' + t)));
        EXPECT_EQ(saveSettings(), 0);
      }
    });
  for (auto& th : threads) th.join();
  auto lines = parseSettingsText(vt::readFile(paths.settingsFile));
  EXPECT_EQ(lines.size(), 46u);
  std::string name;
  ASSERT_TRUE(findSettingsValue(lines, "name", &name));
  // The thread that set the name last also saves after it, so the file must agree with the map. A
  // save that wrote an older state over a newer one would break this.
  EXPECT_EQ(name, getSetting("name"));
}

// The parameter is the reset mode: 0 also deletes the box folders' files and the settings file, 1
// keeps them but blanks the account.
class Zap : public Settings, public ::testing::WithParamInterface<int64_t> {};

TEST_P(Zap, ResetsTheClient) {
  const int64_t keep = GetParam();
  ASSERT_EQ(openDb(threadBlock().db, ""), 0);
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(sqlExec("insert into boxes (id, providerUrl, name, boxKey, email, accessCode) values (?, 'p', ?, 'k', "
                      "'e', 'c')",
                      {i * 10, "box" + std::to_string(i)}),
              0);
  vt::writeFile(paths.settingsFile, std::string(accountLines) + "name = Ann Lee\n");
  ASSERT_EQ(load(), 0);
  // The file names no boxRoot, so the folder is known only after the load has filled in the
  // default.
  const std::string root = getSetting("boxRoot");
  for (int i = 1; i <= 3; ++i) vt::writeFile(root + "box" + std::to_string(i) + "/doc.txt", "mine");
  for (const std::string& f : {paths.cache + "ab/x", paths.uploads + "obj/chunk", paths.downloads + "y"})
    vt::writeFile(f, "data");

  EXPECT_EQ(zapSettings(keep), 0);
  ASSERT_EQ(sqlQuery("select count(*) from boxes"), 0);
  EXPECT_EQ(sqlInt64(0), 0) << "every box is removed";
  (void)sqlFinish();
  // "mine" is 4 bytes long, hence 4 for a kept file and -1 for a deleted one.
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(fileSizeQuery(root + "box" + std::to_string(i) + "/doc.txt"), keep ? 4 : -1) << i;
  for (const std::string& f : {paths.cache, paths.uploads, paths.downloads}) {
    // The folders themselves must survive the reset, empty.
    EXPECT_EQ(fileSizeQuery(f), -2) << f;
    EXPECT_TRUE(fs::is_empty(f)) << f;
  }
  if (keep == 0) {
    EXPECT_EQ(fileSizeQuery(paths.settingsFile), -1);
  } else {
    auto lines = parseSettingsText(vt::readFile(paths.settingsFile));
    std::string v;
    ASSERT_TRUE(findSettingsValue(lines, "name", &v));
    EXPECT_EQ(v, "Ann Lee");
    for (const char* k : {"providerUrl", "providerName", "providerData", "email", "vantixUser", "vantixPass"}) {
      // The account keys must still have their lines, with empty values; a missing line fails as
      // well.
      ASSERT_TRUE(findSettingsValue(lines, k, &v)) << k;
      EXPECT_EQ(v, "") << k;
    }
  }
}

// The settings window only asks for the reset: the boxes, caches and
// settings stay untouched while worker threads may still use them, and the
// shutdown (or, when a worker never ended, the next start) does it on a
// connection of its own, once.
TEST_P(Zap, ARequestedResetWaitsUntilTheWorkersAreGone) {
  const int64_t keep = GetParam();
  ASSERT_EQ(openDb(threadBlock().db, ""), 0);
  ASSERT_EQ(sqlExec("insert into boxes (id, providerUrl, name, boxKey, email, accessCode) values (7, 'p', 'box7', "
                    "'k', 'e', 'c')"),
            0);
  vt::writeFile(paths.settingsFile, std::string(accountLines) + "name = Ann Lee\n");
  ASSERT_EQ(load(), 0);
  const std::string root = getSetting("boxRoot");
  vt::writeFile(root + "box7/doc.txt", "mine");
  vt::writeFile(paths.cache + "ab/x", "data");
  // Both flags are global, so they are lowered first to show that the request raises them.
  appState.quitFlag = false;
  appState.settingsReset = false;

  ASSERT_EQ(requestClientReset(keep), 0);
  EXPECT_TRUE(appState.quitFlag.load());
  EXPECT_TRUE(appState.settingsReset.load());
  {
    std::lock_guard<std::mutex> lock(appState.textMutex);
    EXPECT_EQ(appState.restartArgs, "-d");
    appState.restartArgs.clear();
  }
  // Nothing is gone yet.
  EXPECT_EQ(vt::readFile(paths.resetMarker), keep ? "1" : "0");
  ASSERT_EQ(sqlQuery("select count(*) from boxes"), 0);
  EXPECT_EQ(sqlInt64(0), 1);
  (void)sqlFinish();
  EXPECT_EQ(fileSizeQuery(paths.cache + "ab/x"), 4);

  // The shutdown has closed the thread's connection before it resets.
  (void)closeDb(threadBlock().db);
  EXPECT_TRUE(runPendingReset());
  // The reset must close the connection it opened for itself; the test opens a new one below to
  // look at the result.
  EXPECT_FALSE(dbIsOpen(threadBlock().db));
  EXPECT_EQ(fileSizeQuery(paths.resetMarker), -1);
  EXPECT_EQ(fileSizeQuery(root + "box7/doc.txt"), keep ? 4 : -1);
  EXPECT_EQ(fileSizeQuery(paths.cache + "ab/x"), -1);
  // A size of 0 or more means that the file exists, which is expected in mode 1 alone.
  EXPECT_EQ(fileSizeQuery(paths.settingsFile) >= 0, keep != 0);
  ASSERT_EQ(openDb(threadBlock().db, ""), 0);
  ASSERT_EQ(sqlQuery("select count(*) from boxes"), 0);
  EXPECT_EQ(sqlInt64(0), 0);
  (void)sqlFinish();
  // Done once: a later start finds nothing to do.
  EXPECT_FALSE(runPendingReset());
  // Lowered again so that later tests in this process do not find a quit under way.
  appState.quitFlag = false;
  appState.settingsReset = false;
}

INSTANTIATE_TEST_SUITE_P(Modes, Zap, ::testing::Values(0, 1),
    [](const auto& info) { return "mode" + std::to_string(info.param); });

}  // namespace

// The whole update check against the stand-in's update server, with a scripted window interface: signed information, the question, the verified download into a private folder, the hand-over and every refusal.
#include <gtest/gtest.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/update/autoupdate.h"
#include "app/update/updatetesting.h"
#include "app/update/updateui.h"
#include "app/updatecheck.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/configkeys.h"
#include "core/datapaths.h"
#include "core/dates.h"
#include "core/files.h"
#include "core/modulelang.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/settings.h"
#include "support/apprecorder.h"
#include "support/standin.h"
#include "support/testsupport.h"

namespace autoupdate_itest {

using SJson = vt::Standin::Json;

// What the scripted window interface was asked to do.
struct UpdateScript {
  // Stands for a yes, so a test that expects the download need not set it, while 0 declines.
  // Assigning a fresh UpdateScript brings the yes back together with empty lists.
  int64_t answer = 1;
  std::vector<std::string> questions;
  std::vector<std::string> shown;
  std::vector<bool> callsWithProgress;
  std::vector<int64_t> progressModes;
  int64_t steps = 0, closes = 0;
};

// The callback's results (the callback is a plain function).
std::vector<int64_t>& updateResults() {
  // Outlives the single test, so SetUp and loops that run several checks clear it before they
  // compare the whole vector.
  static std::vector<int64_t> results;
  return results;
}
// Also passes the result to au_saveLastUpdate, so a test can look at the stored lastUpdate after
// the check as well as at the number recorded here.
void recordUpdateResult(int64_t result) {
  updateResults().push_back(result);
  au_saveLastUpdate(result);
}

// The update's private folders below this process's temporary folder (each
// test points TMPDIR at a folder of its own, so that tests running at the same
// time never see each other's folders).
std::set<std::string> privateFolders() {
  std::set<std::string> out;
  glob_t g{};
  // Read anew on each call, so the answer follows the TMPDIR that SetUp sets and TearDown puts
  // back.
  const char* tmp = std::getenv("TMPDIR");
  const std::string pattern = std::string(tmp ? tmp : "/tmp") + "/vantoro-update-*";
  // glob returns a non-zero code when nothing matches, which leaves the set empty. The zeroed
  // glob_t lets globfree run in either case.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.insert(g.gl_pathv[i]);
  globfree(&g);
  return out;
}

class UpdateCheckRun : public vt::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(vt::prepareUpdateSettings());
    ASSERT_EQ(InitCryptoDLL(), 1);
    (void)au_loadLanguage("en");
    ASSERT_TRUE(standin_->ok()) << standin_->output();
    recorder_ = std::make_unique<vt::AppEventRecorder>();
    fake_.add("dpkg", "Usage: dpkg [<option>...] <command>\n");
    fake_.add("xdg-open");
    setUpdateDenyFileForTest(work_ / "vantix.conf");  // missing: nothing forbidden
    // Counts the end of the program instead of carrying it out, so the test process lives on to
    // check what the hand-over left behind.
    setUpdateEndForTest([this] { ++ends_; });
    updateResults().clear();
    if (const char* tmp = std::getenv("TMPDIR")) oldTmp_ = tmp;
    // Kept apart from the old value so that TearDown can tell a TMPDIR that was unset from one
    // that was set but empty.
    hadTmp_ = std::getenv("TMPDIR") != nullptr;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    // Must follow the change of TMPDIR, since privateFolders looks below whatever that variable
    // names at the moment.
    before_ = privateFolders();
    UpdateUi ui;
    // Title and text are joined with a line end into one string, and the expected question is
    // built in the same form.
    ui.askYesNo = [this](const std::string& title, const std::string& text) {
      script_.questions.push_back(title + "\n" + text);
      return script_.answer;
    };
    ui.info = [this](const std::string& text) { script_.shown.push_back(text); };
    // Runs the work on a second thread but joins it before returning. The join makes it valid for
    // the work to use these locals by reference and for the plain result to be read without a
    // lock. The cancel flag stays false, so no cancelled fetch is played here.
    ui.runCall = [this](std::function<int64_t(const std::atomic<bool>&)> work, bool showProgress) {
      script_.callsWithProgress.push_back(showProgress);
      std::atomic<bool> cancel{false};
      int64_t result = 0;
      std::thread worker([&] { result = work(cancel); });
      worker.join();
      return result;
    };
    ui.runWithProgress = [this](UpdateUi::ReportingWork work, int64_t mode, const std::string& caption) {
      EXPECT_EQ(caption, "Download...");
      script_.progressModes.push_back(mode);
      std::atomic<bool> cancel{false};
      // Atomic because the reporting function adds to it from the worker thread. The sum moves
      // into script_ only after the join, so script_.steps itself needs no protection.
      std::atomic<int64_t> steps{0};
      int64_t result = 0;
      std::thread worker([&] { result = work(cancel, [&steps](int64_t) { ++steps; }); });
      worker.join();
      script_.steps += steps.load();
      ++script_.closes;
      return result;
    };
    setUpdateUi(ui);
  }
  void TearDown() override {
    // The callbacks hold this fixture's address, so they are replaced before the object goes away.
    setUpdateUi({});
    setUpdateEndForTest({});
    setUpdateDenyFileForTest("");
    // Has to run while TMPDIR still names this test's folder. rmdir removes only empty folders, so
    // the delivered packages are unlinked first.
    for (const std::string& folder : privateFolders()) {
      if (before_.count(folder)) continue;
      for (const std::string& f : delivered_) (void)::unlink(f.c_str());
      (void)::rmdir(folder.c_str());
    }
    // front() is evaluated only when the expectation fails, and then the list has an element, so
    // an empty list is never asked for its first entry.
    EXPECT_TRUE(standin_->violations().empty()) << standin_->violations().front().dump();
    // The flag belongs to the whole process and a successful hand-over sets it, so it must be
    // lowered for the next test.
    appState.quitFlag = false;
    recorder_.reset();
    if (hadTmp_)
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    TempHome::TearDown();
  }

 public:
  // Publishes one package as the only entry (its signed sha256 and size may
  // be given otherwise) and returns its bytes.
  std::string publish(const std::string& name, size_t bytes, const std::string& signedSha = "",
                      int64_t signedSize = -1, const SJson& extraEntries = SJson::array()) {
    // The same length and the same second argument give the same bytes, which lets a test rebuild
    // the package's content and derive a deliberately different hash from it.
    std::string data = vt::patternBytes(bytes, 7);
    vt::writeFile(work_ / name, data);
    // An empty signedSha means the hash of the real bytes. A given one goes into the signed
    // information while the served file stays as it is, so the two disagree.
    std::string sha = signedSha.empty() ? HashOfMemory(data.data(), static_cast<int64_t>(data.size()), "sha-256")
                                        : signedSha;
    SJson entries = SJson::array();
    // The size is sent as decimal text. With signedSize at its default of -1 the real length is
    // used, so 300000 bytes give "300000".
    entries.push_back({{"version", "1.5.4"},
                       {"requires", ""},
                       {"url", "https://update.vantoro.test/pkg/" + name},
                       {"sha256", sha},
                       {"size", std::to_string(signedSize < 0 ? static_cast<int64_t>(bytes) : signedSize)}});
    for (const auto& e : extraEntries) entries.push_back(e);
    SJson info = {{"vantoro", {{"name", "Vantoro"}, {"linux deb", {{"64", entries}}}}}};
    standin_->control("POST", "updates",
                      {{"info", info}, {"packages", {{name, {{"file", work_ / name}}}}}, {"sig", nullptr}});
    return data;
  }
  // The last check is given as 0, which also counts as due for an automatic check, so both modes
  // reach the server.
  void check(bool automatic) {
    au_CheckForUpdate(0, "vantoro", ProxySettings{}, recordUpdateResult, automatic, 0);
  }
  size_t packageRequests() { return standin_->log("update", "package").size(); }
  std::set<std::string> newFolders() {
    std::set<std::string> out;
    for (const std::string& f : privateFolders())
      if (!before_.count(f)) out.insert(f);
    return out;
  }

  std::unique_ptr<vt::Standin> standin_ = std::make_unique<vt::Standin>();
  vt::TempDir work_{"updates"};
  vt::TempDir tmp_{"updatetmp"};
  std::string oldTmp_;
  bool hadTmp_ = false;
  vt::FakePrograms fake_;
  std::unique_ptr<vt::AppEventRecorder> recorder_;
  UpdateScript script_;
  std::set<std::string> before_;
  // Paths that a test knows were handed over. TearDown needs them because it can remove a folder
  // only once its file is gone.
  std::vector<std::string> delivered_;
  int ends_ = 0;
};

TEST_F(UpdateCheckRun, VerifiedPackageIsHandedOverAndTheProgramEnds) {
  vt::FakeClock clock;  // the stored time is compared to the second
  const std::string data = publish("vantoro_1.5.4_amd64.deb", 300000);
  check(false);
  auto infos = standin_->log("update", "info");
  ASSERT_EQ(infos.size(), 1u);
  // The query must be x= and exactly ten letters or digits, since regex_match covers the whole
  // string.
  EXPECT_TRUE(std::regex_match(infos[0]["query"].get<std::string>(), std::regex("x=[0-9A-Za-z]{10}")))
      << infos[0]["query"];
  EXPECT_EQ(script_.callsWithProgress, std::vector<bool>{true}) << "a forced check shows its fetch";
  ASSERT_EQ(script_.questions.size(), 1u);
  EXPECT_EQ(script_.questions[0], au_textFmt(1, {{"NAME", "Vantoro"}}) + "\n" +
                                      au_textFmt(2, {{"VERSION", "1.5.4"}, {"NAME", "Vantoro"}}));
  EXPECT_EQ(packageRequests(), 1u);
  EXPECT_EQ(script_.progressModes, std::vector<int64_t>{2}) << "no expected size: the bar cycles";
  EXPECT_EQ(script_.closes, 1);
  EXPECT_TRUE(script_.shown.empty());

  // The opener runs as a program of its own, so its call may be recorded only after the check has
  // returned.
  ASSERT_TRUE(vt::waitUntil([&] { return fake_.calls("xdg-open").size() == 1; }, 10000));
  auto opened = fake_.calls("xdg-open")[0];
  ASSERT_EQ(opened.size(), 1u);
  const std::string target = opened[0];
  // Noted before the assertions that follow, so a failure in them still leaves TearDown able to
  // clean up.
  delivered_.push_back(target);
  auto folders = newFolders();
  ASSERT_EQ(folders.size(), 1u);
  const std::string folder = *folders.begin();
  EXPECT_EQ(target, folder + "/vantoro_1.5.4_amd64.deb");
  EXPECT_EQ(vt::modeOf(folder) & 0777, 0700u);
  EXPECT_EQ(vt::readFile(target), data);
  EXPECT_EQ(ends_, 1);
  EXPECT_EQ(updateResults(), std::vector<int64_t>{1});
  EXPECT_TRUE(appState.quitFlag.load());
  const std::string stored = std::to_string(UTCToLocal(unixSeconds()));
  // Searches the settings file's text rather than asking getSetting, which shows that the time
  // reached the disk.
  EXPECT_NE(vt::readFile(dataPaths().settingsFile).find(stored), std::string::npos) << "lastUpdate is fresh";
}

TEST_F(UpdateCheckRun, InformationWithoutAValidSignatureIsNotUsed) {
  publish("v.deb", 1000);
  // Posting an empty object changes nothing and returns the current signature. The cases below
  // bend this valid text, for instance by changing its index from 2 to 3.
  const std::string good = standin_->control("POST", "updates", SJson::object())["sig"];
  ASSERT_EQ(good.substr(0, 2), "2|");
  struct Case {
    const char* name;
    SJson sig;  // null: signed
    bool html;
  } cases[] = {
      {"missing", "", false},
      {"wrong", "2|" + std::string(512, 'A'), false},
      {"unknown index", "3|" + good.substr(2), false},
      {"not hex", "2|" + good.substr(2, 100) + "xyz", false},
      {"an HTML page", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = UpdateScript{};
    updateResults().clear();
    standin_->control("POST", "updates", {{"sig", c.sig}});
    if (c.html) standin_->fault({{"kind", "notJson"}, {"endpoint", "update"}, {"op", "info"}});
    check(false);
    EXPECT_EQ(script_.shown, std::vector<std::string>{au_text(6)});
    EXPECT_TRUE(script_.questions.empty());
    EXPECT_EQ(updateResults(), std::vector<int64_t>{0});
  }
  // The log is not cleared between the cases, so this zero covers the whole loop.
  EXPECT_EQ(packageRequests(), 0u);
  EXPECT_EQ(ends_, 0);
}

TEST_F(UpdateCheckRun, NoEntriesIsUpToDate) {
  standin_->control("POST", "updates", {{"info", {{"vantoro", {{"name", "Vantoro"}}}}}});
  check(false);
  EXPECT_EQ(script_.shown, std::vector<std::string>{au_textFmt(4, {{"NAME", "Vantoro"}})});
  EXPECT_EQ(updateResults(), std::vector<int64_t>{0});
  EXPECT_TRUE(script_.questions.empty());
}

// The first two cases break the transfer and the last two sign something other than what is
// served. In the last, the signed hash fits the first 199000 of 200000 bytes, so a download that
// merely stopped at the signed size would find a matching hash. The extra 1000 bytes must be
// noticed.
TEST_F(UpdateCheckRun, PackageThatIsNotTheSignedOneIsRemovedAndNeverOpened) {
  struct Case {
    const char* name;
    std::function<void(UpdateCheckRun&)> arrange;
  } cases[] = {
      {"status 404",
       [](UpdateCheckRun& t) {
         t.publish("p.deb", 200000);
         t.standin_->fault({{"kind", "http"}, {"status", 404}, {"endpoint", "update"}, {"op", "package"}});
       }},
      {"a cut body",
       [](UpdateCheckRun& t) {
         t.publish("p.deb", 200000);
         t.standin_->fault({{"kind", "cut"}, {"endpoint", "update"}, {"op", "package"}});
       }},
      {"one byte changed",
       [](UpdateCheckRun& t) {
         std::string data = vt::patternBytes(200000, 7);
         data[100000] = static_cast<char>(data[100000] ^ 1);
         t.publish("p.deb", 200000, HashOfMemory(data.data(), static_cast<int64_t>(data.size()), "sha-256"));
       }},
      {"longer than its size",
       [](UpdateCheckRun& t) {
         std::string data = vt::patternBytes(200000, 7);
         t.publish("p.deb", 200000, HashOfMemory(data.data(), 199000, "sha-256"), 199000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = UpdateScript{};
    updateResults().clear();
    // Clearing the log lets each case expect exactly one package request.
    standin_->clearLog();
    c.arrange(*this);
    check(false);
    EXPECT_EQ(packageRequests(), 1u);
    EXPECT_EQ(script_.shown, std::vector<std::string>{au_text(7)});
    EXPECT_EQ(updateResults(), std::vector<int64_t>{0});
    EXPECT_TRUE(newFolders().empty()) << "file and folder are gone";
  }
  EXPECT_TRUE(fake_.calls("xdg-open").empty());
  EXPECT_EQ(ends_, 0);
  EXPECT_FALSE(appState.quitFlag.load());
}

TEST_F(UpdateCheckRun, QuietCheckShowsNothingButTheQuestionAndStoresTheTime) {
  publish("p.deb", 5000);
  script_.answer = 0;
  // A known old value, so that any store of the current time shows as a change.
  setSetting("lastUpdate", "0");
  check(true);
  EXPECT_EQ(script_.callsWithProgress, std::vector<bool>{false}) << "an automatic check shows no progress";
  EXPECT_EQ(script_.questions.size(), 1u) << "the question is asked in quiet mode too";
  EXPECT_TRUE(script_.shown.empty());
  EXPECT_EQ(updateResults(), std::vector<int64_t>{0});
  EXPECT_NE(getSetting("lastUpdate"), "0");
  EXPECT_EQ(packageRequests(), 0u);

  // The fresh script answers yes again, so this second round gets past the question and meets the
  // failing download, which must stay silent too.
  script_ = UpdateScript{};
  updateResults().clear();
  setSetting("lastUpdate", "0");
  standin_->fault({{"kind", "http"}, {"status", 500}, {"endpoint", "update"}, {"op", "package"}});
  check(true);
  EXPECT_TRUE(script_.shown.empty());
  EXPECT_EQ(updateResults(), std::vector<int64_t>{0});
  EXPECT_NE(getSetting("lastUpdate"), "0");
  EXPECT_TRUE(newFolders().empty());
}

TEST_F(UpdateCheckRun, AutomaticCheckAsksTheServerOnlyWhenDue) {
  vt::FakeClock clock;
  publish("p.deb", 1000);
  // Declining ends the due cases at the question, so no package is fetched.
  script_.answer = 0;
  const int64_t now = UTCToLocal(unixSeconds());
  struct Case {
    int64_t last;
    size_t requests;
  } cases[] = {{now - 6 * 86400, 0}, {now - 7 * 86400, 1}, {0, 1}, {now + 86400, 1}};
  // With 86400 seconds to a day, six days ago is too early and exactly seven is already due. A
  // time one day ahead is due as well, so a clock that was set back does not hold up the check.
  for (const Case& c : cases) {
    standin_->clearLog();
    au_CheckForUpdate(c.last, "vantoro", ProxySettings{}, recordUpdateResult, true, 0);
    EXPECT_EQ(standin_->log("update", "info").size(), c.requests) << c.last - now;
  }
}

TEST_F(UpdateCheckRun, PackageTypeChoosesTheEntries) {
  // Without dpkg output the computer is rpm-based: the deb entry is no offer.
  vt::FakePrograms silent;
  // Takes the place of the fixture's dpkg for this test. publish files its entry under "linux
  // deb", so a lookup for the rpm type finds no list and the answer is the up-to-date message.
  silent.add("dpkg", "");
  publish("p.deb", 1000);
  check(false);
  EXPECT_TRUE(script_.questions.empty());
  EXPECT_EQ(script_.shown, std::vector<std::string>{au_textFmt(4, {{"NAME", "Vantoro"}})});
}

}  // namespace autoupdate_itest

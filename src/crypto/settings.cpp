#include "crypto/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/configkeys.h"
#include "core/datapaths.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/modulelang.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "crypto/kelvox.h"

namespace {

constexpr const char* secretCipher = "ecb-tf-256";
// LICENSE's years (the build defines VANTORO_COPYRIGHT_YEARS from it).
constexpr const char* copyrightYears = VANTORO_COPYRIGHT_YEARS;
constexpr const char* ignoreExpression = "^(~.*|.*~|\\..*|.*\\.|desktop\\.ini|thumbs\\.db)$";

std::mutex saveMutex;
std::mutex accountProcMutex;
std::function<int64_t()> accountProc;

std::string invalidNameExpression() {
  std::string e = "[/\\\\\\?<>:\\*\\|\"";
  for (char c = 1; c < 0x20; ++c) e += c;
  e += "]|^((lpt|com)[1-9]|con|nul|prn)$|.*[\\. ]$|^ .*";
  return e;
}

}  // namespace

void compileNamePatterns() {
  appState.ignorePattern = std::make_shared<RegexPattern>(compileRegex(ignoreExpression, RX_CASELESS));
  appState.invalidNamePattern = std::make_shared<RegexPattern>(compileRegex(invalidNameExpression(), RX_CASELESS));
}

namespace {

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trimBlanksTabs(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

int64_t runAccountSetupProc() {
  std::function<int64_t()> proc;
  {
    std::lock_guard<std::mutex> lock(accountProcMutex);
    proc = accountProc;
  }
  return proc ? proc() : runAccountSetup();
}

// Reports a settings file that cannot be written: a dialog on the thread
// that owns the windows, an application event from any other thread.
void reportWriteFailure(const std::string& path) {
  std::string text = appTextFmt(5, {{"FILE", path}});
  if (threadBlock().threadName == "main")
    (void)showErrorBox(text);
  else
    aevPush(AEV_ERROR, 0, text);
}

// The settings file holds secrets: it must never be readable by anyone but
// the user, not even for a moment. An existing file is narrowed first; a
// new one is made empty with the narrow mode, and the temporary file of the
// write keeps that mode. Returns whether the file was made here.
bool prepareNarrowFile(const std::string& path, bool* ok) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    *ok = chmod(path.c_str(), 0600) == 0;
    return false;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  *ok = fd >= 0;
  if (fd >= 0) close(fd);
  return *ok;
}

}  // namespace

std::string encryptSetting(const std::string& plain, int64_t* error) {
  return EncryptString(secretCipher, plain, appState.machineKey, error, "");
}

std::string decryptSetting(const std::string& cipherHex, int64_t* error) {
  return DecryptString(secretCipher, cipherHex, appState.machineKey, error, "");
}

std::vector<std::pair<std::string, std::string>> parseSettingsText(std::string_view bytes) {
  std::string text;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    text = std::string(bytes.substr(3));
  } else {
    for (unsigned char c : bytes) AppendUtf8(text, c);
  }
  std::vector<std::pair<std::string, std::string>> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (line[0] == ';') continue;
    if (line[0] == '[') break;  // no group is read
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    size_t keyEnd = key.find_last_not_of(" \t");
    key = keyEnd == std::string_view::npos ? std::string_view() : key.substr(0, keyEnd + 1);
    lines.emplace_back(std::string(key), trimBlanksTabs(line.substr(eq + 1)));
  }
  return lines;
}

bool findSettingsValue(const std::vector<std::pair<std::string, std::string>>& lines, std::string_view key,
                       std::string* value) {
  for (const auto& [k, v] : lines)
    if (equalsIgnoreCase(k, key)) {
      if (value) *value = v;
      return true;
    }
  return false;
}

int64_t defaultFontFor(FontSpec& font, std::string_view) {
  font.name = "FreeSans";
  font.size = 10.0f;
  return 0;
}

namespace {
std::atomic<WindowFontProc> windowFontProc{nullptr};
}  // namespace

void setWindowFontProc(WindowFontProc proc) { windowFontProc.store(proc); }

void setAccountSetupProc(std::function<int64_t()> proc) {
  std::lock_guard<std::mutex> lock(accountProcMutex);
  accountProc = std::move(proc);
}

int64_t loadSettings(uint8_t reload, int64_t* endCode) {
  auto keys = configKeys();
  const DataPaths paths = dataPaths();
  auto lines = parseSettingsText(readWholeFile(paths.settingsFile));

  // Steps 1-3: every key from the file or its default.
  std::map<std::string, std::string> values;
  bool account = false;
  for (const ConfigKey& k : *keys) {
    std::string v = k.defaultValue;
    if (!(k.flags & CK_TRANSIENT)) {
      std::string read;
      if (findSettingsValue(lines, k.name, &read) && !read.empty()) v = read;
      if ((k.flags & CK_ACCOUNT) && v == k.defaultValue) {
        VLOG(LL_INFO, "Triggered PLS dialogue because value of [" + k.name + "] equals to default [" +
                          k.defaultValue + "].");
        account = true;
      }
    }
    values[k.name] = v;
  }

  // Step 4: the application's texts in the chosen language, which may settle
  // on another one.
  (void)loadAppLanguage(values["locale"]);
  {
    std::shared_lock<std::shared_mutex> lock(appState.appLang.lock);
    if (!appState.appLang.locale.empty()) values["locale"] = appState.appLang.locale;
  }
  (void)getProxy_loadLanguage(values["locale"]);
  (void)au_loadLanguage(values["locale"]);

  // Step 5: the window font.
  FontSpec font;
  (void)defaultFontFor(font, values["locale"]);
  if (WindowFontProc take = windowFontProc.load()) take(font);

  // Step 6: the about line.
  {
    std::string about =
        appTextFmt(21, {{"VERSION", programInfo().appVersionArch}, {"COPY", copyrightYears}});
    std::unique_lock<std::shared_mutex> lock(appState.appLang.lock);
    if (appState.appLang.texts.size() > 21) appState.appLang.texts[21] = about;
  }

  // Steps 7-8: secrets are trusted only when the check value decrypts to
  // the check sentence; otherwise every secret takes its default.
  bool decrypt = false;
  const std::string& stored = values["keyTest"];
  if (stored != keyTestText) {
    int64_t err = 0;
    std::string check = decryptSetting(stored, &err);
    if (err == 0 && check == keyTestText) {
      decrypt = true;
    } else if (!account) {
      (void)showErrorBox(appText(46));
    }
  }
  for (const ConfigKey& k : *keys) {
    std::string& v = values[k.name];
    if ((k.flags & CK_SECRET) && !v.empty()) {
      if (decrypt) {
        int64_t err = 0;
        std::string plain = decryptSetting(v, &err);
        v = err == 0 ? plain : k.defaultValue;
        if (err != 0) VLOG(LL_WARN, "Cannot decrypt the value of [" + k.name + "]; it takes its default");
      } else {
        v = k.defaultValue;
      }
    }
    if ((k.flags & CK_NUMBER) && !IsAllDigits(v, true)) v = k.defaultValue;
  }

  // Step 9: the box root exists and ends in exactly one "/".
  {
    std::string root = values["boxRoot"];
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (fileSizeQuery(root) != -2) {
      int64_t rc = mkDir(root, false, 1);
      if (rc != 0) (void)showErrorDialog(rc, "", values["boxRoot"], "");
    }
    root = values["boxRoot"];
    while (!root.empty() && root.back() == '/') root.pop_back();
    values["boxRoot"] = root + "/";
  }

  {
    std::unique_lock<std::shared_mutex> lock(appState.settingsMutex);
    for (auto& [k, v] : values) appState.settingsMap[k] = v;
  }

  // Step 10: the name patterns.
  compileNamePatterns();

  // Step 11: the proxy values.
  ProxySettings proxy;
  std::string sel = values["proxySelection"];
  proxy.selection = sel.empty() ? 0 : std::strtoll(sel.c_str(), nullptr, 10);
  proxy.server = values["proxyServer"];
  proxy.pacFile = values["proxyPacFile"];
  proxy.user = values["proxyUser"];
  proxy.password = values["proxyPass"];
  setProxySettings(std::move(proxy));

  // Step 12: the account setup.
  if (account) {
    if (appState.startedMinimized.load()) {
      if (endCode) *endCode = 0;
      return SR_END_PROCESS;
    }
    if (runAccountSetupProc() != 0) {
      // Asked to quit while the setup was open: an orderly end, not a refusal.
      if (endCode) *endCode = appState.quitFlag.load() ? 0 : 1;
      return SR_END_PROCESS;
    }
    if (reload) {
      int64_t rc = loadSettings(0, endCode);
      if (rc != 0) return rc;
    }
  }
  appState.accountReady = true;
  return 0;
}

int64_t saveSettings() {
  std::lock_guard<std::mutex> lock(saveMutex);
  const std::string path = dataPaths().settingsFile;

  ProxySettings proxy = proxySettings();
  setSetting("proxySelection", std::to_string(proxy.selection));
  setSetting("proxyServer", proxy.server);
  setSetting("proxyPacFile", proxy.pacFile);
  setSetting("proxyUser", proxy.user);
  setSetting("proxyPass", proxy.password);
  setSetting("keyTest", keyTestText);

  auto keys = configKeys();
  auto map = settingsSnapshot();
  std::string text = "\n";
  for (const ConfigKey& k : *keys) {
    if (k.flags & CK_TRANSIENT) continue;
    std::string v = map[k.name];
    if ((k.flags & CK_SECRET) && !v.empty()) {
      int64_t err = 0;
      std::string enc = encryptSetting(v, &err);
      if (err != 0 || enc.empty()) {
        // Never write a secret in the clear, and never drop it silently.
        VLOG(LL_CRIT, "Cannot encrypt the value of [" + k.name + "] (code " + std::to_string(err) +
                          "); the settings file stays as it was");
        reportWriteFailure(path);
        return SR_WRITE_FAILED;
      }
      v = enc;
    }
    text += k.name + " = " + v + "\n";
  }

  bool narrowOk = false;
  bool made = prepareNarrowFile(path, &narrowOk);
  if (!narrowOk || SaveFile(path, text, false) != 1) {
    VLOG(LL_CRIT, "Unable to write the settings file [" + path + "]");
    if (made) unlink(path.c_str());
    reportWriteFailure(path);
    return SR_WRITE_FAILED;
  }
  return 0;
}

// The account setup until the setup wizard exists: the program goes on
// without an account, so that it can run headless.
int64_t runAccountSetup() {
  VLOG(LL_WARN, "The account setup is not available in this build; going on without an account");
  return 0;
}

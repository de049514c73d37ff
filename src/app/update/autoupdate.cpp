#include "app/update/autoupdate.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/update/updateui.h"
#include "core/clock.h"
#include "core/dates.h"
#include "core/files.h"
#include "core/log.h"
#include "core/modulelang.h"
#include "core/numbers.h"
#include "core/programs.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "crypto/rsa.h"
#include "crypto/settings.h"
#include "net/ProxyAutoConfig.h"
#include "net/http.h"
#include "net/pool.h"
#include "sdk/account.h"
#include "sdk/keytable.h"
#include "sdk/session.h"
#include "sdk/sdksession.h"

// The check runs on the GUI thread and reaches the windows only through the
// interface the GUI installed (updateui.h). What it downloads is opened for
// installation, so everything it reads from the update server is checked
// before it is used: the information must carry a signature by one of the key
// table's update keys, and the package is opened only when its size and
// SHA-256 are those the signed information names. The package goes into a
// folder of its own that only this user can enter.

namespace {

std::mutex uiMutex;
UpdateUi& uiSlot() {
  static UpdateUi ui;
  return ui;
}

std::mutex testHookMutex;
std::function<void()>& endSlot() {
  static std::function<void()> end;
  return end;
}

std::string& denyFileSlot() {
  static std::string path;
  return path;
}

// Without blanks, tabs and line ends at either end.
std::string trimBlanks(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t b = text.find_first_not_of(blanks);
  if (b == std::string_view::npos) return "";
  return std::string(text.substr(b, text.find_last_not_of(blanks) - b + 1));
}

bool isHexText(std::string_view text) {
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return !text.empty();
}

// The entry's signed size: decimal digits in a string, or an integer; 0 when
// it has none that is usable.
int64_t entrySize(const au_jsonNode* entry) {
  auto it = entry->members.find("size");
  if (it == entry->members.end()) return 0;
  const au_jsonNode* n = it->second.get();
  int64_t kind = au_jsonNodeType(n);
  if (kind == AU_JSON_INTEGER) return n->integer > 0 ? n->integer : 0;
  if (kind != AU_JSON_STRING || IsAllDigits(n->text, false) == 0) return 0;
  int64_t v = 0;
  auto r = std::from_chars(n->text.data(), n->text.data() + n->text.size(), v);
  return r.ec == std::errc() && r.ptr == n->text.data() + n->text.size() && v > 0 ? v : 0;
}

// The last component of the URL's path.
std::string packageName(const std::string& url) {
  std::string path = CURL_getUrlPart(url, "/PT/");
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool safePackageName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// What the fetch on the worker thread brings back (copies only: the call may
// outlive the check's frame).
struct Fetched {
  bool session = false;
  int64_t sdkError = 0;
  std::string info;
  std::string signature;
  ProxyChoice proxy;
};

int64_t fetchInformation(const std::shared_ptr<Fetched>& out, const ProxySettings& settings,
                         const std::string& server) {
  SdkSession* session = vantixNewSession("", "", "", "", "");
  if (!session) {
    out->sdkError = vantixGetLastError();
    return 1;
  }
  out->session = true;
  const std::string domain = CURL_getUrlPart(server, "/PC/") + "://" + CURL_getUrlPart(server, "/WS/") + "/";
  VLOG(LL_VERB, "Proxy search domain is [" + domain + "]");
  (void)GetProxyForUrl(domain, &out->proxy, &settings);
  (void)vantixSetProxy(session, out->proxy.proxyServer, out->proxy.proxyUser, out->proxy.proxyPassword);
  // No switch of any build turns the certificate checks off for the update
  // server: what it sends is run.
  auto strict = session->curlCtx ? std::make_shared<CurlContext>(*session->curlCtx) : std::make_shared<CurlContext>();
  strict->strictCerts = 1;
  strict->ignoreSslCerts = 0;
  if (!session->curlCtx) {
    strict->proxyServer = out->proxy.proxyServer;
    strict->proxyUser = out->proxy.proxyUser;
    strict->proxyPassword = out->proxy.proxyPassword;
  }
  session->curlCtx = strict;
  // A query no cache has seen.
  out->info = vantixGetUrl(session, server + "update.json?x=" + RandomString(10));
  if (!out->info.empty() && out->info[0] == '{') out->signature = vantixGetUrl(session, server + "update.json.sig");
  vantixFreeSession(session);
  return 0;
}

// The end of a check that ran (step 14): the up-to-date message when nothing
// was offered, then the callback.
void finishCheck(const UpdateUi& ui, UpdateDone done, bool quiet, bool showUpToDate, const std::string& productName) {
  if (!quiet && showUpToDate) ui.info(au_textFmt(4, {{"NAME", productName}}));
  if (done) done(0);
}

void removeDownload(const std::string& target, const std::string& folder) {
  // Only the file the check created and its own folder: nothing else is
  // ever deleted, whatever name the server gave.
  if (!target.empty()) (void)::unlink(target.c_str());
  if (!folder.empty()) (void)::rmdir(folder.c_str());
}

// The package of the chosen entry: downloaded into a new private folder while
// the progress window moves, then checked. 1 when it is there and verified.
int64_t downloadPackage(const UpdateUi& ui, const std::string& url, int64_t size, const std::string& sha256,
                        const ProxyChoice& proxy, int64_t expectedMiB, bool quiet, std::string* targetOut) {
  // Below the user's temporary folder when one is set, as other programs do.
  const char* tmp = std::getenv("TMPDIR");
  std::string folderTemplate = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vantoro-update-XXXXXX";
  if (!::mkdtemp(folderTemplate.data())) {
    VLOG(LL_CRIT, "No private folder for the update package could be made");
    if (!quiet) ui.info(au_text(7));
    return 0;
  }
  const std::string folder = folderTemplate;
  auto job = std::make_shared<updateJob>();
  job->url = url;
  job->target = folder + "/" + packageName(url);
  job->maxBytes = size;
  job->proxyServer = proxy.proxyServer;
  job->proxyUser = proxy.proxyUser;
  job->proxyPassword = proxy.proxyPassword;
  job->targetFd = ::open(job->target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (job->targetFd < 0) {
    VLOG(LL_CRIT, "The update package file " + job->target + " could not be created");
    removeDownload("", folder);
    if (!quiet) ui.info(au_text(7));
    return 0;
  }
  VLOG(LL_VERB, "saving " + url + " to " + job->target);

  const int64_t expected = expectedMiB > 0 ? expectedMiB : 1;
  (void)ui.runWithProgress(
      [job, expected](const std::atomic<bool>&, const UpdateUi::Report& report) {
        job->report = [&report, expected](int64_t bytes) {
          const float percent = static_cast<float>(bytes) * 100.0f / (static_cast<float>(expected) * 1048576.0f);
          report(static_cast<int64_t>(std::lround(percent)));
        };
        // The worker may be a thread kept between calls: it keeps its name.
        const std::string name = threadBlock().threadName;
        au_downloadThread(job);
        setThreadName(name);
        job->report = nullptr;
        return int64_t{0};
      },
      expectedMiB > 0 ? 1 : 2, "Download...");

  // Opened only when it is exactly what the signed information names.
  std::string why;
  int64_t have = fileSizeQuery(job->target);
  if (job->curlCode != 0 || job->overCap) {
    why = "transfer failed (" + std::to_string(job->curlCode) + (job->overCap ? ", longer than announced" : "") + ")";
  } else if (job->httpCode != 200) {
    why = "HTTP status " + std::to_string(job->httpCode);
  } else if (have != size) {
    why = std::to_string(have) + " bytes instead of " + std::to_string(size);
  } else if (job->digest.empty() || !equalsIgnoreCase(job->digest, sha256)) {
    why = "SHA-256 differs from the signed one";
  }
  if (!why.empty()) {
    VLOG(LL_WARN, "I was not able to download the file [" + url + "] (" + why + ")");
    if (!quiet) ui.info(au_text(7));
    removeDownload(job->target, folder);
    return 0;
  }
  *targetOut = job->target;
  return 1;
}

}  // namespace

void setUpdateUi(UpdateUi ui) {
  std::lock_guard<std::mutex> lock(uiMutex);
  uiSlot() = std::move(ui);
}

bool currentUpdateUi(UpdateUi* out) {
  std::lock_guard<std::mutex> lock(uiMutex);
  const UpdateUi& ui = uiSlot();
  if (!ui.askYesNo || !ui.info || !ui.runCall || !ui.runWithProgress) return false;
  *out = ui;
  return true;
}

void setUpdateEndForTest(std::function<void()> end) {
  std::lock_guard<std::mutex> lock(testHookMutex);
  endSlot() = std::move(end);
}

void au_endProcess() {
  // The worker threads are still running and the settings were saved by the
  // callback: the process ends here without unwinding anything.
  ::_exit(0);
}

void setUpdateDenyFileForTest(const std::string& path) {
  std::lock_guard<std::mutex> lock(testHookMutex);
  denyFileSlot() = path;
}

int64_t au_isUpdateCheckDenied(const std::string& given) {
  std::string path = given;
  if (path.empty()) {
    std::lock_guard<std::mutex> lock(testHookMutex);
    path = denyFileSlot().empty() ? std::string(AU_DENY_FILE) : denyFileSlot();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ::close(fd);
  std::string text = LoadTextFile(path, 65536);
  std::string value;
  if (!findSettingsValue(parseSettingsText(text), "DenyUpdateCheck", &value)) return 0;
  int64_t n = 0;
  std::string trimmed = trimBlanks(value);
  (void)std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), n);
  return n != 0 ? 1 : 0;
}

int64_t au_askInstall(const std::string& version, const std::string& productName) {
  UpdateUi ui;
  if (!currentUpdateUi(&ui)) return 0;
  return ui.askYesNo(au_textFmt(1, {{"NAME", productName}}),
                     au_textFmt(2, {{"VERSION", version}, {"NAME", productName}})) == 1
             ? 1
             : 0;
}

void au_downloadProgress(int64_t bytesWritten, void* data) {
  auto* job = static_cast<updateJob*>(data);
  job->progress.store(bytesWritten);
  if (job->report) job->report(bytesWritten);
}

void au_downloadThread(std::shared_ptr<updateJob> job) {
  setThreadName("tUpdate");
  int64_t ec = 0;
  std::unique_ptr<CurlContext> ctx = CURL_NewContext(job->proxyServer, job->proxyUser, job->proxyPassword, &ec, 0);
  HttpRequest request;
  if (ctx) {
    ctx->strictCerts = 1;
    CURL_InitRequest(job->url, &request, ctx.get());
    request.outFile = job->target;
    request.outFileHandle = job->targetFd;
    request.maxBytes = job->maxBytes;
    request.progressCb = au_downloadProgress;
    request.progressData = job.get();
    job->curlCode = CURL_doRequest(&request) != 0 ? (request.curlCode != 0 ? request.curlCode : 99) : request.curlCode;
    job->httpCode = request.httpCode;
    job->overCap = request.overCap;
  } else {
    job->curlCode = ec != 0 ? ec : 99;
  }
  // The transfer closes the file it was given; where it never started, it is closed here.
  if (request.outFileHandle >= 0) ::close(request.outFileHandle);
  else if (!ctx && job->targetFd >= 0) ::close(job->targetFd);
  job->targetFd = -1;
  (void)CURL_Pool_DeleteHandleByThreadName("tUpdate");
  // The digest is taken here, so that the GUI thread goes on drawing while a
  // large package is read once more.
  if (job->curlCode == 0 && job->overCap == 0 && job->httpCode == 200)
    job->digest = HashOfFile(job->target, "sha-256");
  job->done.store(1);
}

std::string au_packageType() {
  std::string out = RunProgramOutputArgv("dpkg", {"--help"}, "", "\n");
  return trimBlanks(out).empty() ? "linux rpm" : "linux deb";
}

std::string au_requirementValue() {
  const char* v = gnu_get_libc_version();
  return v && *v ? std::string(v) : std::string("2.18");
}

std::string au_member(const au_jsonNode* object, const std::string& name) {
  if (!object || au_jsonNodeType(object) != AU_JSON_OBJECT) return "";
  auto it = object->members.find(name);
  if (it == object->members.end() || au_jsonNodeType(it->second.get()) != AU_JSON_STRING) return "";
  return it->second->text;
}

const au_jsonNode* au_entriesFor(const au_jsonNode* root, const std::string& product, const std::string& packageType) {
  const au_jsonNode* node = root;
  for (const std::string& name : {product, packageType, std::string("64")}) {
    if (!node || au_jsonNodeType(node) != AU_JSON_OBJECT) return nullptr;
    auto it = node->members.find(name);
    if (it == node->members.end()) return nullptr;
    node = it->second.get();
  }
  return node && au_jsonNodeType(node) == AU_JSON_ARRAY ? node : nullptr;
}

int64_t au_signatureHolds(const std::string& info, const std::string& signatureText) {
  std::string text = trimBlanks(signatureText);
  size_t bar = text.find('|');
  if (bar == std::string::npos || bar == 0 || bar > 2) return 0;
  std::string_view index(text.data(), bar);
  std::string signature = text.substr(bar + 1);
  if (IsAllDigits(index, false) == 0 || !isHexText(signature)) return 0;
  size_t slot = static_cast<size_t>(std::stoi(std::string(index)));
  const auto& keys = keyTable().updateKeys;
  if (slot >= keys.size() || keys[slot].empty()) return 0;
  std::string digest = HashOfMemory(info.data(), static_cast<int64_t>(info.size()), "sha-256");
  if (digest.empty()) return 0;
  int64_t error = 0;
  (void)RSAVerify(digest, signature, keys[slot], &error);
  return error == 0 ? 1 : 0;
}

std::string au_entryUnsuitable(const au_jsonNode* entry, const std::string& packageType,
                               const std::string& requirement, const std::string& runningVersion) {
  const std::string version = au_member(entry, "version");
  const std::string requires_ = au_member(entry, "requires");
  const std::string url = au_member(entry, "url");
  if (version.empty()) return "no version";
  if (!requires_.empty() && CompareVersions(requirement, requires_) < 0) return "needs C library " + requires_;
  // The running version is written with a leading blank, which the
  // comparison would read as a first field of 0.
  const std::string running = trimBlanks(runningVersion);
  if (CompareVersions(version, running) != 1) return "not newer than " + running;
  const std::string sha256 = au_member(entry, "sha256");
  if (sha256.size() != 64 || !isHexText(sha256)) return "no SHA-256";
  if (entrySize(entry) <= 0) return "no size";
  if (!isHttpsUrl(url) || CURL_getUrlPart(url, "/PC/") != "https") return "not an https URL";
  const std::string name = packageName(url);
  if (!safePackageName(name)) return "unusable package name";
  const char* suffix = packageType == "linux deb" ? ".deb" : ".rpm";
  if (name.find(suffix) == std::string::npos) return std::string("not a ") + (suffix + 1) + " package";
  return "";
}

int64_t au_chooseEntry(const au_jsonNode* entries, const std::string& packageType, const std::string& requirement,
                       const std::string& runningVersion) {
  if (!entries) return 0;
  for (size_t i = 0; i < entries->children.size(); ++i) {
    const au_jsonNode* entry = entries->children[i].get();
    const std::string n = std::to_string(i + 1);
    const std::string version = au_member(entry, "version");
    VLOG(LL_VERB, "Entry " + n + ": Version " + version + " Requires " + au_member(entry, "requires") + " URL " +
                      au_member(entry, "url"));
    if (version.empty()) continue;
    std::string why = au_entryUnsuitable(entry, packageType, requirement, runningVersion);
    if (why.empty()) return static_cast<int64_t>(i + 1);
    VLOG(LL_VERB, "Entry " + n + " not suitable. (" + why + ")");
  }
  return 0;
}

void au_CheckForUpdate(int64_t lastCheck, const std::string& product, const ProxySettings& proxy, UpdateDone done,
                       bool automatic, int64_t reserved) {
  const bool quiet = automatic;
  // A last check in the future (a clock set back, a copied settings file)
  // does not hold the next one off.
  const int64_t now = UTCToLocal(unixSeconds());
  if (lastCheck != 0 && lastCheck <= now && now - lastCheck < AU_CHECK_PERIOD) {
    VLOG(LL_VERB, "No update check because the time is not due.");
    return;
  }
  UpdateUi ui;
  if (!currentUpdateUi(&ui)) {
    VLOG(LL_INFO, "No window to offer an update in: the update check for " + product + " ends");
    if (done) done(0);
    return;
  }
  if (au_isUpdateCheckDenied() == 1) {
    if (!quiet) ui.info(au_text(8));
    if (done) done(0);
    return;
  }
  const std::string packageType = au_packageType();
  const std::string requirement = au_requirementValue();
  VLOG(LL_INFO, "Start update-check. My requirement value is [" + requirement + "].");

  auto fetched = std::make_shared<Fetched>();
  const ProxySettings settings = proxy;
  const std::string server = keyTable().updateUrl;
  (void)ui.runCall([fetched, settings, server](const std::atomic<bool>&) { return fetchInformation(fetched, settings, server); },
                   !quiet);
  if (!fetched->session) {
    VLOG(LL_CRIT, "Can not get session for update check! vantix SDK problem?");
    if (!quiet) ui.info(au_text(5));
    return;
  }
  const std::string& info = fetched->info;
  if (info.empty() || info[0] != '{') {
    VLOG(LL_WARN, "Update-information is not valid json: [" + info.substr(0, 150) + "] (only the first 150 chars)");
    if (!quiet) ui.info(au_text(6));
    finishCheck(ui, done, quiet, false, "");
    return;
  }
  VLOG(LL_VERB, "Downloaded update-information file with " + std::to_string(info.size()) + " bytes.");
  std::unique_ptr<au_jsonNode> root;
  if (au_signatureHolds(info, fetched->signature) != 1) {
    VLOG(LL_WARN, "The update information carries no valid signature: it is not used");
  } else {
    root = au_jsonParse(info);
    if (!root) VLOG(LL_WARN, "The update information could not be read");
  }
  if (!root) {
    if (!quiet) ui.info(au_text(6));
    finishCheck(ui, done, quiet, false, "");
    return;
  }
  const au_jsonNode* entries = au_entriesFor(root.get(), product, packageType);
  std::string name;
  if (auto it = root->members.find(product); it != root->members.end()) name = au_member(it->second.get(), "name");
  if (!entries || entries->children.empty()) {
    VLOG(LL_INFO, "No update information for [" + product + "][" + packageType + "][64].");
    finishCheck(ui, done, quiet, true, name);
    return;
  }
  VLOG(LL_VERB, "Processing update information for [" + product + "][" + packageType + "][64]. Productname: [" + name +
                    "]");
  const int64_t chosen = au_chooseEntry(entries, packageType, requirement, SESSION_APP_VERSION);
  if (chosen == 0) {
    finishCheck(ui, done, quiet, true, name);
    return;
  }
  VLOG(LL_VERB, "Identified entry " + std::to_string(chosen) + " as suitable update!");
  const au_jsonNode* entry = entries->children[static_cast<size_t>(chosen - 1)].get();
  const std::string version = au_member(entry, "version");
  const std::string url = au_member(entry, "url");
  if (au_askInstall(version, name) != 1) {
    finishCheck(ui, done, quiet, false, name);
    return;
  }
  std::string target;
  if (downloadPackage(ui, url, entrySize(entry), au_member(entry, "sha256"), fetched->proxy, reserved, quiet,
                      &target) != 1) {
    finishCheck(ui, done, quiet, false, name);
    return;
  }
  if (done) done(1);
  VLOG(LL_VERB, "Now running downloaded setup and end myself.");
  openUrlOrFile(target);
  std::function<void()> end;
  {
    std::lock_guard<std::mutex> lock(testHookMutex);
    end = endSlot();
  }
  if (end) {
    end();
    return;
  }
  au_endProcess();
}

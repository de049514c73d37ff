/*
 * Turns an absolute path into a box name and a path in that box, and decides which names stay out
 * of synchronisation. parseFilePath puts the path to the ignore pattern and then to the
 * invalid-name pattern through pathMatches, cuts off the box root and checks the rest before
 * handing it out. isExcludedBoxPath tests the same two patterns on a path already relative to its
 * box. Separately, a map under a mutex keeps the invalid names last found in each folder, so that
 * repeated scans report only new ones.
 */
#include "sync/local/boxpath.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"

namespace {

constexpr int64_t kInvalidNameText = 124;

// The text the invalid-name pattern is compiled from, for the log line.
constexpr const char* kInvalidNameExpressionText =
    "([/\\?<>\\\\:\\*\\|\"\\x01-\\x1f]|^((lpt|com)[1-9]|con|nul|prn)$|.*[\\. ]$|^ .*)";

void stripTrailingSlashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

bool isOneComponent(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && isValidBoxPath(name);
}

}  // namespace

int64_t pathMatches(const RegexPattern* pattern, const std::string& path, const std::string& root) {
  if (!pattern || !pattern->valid() || path.empty() || root.empty()) return 1;
  std::string r = root, c = path;
  stripTrailingSlashes(r);
  stripTrailingSlashes(c);
  // Walks up from the leaf: for root "/r/" and path "/r/a/b/" it tests "b", then "a", and stops at
  // "/r". Both sides lost their trailing slashes first, otherwise the walk would miss the root and
  // test its own folders too.
  while (!c.empty() && c != r) {
    const size_t slash = c.rfind('/');
    const std::string_view leaf = slash == std::string::npos ? std::string_view(c) : std::string_view(c).substr(slash + 1);
    if (regexSearch(*pattern, leaf)) return 1;
    c.resize(slash == std::string::npos ? 0 : slash);
    stripTrailingSlashes(c);
  }
  return 0;
}

int64_t parseFilePath(parsedPath& parsed, int64_t notify) {
  parsed.boxName.clear();
  parsed.filePath.clear();
  const std::string root = getSetting("boxRoot");
  const std::string& path = parsed.path;
  if (path.empty() || root.empty() || path.compare(0, root.size(), root) != 0) return 0;

  // Tested before the invalid names, so a name that both patterns match is dropped without a
  // notice.
  if (pathMatches(appState.ignorePattern.get(), path, root)) {
    VLOG(LL_VERB, "ignoring [" + path + "]. It matches:^(~.*|.*~|\\..*|.*\\.|desktop\\.ini|thumbs\\.db)$");
    return 0;
  }
  auto dropInvalid = [&] {
    VLOG(LL_VERB, "ignoring invalid [" + path + "]. It matches:" + kInvalidNameExpressionText);
    if (notify == 1) aevPush(AEV_NOTIFICATION, 0, appTextFmt(kInvalidNameText, {{"FILE", path}}));
  };
  if (pathMatches(appState.invalidNamePattern.get(), path, root)) {
    dropInvalid();
    return 0;
  }

  // With root "/r/", "/r/Work//a/b" leaves "Work//a/b": box "Work", file path "a/b". The root
  // setting has to end with "/", or the rest starts with a slash and the box name comes out empty.
  std::string tmpPath = path.substr(root.size());
  tmpPath.erase(0, tmpPath.find_first_not_of(' ') == std::string::npos ? tmpPath.size() : tmpPath.find_first_not_of(' '));
  stripTrailingSlashes(tmpPath);
  const size_t slash = tmpPath.find('/');
  std::string boxName = tmpPath.substr(0, slash);
  std::string filePath = slash == std::string::npos ? "" : tmpPath.substr(slash);
  filePath.erase(0, filePath.find_first_not_of('/') == std::string::npos ? filePath.size() : filePath.find_first_not_of('/'));
  // What passes on becomes a path below the box root and a key of rows: it
  // has to be a name and a path that nothing can turn into somewhere else.
  if (!isOneComponent(boxName) || (!filePath.empty() && !isValidBoxPath(filePath))) {
    // Nothing left means the path was the box root itself, which brings no notice.
    if (!tmpPath.empty()) dropInvalid();
    return 0;
  }
  parsed.boxName = std::move(boxName);
  parsed.filePath = std::move(filePath);
  VLOG(LL_VERB, "tmpPath:" + tmpPath + " boxName:" + parsed.boxName + " filePath:" + parsed.filePath + " from:" + path);
  return 0;
}

bool isExcludedBoxPath(const std::string& path) {
  const auto ignore = appState.ignorePattern;
  const auto invalid = appState.invalidNamePattern;
  auto hit = [](const std::shared_ptr<RegexPattern>& p, std::string_view leaf) {
    return p && p->valid() && regexSearch(*p, leaf);
  };
  size_t start = 0;
  // After a trailing "/" start equals the size: that last leaf is empty and skipped, like one
  // between doubled slashes.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string::npos ? path.size() : slash;
    std::string_view leaf = std::string_view(path).substr(start, end - start);
    if (!leaf.empty() && (hit(ignore, leaf) || hit(invalid, leaf))) return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

namespace {

// toldNames() hands out a bare reference, so this is held for as long as the map is used.
std::mutex toldMutex;
// Folder -> the invalid names its last scan found (and the user was told of).
std::map<std::string, std::set<std::string>>& toldNames() {
  static std::map<std::string, std::set<std::string>> told;
  return told;
}

}  // namespace

std::vector<std::string> invalidNamesToTell(const std::string& folder, const std::vector<std::string>& invalidNow) {
  std::lock_guard<std::mutex> lock(toldMutex);
  auto& told = toldNames();
  std::set<std::string> now(invalidNow.begin(), invalidNow.end());
  // A copy, because the entry is replaced below. With "a" told before and a scan finding a, b, b,
  // only "b" is returned, once.
  const std::set<std::string> before = told.count(folder) ? told[folder] : std::set<std::string>{};
  std::vector<std::string> tell;
  for (const std::string& name : invalidNow)
    if (!before.count(name) && std::find(tell.begin(), tell.end(), name) == tell.end()) tell.push_back(name);
  // A folder without invalid names keeps no entry: the map holds only what
  // is on disk now.
  if (now.empty())
    told.erase(folder);
  else
    told[folder] = std::move(now);
  return tell;
}

void forgetToldInvalidNames() {
  std::lock_guard<std::mutex> lock(toldMutex);
  toldNames().clear();
}

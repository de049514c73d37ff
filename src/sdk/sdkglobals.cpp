/*
 * Holds the SDK's process-wide state behind one mutex: the trust anchors copied from the key table
 * and the cached text of the built-in identity. Each public function that touches this state takes
 * the lock and then uses helpers ending in "Locked", which expect it to be held. The anchors are
 * filled in on first need, so callers need not run InitGlobals first.
 */
#include "sdk/sdkglobals.h"

#include <cstdlib>
#include <mutex>

#include "core/datapaths.h"
#include "core/files.h"
#include "core/log.h"
#include "sdk/keytable.h"

namespace {

std::mutex globalsMutex;  // guards everything below
bool ready = false;
SdkGlobals globals;
bool identityRead = false;
std::string builtInIdentityText;
std::string identityKeyFile;

#ifdef VANTORO_DEV_BUILD
// An unset variable and text that does not start with a number both count as 0.
int64_t envNumber(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return 0;
  return std::strtoll(v, nullptr, 10);
}
#endif

// Call with globalsMutex held; it is not recursive, so locking here again would deadlock.
void initLocked() {
  if (ready) return;
  const KeyTable& table = keyTable();
  globals = SdkGlobals{};
#ifdef VANTORO_DEV_BUILD
  if (envNumber("VN_CLKEYID") == 1 && !table.devClearingKey.empty()) {
    VLOG(LL_VERB, "using development clearing key " + table.devClearingKeyId);
    globals.clearingKeyId = table.devClearingKeyId;
    globals.clearingKey = table.devClearingKey;
  }
  if (envNumber("VN_PLSKEYID") > 0 && !table.providerKeys[1].empty()) {
    VLOG(LL_VERB, "the development provider key is accepted");
    // Widens the accepted key indexes from 2 to 4 to 1 to 4.
    globals.minProviderKeyIndex = 1;
  } else {
    VLOG(LL_VERB, "using the production lookup keys");
  }
#endif
  // Reached in both build kinds; the key is still empty here unless the development key was chosen
  // above.
  if (globals.clearingKey.empty()) {
    globals.clearingKeyId = table.clearingKeyId;
    globals.clearingKey = table.clearingKey;
    VLOG(LL_VERB, "using production clearing key " + globals.clearingKeyId);
  }
  ready = true;
}

// " ab \r\n" becomes "ab", and a line of blanks only becomes "".
std::string trimLine(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

// Returns the first line that is neither blank nor a "#" comment. A missing or empty file, or one
// without such a line, falls back to the key table's default.
std::string identityPrivateKeyLocked() {
  std::string path = identityKeyFile;
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    path = std::string(home ? home : "") + "/.vantix/vantoro/" + BUILTIN_IDENTITY_KEY_FILE;
  }
  if (fileSizeQuery(path) > 0) {
    const std::string text = LoadTextFile(path);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      // The last line may lack a line break.
      if (end == std::string::npos) end = text.size();
      const std::string line = trimLine(text.substr(pos, end - pos));
      if (!line.empty() && line[0] != '#') return line;
      pos = end + 1;
    }
  }
  return keyTable().builtInIdentityPrivateKeyDefault;
}

}  // namespace

int64_t InitGlobals() {
  std::lock_guard<std::mutex> lock(globalsMutex);
  initLocked();
  return 0;
}

bool sdkGlobalsReady() {
  std::lock_guard<std::mutex> lock(globalsMutex);
  return ready;
}

SdkGlobals sdkGlobals() {
  std::lock_guard<std::mutex> lock(globalsMutex);
  initLocked();
  return globals;
}

void setSdkUtf8Mode(int64_t flag) {
  std::lock_guard<std::mutex> lock(globalsMutex);
  // Initialising first matters: a later first initialisation would reset the globals and lose the
  // flag.
  initLocked();
  globals.utf8Mode = flag;
}

// Needs no lock, as it reads only the key table.
std::string providerKey(int64_t index) {
  if (index < 0 || index > 4) return "";
  return keyTable().providerKeys[static_cast<size_t>(index)];
}

std::string getBuiltInIdentityText() {
  std::lock_guard<std::mutex> lock(globalsMutex);
  if (!identityRead) {
    // The private key line goes second, where identity files keep it.
    const std::string& pub = keyTable().builtInIdentityPublic;
    size_t firstEnd = pub.find('\n');
    std::string head = firstEnd == std::string::npos ? pub : pub.substr(0, firstEnd + 1);
    std::string rest = firstEnd == std::string::npos ? "" : pub.substr(firstEnd + 1);
    builtInIdentityText = head + "PrivateKey=" + identityPrivateKeyLocked() + "\r\n" + rest;
    identityRead = true;
  }
  return builtInIdentityText;
}

void setBuiltInIdentityKeyFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(globalsMutex);
  identityKeyFile = path;
  // Makes the next getBuiltInIdentityText read the key file again.
  identityRead = false;
  builtInIdentityText.clear();
}

void resetSdkGlobalsForTest() {
  std::lock_guard<std::mutex> lock(globalsMutex);
  // The cached identity is separate and stays.
  ready = false;
  globals = SdkGlobals{};
}

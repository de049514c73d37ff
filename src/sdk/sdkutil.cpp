/*
 * Implements small entry points on top of a session or operation object: stored login data, an
 * encrypted session export, a metrics request, a download, a file wipe and the header lookup in a
 * loaded container. Functions that need a login go through connectedSession, which sets the error
 * for a refusal. Text results pass through the thread's result buffer. Header lookup takes two
 * steps: getHeadersFromMemory cuts out the block and vantixParseHeader scans its lines, comparing
 * keys with findTextNoCase.
 */
#include "sdk/sdkutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "crypto/randomhex.h"
#include "sdk/sdkfiles.h"
#include "sdk/sdkrequest.h"

namespace {

bool connectedSession(SdkSession* session) {
  if (!isValidSession(session)) return false;
  if (!session->connected) {
    sdkSetError(SDK_NOT_CONNECTED);
    return false;
  }
  return true;
}

// std::tolower is undefined for negative values other than EOF, so bytes above 0x7F must pass
// through unsigned char.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

constexpr int64_t kHeaderScan = 32768;

std::string trimBlanks(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

}  // namespace

int64_t findTextNoCase(const std::string& text, const std::string& find, int64_t start) {
  if (start < 1) start = 1;
  // This test keeps the iterator below in range; a start just past the end is allowed and finds
  // nothing. Searching "abcb" for "B" from 3 begins at index 2, hits index 3 and returns 4.
  if (find.empty() || static_cast<size_t>(start - 1) > text.size()) return 0;
  auto it = std::search(text.begin() + (start - 1), text.end(), find.begin(), find.end(),
                        [](char a, char b) { return lower(a) == lower(b); });
  return it == text.end() ? 0 : static_cast<int64_t>(it - text.begin()) + 1;
}

int64_t isHtmlText(const std::string& text) {
  const std::string head = text.substr(0, 200);
  // The closing tag has 7 characters, so at most 13 more, such as line breaks, may follow it.
  const std::string tail = text.size() > 20 ? text.substr(text.size() - 20) : text;
  return findTextNoCase(head, "<html", 1) && findTextNoCase(tail, "</html>", 1) ? 1 : 0;
}

std::string vantixExportSession(SdkSession* session) {
  sdkClearResult();
  if (!connectedSession(session)) return "";
  OrderedJson data = OrderedJson::object();
  data["webSession"] = session->webSession;
  data["connected"] = session->connected;
  data["currentCredits"] = session->currentCredits;
  data["userRealName"] = session->userRealName;
  data["userMailaddress"] = session->userMailaddress;
  data["userName"] = session->userName;
  data["userState"] = session->userState;
  data["replyAddress"] = session->replyAddress;
  data["providerID"] = session->providerID;
  data["providerName"] = session->providerName;
  data["providerURL"] = session->providerURL;
  data["proxyServer"] = session->proxyServer;
  data["proxyUsername"] = session->proxyUsername;
  data["proxyPassword"] = session->proxyPassword;
  data["identityFile"] = session->identityFile;
  data["sessionKey"] = session->sessionKey;
  int64_t error = 0;
  std::string text = composeOrdered(data);
  // Only a process that gets the same machine key can read the export back. The user's password is
  // not among the fields.
  const std::string exported = EncryptString("ecb-aes-256", text, getMachineKey(), &error, "");
  // The plain text holds the session key and the proxy password, so it is overwritten before
  // either return.
  std::fill(text.begin(), text.end(), '0');
  if (error || exported.empty()) {
    sdkSetError(error ? error : SDK_FAILURE);
    return "";
  }
  // The provider-side session now belongs to the other process as well.
  session->sessionExported = 1;
  sdkSetError(0);
  return sdkSetResult(exported);
}

// Returns the number stored in the session without a request. A 0 can mean no credits or a
// refusal; the last error tells which.
int64_t vantixGetCurrentCredits(SdkSession* session) {
  if (!connectedSession(session)) return 0;
  sdkSetError(0);
  return session->currentCredits;
}

std::string vantixGetMetrics(SdkSession* session) {
  sdkClearResult();
  if (!connectedSession(session)) return "";
  JsonDoc reply = getEncodedResponse(session, R"({"op":"getMetrics"})", "getMetrics", 0, 1, "", "");
  if (!reply) return "";
  return sdkSetResult(jsonCompose(*reply));
}

int64_t vantixDisplayAds(SdkSession* session) {
  if (!connectedSession(session)) {
    VLOG(LL_WARN, "vantixDisplayAds() returns 0, but normally does not work without established connection! Fix this!");
    return 0;
  }
  sdkSetError(0);
  // The word counts anywhere and in any case: "Private user" gives 1.
  return findTextNoCase(session->userState, "private", 1) ? 1 : 0;
}

std::string vantixGetMachineKey() { return sdkSetResult(getMachineKey()); }

std::string vantixGetUserName(SdkSession* session) {
  sdkClearResult();
  if (!connectedSession(session)) return "";
  sdkSetError(0);
  return sdkSetResult(session->userName);
}

std::string vantixGetUserRealName(SdkSession* session) {
  sdkClearResult();
  if (!connectedSession(session)) return "";
  sdkSetError(0);
  return sdkSetResult(session->userRealName);
}

std::string vantixGetTransactionIds(OpObject* opObj) {
  sdkClearResult();
  if (!isValidOpObj(opObj)) return "";
  sdkSetError(0);
  return sdkSetResult(opObj->transactionId);
}

std::string vantixRandomHex(int64_t bits) {
  int64_t error = 0;
  const std::string text = GenerateRandomHEX(bits, &error);
  sdkSetError(error);
  return sdkSetResult(text);
}

// The session only lends its connection context and need not be logged in. An empty file gives 0
// with last error 0.
int64_t vantixDownloadFile(SdkSession* session, const std::string& url, const std::string& path) {
  if (!isValidSession(session)) return 0;
  if (downloadToFile(url, path, session->curlCtx.get()) != 0) {
    sdkSetError(SDK_TRANSFER);
    return 0;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  sdkSetError(0);
  return st.st_size;
}

int64_t vantixSetLogFile(const std::string& path) { return setLogPath(path); }

int64_t vantixWipeFile(const std::string& path) {
  // Never through a link: the link's target may be anyone's file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    sdkSetError(60);
    return 0;
  }
  std::vector<uint8_t> block(65536);
  for (int pass = 0; pass < 10; ++pass) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat now {};
    // The path is opened anew for each pass, so inode and device are compared with the first
    // lstat: another file put under the same name is not overwritten.
    if (fd < 0 || ::fstat(fd, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
      if (fd >= 0) ::close(fd);
      sdkSetError(69);
      return 0;
    }
    bool ok = true;
    // 70000 bytes go out as 65536 and 4464. After a short write the loop goes on at the first
    // unwritten byte, after EINTR at the same offset, both times with a new random block.
    for (int64_t at = 0; ok && at < now.st_size;) {
      const int64_t n = std::min<int64_t>(static_cast<int64_t>(block.size()), now.st_size - at);
      // Fresh random bytes from the crypto library for every block of every pass.
      for (int64_t filled = 0; ok && filled < n;) {
        const int64_t take = std::min<int64_t>(n - filled, 2048);
        int64_t error = 0;
        // The argument counts bits and each byte comes back as two digits: 2048 bytes are 16384
        // bits and 4096 digits.
        const std::string hex = GenerateRandomHEX(take * 8, &error);
        if (error || static_cast<int64_t>(hex.size()) != take * 2) {
          ok = false;
          break;
        }
        HexToMemory(hex, block.data() + filled);
        filled += take;
      }
      if (!ok) break;
      const ssize_t w = ::pwrite(fd, block.data(), static_cast<size_t>(n), at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else at += w;
    }
    // fsync stands first so that it runs even after a failed write. It pushes this pass out before
    // the next one overwrites the same range in the cache.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok) {
      sdkSetError(69);
      return 0;
    }
  }
  // Reached only after all ten passes; on an earlier failure the file stays, perhaps partly
  // overwritten.
  if (::unlink(path.c_str()) != 0) {
    sdkSetError(69);
    return 0;
  }
  sdkSetError(0);
  return 1;
}

// The header is what precedes the first 0xFF, which must lie within the first 32768 bytes. Only
// null is tested here, so callers check the pointer themselves.
std::string getHeadersFromMemory(const OpObject* opObj) {
  if (!opObj) return "";
  const int64_t limit = std::min<int64_t>(kHeaderScan, static_cast<int64_t>(opObj->data.size()));
  for (int64_t i = 0; i < limit; ++i)
    if (opObj->data[static_cast<size_t>(i)] == 0xFF) return DecodeTextBuffer(opObj->data.data(), i);
  VLOG(LL_CRIT, "ERROR: Unable to determine the end of the vantix file header (missing $FF).");
  return "";
}

// The first matching line wins. An absent key gives an empty text with last error 0, unlike the
// failures above the scan.
std::string vantixParseHeader(OpObject* opObj, const std::string& key) {
  sdkClearResult();
  if (!isValidOpObj(opObj)) return "";
  if (opObj->containerKey.empty() || opObj->data.empty()) {
    sdkSetError(61);
    return "";
  }
  const std::string headers = getHeadersFromMemory(opObj);
  if (headers.empty()) {
    sdkSetError(SDK_FAILURE);
    return "";
  }
  // A key counts only at the start of a line, so that a value holding
  // "Key=" cannot pose as that key.
  std::string value;
  size_t at = 0;
  while (at <= headers.size()) {
    size_t end = headers.find('\n', at);
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(at, end - at);
    // The length test keeps the index valid, and as both texts are equally long, position 1 means
    // they are equal. For the key Name, the line "name= x" has its = at index 4 and gives x. An
    // empty key matches nothing.
    if (line.size() > key.size() && line[key.size()] == '=' && findTextNoCase(line.substr(0, key.size()), key, 1) == 1) {
      value = trimBlanks(line.substr(key.size() + 1));
      break;
    }
    at = end + 1;
  }
  VLOG(LL_VERB, "header " + key + " = " + value);
  sdkSetError(0);
  return sdkSetResult(value);
}

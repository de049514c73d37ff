/*
 * Hashes the computer's name and a constant kept in a file into one cached key, and uses that key
 * to find, decrypt and check a device key file. One mutex guards the cache, the constant's path
 * and the name hook; the functions ending in Locked expect the caller to hold it.
 * GetSecuredKeyCode takes no lock itself and reaches the cache only through getMachineKey. The
 * setters leave the cached key alone, so a new path or hook changes the key only after
 * forgetMachineKey.
 */
#include "crypto/machinekey.h"
#include "core/strings.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/programs.h"
#include "core/redact.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/secretfile.h"

namespace {

std::mutex keyMutex;  // guards everything below
std::string cachedKey;
std::string constantFile;
std::function<std::string()> computerNameHook;

std::string defaultConstantFile() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.vantix/vantoro/" + MACHINE_KEY_CONSTANT_FILE;
}

std::string constantFileLocked() { return constantFile.empty() ? defaultConstantFile() : constantFile; }

// Reading can also write: when no value line is found, the file is saved anew with the default,
// under the same lock, so two threads cannot both create it.
std::string readConstantLocked() {
  const std::string path = constantFileLocked();
  if (fileSizeQuery(path) >= 0) {
    const std::string text = LoadTextFile(path);
    size_t pos = 0;
    // With "#a\nk" the first pass skips "#a" and moves pos to 3, the second returns "k". An empty
    // text gets one pass, which sets pos to 1 and ends the loop.
    while (pos <= text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = trimWhitespace(text.substr(pos, end - pos));
      if (!line.empty() && line[0] != '#') return line;
      pos = end + 1;
    }
    VLOG(LL_WARN, "The machine key constant file " + path + " holds no value; it is written again with the default");
  }
  // The value has to come first and the remarks have to start with '#', because the loop above
  // takes the first line that is neither blank nor a remark.
  const std::string content = std::string(MACHINE_KEY_DEFAULT_CONSTANT) +
                              "\n# The value above is mixed into the key that protects the stored secrets"
                              " (secret settings, identity files).\n"
                              "# Changing it makes every secret stored under the old value unreadable.\n";
  std::string why;
  if (!saveSecretFile(path, content, &why))
    VLOG(LL_WARN, "Cannot write the machine key constant file " + path + " (" + why + "); the default is used");
  return MACHINE_KEY_DEFAULT_CONSTANT;
}

std::string computerNameLocked() { return computerNameHook ? computerNameHook() : GetComputerName(); }

// Gives exactly `want` fields: missing ones are empty and text after a further bar is dropped. For
// 3 fields, "a|b" gives "a", "b", "" and "a|b|c|d" gives "a", "b", "c".
std::vector<std::string> splitBars(const std::string& s, size_t want) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (out.size() < want) {
    size_t bar = s.find('|', pos);
    if (bar == std::string::npos) {
      // Once the text is used up pos lies past its end, where substr would throw.
      out.push_back(pos <= s.size() ? s.substr(pos) : "");
      pos = s.size() + 1;
    } else {
      out.push_back(s.substr(pos, bar - pos));
      pos = bar + 1;
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string getMachineKey(uint8_t /*flag*/) {
  // Comes before the lock, so that loading the library does not hold keyMutex, and without the
  // library the constant file is neither read nor created.
  if (!InitCryptoDLL()) return "";
  std::lock_guard<std::mutex> lock(keyMutex);
  if (!cachedKey.empty()) return cachedKey;
  int64_t error = 0;
  const std::string key = HashOfString(computerNameLocked() + readConstantLocked(), "SHA-256", &error, ENC_HEX);
  cachedKey = key;  // a failure leaves it empty, so the next call tries again
  return key;
}

std::string GetSecuredKeyCode(const std::string& folder, const std::string& qualifier1,
                              const std::string& qualifier2) {
  const std::string machineKey = getMachineKey(0);
  if (folder.empty()) return machineKey;

  int64_t error = 0;
  // The digest comes in upper case and is lowered for the file name. `folder` is put in front as
  // it is, so it must bring its own trailing slash.
  const std::string name =
      folder + "vantix_" + lower(HashOfString(machineKey + qualifier1 + qualifier2, "sha-256", &error, ENC_HEX)) +
      ".vnw";
  const std::string content = fileSizeQuery(name) > 0 ? trimWhitespace(LoadTextFile(name)) : "";
  if (content.empty()) {
    VLOG(LL_CRIT, "Unable to load [" + name + "]");
    return "MISSING";
  }
  // The fields are the algorithm, the IV and the hex ciphertext, in that order.
  const std::vector<std::string> fields = splitBars(content, 3);
  const std::string deviceKeyContent = DecryptString(fields[0], fields[2], machineKey, &error, fields[1]);
  if (deviceKeyContent.empty()) {
    VLOG(LL_CRIT, "Unable to decrypt DeviceKeyContent from [" + redactSecret(content) + "]");
    return "";
  }
  const std::vector<std::string> parts = splitBars(deviceKeyContent, 2);
  const std::string& deviceSecret = parts[0];
  const std::string& deviceKey = parts[1];
  if (deviceKey.empty()) {
    VLOG(LL_CRIT, "Unable to decrypt DeviceKey from [" + redactSecret(deviceKeyContent) + "]");
    return "";
  }
  // The device key must itself be the digest of the device secret, the machine key and both
  // qualifiers, so a file made for other qualifiers fails here. The comparison is case-sensitive:
  // the stored key has to be in upper-case hex.
  if (HashOfString(deviceSecret + machineKey + qualifier1 + qualifier2, "sha-256", &error, ENC_HEX) != deviceKey) {
    VLOG(LL_CRIT, "Reverse check of file content failed! [" + redactSecret(deviceKeyContent) + "]");
    return "";
  }
  return deviceKey;
}

void setMachineKeyConstantFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(keyMutex);
  constantFile = path;
}

std::string machineKeyConstantFile() {
  std::lock_guard<std::mutex> lock(keyMutex);
  return constantFileLocked();
}

std::string machineKeyConstant() {
  std::lock_guard<std::mutex> lock(keyMutex);
  return readConstantLocked();
}

void setComputerNameHook(std::function<std::string()> hook) {
  std::lock_guard<std::mutex> lock(keyMutex);
  computerNameHook = std::move(hook);
}

void forgetMachineKey() {
  std::lock_guard<std::mutex> lock(keyMutex);
  cachedKey.clear();
}

/*
 * Converts between identity files and the Identity record. Reading loads the file, decrypts it
 * with the machine key when it does not look like plain text, and hands the text to
 * identityFileStringToStruct, which picks out the values and then computes pubCert and
 * identityHash from them. Saving takes ready text, encrypts it on request and writes it through
 * saveSecretFile. Keys and identity text reach the log only through redactSecret.
 */
#include "crypto/identity.h"
#include "core/strings.h"

#include <cstdlib>
#include <exception>

#include "core/files.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/result.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "crypto/secretfile.h"

namespace {

// Text without leading digits counts as 0, so an empty or garbled id fails the "above 0" tests.
int64_t numberOf(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two digits a byte; a broken hex text gives "" (and so no identity).
std::string bytesOfHex(const std::string& hex) {
  if (hex.size() % 2) return "";
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return "";
    // The first digit is the high half: "4A" gives 4 << 4 | 10 = 74, the letter J.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

std::string getIdentityValue(const std::string& text, const std::string& key) {
  // The added line end lets the first line match like the others, while a key inside a longer name
  // does not match.
  const std::string all = "\n" + text;
  const size_t at = all.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  // The 2 covers the line end and the "=". For "UserID=7" the match is at 0, the key has 6
  // characters, and the value starts at 8.
  const size_t start = at + key.size() + 2;
  size_t end = all.find('\n', start);
  if (end == std::string::npos) end = all.size();
  std::string value;
  for (size_t i = start; i < end; ++i)
    if (all[i] != '\r' && all[i] != '\n') value += all[i];
  return trimWhitespace(value);
}

int64_t identityFileStringToStruct(Identity* identity, const std::string& text) {
  if (!identity) return RC_INVALID;
  // The text holds the private key: only its size and fingerprint are logged.
  VLOG(LL_VERB, "Identity-file content [" + redactSecret(text) + "]");
  Identity& id = *identity;
  // An empty text leaves the fields as they were; the level, pubCert and identityHash are still
  // worked out again from them.
  if (!text.empty()) {
    id.UserID = getIdentityValue(text, "UserID");
    id.PrivateKey = getIdentityValue(text, "PrivateKey");
    id.PublicKey = getIdentityValue(text, "PublicKey");
    id.KeyLength = getIdentityValue(text, "KeyLength");
    id.KeyType = getIdentityValue(text, "KeyType");
    id.KeyDate = getIdentityValue(text, "KeyDate");
    id.ProviderID = getIdentityValue(text, "ProviderID");
    id.ProviderName = getIdentityValue(text, "ProviderName");
    id.OwnerType = getIdentityValue(text, "OwnerType");
    id.OwnerName = getIdentityValue(text, "OwnerName");
    id.OwnerOrganisation = getIdentityValue(text, "OwnerOrganisation");
    id.AuthLevel = getIdentityValue(text, "AuthLevel");
    id.VATNumber = getIdentityValue(text, "VATNumber");
  }
  if (id.AuthLevel.empty()) id.AuthLevel = "5";
  // User ids 0 and 1 (none, or the built-in default) get level 0 whatever the text claims. Both
  // level rules must run before pubCert and identityHash, which include the level.
  if (numberOf(id.UserID) < 2) id.AuthLevel = "0";
  id.pubCert = id.UserID + "|" + id.PublicKey + "|" + id.KeyLength + "|" + id.KeyType + "|" + id.KeyDate + "|" +
               id.ProviderID + "|" + id.ProviderName + "|" + id.OwnerType + "|" + id.OwnerName + "|" +
               id.OwnerOrganisation + "|" + id.AuthLevel + "|" + id.VATNumber;
  int64_t error = 0;
  // The values are joined without separators, and their order is part of the result: changing it
  // changes the hash of every identity.
  id.identityHash = HashOfString(id.PublicKey + id.KeyDate + id.OwnerName + id.OwnerOrganisation + id.OwnerType +
                                     id.AuthLevel + id.VATNumber,
                                 "sha-256", &error, ENC_HEX);
  VLOG(LL_VERB, "pub cert [" + id.pubCert + "]");
  return numberOf(id.UserID) > 0 && numberOf(id.ProviderID) > 0 ? 0 : 99;
}

int64_t ReadIdentityFile(Identity* identity, const std::string& path, uint8_t flag) {
  if (!identity) return RC_INVALID;
  // Reset first, so that a failed read cannot pass for the earlier user. It also decides the
  // result after a failed decryption: the empty text changes no field, UserID stays "0", and the
  // parse returns 99.
  identity->UserID = "0";
  if (trimWhitespace(path).empty()) return RC_INVALID;
  const int64_t size = fileSizeQuery(path);
  if (size < 10) {
    VLOG(LL_CRIT, "can not find identity-file '" + path + "'!");
    return IDENTITY_FILE_MISSING;
  }
  std::string text = LoadTextFile(path);
  VLOG(LL_VERB, "loaded Identity-file " + path + " to memory. Size: " + std::to_string(size) + " bytes");
  // Plain files are known by this key name; content without it is taken as encrypted.
  if (text.find("UserID=") == std::string::npos) {
    const std::string key = getMachineKey(flag);
    VLOG(LL_VERB, "Identity-File seems encrypted! I start decryption using Key: " + redactSecret(key));
    int64_t error = 0;
    const std::string hex = DecryptUtf8String("ecb-aes-256", trimWhitespace(text), key, &error, "");
    try {
      // The decrypted result arrives as hex digits and is turned into bytes here: "5573" becomes
      // "Us".
      text = bytesOfHex(hex);
    } catch (const std::exception&) {
      VLOG(LL_CRIT, "cannot allocate " + std::to_string(hex.size() / 2 + 1) + "bytes");
      return 68;
    }
  }
  return identityFileStringToStruct(identity, text);
}

int64_t SaveIdentityFile(const std::string& text, const std::string& path, int64_t encrypt) {
  // Encrypt first: the old file is only replaced by a complete new one.
  std::string content = text;
  if (encrypt) {
    // Flag 0 is also the default of ReadIdentityFile, so a file saved here is read back with the
    // same key.
    const std::string key = getMachineKey(0);
    VLOG(LL_VERB, "Encrypting Identity-File using Key: " + redactSecret(key));
    int64_t code = 0;
    content = EncryptString("ecb-aes-256", text, key, &code, "");
    if (code != 0) return code;  // logged by the cipher; nothing written
  }
  VLOG(LL_VERB, "Start saving Identity-File '" + path + "'.");
  std::string why;
  if (!saveSecretFile(path, content, &why)) {
    VLOG(LL_CRIT, "can not create identity-file '" + path + "'! Check permissions! (" + why + ")");
    return 70;
  }
  return 0;
}

#include "protocol/container.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <vector>

#include "core/lang.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/recode.h"
#include "store/boxuid.h"

namespace {

// The cipher the writer uses for the three credentials.
constexpr const char* kWriteCipher = "cbc-aes-256";

std::string upperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A value that must stay on its own line: carriage returns dropped (no
// reader ever sees them, so they would make the writer's hash differ from the
// reader's) and line feeds turned into blanks (they would start a new line).
std::string oneLine(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\r') continue;
    out += c == '\n' ? ' ' : c;
  }
  return out;
}

// The number at the start of a value, 0 when there is none.
int64_t leadingNumber(const std::string& value) { return std::strtoll(value.c_str(), nullptr, 10); }

std::string withoutCarriageReturns(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

// The "|"-separated fields of a value; fields[0] is the first.
std::vector<std::string> splitBar(const std::string& value) { return splitOn(value, '|'); }

}  // namespace

std::string escapeDescription(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\q"; break;
      case '\r': break;  // a reader drops it anyway; see oneLine
      default: out += c;
    }
  }
  return out;
}

std::string containerValue(std::string_view text, std::string_view key) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.size() > key.size() && line[key.size()] == '=' && equalsIgnoreCase(line.substr(0, key.size()), key)) {
      std::string value(line.substr(key.size() + 1));
      if (!value.empty() && value.back() == '\r') value.pop_back();
      return Trim(value);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "";
}

std::string containerHash(const std::string& text) { return HashOfUtf8String("sha-256", text); }

std::string writeContainerText(const ContainerContent& c, const std::string& boxKey, const std::string& iv,
                               int64_t& error) {
  error = 0;
  std::string sealed[3];
  const std::string* plain[3] = {&c.objectName, &c.providerUrl, &c.accessCode};
  for (int i = 0; i < 3; ++i) {
    int64_t ec = 0;
    sealed[i] = EncryptString(kWriteCipher, oneLine(*plain[i]), boxKey, &ec, iv);
    if (ec != 0 || sealed[i].empty()) {
      error = ec != 0 ? ec : 99;
      VLOG(LL_CRIT, "Failed encrypting box credentials ec:" + std::to_string(error));
      return "";
    }
  }
  std::string t;
  auto line = [&t](const char* key, const std::string& value) {
    t += key;
    t += '=';
    t += oneLine(value);
    t += '\n';
  };
  line("Type", "vantoro");
  line("Recipient", c.recipient);
  line("Sender", c.sender);
  line("SenderAddress", c.senderAddress);
  line("SenderInfo", "");
  line("OwnerAddress", c.ownerAddress);
  line("Cipher", std::string(kWriteCipher) + "|" + iv);
  line("CreationDate", c.creationDate);
  line("Certificate", c.certificate);
  line("BoxId", std::to_string(c.boxId));
  line("BoxPermissions", std::to_string(c.permissions));
  line("BoxName", c.boxName);
  line("BoxDescription", escapeDescription(c.boxDescription));
  line("BoxZUid", c.boxZUid);
  line("BoxUid", c.boxUid);
  line("ObjectName", sealed[0]);
  line("ProviderUrl", sealed[1]);
  line("AccessCode", sealed[2]);
  return t;
}

std::unique_ptr<InvitationRecord> readVantoro(const std::string& path, const std::string& givenText, int64_t& error) {
  // The container text is kept out of the log: it carries the sealed
  // credentials and is what the key request proves possession of.
  VLOG(LL_VERB, "path:[" + path + "] text:" + redactSecret(givenText));
  error = 0;
  std::string text;
  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 1) {
      VLOG(LL_CRIT, "File '" + path + "' does not exist! Cancel with error " + std::to_string(VNX_FILE_MISSING));
      error = VNX_FILE_MISSING;
      return nullptr;
    }
    try {
      text.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      VLOG(LL_CRIT, "not able to allocate memory-block of " + std::to_string(size / 1024) + " KB for loading file " +
                        path);
      error = VNX_NO_MEMORY;
      return nullptr;
    }
    in.seekg(0);
    if (!in.read(text.data(), size)) {
      VLOG(LL_CRIT, "not able to read file '" + path + "'");
      error = VNX_UNREADABLE;
      return nullptr;
    }
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
  } else {
    text = givenText;
  }
  if (text.empty()) {
    error = VNX_NO_TEXT;
    return nullptr;
  }
  text = withoutCarriageReturns(std::move(text));
  VLOG(LL_VERB, "Hash  after: [" + redactSecret(containerHash(text)) + "] text:" + redactSecret(text));

  auto rec = std::make_unique<InvitationRecord>();
  auto fail = [&error](const char* what, int64_t code) {
    VLOG(LL_CRIT, what);
    error = code;
    return nullptr;
  };
  rec->recipient = containerValue(text, "Recipient");
  if (rec->recipient.empty()) return fail("Recipient header is empty", VNX_BAD_LINE);
  rec->senderAddress = containerValue(text, "SenderAddress");
  if (rec->senderAddress.empty()) return fail("SenderAddress header is empty", VNX_BAD_LINE);
  rec->sender = containerValue(text, "Sender");
  if (rec->sender.empty()) return fail("Sender header is empty", VNX_BAD_LINE);
  rec->boxServerId = leadingNumber(containerValue(text, "BoxId"));
  if (rec->boxServerId == 0) return fail("BoxId header is invalid", VNX_BAD_LINE);
  rec->boxPermissions = leadingNumber(containerValue(text, "BoxPermissions"));
  if (rec->boxPermissions == 0) {
    VLOG(LL_WARN, "BoxPermissions are missing sender should upgrade");
    rec->boxPermissions = 65535;
  }
  rec->boxName = containerValue(text, "BoxName");
  if (rec->boxName.empty()) return fail("BoxName header is empty", VNX_BAD_LINE);
  // The name becomes a folder in the box root: it has to be one the user
  // could have given a box.
  if (!isValidBoxName(rec->boxName)) return fail("BoxName header is invalid", VNX_BAD_LINE);
  rec->hexUid = containerValue(text, "BoxUid");
  if (rec->hexUid.empty()) return fail("BoxUid header is empty", VNX_BAD_LINE);
  rec->zUid = containerValue(text, "BoxZUid");
  if (rec->zUid.empty()) {
    int64_t ec = 0;
    rec->zUid = hexToZBase32(rec->hexUid, &ec);
    if (rec->zUid.empty()) {
      VLOG(LL_CRIT, "failed to convert hex [" + rec->hexUid + "] to zb32");
      error = ec != 0 ? ec : VNX_BAD_LINE;
      return nullptr;
    }
  }
  rec->boxDescription = langUnescape(containerValue(text, "BoxDescription"));
  rec->container = std::move(text);
  VLOG(LL_VERB, "Successfully read box invitation from " + rec->senderAddress + " for box id:" +
                    std::to_string(rec->boxServerId) + " name:" + rec->boxName);
  return rec;
}

int64_t checkContainerCipher(const std::string& cipherValue, std::string& name, std::string& iv) {
  std::vector<std::string> fields = splitBar(cipherValue);
  name = fields[0];
  iv = fields.size() > 1 ? fields[1] : "";
  // Exactly one of the names: a part of one ("aes", "cbc") or a name with
  // more around it is no cipher the reader knows.
  std::istringstream accepted(VNX_ACCEPTED_CIPHERS);
  std::string candidate;
  while (accepted >> candidate) {
    if (name == candidate) return 0;
  }
  VLOG(LL_CRIT, "Found unsupported cipher for this message. Cipher of file: " + name + " Allowed: " +
                    VNX_ACCEPTED_CIPHERS);
  return VNX_BAD_CIPHER;
}

std::string certificateIdentityHash(const std::string& certificate) {
  std::vector<std::string> f = splitBar(certificate);
  if (f.size() < 11 || leadingNumber(f[0]) <= 1) return "";
  // PublicKey, KeyDate, OwnerName, OwnerOrganisation, OwnerType, AuthLevel.
  int64_t ec = 0;
  return HashOfString(f[1] + f[4] + f[8] + f[9] + f[7] + f[10], "sha-256", &ec, 20);
}

std::string boxKeyOfMessageKey(const std::string& messageKeyHex, const std::string& clearingSessionKey,
                               int64_t& error) {
  error = 0;
  std::string key = DecryptString("ecb-aes-256", messageKeyHex, clearingSessionKey, &error, "");
  if (error == 0 && key.empty()) error = 99;
  if (error != 0) return "";
  return key;
}

int64_t openContainerCredentials(InvitationRecord& rec, const std::string& boxKey) {
  std::string cipher, iv;
  if (int64_t rc = checkContainerCipher(containerValue(rec.container, "Cipher"), cipher, iv); rc != 0) return rc;
  static const char* const keys[3] = {"ObjectName", "ProviderUrl", "AccessCode"};
  std::string sealed[3];
  for (int i = 0; i < 3; ++i) {
    sealed[i] = containerValue(rec.container, keys[i]);
    if (sealed[i].empty()) {
      VLOG(LL_CRIT, std::string(keys[i]) + " header is empty");
      return VNX_BAD_LINE;
    }
  }
  std::string plain[3];
  for (int i = 0; i < 3; ++i) {
    int64_t ec = 0;
    plain[i] = DecryptString(cipher, sealed[i], boxKey, &ec, iv);
    if (ec != 0 || plain[i].empty()) {
      VLOG(LL_CRIT, std::string("failed to decrypt the ") + keys[i] + " field");
      return ec != 0 ? ec : VNX_BAD_LINE;
    }
  }
  // What the sealed lines say is only as good as the key's source: the box
  // is reached at this URL with these credentials, so the URL has to be
  // https and has to be the one the box uid was made from.
  if (!isHttpsUrl(plain[1])) {
    VLOG(LL_CRIT, "Refusing box invitation for box id:" + std::to_string(rec.boxServerId) +
                      ": its provider URL is not https [" + plain[1] + "]");
    return VNX_BAD_LINE;
  }
  std::string hexUid = makeBoxUid(rec.boxServerId, plain[1], BOX_UID_HEX);
  std::string zUid = makeBoxUid(rec.boxServerId, plain[1], BOX_UID_ZBASE32);
  if (hexUid.empty() || upperAscii(hexUid) != upperAscii(rec.hexUid) || zUid != rec.zUid) {
    VLOG(LL_CRIT, "Refusing box invitation for box id:" + std::to_string(rec.boxServerId) + ": its uid [" +
                      rec.hexUid + "] does not belong to the box at [" + plain[1] + "]");
    return VNX_BAD_LINE;
  }
  rec.objectName = std::move(plain[0]);
  rec.providerUrl = std::move(plain[1]);
  rec.accessCode = std::move(plain[2]);
  rec.boxKey = boxKey;
  return 0;
}

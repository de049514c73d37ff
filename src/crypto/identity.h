// The user's identity (RSA key pair and owner record): parsing its Key=Value text and reading and writing identity files.
#pragma once
#include <cstdint>
#include <string>

struct Identity {
  std::string UserID = "0";  // key id at the provider; the built-in default identity has 1
  std::string PrivateKey;    // hex of DER PKCS#8; secret
  std::string PublicKey;     // hex of DER SubjectPublicKeyInfo
  std::string KeyLength;
  std::string KeyType;
  std::string KeyDate;
  std::string ProviderID;
  std::string ProviderName;
  std::string OwnerType;  // "person" or "organisation"
  std::string OwnerName;
  std::string OwnerOrganisation;
  std::string AuthLevel;
  std::string VATNumber;
  // Computed: the 12 public fields joined by "|" (never the private key).
  std::string pubCert;
  // Computed: upper-case hex SHA-256 of PublicKey, KeyDate, OwnerName,
  // OwnerOrganisation, OwnerType, AuthLevel and VATNumber joined.
  std::string identityHash;
};

// Result codes of the identity files.
constexpr int64_t IDENTITY_FILE_MISSING = 60;

// The value of the first line that begins with key and "=", without line
// ends and blanks around it; "" when there is none.
std::string getIdentityValue(const std::string& text, const std::string& key);

// Fills the record from an identity text; 0 when UserID and ProviderID are
// both above 0 afterwards, else 99.
[[nodiscard]] int64_t identityFileStringToStruct(Identity* identity, const std::string& text);

// Reads a plain or machine-key-encrypted identity file: 0, 60 (missing or
// shorter than 10 bytes), 77 (empty path), 99 (no valid identity in it).
[[nodiscard]] int64_t ReadIdentityFile(Identity* identity, const std::string& path, uint8_t flag = 0);

// Writes the identity text, encrypted under the machine-bound key when
// `encrypt` is not 0. The new content is complete (encrypted, written 0600 to
// a temporary name and synced) before it replaces the old file, so a failure
// leaves the old identity in place. 0, 70 (not written), or the cipher's code.
[[nodiscard]] int64_t SaveIdentityFile(const std::string& text, const std::string& path, int64_t encrypt);

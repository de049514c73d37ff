// Binding of the crypto library libkelvox.so (opened by name on first use) and the cipher operations on it.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

#include "core/result.h"

// Encodings understood by the library.
constexpr int64_t ENC_HEX = 20;      // upper-case hex digits
constexpr int64_t ENC_ZBASE32 = 21;  // z-base-32

// Result codes of the crypto operations besides the library's own.
constexpr int64_t CRYPTO_SIZE = 68;         // size query answered / no memory for the result
constexpr int64_t CRYPTO_NOT_LOADED = 75;   // the library could not be opened
constexpr int64_t CRYPTO_INVALID = RC_INVALID;      // a parameter out of range

// The library's name as the loader looks for it: a bare name, so that the
// ordinary search (the program's run path first) finds it beside the program.
constexpr const char* CRYPTO_LIBRARY_NAME = "libkelvox.so";

// Opens the library and resolves its entry points when that has not happened
// yet: 1 loaded, 0 not loaded (logged at CRIT on every failed attempt; the next
// call tries again). Safe to call from several threads at once.
int64_t InitCryptoDLL();

// The library's last error text for this thread, at most 512 bytes, trimmed.
std::string getCryptoError();

// Encrypts (doEncrypt != 0) or decrypts data written in `encoding`; on success
// *out holds the result as the library wrote it (a NUL-terminated text in the
// encoding) and *outLength the length the library announced. On failure
// neither is written.
[[nodiscard]] int64_t kelvox_CipherBytes(int64_t doEncrypt, const std::string& algorithm, const void* data,
                                         int64_t length, const std::string& keyHex, std::string* out,
                                         int64_t* outLength, const std::string& ivHex, int64_t padScheme,
                                         int64_t encoding);

// Hex in, hex out: encrypting takes the hex of the plaintext and gives the hex
// of the ciphertext, decrypting the other way round. Pad scheme 1, encoding 20.
std::string CipherUtf8String(int64_t doEncrypt, const std::string& algorithm, const std::string& text,
                             const std::string& keyHex, int64_t* error, const std::string& ivHex);
std::string DecryptUtf8String(const std::string& algorithm, const std::string& cipherHex,
                              const std::string& keyHex, int64_t* error, const std::string& ivHex);

// Texts: encrypting gives the hex ciphertext of the source's UTF-8 bytes,
// decrypting takes hex and gives the plain text. "" on failure (code in *error);
// an empty source gives "" with code 0 and no library call.
std::string kelvox_CipherString(int64_t doEncrypt, const std::string& algorithm, const std::string& source,
                                const std::string& keyHex, int64_t padScheme, const std::string& ivHex,
                                int64_t* error);
std::string EncryptString(const std::string& algorithm, const std::string& plainText, const std::string& keyHex,
                          int64_t* error, const std::string& ivHex = "");
std::string DecryptString(const std::string& algorithm, const std::string& cipherHex, const std::string& keyHex,
                          int64_t* error, const std::string& ivHex = "");

// Whole file to file. "" on success (code 0), else the library's error text.
std::string kelvox_CipherFile(int64_t doEncrypt, const std::string& algorithm, const std::string& sourcePath,
                              const std::string& keyHex, const std::string& destPath, int64_t padScheme,
                              const std::string& ivHex, int64_t* error);

// ---- for the other crypto modules of the binding and for tests ----

// Typed entry points of the library; a name that did not resolve stays null.
struct KelvoxApi {
  void* handle = nullptr;
  const char* (*ccGetError)() = nullptr;
  int64_t (*ccEncryptFile)(const char*, const char*, const char*, const char*, int64_t, const char*) = nullptr;
  int64_t (*ccDecryptFile)(const char*, const char*, const char*, const char*, int64_t, const char*) = nullptr;
  int64_t (*ccEncryptBytes)(const char*, const void*, int64_t, const char*, char*, int64_t*, int64_t, int64_t,
                            const char*) = nullptr;
  int64_t (*ccDecryptBytes)(const char*, const void*, int64_t, const char*, char*, int64_t*, int64_t, int64_t,
                            const char*) = nullptr;
  int64_t (*ccEncryptString)(const char*, const char*, const char*, char*, int64_t*, int64_t, const char*) = nullptr;
  int64_t (*ccDecryptString)(const char*, const char*, const char*, char*, int64_t*, int64_t, const char*) = nullptr;
  int64_t (*ccGenerateRandom)(int64_t, int64_t, char*, int64_t*) = nullptr;
  int64_t (*ccGetRemainderFromGEM)(const char*, const char*, const char*, char*, int64_t*) = nullptr;
  int64_t (*ccHashInit)(const char*, int64_t*) = nullptr;
  int64_t (*ccHashUpdate)(int64_t, const void*, int64_t) = nullptr;
  int64_t (*ccHashFinish)(int64_t, int64_t, char*, int64_t*) = nullptr;
  int64_t (*ccStringHash)(const char*, const char*, int64_t, char*, int64_t*) = nullptr;
  int64_t (*ccMemoryHash)(const void*, int64_t, const char*, int64_t, char*, int64_t*) = nullptr;
  int64_t (*ccFileHash)(const char*, const char*, int64_t, char*, int64_t*) = nullptr;
  int64_t (*ccEncodeBytes)(const void*, int64_t, int64_t, char*, int64_t*) = nullptr;
  int64_t (*ccDecodeBytes)(const char*, int64_t, void*, int64_t*) = nullptr;
  void* cc25519NewKey = nullptr;  // resolved, never called
  void* cc25519Encrypt = nullptr;
  void* cc25519Decrypt = nullptr;
  void* cc25519Get = nullptr;
  void* ccGenerateRSAKey = nullptr;
  int64_t (*ccRSAEncrypt)(const char*, const char*, char*, int64_t*) = nullptr;
  void* ccRSADecrypt = nullptr;  // resolved, never called
  int64_t (*ccRSASign)(const char*, const char*, char*, int64_t*) = nullptr;
  int64_t (*ccRSAVerify)(const char*, const char*, const char*) = nullptr;
};

// The loaded entry points, loading the library first when needed; null when
// it cannot be opened.
const KelvoxApi* kelvoxApi();

// Text for a crypto result code, as the failure lines show it.
std::string cryptoCodeText(int64_t code);
// A failure line: the operation's message, the code's text and, in brackets,
// the library's own error text.
std::string cryptoFailureText(const char* message, int64_t code);

// The size-query protocol: `call(out, &len)` is made once with out == null
// (it must answer 68 with the needed length) and once with a buffer of that
// length (it must answer 0). `stage` tells which step failed: 1 the size
// query, 2 the filling call, 3 no memory for the announced length (code 68).
// With `needLength` a size query that announces 0 counts as failed. On
// success *result holds the whole buffer.
struct SizedCall {
  int64_t code = 0;
  int stage = 0;
  int64_t length = 0;  // the length the size query announced
};
template <class Call>
SizedCall callSized(Call&& call, std::string* result, bool needLength = false) {
  int64_t len = 0;
  int64_t rc = call(static_cast<char*>(nullptr), &len);
  if (rc != CRYPTO_SIZE) return {rc != 0 ? rc : 99, 1, len};
  if (len < 0 || (needLength && len == 0)) return {99, 1, len};
  std::string buf;
  try {
    buf.assign(static_cast<size_t>(len), '\0');
  } catch (const std::exception&) {
    return {CRYPTO_SIZE, 3, len};
  }
  int64_t have = len;
  rc = call(buf.data(), &have);
  if (rc != 0 || (needLength && have <= 0)) return {rc == 0 ? 99 : rc, 2, len};
  *result = std::move(buf);
  return {0, 0, len};
}
// The text at the front of a filled buffer, up to its terminator.
std::string textOf(const std::string& buffer);

// Test hooks: load the library from another name or path (a fresh attempt on
// the next use), and the name currently used.
void setCryptoLibraryName(const std::string& nameOrPath);
std::string cryptoLibraryName();

/*
 * Loads the crypto library at run time and wraps its C functions for the rest of the program. The
 * first kelvoxApi() call leads to InitCryptoDLL, which looks up the symbols, keeps the table in
 * tables() and publishes it through the atomic loaded; later calls only read that pointer. The
 * cipher wrappers take the table, test the entries they need, run the call and turn a failure into
 * a code and a log line. loadMutex guards the library name, the list of tables and each change of
 * loaded.
 */
#include "crypto/kelvox.h"
#include "core/result.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/errors.h"
#include "core/log.h"
#include "core/owners.h"
#include "core/redact.h"

namespace {

std::mutex loadMutex;                        // one loader at a time
std::atomic<const KelvoxApi*> loaded{nullptr};  // published once complete
std::string libraryName = CRYPTO_LIBRARY_NAME;  // guarded by loadMutex

// Every table that was ever published stays valid: a thread may still hold it.
std::vector<std::unique_ptr<KelvoxApi>>& tables() {
  // Reached only with loadMutex held. The list owns its tables by pointer, so their addresses stay
  // the same when it grows.
  static std::vector<std::unique_ptr<KelvoxApi>> list;
  return list;
}

std::string programFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no closing zero, so the length must come from n.
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  // "/opt/app/prog" gives "/opt/app". An empty result makes InitCryptoDLL skip its second try.
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string trimmed(std::string s) {
  const char* blanks = " \t\r\n";
  size_t a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(blanks);
  return s.substr(a, b - a + 1);
}


}  // namespace

int64_t InitCryptoDLL() {
  if (loaded.load(std::memory_order_acquire)) return 1;
  std::lock_guard<std::mutex> lock(loadMutex);
  // Asked again under the lock: another thread may have finished loading while this one waited,
  // and a second table would be built for nothing.
  if (loaded.load(std::memory_order_acquire)) return 1;
  LoadedLibrary lib(libraryName, RTLD_LAZY | RTLD_GLOBAL);
  // Only a bare name gets the second try; a name with a slash already says which file is meant.
  if (!lib && libraryName.find('/') == std::string::npos) {
    // The run path finds the library beside the program, but only when the
    // loader sees the program as the caller; an interposed dlopen (as the
    // sanitizer builds have) hides that, so look beside the program as well.
    const std::string folder = programFolder();
    if (!folder.empty()) lib = LoadedLibrary(folder + "/" + libraryName, RTLD_LAZY | RTLD_GLOBAL);
  }
  if (!lib) {
    // Fetched before any logging, since reading it clears it and a later loader call could replace
    // it.
    const char* why = dlerror();
    VLOG(LL_CRIT, "Cant use " + libraryName + ". Please download the latest program-version and re-install.");
    VLOG(LL_FLOW, std::string("loader: ") + (why ? why : "no reason given"));
    return 0;
  }
  // The lookups below ignore their results, so a library that lacks some functions still loads.
  // That is why users of the table must test the entries they call.
  auto api = std::make_unique<KelvoxApi>();
  (void)lib.symbol("ccGetError", api->ccGetError);
  (void)lib.symbol("ccEncryptFile", api->ccEncryptFile);
  (void)lib.symbol("ccDecryptFile", api->ccDecryptFile);
  (void)lib.symbol("ccEncryptBytes", api->ccEncryptBytes);
  (void)lib.symbol("ccDecryptBytes", api->ccDecryptBytes);
  (void)lib.symbol("ccEncryptString", api->ccEncryptString);
  (void)lib.symbol("ccDecryptString", api->ccDecryptString);
  (void)lib.symbol("ccGenerateRandom", api->ccGenerateRandom);
  (void)lib.symbol("ccGetRemainderFromGEM", api->ccGetRemainderFromGEM);
  (void)lib.symbol("ccHashInit", api->ccHashInit);
  (void)lib.symbol("ccHashUpdate", api->ccHashUpdate);
  (void)lib.symbol("ccHashFinish", api->ccHashFinish);
  (void)lib.symbol("ccStringHash", api->ccStringHash);
  (void)lib.symbol("ccMemoryHash", api->ccMemoryHash);
  (void)lib.symbol("ccFileHash", api->ccFileHash);
  (void)lib.symbol("ccEncodeBytes", api->ccEncodeBytes);
  (void)lib.symbol("ccDecodeBytes", api->ccDecodeBytes);
  (void)lib.symbol("cc25519NewKey", api->cc25519NewKey);
  (void)lib.symbol("cc25519Encrypt", api->cc25519Encrypt);
  (void)lib.symbol("cc25519Decrypt", api->cc25519Decrypt);
  (void)lib.symbol("cc25519Get", api->cc25519Get);
  (void)lib.symbol("ccGenerateRSAKey", api->ccGenerateRSAKey);
  (void)lib.symbol("ccRSAEncrypt", api->ccRSAEncrypt);
  (void)lib.symbol("ccRSADecrypt", api->ccRSADecrypt);
  (void)lib.symbol("ccRSASign", api->ccRSASign);
  (void)lib.symbol("ccRSAVerify", api->ccRSAVerify);
  // Published tables stay valid for the rest of the process, and so does the library.
  api->handle = lib.release();
  // The table is filled and owned by the list before its address is published. The release store
  // pairs with the acquire loads, so a thread that sees the pointer also sees the entries.
  tables().push_back(std::move(api));
  loaded.store(tables().back().get(), std::memory_order_release);
  return 1;
}

const KelvoxApi* kelvoxApi() {
  const KelvoxApi* api = loaded.load(std::memory_order_acquire);
  if (api) return api;
  if (!InitCryptoDLL()) return nullptr;
  // Read afresh, since InitCryptoDLL returns only 1 or 0. A setCryptoLibraryName call in between
  // can make this null, so callers test the result.
  return loaded.load(std::memory_order_acquire);
}

void setCryptoLibraryName(const std::string& nameOrPath) {
  std::lock_guard<std::mutex> lock(loadMutex);
  libraryName = nameOrPath;
  // Only the pointer is cleared: the next kelvoxApi() call loads under the new name, while threads
  // that hold the old table can go on using it.
  loaded.store(nullptr, std::memory_order_release);
}

std::string cryptoLibraryName() {
  std::lock_guard<std::mutex> lock(loadMutex);
  return libraryName;
}

std::string getCryptoError() {
  // Reads loaded directly instead of calling kelvoxApi(), so asking for an error text never starts
  // a load.
  const KelvoxApi* api = loaded.load(std::memory_order_acquire);
  if (!api || !api->ccGetError) return "";
  const char* text = api->ccGetError();
  if (!text) return "";
  // At most 512 bytes are looked at, so a text without a closing zero does not make the read run
  // on.
  return trimmed(std::string(text, strnlen(text, 512)));
}

std::string cryptoCodeText(int64_t code) {
  std::string text = getErrorMessage(code);
  return text.empty() ? "code " + std::to_string(code) : text;
}

std::string cryptoFailureText(const char* message, int64_t code) {
  // With no text known for code 99 and none from the library, "cc_HashInit error code: " becomes
  // "cc_HashInit error code: code 99 []".
  return std::string(message) + cryptoCodeText(code) + " [" + getCryptoError() + "]";
}

// Cuts at the first zero byte: a 4-byte buffer holding "ab" and two zeros gives "ab". It suits
// text results only; binary output has to keep the buffer's own size, as kelvox_CipherBytes does.
std::string textOf(const std::string& buffer) { return std::string(buffer.c_str()); }

int64_t kelvox_CipherBytes(int64_t doEncrypt, const std::string& algorithm, const void* data, int64_t length,
                           const std::string& keyHex, std::string* out, int64_t* outLength, const std::string& ivHex,
                           int64_t padScheme, int64_t encoding) {
  const KelvoxApi* api = kelvoxApi();
  if (!api || !api->ccEncryptBytes || !api->ccDecryptBytes) return CRYPTO_NOT_LOADED;
  VLOG(LL_VERB, "Doencrypt: " + std::to_string(doEncrypt) + " Algorithm: " + algorithm +
                    " padScheme: " + std::to_string(padScheme) + " Key: " + redactSecret(keyHex));
  auto fn = doEncrypt ? api->ccEncryptBytes : api->ccDecryptBytes;
  const char* message = doEncrypt ? "cc_EncryptBytes error code: " : "cc_DecryptBytes error code: ";
  std::string buffer;
  SizedCall r = callSized(
      [&](char* o, int64_t* len) {
        return fn(algorithm.c_str(), data, length, keyHex.c_str(), o, len, padScheme, encoding, ivHex.c_str());
      },
      &buffer);
  // Stage 3 is a failed allocation on this side, so the log gives the wanted size and not the
  // library's error text. It must be tested before the general case, which would catch it too.
  if (r.stage == 3) {
    VLOG(LL_CRIT, "Failed allocating " + std::to_string(r.length) + " bytes");
    return r.code;
  }
  if (r.code) {
    VLOG(LL_CRIT, cryptoFailureText(message, r.code));
    return r.code;
  }
  // The size is taken before the buffer is moved away. Both outputs may be null, and neither is
  // touched on failure.
  if (outLength) *outLength = static_cast<int64_t>(buffer.size());
  if (out) *out = std::move(buffer);
  return 0;
}

// Works on bytes with a known length, with padding scheme 1 and hex encoding fixed.
// ReadIdentityFile relies on the decrypted result being hex digits as well, and decodes them
// itself.
std::string CipherUtf8String(int64_t doEncrypt, const std::string& algorithm, const std::string& text,
                             const std::string& keyHex, int64_t* error, const std::string& ivHex) {
  std::string block;
  int64_t len = 0;
  int64_t rc = kelvox_CipherBytes(doEncrypt, algorithm, text.data(), static_cast<int64_t>(text.size()), keyHex,
                                  &block, &len, ivHex, 1, ENC_HEX);
  setErrorCode(error, rc);
  return rc ? std::string() : textOf(block);
}

std::string DecryptUtf8String(const std::string& algorithm, const std::string& cipherHex, const std::string& keyHex,
                              int64_t* error, const std::string& ivHex) {
  return CipherUtf8String(0, algorithm, cipherHex, keyHex, error, ivHex);
}

std::string kelvox_CipherString(int64_t doEncrypt, const std::string& algorithm, const std::string& source,
                                const std::string& keyHex, int64_t padScheme, const std::string& ivHex,
                                int64_t* error) {
  // Empty input succeeds without loading the library. An empty result can therefore mean success
  // or failure, and only *error tells them apart.
  if (source.empty()) {
    setErrorCode(error, 0);
    return "";
  }
  const KelvoxApi* api = kelvoxApi();
  // Both directions are required even though one is used, so a library with half the pair is
  // refused for either.
  if (!api || !api->ccEncryptString || !api->ccDecryptString) {
    setErrorCode(error, CRYPTO_NOT_LOADED);
    return "";
  }
  VLOG(LL_VERB, std::string(doEncrypt ? "Encrypt -" : "Decrypt -") + " Algorithm: " + algorithm +
                    " padScheme: " + std::to_string(padScheme) + ", Key:" + redactSecret(keyHex) +
                    ", hexIV:" + redactSecret(ivHex) + " Source: " + redactSecret(source));
  auto fn = doEncrypt ? api->ccEncryptString : api->ccDecryptString;
  const char* message = doEncrypt ? "cc_EncryptString error code: " : "cc_DecryptString error code: ";
  std::string buffer;
  SizedCall r = callSized(
      [&](char* o, int64_t* len) {
        return fn(algorithm.c_str(), source.c_str(), keyHex.c_str(), o, len, padScheme, ivHex.c_str());
      },
      &buffer);
  if (r.code) {
    VLOG(LL_CRIT, cryptoFailureText(message, r.code));
    setErrorCode(error, r.code);
    return "";
  }
  setErrorCode(error, 0);
  return textOf(buffer);
}

std::string EncryptString(const std::string& algorithm, const std::string& plainText, const std::string& keyHex,
                          int64_t* error, const std::string& ivHex) {
  return kelvox_CipherString(1, algorithm, plainText, keyHex, 1, ivHex, error);
}

std::string DecryptString(const std::string& algorithm, const std::string& cipherHex, const std::string& keyHex,
                          int64_t* error, const std::string& ivHex) {
  return kelvox_CipherString(0, algorithm, cipherHex, keyHex, 1, ivHex, error);
}

// Unlike the string functions, the returned text is the error message, and "" means success; the
// code goes to *error as well.
std::string kelvox_CipherFile(int64_t doEncrypt, const std::string& algorithm, const std::string& sourcePath,
                              const std::string& keyHex, const std::string& destPath, int64_t padScheme,
                              const std::string& ivHex, int64_t* error) {
  const KelvoxApi* api = kelvoxApi();
  if (!api || !api->ccEncryptFile || !api->ccDecryptFile) {
    setErrorCode(error, CRYPTO_NOT_LOADED);
    return cryptoCodeText(CRYPTO_NOT_LOADED);
  }
  VLOG(LL_VERB, std::string(doEncrypt ? "Encrypt -" : "Decrypt -") + " Algorithm: " + algorithm +
                    " padScheme: " + std::to_string(padScheme) + " srcFile:" + sourcePath + ", destFile:" + destPath +
                    ", hexKey:" + redactSecret(keyHex) + ", hexIV:" + redactSecret(ivHex));
  auto fn = doEncrypt ? api->ccEncryptFile : api->ccDecryptFile;
  int64_t rc = fn(algorithm.c_str(), sourcePath.c_str(), keyHex.c_str(), destPath.c_str(), padScheme, ivHex.c_str());
  setErrorCode(error, rc);
  if (rc == 0) return "";
  // Fetched right after the failed call, before a later library call can change it.
  std::string text = getCryptoError();
  if (text.empty()) text = cryptoCodeText(rc);  // "" would read as success
  VLOG(LL_CRIT, std::string(doEncrypt ? "cc_EncryptFile error: " : "cc_DecryptFile error: ") + text);
  return text;
}

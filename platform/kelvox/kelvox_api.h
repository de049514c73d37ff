// The C entry points of libkelvox.so, the crypto library that the client opens by name.
//
// Rules shared by every entry point:
// - Every call returns int64_t: 0 success, 68 "size query / buffer too small"
//   (the needed size is stored in *outLen), 77 an invalid parameter, other
//   codes for the failures below. Only ccGetError returns a text.
// - Texts are NUL-terminated UTF-8; output sizes count the NUL of a text.
// - A size query (out == NULL) answers 68 with the size and does none of the
//   work and consumes no state (a hash handle survives it).
// - Encodings: 20 upper-case hex; 21 z-base-32 (most significant bit first,
//   last group padded with zero bits).
// - Padding: PKCS#7 for pad schemes 1 and 2.
// - The last error text is kept per thread.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
#define KELVOX_API extern "C" __attribute__((visibility("default")))
#else
#define KELVOX_API __attribute__((visibility("default")))
#endif

enum {
  KX_OK = 0,
  KX_BAD_DATA = 63,       // ciphertext damaged or wrong key (padding does not check)
  KX_SIZE = 68,           // size query answered, or the buffer is too small
  KX_OPEN_FAILED = 69,    // a source file cannot be opened or read
  KX_CREATE_FAILED = 70,  // a destination file cannot be created
  KX_INVALID = 77,        // a parameter out of range
  KX_BAD_SIGNATURE = 81,  // a signature that does not verify
  KX_WRITE_FAILED = 85,   // a destination cannot be written (disk full)
  KX_FAILED = 99          // an internal failure of the underlying library
};

enum { KX_ENC_HEX = 20, KX_ENC_ZBASE32 = 21 };

KELVOX_API const char* ccGetError(void);

KELVOX_API int64_t ccEncryptFile(const char* alg, const char* srcPath, const char* keyHex,
                                 const char* dstPath, int64_t padScheme, const char* ivHex);
KELVOX_API int64_t ccDecryptFile(const char* alg, const char* srcPath, const char* keyHex,
                                 const char* dstPath, int64_t padScheme, const char* ivHex);

KELVOX_API int64_t ccEncryptBytes(const char* alg, const void* data, int64_t len, const char* keyHex,
                                  char* out, int64_t* outLen, int64_t padScheme, int64_t encoding,
                                  const char* ivHex);
KELVOX_API int64_t ccDecryptBytes(const char* alg, const void* data, int64_t len, const char* keyHex,
                                  char* out, int64_t* outLen, int64_t padScheme, int64_t encoding,
                                  const char* ivHex);

KELVOX_API int64_t ccEncryptString(const char* alg, const char* text, const char* keyHex, char* out,
                                   int64_t* outLen, int64_t padScheme, const char* ivHex);
KELVOX_API int64_t ccDecryptString(const char* alg, const char* cipherHex, const char* keyHex, char* out,
                                   int64_t* outLen, int64_t padScheme, const char* ivHex);

KELVOX_API int64_t ccGenerateRandom(int64_t count, int64_t encoding, char* out, int64_t* outLen);

KELVOX_API int64_t ccGetRemainderFromGEM(const char* baseH, const char* expH, const char* modH, char* out,
                                         int64_t* outLen);

KELVOX_API int64_t ccHashInit(const char* alg, int64_t* handle);
KELVOX_API int64_t ccHashUpdate(int64_t handle, const void* data, int64_t len);
KELVOX_API int64_t ccHashFinish(int64_t handle, int64_t encoding, char* out, int64_t* outLen);
KELVOX_API int64_t ccStringHash(const char* text, const char* alg, int64_t encoding, char* out,
                                int64_t* outLen);
KELVOX_API int64_t ccMemoryHash(const void* data, int64_t len, const char* alg, int64_t encoding, char* out,
                                int64_t* outLen);
KELVOX_API int64_t ccFileHash(const char* path, const char* alg, int64_t encoding, char* out,
                              int64_t* outLen);

KELVOX_API int64_t ccEncodeBytes(const void* data, int64_t len, int64_t encoding, char* out,
                                 int64_t* outLen);
KELVOX_API int64_t ccDecodeBytes(const char* text, int64_t encoding, void* out, int64_t* outLen);

KELVOX_API int64_t ccRSAEncrypt(const char* messageHex, const char* publicKeyHex, char* out,
                                int64_t* outLen);
KELVOX_API int64_t ccRSASign(const char* privateKeyHex, const char* message, char* out, int64_t* outLen);
KELVOX_API int64_t ccRSAVerify(const char* publicKeyHex, const char* message, const char* signatureHex);

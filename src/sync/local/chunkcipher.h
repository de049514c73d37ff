// Turns a plain file into a folder of numbered, encrypted chunk files named by their SHA-1, and back.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/chunkfiles.h"

// Result codes of this module.
enum ChunkCipherResult : int64_t {
  CC_OK = 0,
  CC_NO_MEMORY = 68,     // the copy buffer cannot be allocated
  CC_CANNOT_READ = 69,   // a file or the chunk folder cannot be opened or read
  CC_SHORT_IO = 73,      // a read or write moved fewer bytes than asked
  CC_INVALID = 77,       // missing argument, missing source, or the chunk folder is not a folder
  CC_CANNOT_WRITE = 85,  // a file cannot be created, or a chunk cannot take its final name
  CC_QUIT = 98,          // the program is quitting (encryption only)
  // any other code: the crypto library's
};

// A read or write step of ioCopy: (context, buffer, count, flags) -> bytes moved.
using IoProc = int64_t (*)(void* context, void* buffer, int64_t count, int64_t flags);

// Copies exactly `length` bytes from one stream to another through one buffer
// of min(length, bufferSize) bytes. 0, 68 (no buffer) or 73 (a step moved
// fewer bytes than asked); failures are logged with `label` in front.
[[nodiscard]] int64_t ioCopy(IoProc read, void* readContext, IoProc write, void* writeContext, int64_t length,
                             int64_t bufferSize, const std::string& label, int64_t flags);
// The steps of ioCopy on an open file: the context points to its descriptor
// (an int). They loop over partial transfers and EINTR, so a short count means
// the end of the file or an error. `flags` is ignored.
int64_t ioReadFile(void* context, void* buffer, int64_t count, int64_t flags);
int64_t ioWriteFile(void* context, void* buffer, int64_t count, int64_t flags);

// One whole-file call of the crypto library's file cipher with pad scheme 2.
// "" with *result 0 on success, else the library's error text with its code.
std::string cipherFileEncrypt(const std::string& algorithm, const std::string& source, const std::string& keyHex,
                              const std::string& destination, int64_t* result, const std::string& ivHex);
std::string cipherFileDecrypt(const std::string& algorithm, const std::string& source, const std::string& keyHex,
                              const std::string& destination, int64_t* result, const std::string& ivHex);


// Encrypts `source` as chunks of CHUNK_SIZE plain bytes, each with "cbc-aes-256"
// under the key and IV (hex), into `chunkFolder` (made 0700 when missing) as
// "<n>_<SHA-1 of the encrypted chunk>" for n = 1 .. chunkCountOf(size). The
// plain bytes of a chunk reach the library through a pipe that a thread feeds
// straight from the source's pages (never a copy of them in a file); a second
// thread hashes and writes each chunk as the library encrypts it. Stops with
// 98 when the quit flag is set after any chunk. On any failure the chunk
// folder is deleted.
[[nodiscard]] int64_t encryptToChunks(const std::string& source, const std::string& chunkFolder,
                                      const std::string& keyHex, const std::string& ivHex);

// Encrypts chunks `first` .. chunkCountOf(size) of `source`, which must hold
// exactly `size` bytes, into `chunkFolder` as encryptToChunks names them (the
// same key, IV and bytes give the same chunk and name again). After chunk n
// took its final name the chunk-done hook runs, then `made` (when given) with
// n and the chunk's file name; false from it stops the encryption with 98, as
// the quit flag does. The folder is left as it is on failure.
// With `ready` the source may still be being written from its start on (up to
// `size` bytes): before a chunk is read, `ready` is called with the offset
// its bytes end at and returns once the source holds them, or false to stop
// with 98.
[[nodiscard]] int64_t encryptChunksFrom(const std::string& source, const std::string& chunkFolder,
                                        const std::string& keyHex, const std::string& ivHex, int64_t first,
                                        int64_t size,
                                        const std::function<bool(int64_t n, const std::string& name)>& made,
                                        const std::function<bool(int64_t end)>& ready = {});

// What decryptFromChunks wrote, learnt while writing it.
struct PlainDigest {
  int64_t size = 0;
  std::string sha1;  // lower-case hex
};

// Decrypts the chunk files 1, 2, ... of `chunkFolder` in order into `output`
// (created or emptied, mode 0600); the first missing number ends the file, an
// empty chunk file is skipped. On failure the output is deleted; the chunk
// files always stay. With `digest` the size and SHA-1 of the written plain
// bytes are handed back on success.
// The library decrypts on the calling thread into a pipe; a second thread
// writes the plain bytes as they come and a third hashes the pieces written,
// so that only a few pieces of plain bytes are held at any time, whatever the
// size of the file.
[[nodiscard]] int64_t decryptFromChunks(const std::string& chunkFolder, const std::string& output,
                                        const std::string& keyHex, const std::string& algorithm,
                                        const std::string& ivHex, PlainDigest* digest = nullptr);

// Test hook: called by encryptToChunks with the chunk number after each chunk
// took its final name, before the quit flag is looked at. Empty removes it.
void setChunkDoneHook(std::function<void(int64_t n)> hook);

// Test hook: with true the chunk cipher works as where /proc gives no path to
// its own descriptors: a chunk's plain bytes go through files in the chunk
// folder ("<n>_.dec", "<n>_<h>.dec") and the chunk files are hashed by name.
void setChunkCipherWithoutProc(bool on);

// Test hook: with true the plain bytes of each chunk go into the library's
// pipe through a buffer, as where the source's file system cannot splice.
void setChunkCipherWithoutSplice(bool on);

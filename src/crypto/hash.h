// SHA-1 and SHA-256 digests of texts, memory and files, and running hashes, through libkelvox.so.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

// Digest of the text's UTF-8 bytes in `encoding` (20 hex, 21 z-base-32); ""
// on failure with the code in *error. Algorithm names: "sha-1", "sha-256"
// (matched without regard to case).
std::string HashOfString(const std::string& text, const std::string& algorithm, int64_t* error = nullptr,
                         int64_t encoding = 20);
std::string HashOfMemory(const void* data, int64_t length, const std::string& algorithm, int64_t* error = nullptr,
                         int64_t encoding = 20);
// Hex digest of the text's UTF-8 bytes through HashOfMemory; "" on failure, no code.
std::string HashOfUtf8String(const std::string& algorithm, const std::string& text);
// Digest of the file's bytes, read by the library.
std::string HashOfFile(const std::string& path, const std::string& algorithm, int64_t* error = nullptr,
                       int64_t encoding = 20);

// Running hash: a handle (0 on failure, code in *error), bytes added, digest.
// The handle belongs to the thread that made it and ends with HashFinish.
int64_t HashInit(const std::string& algorithm, int64_t* error = nullptr);
[[nodiscard]] int64_t HashUpdate(int64_t handle, const void* data, int64_t length);
std::string HashFinish(int64_t handle, int64_t* error = nullptr, int64_t encoding = 20);

// The lower-case hex SHA-1 of a regular file's content; "" for a missing path,
// a folder or anything else that is not a regular file. Without `absolute` the
// path is a box path below the setting boxRoot ("" when it is not a valid
// box path).
std::string getFileChkSum(const std::string& path, bool absolute);
// The same digest of an open regular file of `size` bytes, read from where its
// offset stands; "" when a read fails (logged with `shownPath`) or, quietly,
// once *stop is set.
std::string fdChkSum(int fd, int64_t size, const std::string& shownPath, const std::atomic<bool>* stop = nullptr);
// The one way checksum texts are compared: hex digits without regard to
// letter case (peers may write upper case, and rows stored before pulled
// checksums were kept in lower case still hold theirs).
bool sameChkSum(std::string_view a, std::string_view b);
// A checksum text as this client stores it: lower-case hex, as getFileChkSum gives.
std::string storedChkSum(std::string_view sum);
// How many file contents getFileChkSum has hashed since the program started
// (tests and benchmarks check that unchanged files are never read).
int64_t fileChkSumCount();

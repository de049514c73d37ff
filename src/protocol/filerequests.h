// The box requests that move file content: announcing a new file, posting a new version with its chunks, and downloading one chunk.
#pragma once
#include <cstdint>
#include <string>

struct BoxCredentials;  // store/boxcreds.h

// The plain bytes of every chunk but the last.
inline constexpr int64_t CHUNK_SIZE = 5242879;

// The largest chunk as the provider stores it (encrypted), and what a chunk
// download may bring at most: that and room for the chunk's own header lines.
inline constexpr int64_t CHUNK_MAX_ENCRYPTED = 5242880;
inline constexpr int64_t CHUNK_DOWNLOAD_MAX = CHUNK_MAX_ENCRYPTED + 4096;
// The number of chunks of a version of `size` plain bytes: size / CHUNK_SIZE + 1
// (an empty file has one empty chunk).
int64_t chunkCountOf(int64_t size);

// Announces a new file or folder (its name is encrypted under the box key with
// a fresh IV). Returns the provider's object name, or "" with the code in
// `error`: 99 broken credentials, the crypto code when the name cannot be
// encrypted (nothing is sent), 58 no connection, 59 a broken answer or an
// unusable object name in it, else the provider's code.
std::string postNewFile(const BoxCredentials& creds, const std::string& name, int64_t perms, int64_t& error);

// Posts a new version with its first chunk, the entry "1_<SHA-1>" of
// uploadDir (ending with "/"). Returns the version's object name, or "" with
// the code in `error` (99 broken credentials, 69 no first chunk, 58, 59, the
// provider's code). The first chunk file is deleted only once the provider
// has accepted it, so a failed post can be repeated with the same chunks.
std::string postUpdateFile(const BoxCredentials& creds, int64_t nodeId, int64_t fileId, const std::string& parent,
                           int64_t size, const std::string& modDate, const std::string& chkSum,
                           const std::string& uploadDir, const std::string& cipher, int64_t& error);

// The request texts those two posts send along with their chunk file: a new
// version with its first chunk, and a later chunk of a version object.
std::string updateFileRequestText(const BoxCredentials& creds, int64_t nodeId, int64_t fileId,
                                  const std::string& parent, int64_t size, const std::string& modDate,
                                  const std::string& chkSum, const std::string& chunk, const std::string& cipher);
std::string chunkRequestText(const BoxCredentials& creds, const std::string& objectName, const std::string& chunk);

// Posts the chunk file `chunk` ("<n>_<SHA-1>") of uploadDir (ending with "/")
// for the version object, deleting it once the provider accepted it (an
// answer 98 counts as accepted). 0; 58 no connection; else the code of the
// refusal (logged). The caller has checked the credentials and the object name.
[[nodiscard]] int64_t postChunk(const BoxCredentials& creds, const std::string& objectName,
                                const std::string& uploadDir, const std::string& chunk);

// Posts the remaining chunks of a version from uploadDir, in order, deleting
// each chunk file once the provider accepted it (an answer 98 counts as
// accepted). Every chunk present is posted, up to the highest number in the
// folder, even when `size` (plain bytes) gives fewer; when `size` gives more,
// the missing last chunks count as a gap. Chunks that are already gone from
// the front were posted before and are skipped. 0 when every chunk went through (the folder is then deleted
// when no chunk file is left); 99 broken credentials; 77 an unusable object
// name; 69 the folder cannot be listed or a chunk is missing after the first
// one present or at the end (nothing is posted then); 98 the program is quitting; else the
// code of the refused chunk (47 included), once, at the first refusal. On
// every non-zero result the folder and the unsent chunks stay.
[[nodiscard]] int64_t postChunks(const BoxCredentials& creds, const std::string& objectName,
                                 const std::string& uploadDir, int64_t size);

// Downloads chunk `chunkNum` (from 1) of the version object into the folder
// downloads/<objectName>/ of the data folder, throttled by the setting
// "speedDownload", and keeps it as "<chunkNum>_<Check-Sum>" when the reply's
// "Check-Sum" header equals the SHA-1 of the bytes. 0 stored; 99 broken
// credentials; 77 an unusable object name (nothing created); 58 nothing
// received; 59 no or a wrong checksum; 70 the chunk cannot take its final
// name; else the code of the provider's failure object (0 counting as 99).
// On every result but 0 and 58 no file of that chunk is left.
// `providerRefused`, when given, tells whose word the result is: true only
// when the provider answered with a failure object carrying its own non-zero
// "code" (which may be any number, 99 and 77 too); false for a stored chunk,
// a failure here, nothing or a broken answer received, and a failure object
// whose "code" is 0 or missing.
[[nodiscard]] int64_t postFileRequest(const BoxCredentials& creds, const std::string& objectName, int64_t chunkNum,
                                      bool* providerRefused = nullptr);

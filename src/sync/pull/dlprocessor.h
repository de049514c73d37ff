// The download of one version: room check, marks, chunk requests, decryption into the object store, then placement.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

struct dlRequest;
struct BoxCredentials;
struct PlainDigest;

// Fetches, checks and places the version the request names. 0 when processed
// or nothing was to be done, else the code of the failing step. May set
// 0x800000 in request.perms when the file was found deleted.
int64_t dlProcessor(dlRequest& request);

// Fetches the chunks 1 .. count of objectName into chunkFolder (ending in "/")
// that are not there yet. A chunk counts as present only under its verified
// name "<n>_<SHA-1>"; the last one present before a missing one is checked
// again against its name. Unless cacheOnly, every third chunk first checks
// that the file still exists: when not, 0x800000 goes into *perms, the chunk
// folder is deleted and 0 returned; and that it is still subscribed: when not,
// the chunk folder is deleted and 73 returned. A chunk the provider refused
// with its own code is not asked for again until a pause has passed (10 s after the first
// refusal, doubling with each further one up to 10 min); until then its last
// refusal's code is returned. 0, 73, 98 (quitting) or the chunk request's code.
int64_t dlFetchChunks(const BoxCredentials& creds, const std::string& chunkFolder, const std::string& objectName,
                      int64_t count, uint8_t cacheOnly, int64_t* perms);

// Decrypts the chunk folder into the object store: first into the chunk
// folder, then renamed to objectPath once complete, so the store never holds
// half an object. The size and SHA-1 of the plain bytes go into *digest. 0;
// 59 when the chunks cannot be decrypted (the corrupt path is the caller's);
// else the I/O error's code (the chunk folder stays).
int64_t dlDecryptObject(const std::string& chunkFolder, const std::string& objectPath, const std::string& keyHex,
                        const std::string& recipe, PlainDigest* digest);

// Test hook for the free space of the box root: (folder, &free) -> 0 or 77. Empty restores the real one.
void setDownloadSpaceHook(std::function<int64_t(const std::string&, int64_t*)> hook);

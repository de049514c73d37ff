#include "protocol/filerequests.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "core/chunkfiles.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/crashpoint.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "net/http.h"
#include "protocol/boxrequest.h"
#include "protocol/proto.h"
#include "sdk/session.h"
#include "store/boxcreds.h"

namespace {

// The object name of a reply, refused when it could not be used as a folder
// or file name of its own.
std::string objectNameOf(const Json* reply, int64_t& code) {
  std::string name = jsonGetString(reply, "objectName", "");
  if (!isValidObjectName(name)) {
    VLOG(LL_CRIT, "The provider's reply names an unusable object [" + name.substr(0, 200) + "]");
    code = PROTO_BAD_REPLY;
    return "";
  }
  return name;
}

}  // namespace

int64_t chunkCountOf(int64_t size) { return (size < 0 ? 0 : size) / CHUNK_SIZE + 1; }

std::string postNewFile(const BoxCredentials& creds, const std::string& name, int64_t perms, int64_t& error) {
  if ((error = verifyBoxCreds(creds)) != 0) return "";
  std::string iv, recipe, encrypted;
  if ((error = newCipherRecipe(iv, recipe)) != 0 || (error = encryptBoxValue(name, creds.boxKey, iv, encrypted)) != 0)
    return "";

  BoxRequest request = boxRequestBase(creds, "push");
  request["dataType"] = "newFile";
  request["name"] = encrypted;
  request["perms"] = perms;
  request["cipher"] = recipe;
  JsonDoc reply = postToBox(creds.boxId, creds.providerUrl, composeBoxRequest(request), "");
  int64_t code = lastBoxError();
  std::string objectName;
  if (code != PROTO_NO_CONNECTION) {
    if (!reply) {
      VLOG(LL_CRIT, "Failed to post file " + name + ". Ec:" + std::to_string(code) + " " + lastBoxErrorText());
    } else if (code == 0) {
      objectName = objectNameOf(reply.get(), code);
    }
  }
  error = code;
  return objectName;
}

std::string postUpdateFile(const BoxCredentials& creds, int64_t nodeId, int64_t fileId, const std::string& parent,
                           int64_t size, const std::string& modDate, const std::string& chkSum,
                           const std::string& uploadDir, const std::string& cipher, int64_t& error) {
  if ((error = verifyBoxCreds(creds)) != 0) return "";
  const std::string chunk = findChunkFile(uploadDir, 1);
  if (chunk.empty()) {
    VLOG(LL_CRIT, "Failed to file 1_* in " + uploadDir);
    error = PROTO_NO_FILE;
    return "";
  }

  JsonDoc reply = postToBox(creds.boxId, creds.providerUrl,
                            updateFileRequestText(creds, nodeId, fileId, parent, size, modDate, chkSum, chunk, cipher),
                            uploadDir + chunk);
  int64_t code = lastBoxError();
  std::string objectName;
  if (code != PROTO_NO_CONNECTION) {
    if (!reply) {
      VLOG(LL_CRIT, "Failed to update file " + chunk + ". Ec:" + std::to_string(code) + " " + lastBoxErrorText());
    } else if (code == 0) {
      objectName = objectNameOf(reply.get(), code);
    }
  }
  // Only a chunk the provider has taken may go; any failure posts it again.
  if (!objectName.empty()) (void)whackFile(uploadDir + chunk);
  VLOG(LL_VERB, "ec:" + std::to_string(code) + " objectName:" + objectName);
  error = code;
  return objectName;
}

std::string updateFileRequestText(const BoxCredentials& creds, int64_t nodeId, int64_t fileId,
                                  const std::string& parent, int64_t size, const std::string& modDate,
                                  const std::string& chkSum, const std::string& chunk, const std::string& cipher) {
  BoxRequest request = boxRequestBase(creds, "push");
  request["dataType"] = "updateFile";
  request["nodeId"] = nodeId;
  request["fileId"] = fileId;
  request["parent"] = parent;
  request["modDate"] = modDate;
  request["size"] = std::to_string(size);
  request["chkSum"] = chkSum;
  request["chunkName"] = chunk;
  request["cipher"] = cipher;
  return composeBoxRequest(request);
}

std::string chunkRequestText(const BoxCredentials& creds, const std::string& objectName, const std::string& chunk) {
  BoxRequest request = boxRequestBase(creds, "push");
  request["dataType"] = "fileChunk";
  request["objectName"] = objectName;
  request["chunkName"] = chunk;
  return composeBoxRequest(request);
}

int64_t postChunk(const BoxCredentials& creds, const std::string& objectName, const std::string& uploadDir,
                  const std::string& chunk) {
  JsonDoc reply = postToBox(creds.boxId, creds.providerUrl, chunkRequestText(creds, objectName, chunk),
                            uploadDir + chunk);
  const int64_t code = lastBoxError();
  if (code == PROTO_NO_CONNECTION) return code;
  if (code != 0 && code != PROTO_QUITTING) {
    VLOG(LL_CRIT, "Failed to upload chunk " + chunk + " of objectName " + objectName + ". Ec:" +
                      std::to_string(code) + " " + lastBoxErrorText());
    return code;
  }
  // 98: the provider has this chunk already (a resumed post).
  (void)whackFile(uploadDir + chunk);
  return 0;
}

int64_t postChunks(const BoxCredentials& creds, const std::string& objectName, const std::string& uploadDir,
                   int64_t size) {
  if (int64_t rc = verifyBoxCreds(creds); rc != 0) return rc;
  if (!isValidObjectName(objectName)) {
    VLOG(LL_CRIT, "Refusing to post chunks of the object [" + objectName.substr(0, 200) + "]");
    return PROTO_INVALID;
  }
  // What is on disk decides, not the size the caller believes: a size that is
  // too small must not leave chunks unsent while the folder is deleted, and a
  // chunk number is never searched for beyond the highest one present.
  std::optional<std::map<int64_t, std::string>> present = listChunkFiles(uploadDir);
  if (!present) {
    VLOG(LL_CRIT, "Failed to list " + uploadDir);
    return PROTO_NO_FILE;
  }
  const int64_t count = chunkCountOf(size);
  if (!present->empty() && present->rbegin()->first > count)
    VLOG(LL_WARN, "The upload folder " + uploadDir + " holds chunk " + std::to_string(present->rbegin()->first) +
                      " of a version of " + std::to_string(count) + " chunks; every chunk present is posted");
  // Chunks at the front that are gone were posted before; a gap after the
  // first one present cannot heal by trying again, so nothing is posted and
  // the folder stays as it is for a look by hand.
  int64_t expected = present->empty() ? 0 : present->begin()->first;
  for (const auto& [n, name] : *present) {
    if (n != expected) {
      VLOG(LL_CRIT, "Chunk " + std::to_string(expected) + " is missing in " + uploadDir + " before chunk " +
                        std::to_string(n));
      return PROTO_NO_FILE;
    }
    ++expected;
  }
  const int64_t last = present->empty() ? 0 : present->rbegin()->first;
  // The last chunks of the version gone while earlier ones wait is a gap too:
  // posting the rest would leave the provider an incomplete version.
  if (!present->empty() && last < count) {
    VLOG(LL_CRIT, "Chunk " + std::to_string(last + 1) + " of " + std::to_string(count) + " is missing in " +
                      uploadDir);
    return PROTO_NO_FILE;
  }
  for (const auto& [n, chunk] : *present) {
    // 47 (the box is full) included: the chunk was not taken, and the rest
    // would meet the same answer. One refusal per attempt; the caller
    // decides when to try again.
    if (int64_t code = postChunk(creds, objectName, uploadDir, chunk); code != 0) return code;
    if (appState.quitFlag && n < last) return PROTO_QUITTING;
  }
  if (present->empty()) VLOG(LL_VERB, "Removing stale upload dir " + uploadDir);
  // The folder goes only when no chunk is left in it (a chunk that arrived
  // meanwhile is posted by the next attempt).
  std::optional<std::map<int64_t, std::string>> left = listChunkFiles(uploadDir);
  if (left && left->empty()) (void)whackFile(uploadDir);
  return 0;
}

int64_t postFileRequest(const BoxCredentials& creds, const std::string& objectName, int64_t chunkNum,
                        bool* providerRefused) {
  if (providerRefused) *providerRefused = false;
  if (int64_t rc = verifyBoxCreds(creds); rc != 0) return rc;
  const std::string downloads = dataPaths().downloads;
  if (!isValidObjectName(objectName) || chunkNum < 1 || downloads.empty()) {
    VLOG(LL_CRIT, "Refusing to download chunk " + std::to_string(chunkNum) + " of the object [" +
                      objectName.substr(0, 200) + "]");
    return PROTO_INVALID;
  }
  BoxRequest request = boxRequestBase(creds, "requestFile");
  request["objectName"] = objectName;
  request["chunkNum"] = chunkNum;
  const std::string fields = composeBoxRequest(request);
  const std::string url = creds.providerUrl + "/box.php";
  const std::string folder = downloads + objectName;
  const std::string chunkPath = folder + "/" + std::to_string(chunkNum) + "_";
  (void)mkDir(folder, false, 0);

  HttpRequest http;
  std::shared_ptr<const CurlContext> ctx = getCurlCtx();
  CURL_InitRequest(url, &http, ctx.get());
  http.fields["data"] = FormField{fields, 0, {}};
  http.outFile = chunkPath;
  http.maxSpeed = speedLimitOf("speedDownload");
  // A server that streams without end must not fill the disk.
  http.maxBytes = CHUNK_DOWNLOAD_MAX;
  if (isLogLevel(LL_VERB))
    VLOG(LL_VERB, "target:" + chunkPath + " url:" + url + " request:" + maskedRequestText(fields));

  const int64_t start = timerMs();
  (void)CURL_doRequest(&http);
  const int64_t elapsed = timerMs() - start;
  // A transfer faster than the clock's step is rated as one millisecond.
  VLOG(LL_VERB, "Downloaded " + std::to_string(http.bytesWritten) + " bytes at rate " +
                    std::to_string(http.bytesWritten / (elapsed > 0 ? elapsed : 1)) + "kB/s");
  // Before the empty-body test: a body dropped at the cap leaves nothing written.
  if (http.overCap) {
    VLOG(LL_CRIT, "The reply for chunk " + std::to_string(chunkNum) + " of " + objectName +
                      " went past the largest chunk; nothing is kept");
    (void)whackFile(chunkPath);
    return PROTO_BAD_REPLY;
  }
  if (http.bytesWritten <= 0) return PROTO_NO_CONNECTION;

  std::string expected;
  for (const HttpHeader& h : http.headers) {
    VLOG(LL_VERB, "header " + h.name + ": " + h.value);
    // Header names are case-insensitive (an HTTP/2 server sends them in
    // lower case), and so are the hex digits of the value.
    if (equalsIgnoreCase(h.name, "Check-Sum")) expected = Trim(h.value);
  }
  std::string actual;
  if (!expected.empty()) actual = HashOfFile(chunkPath, "sha-1");

  if (!expected.empty() && !actual.empty() && equalsIgnoreCase(expected, actual)) {
    crashPoint("download.chunk");  // received and checked, not yet named
    // On disk before it takes the name that marks it complete: a crash must
    // never leave a verified name on bytes that did not reach the disk.
    if (int fd = ::open(chunkPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
    // The name is the digest just computed, so it cannot lead anywhere else.
    if (std::rename(chunkPath.c_str(), (chunkPath + actual).c_str()) != 0) {
      VLOG(LL_CRIT, "Failed to rename " + chunkPath + " to " + chunkPath + actual);
      (void)whackFile(chunkPath);
      return PROTO_NOT_PLACED;
    }
    return 0;
  }

  int64_t result = PROTO_BAD_REPLY;
  if (!expected.empty()) {
    VLOG(LL_WARN, "Specified checksum " + expected.substr(0, 80) + " does not match the actual checksum " + actual);
  } else {
    std::string line;
    {
      std::ifstream in(chunkPath, std::ios::binary);
      std::getline(in, line);
      if (line.size() > 512) line.resize(512);
    }
    if (line.empty() || line[0] != '{') {
      VLOG(LL_WARN, "Specified checksum  does not match the actual checksum ");
    } else {
      VLOG(LL_VERB, line);
      JsonDoc failure = jsonParse(line);
      if (!failure) {
        VLOG(LL_CRIT, "Unable to parse JSON from [" + url + "] Response [ " + line + "]");
      } else {
        int64_t code = jsonGetNumber(failure.get(), "code", 0);
        VLOG(LL_VERB, "Got failure status [" + jsonGetString(failure.get(), "status", "") + "] code [" +
                          std::to_string(code) + "] desc [" + jsonGetString(failure.get(), "desc", "") + "]");
        if (code == PROTO_OUTDATED_CLIENT) notifyOutdatedClient();
        result = code != 0 ? code : PROTO_BROKEN_CREDENTIALS;
        if (providerRefused) *providerRefused = code != 0;
      }
    }
  }
  (void)whackFile(chunkPath);
  return result;
}

/*
 * Downloads to a randomly named hidden file beside the target and renames it over the target only
 * after a reply with status 200, removing it on failure.
 */
#include "sdk/sdkfiles.h"

#include <cstdio>

#include "core/log.h"
#include "crypto/randomhex.h"
#include "net/http.h"

std::string temporaryBeside(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "/a.txt" gives an empty folder and so "/.a.txt.…", while a bare "a.txt" gives "./.a.txt.…".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "/." + name + "." + GenerateRandomHEX(64) + ".part";
}

int64_t downloadToFile(const std::string& url, const std::string& outputFile, const CurlContext* ctx) {
  const std::string temporary = temporaryBeside(outputFile);
  HttpRequest request;
  CURL_InitRequest(url, &request, ctx);
  request.outFile = temporary;
  int64_t result = CURL_doRequest(&request);
  if (result == 0 && request.httpCode != 200) {
    VLOG(LL_WARN, "download of " + url + " answered " + std::to_string(request.httpCode));
    result = 99;
  }
  // Being in the same folder, the file can be renamed without copying.
  if (result == 0 && ::rename(temporary.c_str(), outputFile.c_str()) != 0) result = 70;
  if (result) std::remove(temporary.c_str());
  return result;
}


// HTTP(S) requests: GETs and multipart form posts through pooled transfer handles, with bodies in memory or in a file.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/curl_include.h"

// One form field; the map key of HttpRequest::fields is its name.
struct FormField {
  std::string value;                           // the text, or the path of a file for a file field
  uint8_t isFile = 0;                          // 1 = the file's content is sent as the part
  std::map<std::string, std::string> headers;  // extra header lines of a file part
};

struct HttpHeader {
  std::string name;   // empty for a status line and the closing empty line
  std::string value;
};

using HttpProgressCb = void (*)(int64_t bytesWritten, void* progressData);

// The most a reply read into memory may hold. Replies come from outside; a
// server that streams without end must not fill the memory. Past the cap the
// transfer ends, nothing is kept and the request's overCap is 1.
inline constexpr int64_t HTTP_MEMORY_REPLY_MAX = 32 * 1024 * 1024;

// One request and its result; a record carries one request only.
struct HttpRequest {
  std::string url;
  std::map<std::string, FormField> fields;  // empty = GET, else a multipart/form-data POST
  std::string outFile;                      // empty = the body becomes `response`
  const CurlContext* ctx = nullptr;
  HttpProgressCb progressCb = nullptr;      // after every write into outFile
  void* progressData = nullptr;
  int64_t maxUploadSpeed = 0;               // bytes/s per file part; < 1 = no limit
  int64_t maxSpeed = 0;                     // bytes/s written into outFile; < 1 = no limit
  int64_t httpCode = 0;                     // last status line received
  std::vector<HttpHeader> headers;
  std::string response;
  std::string respBuf;                      // the body while it arrives in memory
  int64_t respFormat = 0;                   // 2 = UTF-8
  // The open file of outFile. A caller may give one it opened itself (the
  // transfer then writes there instead of opening outFile, and closes it).
  int outFileHandle = -1;
  int64_t bytesWritten = 0;
  int64_t startMs = 0;
  int64_t curlCode = 0;                     // the library's result (2 = no transfer handle)
  // Requests that must still go out while the program ends (the logout's disconnect)
  // set keepOnQuit and a short maxTimeMs of their own; every other transfer ends
  // when the quit flag is set.
  uint8_t keepOnQuit = 0;
  int64_t maxTimeMs = 0;                    // whole-transfer limit; 0 = none
  // 1: the transfer library's own debug lines (request line, headers) are not
  // logged, for URLs that carry credentials.
  uint8_t quiet = 0;
  // The most body bytes taken: 0 = HTTP_MEMORY_REPLY_MAX for a body in
  // memory, no limit for a body written to outFile.
  int64_t maxBytes = 0;
  uint8_t overCap = 0;                      // 1: the body went past maxBytes and was dropped
};

// One file part being streamed: the data of the part's read callback.
struct FormFileStream {
  int64_t bytesRead = 0;
  int fd = -1;
  int64_t startMs = 0;
  HttpRequest* request = nullptr;
  int64_t size = 0;
};

int64_t CURL_InitRequest(const std::string& url, HttpRequest* request, const CurlContext* ctx);
// 0 the transfer completed (any HTTP status), 70 outFile not creatable, 99 failure.
[[nodiscard]] int64_t CURL_doRequest(HttpRequest* request);
// The body of a GET, or "" when the request failed.
std::string CURL_Get(const std::string& url, const CurlContext* ctx);

// curl_easy_perform, tried up to three times in a row while it answers 35.
int64_t _curl_perform(CURL* handle);
// The library's text for a result code (with a hint for 35).
std::string _curl_errorText(int64_t code);
// Parses one received header line into the list and the status code.
int64_t _curl_handleHeader(const std::string& line, std::vector<HttpHeader>* headers, int64_t* httpCode);
int64_t _curl_handleHeader(const std::string& line, HttpRequest* request);

// Makes the transfer of a handle end (code 42) as soon as the quit flag is set;
// keepOnQuit 1 removes that again. Used for every request and by the other
// transports for their own handles.
[[nodiscard]] int64_t curlAbortOnQuit(CURL* handle, bool keepOnQuit);
// Whether the program is ending (the quit flag of the application state), or
// the calling thread's transfers were cancelled (setTransferCancelFlag).
bool netQuitRequested();
// A flag that ends the calling thread's transfers once set, as the quit flag
// does (null: none). A window's provider call gets one, so that its user can
// give up on a slow server without stopping the program.
void setTransferCancelFlag(const std::atomic<bool>* flag);

// A transfer slower than 1 byte/s for this many seconds ends (60; tests make
// it short).
void setLowSpeedWindowSec(int64_t seconds);
int64_t lowSpeedWindowSec();

size_t _curlCb_writeMemory(char* data, size_t size, size_t count, void* request);
size_t _curlCb_writeFile(char* data, size_t size, size_t count, void* request);
size_t _curlCb_header(char* data, size_t size, size_t count, void* request);
size_t _curlCb_readStream(char* buffer, size_t size, size_t count, void* stream);

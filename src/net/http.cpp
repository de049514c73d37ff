/*
 * Runs an HTTP request on a pooled curl handle, from building the form to cleaning up.
 * CURL_doRequest takes the handle, lets buildForm and configureTransfer prepare it, performs the
 * transfer and passes what it holds to finishTransfer, on failed paths too. While curl works, its
 * callbacks receive the HttpRequest or a FormFileStream as user pointer and gather headers, body
 * bytes and byte counts there. The progress callback and the speed limiter poll the quit flag and
 * a cancel flag of the calling thread. The counters in a request are not reset here, so a record
 * serves for one transfer.
 */
#include "net/http.h"
#include "core/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/appstate.h"
#include "core/clock.h"
#include "core/log.h"
#include "net/pool.h"

namespace {

// Strips blanks at both ends but no tabs or line ends; the header parser removes CR and LF
// beforehand.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// Holds the calling thread until the average rate since `start` is within `limit`.
void throttle(int64_t bytes, int64_t& start, int64_t limit, bool keepOnQuit) {
  if (limit < 1) return;
  // 0 means the clock has not started. Starting one millisecond back keeps the first elapsed time
  // above zero.
  if (start == 0) start = timerMs() - 1;
  for (;;) {
    int64_t now = timerMs();
    int64_t elapsed = now - start;
    // The timer went backwards. The measurement restarts, but with the full byte count, so the
    // wait may be longer than before.
    if (elapsed < 0) {
      start = now;
      elapsed = 1;
    }
    if (elapsed == 0) elapsed = 1;
    // With 50000 bytes and a limit of 10000, the rate is 50000 after 1000 ms and 10000 after 5000
    // ms, where the loop ends.
    float rate = static_cast<float>(bytes) / static_cast<float>(elapsed) * 1000.0f;
    // The sleep comes before the test, so with a limit set even a slow transfer waits a
    // millisecond per call.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (rate <= static_cast<float>(limit)) break;
    // The transfer is ended by the progress callback; do not hold it here.
    if (!keepOnQuit && netQuitRequested()) break;
  }
}

// A result other than 0 makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int quitCb(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return netQuitRequested() ? 1 : 0; }

// Lets curl rewind a file part when it has to send the body again, for example after a redirect or
// an authentication round.
int seekStream(void* arg, curl_off_t offset, int origin) {
  auto* stream = static_cast<FormFileStream*>(arg);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (lseek(stream->fd, static_cast<off_t>(offset), SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
  // The count follows the file position while startMs stays, so data sent again is not added to
  // the old total when the rate is worked out.
  stream->bytesRead = static_cast<int64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

}  // namespace

namespace {
std::atomic<int64_t> lowSpeedSeconds{60};
}

// Zero or a negative number brings back the 60 seconds.
void setLowSpeedWindowSec(int64_t seconds) { lowSpeedSeconds.store(seconds > 0 ? seconds : 60); }
int64_t lowSpeedWindowSec() { return lowSpeedSeconds.load(); }

namespace {
// Kept per thread, so cancelling one thread's transfers leaves those of other threads running. The
// pointer is borrowed: the flag must live until another one, or null, is set.
thread_local const std::atomic<bool>* transferCancel = nullptr;
}

void setTransferCancelFlag(const std::atomic<bool>* flag) { transferCancel = flag; }

// Must be asked on the thread that runs the transfer, because the cancel flag is looked up there.
// Curl calls the callbacks on that same thread.
bool netQuitRequested() {
  return appState.quitFlag.load(std::memory_order_relaxed) || (transferCancel && transferCancel->load());
}

int64_t curlAbortOnQuit(CURL* handle, bool keepOnQuit) {
  // With NOPROGRESS at 1 curl does not call the progress callback, even if an earlier request left
  // one on this pooled handle.
  if (keepOnQuit) return _curl_setoptLong(handle, CURLOPT_NOPROGRESS, 1L);
  int64_t rc = curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &quitCb);
  if (rc == CURLE_OK) rc = _curl_setoptPtr(handle, CURLOPT_XFERINFODATA, nullptr);
  // Curl calls the function set above only while NOPROGRESS is 0, so this step is what switches
  // the check on.
  if (rc == CURLE_OK) rc = _curl_setoptLong(handle, CURLOPT_NOPROGRESS, 0L);
  return rc;
}

// Sets three fields and leaves the others alone, so it expects a fresh record: old headers, counts
// or an old overCap would carry over.
int64_t CURL_InitRequest(const std::string& url, HttpRequest* request, const CurlContext* ctx) {
  request->url = url;
  request->ctx = ctx;
  request->respFormat = 2;
  return 0;
}

int64_t _curl_perform(CURL* handle) {
  const CurlApi* api = curlApi();
  if (!api) return CURLE_FAILED_INIT;
  CURLcode code = CURLE_OK;
  for (int attempt = 0; attempt < 3; ++attempt) {
    code = api->easy_perform(handle);
    // A failed TLS handshake comes before the request is sent on that connection, so a new attempt
    // does not post the form twice there. Success and other errors leave the loop at once.
    if (code != CURLE_SSL_CONNECT_ERROR) break;
  }
  return code;
}

std::string _curl_errorText(int64_t code) {
  // Loads the library when needed, so a text can be had before the first request.
  if (!curlApi() && !_curl_load()) return "";
  const char* text = curlApi()->easy_strerror(static_cast<CURLcode>(code));
  if (!text || !*text) return "";
  std::string out(text);
  if (code == 35)
    out += ". Most likely your proxy server intercepts the SSL connection or does not allow you to connect to all CRL "
           "of the certificates. Best to look into the proxy server logfile to find blocked calls.";
  return out;
}

int64_t _curl_handleHeader(const std::string& raw, std::vector<HttpHeader>* headers, int64_t* httpCode) {
  std::string line = raw;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  while (!line.empty() && line.back() == '\r') line.pop_back();
  HttpHeader header;
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    header.name = trim(line.substr(0, colon));
    header.value = trim(line.substr(colon + 1));
  } else {
    // Without a colon the line is taken as a status line or the empty line that closes the
    // headers; its name stays empty.
    header.value = trim(line);
    if (header.value.compare(0, 4, "HTTP") == 0) {
      // The second blank-separated field; a field without leading digits gives 0.
      size_t b = header.value.find(' ');
      // "HTTP/1.1 404 Not Found" gives 404. Digits are taken while the number is below 100000, so
      // it stays under a million and cannot overflow.
      int64_t code = 0;
      if (b != std::string::npos) {
        while (b < header.value.size() && header.value[b] == ' ') ++b;
        while (b < header.value.size() && header.value[b] >= '0' && header.value[b] <= '9' && code < 100000)
          code = code * 10 + (header.value[b++] - '0');
      }
      *httpCode = code;
      VLOG(LL_VERB, "HTTP status " + std::to_string(code));
    }
  }
  // Interim and redirect replies add their lines to the same list, while httpCode keeps the status
  // that came last.
  headers->push_back(std::move(header));
  return 0;
}

int64_t _curl_handleHeader(const std::string& line, HttpRequest* request) {
  return _curl_handleHeader(line, &request->headers, &request->httpCode);
}

// Curl takes a return value other than the number of bytes offered as a failed write and ends the
// transfer.
size_t _curlCb_writeMemory(char* data, size_t size, size_t count, void* userdata) {
  auto* request = static_cast<HttpRequest*>(userdata);
  size_t n = size * count;
  const int64_t cap = request->maxBytes > 0 ? request->maxBytes : HTTP_MEMORY_REPLY_MAX;
  // Tested before appending, so the buffer does not grow past the cap even for one block.
  if (static_cast<int64_t>(request->respBuf.size()) + static_cast<int64_t>(n) > cap) {
    request->overCap = 1;
    request->respBuf.clear();
    request->respBuf.shrink_to_fit();
    return 0;  // ends the transfer
  }
  try {
    request->respBuf.append(data, n);
  } catch (const std::exception&) {
    // An exception must not travel through curl's C code, so running out of memory is reported as
    // a short write instead.
    request->respBuf.clear();
    request->respBuf.shrink_to_fit();
    return 0;
  }
  return n;
}

size_t _curlCb_writeFile(char* data, size_t size, size_t count, void* userdata) {
  auto* request = static_cast<HttpRequest*>(userdata);
  size_t n = size * count;
  // The size option stops a server that announces too much; this stops one
  // that streams without announcing.
  if (request->maxBytes > 0 && request->bytesWritten + static_cast<int64_t>(n) > request->maxBytes) {
    request->overCap = 1;
    return 0;  // ends the transfer
  }
  size_t done = 0;
  // write() may take fewer bytes than asked, so the rest is offered again. On an error such as a
  // full disk the loop ends, and the short count returned below stops the transfer.
  while (done < n) {
    ssize_t w = ::write(request->outFileHandle, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (w == 0) break;
    done += static_cast<size_t>(w);
  }
  request->bytesWritten += static_cast<int64_t>(done);
  // Sleeping inside the callback keeps curl from reading on, which in turn slows the sender. The
  // new bytes must be counted before this call.
  throttle(request->bytesWritten, request->startMs, request->maxSpeed, request->keepOnQuit != 0);
  if (request->progressCb) request->progressCb(request->bytesWritten, request->progressData);
  return done;
}

size_t _curlCb_header(char* data, size_t size, size_t count, void* userdata) {
  size_t n = size * count;
  // Curl's header data has no closing NUL, so the string is built from pointer and length.
  _curl_handleHeader(std::string(data, n), static_cast<HttpRequest*>(userdata));
  return n;
}

size_t _curlCb_readStream(char* buffer, size_t size, size_t count, void* userdata) {
  auto* stream = static_cast<FormFileStream*>(userdata);
  size_t want = size * count;
  ssize_t got;
  do {
    got = ::read(stream->fd, buffer, want);
  } while (got < 0 && errno == EINTR);
  // This also ends the transfer with CURLE_ABORTED_BY_CALLBACK, which is why CURL_doRequest asks
  // for the quit flag before it calls such an end ordinary. A result of 0, by contrast, tells curl
  // that the file is at its end.
  if (got < 0) return CURL_READFUNC_ABORT;
  stream->bytesRead += got;
  // Count and start time belong to the stream, so the upload limit holds for one file part and not
  // for the whole form.
  throttle(stream->bytesRead, stream->startMs, stream->request->maxUploadSpeed, stream->request->keepOnQuit != 0);
  return static_cast<size_t>(got);
}

namespace {

// What one request holds while it is under way; released on every path.
struct Transfer {
  HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  int64_t code = 0;    // curl's code
  int64_t result = 0;  // ours: 0, 70 (output file), 99
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  // The curl callbacks keep plain pointers to these streams. Holding them through unique_ptr keeps
  // their addresses fixed while the vector grows.
  std::vector<std::unique_ptr<FormFileStream>> streams;

  bool setopt(int64_t rc, const char* message) {
    if (rc == CURLE_OK) return true;
    code = rc;
    VLOG(LL_CRIT, message + std::to_string(rc));
    return false;
  }
};

// The form first: a request whose file cannot be read is not sent at all, so
// the server never sees it without its file and the output file stays
// untouched. false when the request must not go out.
bool buildForm(Transfer& t) {
  HttpRequest* request = t.request;
  CURL* handle = t.handle;
  auto& mime = t.mime;
  auto& streams = t.streams;
  int64_t& code = t.code;
  int64_t& result = t.result;
  // Without fields `mime` stays null, and configureTransfer then chooses GET.
  if (!request->fields.empty()) {
    mime.reset(curl_mime_init(handle));
    if (!mime) {
      VLOG(LL_CRIT, "Error creating the form");
      code = CURLE_OUT_OF_MEMORY;
      return false;
    }
    for (const auto& [name, field] : request->fields) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (!part || curl_mime_name(part, name.c_str()) != CURLE_OK) {
        VLOG(LL_CRIT, "Error adding form part " + name);
        code = CURLE_OUT_OF_MEMORY;
        return false;
      }
      if (field.isFile == 0) {
        // Curl copies the text up to its first NUL, so a field value cannot carry binary data.
        if (curl_mime_data(part, field.value.c_str(), CURL_ZERO_TERMINATED) != CURLE_OK) {
          VLOG(LL_CRIT, "Error adding form part " + name);
          code = CURLE_OUT_OF_MEMORY;
          return false;
        }
        continue;
      }
      struct stat st {};
      // Directories, pipes and devices are refused because the part needs a size known in advance.
      if (stat(field.value.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        VLOG(LL_CRIT, "File size of " + field.value + " is -1");
        // `code` stays 0 here, so the caller sees result 99 with curlCode 0: the request failed
        // before curl was asked to send it.
        result = 99;
        return false;
      }
      auto stream = std::make_unique<FormFileStream>();
      stream->fd = ::open(field.value.c_str(), O_RDONLY | O_CLOEXEC);
      if (stream->fd < 0) {
        VLOG(LL_CRIT, "Failed to open " + field.value);
        result = 99;
        return false;
      }
      stream->request = request;
      stream->size = static_cast<int64_t>(st.st_size);
      FormFileStream* s = stream.get();
      // Stored before the next step that can fail, so finishTransfer closes the descriptor on
      // those paths as well.
      streams.push_back(std::move(stream));
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path. The
      // name is used for the log line below.
      std::string fileName = field.value.substr(field.value.rfind('/') + 1);
      VLOG(LL_VERB, fileName + " handle:" + hexTextUpper(s->fd) + " length:" + std::to_string(s->size));
      // The size lets curl announce the length of the body. No free function is given because the
      // Transfer owns the stream.
      if (curl_mime_data_cb(part, static_cast<curl_off_t>(s->size), &_curlCb_readStream, &seekStream, nullptr, s) !=
          CURLE_OK) {
        VLOG(LL_CRIT, "Error adding form part " + name);
        code = CURLE_OUT_OF_MEMORY;
        return false;
      }
      if (!field.headers.empty()) {
        CurlSlist lines;
        for (const auto& [hname, hvalue] : field.headers) {
          if (!curlSlistAppend(lines, hname + ": " + hvalue)) {
            code = CURLE_OUT_OF_MEMORY;
            VLOG(LL_CRIT, "Error adding form part headers of " + name);
            return false;
          }
        }
        // With 1 the part frees the list together with the form, so `lines` gives it up
        // afterwards, and not before the call has succeeded.
        if (curl_mime_headers(part, lines.get(), 1) != CURLE_OK) {
          code = CURLE_OUT_OF_MEMORY;
          VLOG(LL_CRIT, "Error adding form part headers of " + name);
          return false;
        }
        (void)lines.release();  // the part owns it now
      }
    }
  }
  return true;
}

// Where the reply goes, the callbacks, limits and the form or GET.
bool configureTransfer(Transfer& t) {
  HttpRequest* request = t.request;
  CURL* handle = t.handle;
  auto& mime = t.mime;
  int64_t& result = t.result;
  auto setopt = [&t](int64_t rc, const char* message) { return t.setopt(rc, message); };
  if (request->outFile.empty()) {
    if (!setopt(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &_curlCb_writeMemory),
                "Error setting CURLOPT_WRITEFUNCTION. Curl ec:"))
      return false;
  } else {
    // A descriptor supplied by the caller is used as it is. Otherwise an existing file is emptied
    // here, before the server has answered.
    if (request->outFileHandle < 0)
      request->outFileHandle = ::open(request->outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (request->outFileHandle < 0) {
      VLOG(LL_CRIT, "Error creating new file " + request->outFile + " on disk.");
      result = 70;
      return false;
    }
    if (!setopt(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &_curlCb_writeFile),
                "Error setting CURLOPT_WRITEFUNCTION. Curl ec:"))
      return false;
  }
  if (!setopt(_curl_setoptPtr(handle, CURLOPT_WRITEDATA, request), "Error setting CURLOPT_WRITEDATA. Curl ec:")) return false;
  if (!setopt(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &_curlCb_header),
              "Error setting CURLOPT_HEADERFUNCTION. Curl ec:"))
    return false;
  if (!setopt(_curl_setoptPtr(handle, CURLOPT_HEADERDATA, request), "Error setting CURLOPT_HEADERDATA. Curl ec:"))
    return false;
  if (!setopt(curlAbortOnQuit(handle, request->keepOnQuit != 0), "Error setting CURLOPT_XFERINFOFUNCTION. Curl ec:"))
    return false;
  if (!setopt(_curl_setoptLong(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request->maxTimeMs > 0 ? request->maxTimeMs : 0)),
              "Error setting CURLOPT_TIMEOUT_MS. Curl ec:"))
    return false;
  if (mime) {
    if (!setopt(_curl_setoptPtr(handle, CURLOPT_MIMEPOST, mime.get()), "Error setting CURLOPT_MIMEPOST:*post form. Curl ec:"))
      return false;
  } else {
    // Also turns a handle that posted a form earlier back to GET.
    if (!setopt(_curl_setoptLong(handle, CURLOPT_HTTPGET, 1L), "Error setting CURLOPT_HTTPGET. Curl ec:")) return false;
  }
  if (request->quiet && !setopt(_curl_setoptLong(handle, CURLOPT_VERBOSE, 0L), "Error setting CURLOPT_VERBOSE. Curl ec:"))
    return false;
  // With maxBytes 0 a reply in memory gets 33554432 bytes and a file gets 0, which curl reads as
  // no limit.
  const int64_t cap = request->maxBytes > 0 ? request->maxBytes
                      : request->outFile.empty() ? HTTP_MEMORY_REPLY_MAX
                                                 : 0;
  // Curl compares this with the announced length and gives CURLE_FILESIZE_EXCEEDED before the body
  // is taken.
  if (!setopt(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap)),
              "Error setting CURLOPT_MAXFILESIZE_LARGE. Curl ec:"))
    return false;
  return true;
}

// Clean-up on every path; a reply past its cap leaves nothing behind.
void finishTransfer(Transfer& t) {
  HttpRequest* request = t.request;
  CURL* handle = t.handle;
  auto& mime = t.mime;
  auto& streams = t.streams;
  int64_t& code = t.code;
  // The form's parts point to the streams, so the form goes while they still exist.
  mime.reset();
  for (auto& s : streams) {
    if (s->fd >= 0) {
      VLOG(LL_VERB, "closing handle:" + hexTextUpper(s->fd));
      ::close(s->fd);
      s->fd = -1;
    }
  }
  CURL_Pool_ReleaseHandle(handle);
  if (request->outFileHandle >= 0) {
    ::close(request->outFileHandle);
    request->outFileHandle = -1;
  }
  if (request->overCap) {
    VLOG(LL_CRIT, "The reply from " + request->url + " went past its size limit; nothing of it is kept");
    request->respBuf.clear();
    request->response.clear();
    // A code already set is kept. When a write callback stopped the transfer, curl reported a
    // write error, so overCap and not curlCode tells that the reply was too large.
    if (code == 0) code = CURLE_FILESIZE_EXCEEDED;
    if (!request->outFile.empty()) ::unlink(request->outFile.c_str());
  }
  if (request->outFile.empty() && !request->respBuf.empty()) {
    // The response ends at the first NUL byte, so binary replies need outFile. A transfer that
    // broke off within its cap still leaves what had arrived here.
    size_t nul = request->respBuf.find('\0');
    request->response = nul == std::string::npos ? request->respBuf : request->respBuf.substr(0, nul);
  }
  request->respBuf.clear();
  request->respBuf.shrink_to_fit();
}

}  // namespace

int64_t CURL_doRequest(HttpRequest* request) {
  int64_t start = timerMs();
  Transfer t;
  t.request = request;
  t.handle = CURL_Pool_GetHandle(request->url, request->ctx, 1, 0);
  if (!t.handle) {
    VLOG(LL_CRIT, "Failed getting curl handle");
    t.code = 2;
    t.result = 99;
  } else if (buildForm(t) && configureTransfer(t)) {
    t.code = _curl_perform(t.handle);
    // Curl refused the announced length, so no callback has set the mark that finishTransfer acts
    // on.
    if (t.code == CURLE_FILESIZE_EXCEEDED) request->overCap = 1;
    // The pooled handle goes back as it was configured.
    if (request->quiet && isLogLevel(LL_VERB)) (void)_curl_setoptLong(t.handle, CURLOPT_VERBOSE, 1L);
    if (t.code == CURLE_ABORTED_BY_CALLBACK && netQuitRequested())
      VLOG(LL_INFO, "A transfer ends unfinished: the program is quitting");  // an ordinary stop (or a cancelled call)
    else if (t.code != 0)
      VLOG(LL_CRIT, "Error performing POST. Curl ec:" + std::to_string(t.code));
  }
  // Runs before the result is worked out, because it may still change `code`.
  finishTransfer(t);
  VLOG(LL_VERB, "Last cURL call needed " + std::to_string(timerMs() - start) + "ms.");
  // A reply such as 404 leaves `code` at 0, so callers who care must look at httpCode.
  if (t.code != 0) t.result = 99;
  request->curlCode = t.code;
  return t.result;
}

// An empty body and a failure look the same to the caller, and the body of an error page comes
// back like any other.
std::string CURL_Get(const std::string& url, const CurlContext* ctx) {
  VLOG(LL_VERB, "GET " + url);
  HttpRequest request;
  CURL_InitRequest(url, &request, ctx);
  if (CURL_doRequest(&request) != 0) return "";
  return request.response;
}

/*
 * Builds and sends the SDK's requests to the provider. getEncodedResponse is the main path: it
 * optionally encrypts and signs the data, posts it through doJsonPost, waits and repeats while the
 * provider limits the rate, and optionally checks and decrypts the reply. Failures travel as a
 * null or zero result plus the error set with sdkSetError, and the retry loop itself decides by
 * that error. The session key serves both the encryption and the MAC, so log lines show it only in
 * redacted form.
 */
#include "sdk/sdkrequest.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "core/log.h"
#include "core/redact.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/randomhex.h"
#include "sdk/keytable.h"

namespace {

std::mutex sleepMutex;
std::function<void(int64_t)> sleepHook;  // guarded by sleepMutex

// Ten waits mean up to eleven posts and about ten seconds of waiting.
constexpr int64_t kRateLimitWaits = 10;

}  // namespace

void setSdkSleepHook(std::function<void(int64_t ms)> hook) {
  std::lock_guard<std::mutex> lock(sleepMutex);
  sleepHook = std::move(hook);
}

// The hook is copied and then called without the lock, so it may itself call setSdkSleepHook
// without a deadlock.
void sdkSleepMs(int64_t ms) {
  std::function<void(int64_t)> hook;
  {
    std::lock_guard<std::mutex> lock(sleepMutex);
    hook = sleepHook;
  }
  if (hook) {
    hook(ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string composeOrdered(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The differences of all bytes are collected in diff instead of stopping at the first one. Only a
// different length returns early.
bool constantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string getApiUrl(SdkSession* session) {
  if (!isValidSession(session)) return "";
  std::string url = session->providerURL + "/vantix2.php";
  if (!session->webSession.empty()) url += "?" + session->webSession;
  return url;
}

// The generator is seeded once and shared by all threads; it is not thread-safe, hence its own
// mutex. The draw of 0 to 2 plus 1 gives host numbers 1 to 3.
std::string getLookupServiceUrl() {
  static std::mutex rngMutex;
  static std::mt19937 rng{std::random_device{}()};
  int number = 0;
  {
    std::lock_guard<std::mutex> lock(rngMutex);
    number = std::uniform_int_distribution<int>(0, 2)(rng) + 1;
  }
  const KeyTable& t = keyTable();
  return "https://" + t.lookupHostPrefix + std::to_string(number) + t.lookupHostSuffix + "/";
}

// The first group is libcurl's codes for a proxy or host name that does not resolve, a refused
// connection and a timeout. The second covers the TLS handshake, certificates and ciphers.
int64_t curlToSdkError(int64_t curlCode) {
  switch (curlCode) {
    case 5:
    case 6:
    case 7:
    case 28:
      return SDK_NO_CONNECTION;
    case 35:
    case 51:
    case 58:
    case 59:
    case 60:
    case 83:
      return SDK_TLS;
    default:
      return SDK_TRANSFER;
  }
}

// Clears only what a transfer leaves behind. The URL, form fields and output file name stay, which
// lets getEncodedResponse post the same request again.
int64_t resetRequestResult(HttpRequest* request) {
  if (!request) return 0;
  HttpRequest fresh;
  request->httpCode = fresh.httpCode;
  request->headers.clear();
  request->response.clear();
  request->respBuf.clear();
  request->outFileHandle = fresh.outFileHandle;
  request->bytesWritten = 0;
  request->startMs = 0;
  request->curlCode = 0;
  request->respFormat = 2;
  return 0;
}

// Unlike resetRequestResult, this also drops the URL, the fields and the context.
int64_t resetRequest(HttpRequest* request) {
  if (request) *request = HttpRequest{};
  return 0;
}

std::string formFieldsText(const HttpRequest* request) {
  std::string out;
  bool first = true;
  for (const auto& [name, field] : request->fields) {
    if (!first) out += ", ";
    first = false;
    out += "Field [" + name + "] = ";
    if (field.isFile) {
      out += " Filepath [" + field.value + "]";
      if (!field.headers.empty()) {
        out += " Headers [";
        bool firstHeader = true;
        for (const auto& [hn, hv] : field.headers) {
          if (!firstHeader) out += ", ";
          firstHeader = false;
          out += hn + ": " + hv;
        }
        out += "]";
      }
    } else if (name == "data") {
      out += " Text [" + field.value + "]";
    } else {
      // Other text fields carry whole messages (the invitation mail with its
      // container): only their size and fingerprint go to the log.
      out += " Text " + redactSecret(field.value);
    }
  }
  return out;
}

// A format other than 2 or 24 gives "", the same as an empty text.
std::string urlEncode(const std::string& text, int64_t format) {
  if (format != 2 && format != 24) return "";
  std::string bytes;
  if (format == 2) {
    bytes = text;
  } else {
    // ASCII: every character outside it becomes "?".
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        bytes += static_cast<char>(c);
      } else if ((c & 0xC0) != 0x80) {
        // Only the lead byte of a multi-byte character yields a "?"; its continuation bytes are
        // skipped. So "é", the bytes C3 A9, becomes one "?" and not two.
        bytes += '?';
      }
    }
  }
  // The text ends at the first zero byte. Without one, find returns npos and substr keeps
  // everything.
  return percentEscaped(std::string_view(bytes).substr(0, bytes.find('\0')));
}

// Succeeds only when the transfer works, the body parses and "status" is exactly "OK". The error
// is set for each of those three failures; an invalid session returns null before anything is
// sent.
JsonDoc doJsonPost(SdkSession* session, HttpRequest* request) {
  if (!isValidSession(session)) return nullptr;
  // The level is tested first so that the field text is not built when it would not be logged.
  if (isLogLevel(LL_VERB)) VLOG(LL_VERB, "URL [" + request->url + "] " + formFieldsText(request));
  // A repeated post must not see the status, body or curl code of the previous attempt.
  resetRequestResult(request);
  if (CURL_doRequest(request) != 0) {
    int64_t code = curlToSdkError(request->curlCode);
    sdkSetError(code);
    VLOG(LL_CRIT, "Unable to connect to [" + request->url + "]. " + std::to_string(code));
    return nullptr;
  }
  VLOG(LL_VERB, "Response [" + request->response + "]");
  JsonDoc reply = jsonParse(request->response);
  if (!reply) {
    sdkSetError(SDK_TRANSFER);
    VLOG(LL_CRIT, "Unable to parse [" + formFieldsText(request) + "] response JSON from [" + request->url +
                      "] Response [ " + request->response + "]");
    return nullptr;
  }
  if (jsonGetString(reply.get(), "status", "") == "OK") return reply;
  int64_t code = jsonGetNumber(reply.get(), "code", 0);
  std::string desc = jsonGetString(reply.get(), "desc", "");
  VLOG(LL_VERB, "Got failure code [" + std::to_string(code) + "] Desc [" + desc + "]");
  // A failed reply without a code would otherwise set error 0, which reads as success.
  if (code == 0) code = SDK_FAILURE;
  sdkSetError(code, desc);
  return nullptr;
}

// With status "OK", iv "01" and field "AB" the hashed text is "OK:01:AB:" followed by the session
// key. Missing members count as "", so a reply without "sig" does not match and fails.
int64_t verifyMac(SdkSession* session, const Json& reply, const std::string& fieldName) {
  if (!isValidSession(session)) return 0;
  const std::string status = jsonGetString(&reply, "status", "");
  const std::string iv = jsonGetString(&reply, "iv", "");
  const std::string field = jsonGetString(&reply, fieldName, "");
  // Kept apart from the key so that the mismatch message can print this part in full.
  const std::string shown = status + ":" + iv + ":" + field + ":";
  int64_t ec = 0;
  std::string expected = HashOfString(shown + session->sessionKey, "sha-256", &ec, 20);
  if (ec != 0) {
    sdkSetError(ec);
    VLOG(LL_CRIT, "HashOfString for sig failed ec: " + std::to_string(ec));
    return 0;
  }
  const std::string sig = jsonGetString(&reply, "sig", "");
  if (constantTimeEquals(expected, sig)) return 1;
  sdkSetError(SDK_BAD_MAC);
  // The MAC text ends in the session key, which stays out of the log.
  VLOG(LL_CRIT, "Provider hmac [" + sig + "] does not match [" + expected + "] mac [" + shown +
                    redactSecret(session->sessionKey) + "]");
  return 0;
}

// The session must be valid, since it is used here without a check. The thread's error is left
// alone because a mismatch does not fail the call.
void warnOnWrongSig(SdkSession* session, const Json& reply, const char* what) {
  if (!reply.contains("sig")) return;
  std::string mac = jsonGetString(&reply, "status", "") + ":" + jsonGetString(&reply, "iv", "") + ":" +
                    jsonGetString(&reply, "encData", "") + ":" + session->sessionKey;
  int64_t ec = 0;
  std::string expected = HashOfString(mac, "sha-256", &ec, 20);
  std::fill(mac.begin(), mac.end(), '\0');
  if (ec == 0 && !constantTimeEquals(expected, jsonGetString(&reply, "sig", "")))
    VLOG(LL_WARN, std::string("the ") + what + " reply carries a \"sig\" that does not match");
}

// The session must already hold its key when encrypt or decode is set. Without encrypt, dataJson
// is sent as it is and op serves only the log.
JsonDoc getEncodedResponse(SdkSession* session, const std::string& dataJson, const std::string& op,
                           uint8_t encrypt, uint8_t decode, const std::string& file, const std::string& mime) {
  if (!isValidSession(session)) return nullptr;
  // Transaction data holds access codes, keys and addresses: only its size goes to the log.
  VLOG(LL_VERB, "op [" + op + "] data " + redactSecret(dataJson));
  std::string data = dataJson;
  if (encrypt) {
    int64_t ec = 0;
    // Each call gets a new IV. It is made before the retry loop, so repeated posts carry the
    // identical envelope.
    std::string iv = GenerateRandomHEX(128, &ec);
    if (ec != 0 || iv.empty()) {
      // An empty IV without an error code must still be reported as a failure.
      if (ec == 0) ec = SDK_FAILURE;
      sdkSetError(ec);
      VLOG(LL_CRIT, "GenerateRandomHEX failed ec: " + std::to_string(ec));
      return nullptr;
    }
    std::string encData = EncryptString("cbc-aes-256", dataJson, session->sessionKey, &ec, iv);
    if (ec != 0) {
      sdkSetError(ec);
      VLOG(LL_CRIT, "EncryptString failed ec: " + std::to_string(ec));
      return nullptr;
    }
    // The MAC covers the encrypted text, not the plain one. It has the same layout as in
    // verifyMac, with op in the place of the reply's status.
    std::string sig = HashOfString(op + ":" + iv + ":" + encData + ":" + session->sessionKey, "sha-256", &ec, 20);
    if (ec != 0) {
      sdkSetError(ec);
      VLOG(LL_CRIT, "HashOfString failed ec: " + std::to_string(ec));
      return nullptr;
    }
    // The members are sent in the order in which they are added here.
    OrderedJson envelope = OrderedJson::object();
    envelope["op"] = op;
    envelope["iv"] = iv;
    envelope["encData"] = encData;
    envelope["sig"] = sig;
    data = composeOrdered(envelope);
  }

  // Every holder of the session's context keeps a reference while it uses it.
  std::shared_ptr<const CurlContext> ctx = session->curlCtx;
  HttpRequest request;
  request.fields["data"] = FormField{data, 0, {}};
  if (!file.empty()) request.fields["file"] = FormField{file, 1, {}};
  if (!mime.empty()) {
    request.fields["mime"] = FormField{mime, 0, {}};
    // With a MIME text the file entry is a text field (empty without a file).
    request.fields["file"].isFile = 0;
  }
  // The request receives a bare pointer, so ctx above has to outlive the whole retry loop.
  CURL_InitRequest(getApiUrl(session), &request, ctx.get());

  JsonDoc reply;
  int64_t waits = 0;
  while (true) {
    reply = doJsonPost(session, &request);
    if (reply) break;
    // Only the rate limit is worth another attempt; any other error is already set by doJsonPost
    // and goes to the caller.
    if (sdkLastError() != SDK_RATE_LIMIT) return nullptr;
    // Tested before waiting: after the tenth wait one more post is made, and if that is limited
    // too the call gives up.
    if (waits >= kRateLimitWaits) {
      VLOG(LL_VERB, "the provider's rate limit was hit " + std::to_string(kRateLimitWaits) + " times; giving up");
      sdkSetError(SDK_RATE_LIMIT);
      return nullptr;
    }
    ++waits;
    sdkSleepMs(1000);
  }
  if (waits > 0) VLOG(LL_VERB, "waited " + std::to_string(waits) + " seconds for the provider's rate limit");
  // Removes the rate-limit error that an earlier attempt may have left although this one
  // succeeded.
  sdkSetError(0);
  if (!decode) {
    warnOnWrongSig(session, *reply, op.empty() ? "plain" : op.c_str());
    return reply;
  }

  // Checked before decrypting, so data with a wrong MAC never reaches DecryptString.
  if (!verifyMac(session, *reply, "encData")) return nullptr;
  // Both values are copied out because the reply is released before the decryption.
  const std::string encData = jsonGetString(reply.get(), "encData", "");
  const std::string iv = jsonGetString(reply.get(), "iv", "");
  reply.reset();
  int64_t ec = 0;
  std::string plain = DecryptString("cbc-aes-256", encData, session->sessionKey, &ec, iv);
  if (ec != 0) {
    // The caller sees a transfer error; the decryption's own code appears only in the log.
    sdkSetError(SDK_TRANSFER);
    VLOG(LL_CRIT, "Failed to decrypt the encoded data [" + std::to_string(ec) + "]");
    return nullptr;
  }
  VLOG(LL_VERB, "decrypted reply " + redactSecret(plain));
  JsonDoc result = jsonParse(plain);
  if (!result) {
    sdkSetError(SDK_TRANSFER);
    VLOG(LL_CRIT, "Unable to parse decrypted login response JSON from [" + request.url + "] Response [ " +
                      redactSecret(plain) + "]");
    progressEnd(session);
    return nullptr;
  }
  return result;
}

// SDK requests: the endpoint and lookup URLs, plain JSON posts, the encrypted and MAC-checked transaction with rate-limit retries, and the transfer-code mapping.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/json.h"
#include "net/http.h"
#include "sdk/sdksession.h"

// The session's provider URL + "/vantix2.php", with "?" + webSession once the
// session has one; "" for an invalid session.
std::string getApiUrl(SdkSession* session);
// https://<prefix><1..3><suffix>/ with the host number chosen at random anew.
std::string getLookupServiceUrl();
// 58 cannot connect, 52 TLS or certificate, 59 anything else.
int64_t curlToSdkError(int64_t curlCode);

// Posts a prepared request (URL, context and fields already set) and returns
// the parsed reply when its "status" is "OK"; otherwise null with the error
// set (the provider's code, 99 without one, 59 not JSON, or the mapped
// transfer code).
JsonDoc doJsonPost(SdkSession* session, HttpRequest* request);

// An SDK request on the session. encrypt 1 wraps dataJson into the envelope
// {"op","iv","encData","sig"}; decode 1 checks the reply's MAC and returns the
// decrypted reply data. A rate-limited request (15) is posted again after a
// wait of 1000 ms, at most ten times. Null on failure with the error set.
JsonDoc getEncodedResponse(SdkSession* session, const std::string& dataJson, const std::string& op,
                           uint8_t encrypt, uint8_t decode, const std::string& file, const std::string& mime);

// 1 when the reply's "sig" is the upper-case SHA-256 of
// status:iv:<fieldName>:sessionKey, compared in constant time; else 0 (82).
int64_t verifyMac(SdkSession* session, const Json& reply, const std::string& fieldName);

// For replies whose MAC is not required: a "sig" that does not match is
// logged at WARN; the reply is taken all the same.
void warnOnWrongSig(SdkSession* session, const Json& reply, const char* what);

// Percent-encoding with the unreserved set of RFC 3986; format 2 (UTF-8) or 24 (ASCII).
std::string urlEncode(const std::string& text, int64_t format);
int64_t resetRequestResult(HttpRequest* request);
// Makes the record fresh again so that it can carry a second request.
int64_t resetRequest(HttpRequest* request);
// The form fields for log lines: the "data" field as text, file fields by
// path, any other text field by length and fingerprint only.
std::string formFieldsText(const HttpRequest* request);

// JSON objects whose members keep the order in which they were added, as the
// provider's requests list them.
using OrderedJson = nlohmann::ordered_json;
// Compact text; invalid UTF-8 is written as U+FFFD instead of throwing.
std::string composeOrdered(const OrderedJson& value);

// Equal length and content, in time that does not depend on where they differ.
bool constantTimeEquals(const std::string& a, const std::string& b);

// Tests: the SDK's waits (rate limit, connect retry) go through this function
// instead of sleeping; an empty function restores the real sleep.
void setSdkSleepHook(std::function<void(int64_t ms)> hook);
void sdkSleepMs(int64_t ms);

/*
 * Checks arguments locally, builds JSON requests from them, sends these and turns the replies into
 * error codes or result strings. Mail recipients and the commAddress list go through one shared
 * address check before a request is built. The password reset needs no session from its caller: it
 * makes a short-lived one, posts a form field itself and returns its code directly. Sending mail
 * and starting a transaction use the caller's session through getEncodedResponse and report
 * failure as 0 or an empty string, with the reason for a rejected argument left in the last error.
 */
#include "sdk/account.h"

#include <algorithm>
#include <cctype>

#include "core/json.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "crypto/rsa.h"
#include "net/http.h"
#include "sdk/sdkglobals.h"
#include "sdk/sdkrequest.h"

namespace {

// Strips the given characters from both ends only; a string made up of nothing else gives "".
std::string trimChars(const std::string& s, const char* chars) {
  size_t a = s.find_first_not_of(chars);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(chars) - a + 1);
}

// Stores the code as the last error and returns it, so that both ways of reading the outcome
// agree; 0 is stored on success too.
int64_t resetResult(int64_t code) {
  sdkSetError(code);
  return code;
}

}  // namespace

// "B" registers a signed-bill document, the others a container.
int64_t isValidProtocol(const std::string& protocol) {
  // The match is exact, so "x" and the empty string are refused.
  return protocol == "X" || protocol == "XO" || protocol == "B" ? 1 : 0;
}

std::string listInvalidEmails(const std::string& addressList, const std::string& extraSeparator, bool extended) {
  std::string list = addressList;
  // Has to run before the blanks are erased, otherwise a blank passed as the extra separator would
  // no longer split anything.
  if (!extraSeparator.empty()) replaceAll(list, extraSeparator, ",");
  replaceAll(list, ";", ",");
  // Erased before the commas are collapsed, because "a, ,b" only then shows its empty entry as
  // ",,".
  list.erase(std::remove(list.begin(), list.end(), ' '), list.end());
  while (list.find(",,") != std::string::npos) replaceAll(list, ",,", ",");
  // The loop below stops at the first empty field, so a leading comma left in place would end the
  // check before any address was looked at.
  list = trimChars(list, ",");
  std::string result;
  size_t pos = 0;
  while (pos <= list.size() && !list.empty()) {
    size_t comma = list.find(',', pos);
    std::string field = Trim(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (field.empty()) break;
    if (CheckEmail(field, extended) != 0) result += field + " ";
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return Trim(result);
}

// Returns 0 only when the service answers "OK"; every other outcome returns an error code.
int64_t vantixResetPassword(const std::string& eMailIn, const std::string& proxyServer,
                            const std::string& proxyUsername, const std::string& proxyPassword) {
  std::string eMail = Trim(eMailIn);
  for (char& c : eMail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (eMail.empty()) {
    VLOG(LL_CRIT, "Not all parameters are given. " + std::to_string(SDK_MISSING_ARG));
    return resetResult(SDK_MISSING_ARG);
  }
  SdkSession* s = vantixNewSession("", "", "", "", "");
  if (!s) return sdkLastError();
  // Frees the session on every return below. A returned sdkLastError() is read before this
  // destructor runs, so freeing cannot change the value handed back.
  struct Owner {
    SdkSession* s;
    ~Owner() { vantixFreeSession(s); }
  } owner{s};
  if (!proxyServer.empty() && !vantixSetProxy(s, proxyServer, proxyUsername, proxyPassword)) return sdkLastError();

  int64_t ec = 0;
  const std::string emailHash = HashOfString(eMail, "sha-256", &ec, 20);
  if (ec != 0) return resetResult(ec);
  OrderedJson data = OrderedJson::object();
  data["op"] = "passwordReset";
  data["emailHash"] = emailHash;
  const std::string text = composeOrdered(data);
  const std::string url = getLookupServiceUrl();
  // The request works with a raw pointer; this shared reference keeps the context alive until the
  // function returns.
  std::shared_ptr<const CurlContext> ctx = s->curlCtx;
  HttpRequest request;
  CURL_InitRequest(url, &request, ctx.get());
  request.fields["data"] = FormField{text, 0, {}};
  VLOG(LL_VERB, "Request [" + text + "] URL [" + url + "]");
  if (CURL_doRequest(&request) != 0) {
    int64_t code = curlToSdkError(request.curlCode);
    VLOG(LL_CRIT, "Unable to connect to [" + url + "]. " + std::to_string(code));
    return resetResult(code);
  }
  VLOG(LL_VERB, "Response [" + request.response + "]");
  JsonDoc reply = jsonParse(request.response);
  if (!reply) {
    VLOG(LL_CRIT, "Unable to connect parse response JSON from [" + url + "] Response [ " + request.response + "]");
    return resetResult(SDK_TRANSFER);
  }
  // A reply without a string status is treated like one that is not JSON at all: SDK_TRANSFER.
  const Json* status = jsonMemberOfType(reply.get(), "status", JSON_STRING);
  if (!status) {
    VLOG(LL_CRIT, "Unable to parse status from JSON response from [" + url + "] Response [ " + request.response + "]");
    return resetResult(SDK_TRANSFER);
  }
  const std::string st = status->get<std::string>();
  if (st == "NOSUPPORT" || st == "INVALID") {
    VLOG(LL_VERB, "PLS not supported");
    return resetResult(SDK_NOSUPPORT);
  }
  if (st == "NOACCESS") {
    VLOG(LL_VERB, "Password reset attempts exeeded");
    return resetResult(SDK_RESET_EXCEEDED);
  }
  if (st == "OK") {
    VLOG(LL_VERB, "password reset initiated");
    return resetResult(0);
  }
  if (st == "ERROR") {
    VLOG(LL_CRIT, "PLS error");
    return resetResult(SDK_LOOKUP_ERROR);
  }
  VLOG(LL_CRIT, "Invalid or unknown status from JSON response from [" + url + "] Response [ " + request.response + "]");
  return resetResult(SDK_TRANSFER);
}

// Returns 1 when a reply came back and 0 otherwise. An empty sender skips the address check and is
// sent as an empty "from".
int64_t vantixSendEmail(SdkSession* session, const std::string& sender, const std::string& recipients,
                        const std::string& mimeMessage) {
  if (!sender.empty() && CheckEmail(sender, false) != 0) {
    VLOG(LL_WARN, "the sender address failed the validity check: '" + sender + "'");
    sdkSetError(SDK_BAD_EMAIL);
    return 0;
  }
  const std::string invalid = listInvalidEmails(recipients, "", false);
  if (!invalid.empty()) {
    VLOG(LL_WARN, "following emails failed the validity check: '" + invalid + "'");
    sdkSetError(SDK_BAD_EMAIL);
    return 0;
  }
  OrderedJson data = OrderedJson::object();
  data["from"] = sender;
  OrderedJson to = OrderedJson::array();
  size_t pos = 0;
  while (pos <= recipients.size()) {
    size_t blank = recipients.find(' ', pos);
    std::string part = Trim(recipients.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos));
    if (!part.empty()) to.push_back(part);
    if (blank == std::string::npos) break;
    pos = blank + 1;
  }
  data["to"] = to;
  // The JSON carries only the hash of the message; the message itself travels as the last argument
  // of getEncodedResponse.
  data["mimeSig"] = HashOfUtf8String("sha-256", mimeMessage);
  const std::string text = composeOrdered(data);
  VLOG(LL_VERB, "Raw Data: " + text);
  JsonDoc reply = getEncodedResponse(session, text, "sendEmail", 1, 0, "", mimeMessage);
  return reply ? 1 : 0;
}

// Returns the transaction ids joined with "|", or "" on failure. The arguments are checked before
// the first progress report, so a rejected call shows no progress.
std::string vantixInitTransaction(OpObject* opObj, const std::string& commAddress, int64_t days,
                                  const std::string& protocol, const std::string& packagePath, const std::string&) {
  sdkClearResult();
  if (!isValidOpObj(opObj)) return "";
  SdkSession* session = opObj->session;
  if (!isValidProtocol(protocol)) {
    VLOG(LL_CRIT, "Protocol [" + protocol + "] is invalid");
    sdkSetError(SDK_INVALID_ARG);
    return "";
  }
  const std::string invalid = listInvalidEmails(commAddress, "", false);
  if (!invalid.empty()) {
    VLOG(LL_VERB, "following mailaddress failed validity check: '" + invalid + "'");
    sdkSetError(SDK_BAD_EMAIL);
    return "";
  }
  progressPercent(session, 50);
  progressStatus(session, "prepare transaction...");
  // One copy serves both the encryption and the clearingKeyId sent below, so the id always names
  // the key that was used.
  const SdkGlobals g = sdkGlobals();
  // The container key opens the container: neither it nor its hash reach the log.
  VLOG(LL_VERB, "container key " + redactSecret(opObj->containerKey) + " container hash " +
                    redactSecret(opObj->containerHash) + " clearing key " + redactSecret(g.clearingKey));
  int64_t ec = 0;
  std::string message = opObj->containerKey + opObj->containerHash;
  const std::string keyAndHash = RSAEncrypt(message, g.clearingKey, &ec);
  // Overwrites the joined plain text before ec is checked, so the failure return is covered as
  // well.
  std::fill(message.begin(), message.end(), '0');
  if (ec != 0) {
    VLOG(LL_VERB, "RSAEncrypt failed to encrypt the container key and hash for clearing key " + g.clearingKeyId +
                      " ec: " + std::to_string(ec));
    sdkSetError(ec);
    return "";
  }
  OrderedJson data = OrderedJson::object();
  data["recipientAddress"] = opObj->recipientAddress;
  data["subject"] = opObj->subject;
  data["keyAndHash"] = keyAndHash;
  data["days"] = days;
  data["commAddress"] = commAddress;
  data["clearingKeyId"] = g.clearingKeyId;
  if (!protocol.empty()) data["protocol"] = protocol;
  progressPercent(session, 55);
  progressStatus(session, "start transaction (connecting)");
  // A signed-bill registration may carry its upload package as the file part.
  const std::string file = protocol == "B" ? packagePath : "";
  JsonDoc reply = getEncodedResponse(session, composeOrdered(data), "newTransaction", 1, 0, file, "");
  if (!reply) {
    progressPercent(session, 70);
    progressStatus(session, "start transaction failed");
    return "";
  }
  // The ids must form a non-empty array of strings. One entry of another type rejects the whole
  // reply, and the ids joined up to then are not returned; ["t1","t2"] gives "t1|t2".
  const Json* tids = jsonMemberOfType(reply.get(), "tids", JSON_ARRAY);
  std::string joined;
  bool usable = tids && !tids->empty();
  if (usable) {
    for (const auto& t : *tids) {
      if (!t.is_string()) {
        usable = false;
        break;
      }
      VLOG(LL_VERB, "Handling tid: " + t.get<std::string>());
      if (!joined.empty()) joined += "|";
      joined += t.get<std::string>();
    }
  }
  if (!usable) {
    VLOG(LL_CRIT, "Unable to parse tids from response JSON. Response [ " + jsonCompose(*reply) + "]");
    sdkSetError(SDK_TRANSFER);
    progressPercent(session, 80);
    progressStatus(session, "start transaction failed");
    return "";
  }
  progressPercent(session, 90);
  progressStatus(session, "transaction sent successfully");
  return sdkSetResult(joined);
}

// Returns "" for an invalid session without fetching anything; otherwise the text from CURL_Get is
// passed on without being examined.
std::string vantixGetUrl(SdkSession* session, const std::string& url) {
  sdkClearResult();
  if (!isValidSession(session)) return "";
  std::shared_ptr<const CurlContext> ctx = session->curlCtx;
  return sdkSetResult(CURL_Get(url, ctx.get()));
}

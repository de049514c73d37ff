/*
 * Fetches a provider's configuration and, when an e-mail address is given, logs in and adds the
 * user's data to it. Without a provider URL, the lookup service is first asked for one, using
 * hashes of the address and password. The configuration's signed provider data has to pass
 * vantixSetProvider before a login is tried. All of this runs in a private session that is freed
 * on return, and the outcome is the result text or "" on failure.
 */
#include "sdk/lookup.h"

#include <memory>

#include "core/log.h"
#include "core/redact.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "crypto/randomhex.h"
#include "net/http.h"
#include "sdk/login.h"
#include "sdk/sdkrequest.h"

namespace {

// Frees the operation's private session on every path.
struct SessionOwner {
  SdkSession* session = nullptr;
  ~SessionOwner() {
    if (session) vantixFreeSession(session);
  }
};

// The lookup request for the log: the salted password digest stays out.
std::string lookupRequestForLog(const OrderedJson& request) {
  // Works on a copy, so the request that is sent keeps its real digest.
  OrderedJson shown = request;
  if (shown.contains("passHashHash")) shown["passHashHash"] = redactSecret(shown["passHashHash"].get<std::string>());
  return composeOrdered(shown);
}

// Lets a caller set the error and return the empty result in one statement.
std::string failWith(int64_t code) {
  sdkSetError(code);
  return "";
}

}  // namespace

// Copies a value with all its nested parts, turning each number into a double. 7 becomes 7.0, and
// integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
void copyJsonValue(const Json& source, Json& target) {
  switch (source.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      target = source.get<double>();
      break;
    case Json::value_t::array: {
      target = Json::array();
      for (const auto& e : source) {
        Json copy;
        copyJsonValue(e, copy);
        target.push_back(std::move(copy));
      }
      break;
    }
    case Json::value_t::object: {
      target = Json::object();
      // target[it.key()] creates the member, and the recursive call then fills it in place.
      for (auto it = source.begin(); it != source.end(); ++it) copyJsonValue(it.value(), target[it.key()]);
      break;
    }
    default:
      // Strings, booleans and null need no conversion and are copied as they are.
      target = source;
      break;
  }
}

// Needs a connected session, since the answer comes through the encoded exchange that follows a
// login. The earlier result is cleared first, so a failure does not leave old text behind.
std::string vantixGetUserData(SdkSession* session) {
  sdkClearResult();
  if (!isValidSession(session)) return "";
  if (!session->connected) return failWith(SDK_NOT_CONNECTED);
  JsonDoc reply = getEncodedResponse(session, "{\"op\":\"getuserdata\"}", "getuserdata", 0, 1, "", "");
  if (!reply) return "";
  return sdkSetResult(jsonCompose(*reply));
}

std::string vantixGetConfiguration(const std::string& eMail, const std::string& password,
                                   const std::string& providerUrlIn, const std::string& proxyServer,
                                   const std::string& proxyUsername, const std::string& proxyPassword,
                                   bool passwordIsHash) {
  sdkClearResult();
  if (eMail.empty() && password.empty() && providerUrlIn.empty()) {
    sdkSetError(SDK_MISSING_ARG);
    VLOG(LL_CRIT, "Not all parameters are given. " + std::to_string(SDK_MISSING_ARG));
    return "";
  }
  // Address and password must be given together or not at all; with neither, only the provider's
  // public configuration is fetched.
  if (eMail.empty() != password.empty()) return failWith(SDK_INVALID_ARG);

  SessionOwner owner;
  owner.session = vantixNewSession("", "", "", "", "");
  SdkSession* s = owner.session;
  if (!s) return "";
  if (!proxyServer.empty() && !vantixSetProxy(s, proxyServer, proxyUsername, proxyPassword)) return "";

  std::string providerUrl = providerUrlIn;
  // Read after the proxy call, so the requests below use the settings as they stand then.
  std::shared_ptr<const CurlContext> ctx = s->curlCtx;
  // A provider URL given by the caller skips the lookup entirely.
  if (!eMail.empty() && providerUrl.empty()) {
    int64_t ec = 0;
    // The lookup digest is built from the password's SHA-1 text. With passwordIsHash the caller
    // passes that text already, so it is not hashed again.
    std::string p = passwordIsHash ? password : HashOfString(password, "sha-1", &ec, 20);
    if (ec != 0 || p.empty()) return failWith(ec ? ec : SDK_FAILURE);
    const std::string emailHash = HashOfString(eMail, "sha-256", &ec, 20);
    if (ec != 0) return failWith(ec);
    const std::string salt = GenerateRandomHEX(128, &ec);
    if (ec != 0 || salt.empty()) return failWith(ec ? ec : SDK_FAILURE);
    // A fresh salt makes this digest differ from call to call, even for the same password.
    const std::string passHashHash = HashOfString(salt + ":" + p, "sha-256", &ec, 20);
    std::fill(p.begin(), p.end(), '\0');
    if (ec != 0) return failWith(ec);
    OrderedJson lookup = OrderedJson::object();
    lookup["op"] = "lookupProvider";
    lookup["emailHash"] = emailHash;
    lookup["passHashSalt"] = salt;
    lookup["passHashHash"] = passHashHash;

    const std::string url = getLookupServiceUrl();
    HttpRequest request;
    CURL_InitRequest(url, &request, ctx.get());
    request.fields["data"] = FormField{composeOrdered(lookup), 0, {}};
    if (CURL_doRequest(&request) != 0) {
      int64_t code = curlToSdkError(request.curlCode);
      VLOG(LL_CRIT, "Unable to connect to [" + url + "]. " + std::to_string(code));
      return failWith(code);
    }
    VLOG(LL_VERB, "Request [" + lookupRequestForLog(lookup) + "] URL [" + url + "] Response [" + request.response + "]");
    JsonDoc reply = jsonParse(request.response);
    if (!reply) {
      VLOG(LL_CRIT, "Unable to connect parse response JSON from [" + url + "] Response [ " + request.response + "]");
      return failWith(SDK_TRANSFER);
    }
    const std::string status = jsonGetString(reply.get(), "status", "");
    if (status.empty()) {
      VLOG(LL_CRIT, "Unable to parse status from JSON response from [" + url + "] Response [ " + request.response + "]");
      return failWith(SDK_TRANSFER);
    }
    // Each known status has its own error code; anything other than "OK" that is not listed counts
    // as an unusable reply.
    if (status == "INVALID") {
      VLOG(LL_VERB, "Invalid credentials");
      return failWith(SDK_CREDENTIALS);
    }
    if (status == "NOSUPPORT") {
      VLOG(LL_VERB, "PLS not supported");
      return failWith(SDK_NOSUPPORT);
    }
    if (status == "ERROR") {
      VLOG(LL_CRIT, "PLS error");
      return failWith(SDK_LOOKUP_ERROR);
    }
    if (status != "OK") {
      VLOG(LL_CRIT, "Invalid or unknown status from JSON response from [" + url + "] Response [ " + request.response +
                        "]");
      return failWith(SDK_TRANSFER);
    }
    providerUrl = jsonGetString(reply.get(), "providerUrl", "");
    if (providerUrl.empty()) {
      VLOG(LL_CRIT, "Unable to parse status from JSON response from [" + url + "] Response [ " + request.response + "]");
      return failWith(SDK_TRANSFER);
    }
    // The provider receives the user's password at login: only a provider
    // reached over https is taken.
    if (!isHttpsUrl(providerUrl)) {
      VLOG(LL_CRIT, "The lookup service named a provider URL that is not https: [" + providerUrl + "]");
      return failWith(SDK_TRANSFER);
    }
  }

  if (providerUrl.empty() || providerUrl.back() != '/') providerUrl += "/";
  const std::string confUrl = providerUrl + "vantix2.php";
  HttpRequest request;
  CURL_InitRequest(confUrl, &request, ctx.get());
  request.fields["data"] = FormField{"{\"op\":\"getConfiguration\"}", 0, {}};
  if (CURL_doRequest(&request) != 0) {
    int64_t code = curlToSdkError(request.curlCode);
    VLOG(LL_CRIT, "Unable to connect to [" + confUrl + "]. " + std::to_string(code));
    return failWith(code);
  }
  VLOG(LL_VERB, "Response [" + request.response + "]");
  // With exceptions switched off, bad JSON gives a discarded value, which is tested below.
  OrderedJson conf = OrderedJson::parse(request.response, nullptr, false);
  if (conf.is_discarded()) {
    VLOG(LL_CRIT, "Failed to parse response from [" + confUrl + "]. Response [ " + request.response + "]");
    return failWith(SDK_TRANSFER);
  }
  // Stays empty when the field is absent or not a string, and vantixSetProvider then refuses it.
  std::string providerData;
  if (conf.is_object() && conf.contains("providerData") && conf["providerData"].is_string())
    providerData = conf["providerData"].get<std::string>();
  if (!vantixSetProvider(s, providerUrl, providerData)) return "";

  std::string result;
  if (eMail.empty()) {
    // Without a login the provider's text is returned unchanged, though only after its provider
    // data was accepted.
    result = request.response;
  } else {
    if (!proxyServer.empty() && !vantixSetProxy(s, proxyServer, proxyUsername, proxyPassword)) return "";
    // Has to follow vantixSetProvider, which clears the user.
    if (!vantixSetUser(s, eMail, password, "")) return "";
    if (!vantixLogin(s)) {
      int64_t code = sdkLastError();
      VLOG(LL_CRIT, "Unable to login to [" + providerUrl + "] with email [" + eMail + "]. " + std::to_string(code) +
                        " providerData [" + providerData + "]");
      return "";
    }
    std::string userText = vantixGetUserData(s);
    if (userText.empty()) {
      VLOG(LL_CRIT, "Failed to get user data");
      return "";
    }
    JsonDoc user = jsonParse(userText);
    if (!user) {
      VLOG(LL_CRIT, "Failed to parse response from getUserData");
      return failWith(SDK_TRANSFER);
    }
    Json userCopy;
    copyJsonValue(*user, userCopy);
    if (!conf.is_object()) conf = OrderedJson::object();
    conf["proxyServer"] = s->proxyServer;
    conf["proxyUsername"] = s->proxyUsername;
    conf["proxyPassword"] = s->proxyPassword;
    // Goes through text because the user data and the configuration use different JSON types.
    conf["user"] = OrderedJson::parse(jsonCompose(userCopy), nullptr, false);
    result = composeOrdered(conf);
    clearSessionUser(s);
  }
  // The result may carry a proxy password: only its size is logged.
  VLOG(LL_VERB, "configuration " + redactSecret(result));
  // Clears any code left by earlier calls, so a caller that checks the error after success reads
  // 0.
  sdkSetError(0);
  return sdkSetResult(result);
}

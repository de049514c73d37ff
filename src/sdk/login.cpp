/*
 * Checks a provider's signed data, logs a session in and out, and builds web links that are
 * already logged in. vantixSetProvider has to succeed first: it stores the provider key that the
 * key exchange later verifies against. vantixLogin then runs four steps in a fixed order (connect,
 * derive the key, post the login, apply the reply), which share one LoginExchange and stop at the
 * first that returns 0. The agreed session key ends up in the session, where it encrypts the login
 * data and decrypts the reply. vantixLogout empties the login results, while OldAutoLogin uses its
 * own salted digest exchange and needs no session key.
 */
#include "sdk/login.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/programs.h"
#include "core/redact.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/randomhex.h"
#include "crypto/rsa.h"
#include "sdk/sdkglobals.h"
#include "sdk/sdkrequest.h"

// Both remainders and the shared key are computed modulo this number, with the generator below as
// the base. The provider has to use the same pair, or the two sides arrive at different session
// keys.
const char* const DH_PRIME_HEX =
    "87A8E61DB4B6663CFFBBD19C651959998CEEF608660DD0F25D2CEED4435E3B00"
    "E00DF8F1D61957D4FAF7DF4561B2AA3016C3D91134096FAA3BF4296D830E9A7C"
    "209E0C6497517ABD5A8A9D306BCF67ED91F9E6725B4758C022E0B1EF4275BF7B"
    "6C5BFC11D45F9088B941F54EB1E59BB8BC39A0BF12307F5C4FDB70C581B23F76"
    "B63ACAE1CAA6B7902D52526735488A0EF13C6D9A51BFA4AB3AD8347796524D8E"
    "F6A167B5A41825D967E144E5140564251CCACB83E6B486F6B3CA3F7971506026"
    "C0B857F689962856DED4010ABD0BE621C3A3960A54E710C375F26375D7014103"
    "A4B54330C198AF126116D2276E11715F693877FAD7EF09CADB094AE91E1A1597";
const char* const DH_GENERATOR_HEX =
    "3FB32C9B73134D0B2E77506660EDBD484CA7B18F21EF205407F4793A1A0BA125"
    "10DBC15077BE463FFF4FED4AAC0BB555BE3A6C1B0C6B47B1BC3773BF7E8C6F62"
    "901228F8C28CBB18A55AE31341000A650196F931C77A57F2DDF463E5E9EC144B"
    "777DE62AAAB8A8628AC376D282D6ED3864E67982428EBC831D14348F6F2F9193"
    "B5045AF2767164E1DFC967C1FB3F2E55A4BD1BFFE83B9C80D052B985D182EA0A"
    "DB2A3B7313D3FE14C8484B1E052588B9B7D2BBD2DF016199ECD06E1557CD0915"
    "B3353BBB64E0EC377FD028370DF92B52C7891428CDC67EB6184B523D1DB246C3"
    "2F63078490F00EF8D647D148D47954515E2327CFEF98C582664B4C0F6CC41659";

namespace {

std::vector<std::string> splitBar(const std::string& text) { return splitOn(text, '|'); }

// A decimal index, or -1 when the text is not one.
int64_t indexOf(const std::string& text) {
  // At most nine digits are taken, so std::stoll cannot overflow or throw. "2" gives 2 and "007"
  // gives 7, while "", "-1" and "1234567890" give -1.
  if (text.empty() || text.size() > 9) return -1;
  for (char c : text)
    if (c < '0' || c > '9') return -1;
  return std::stoll(text);
}

// Returns 0 in every case, so a step can set the error, log and leave with a single return
// statement. An empty message logs nothing, and endProgress closes the progress display that
// vantixLogin opened.
int64_t fail(SdkSession* session, int64_t code, const std::string& message, bool endProgress) {
  sdkSetError(code);
  if (!message.empty()) VLOG(LL_CRIT, message);
  if (endProgress) progressEnd(session);
  return 0;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which bytes above 127 can be.
std::string lowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Asking for slot 0 forces the table to be built; the key itself is not used, and the result is 0
// in every case.
int64_t loadProviderKeys() {
  // The keys live in the compiled key table, which is built once under its own guard.
  (void)providerKey(0);
  return 0;
}

// The text has the form "index|signature|key", and the signature is checked with the built-in key
// at that index. The result starts as SDK_FAILURE, so a missing field, an index out of range or an
// empty key slot is refused without any verification.
int64_t verifyProviderData(SdkSession* session, const std::string& text) {
  std::vector<std::string> f = splitBar(text);
  // Guarantees that f[0] to f[2] exist: missing fields become empty strings and surplus ones are
  // dropped.
  f.resize(3);
  const std::string& keySig = f[1];
  const std::string& key = f[2];
  int64_t index = indexOf(f[0]);
  int64_t result = SDK_FAILURE;
  // The accepted index range comes from the SDK globals and includes both ends. With limits of 2
  // and 4, indexes 2, 3 and 4 pass; the -1 that indexOf returns for bad text falls below such a
  // range.
  SdkGlobals g = sdkGlobals();
  if (!key.empty() && !keySig.empty() && index >= g.minProviderKeyIndex && index <= g.maxProviderKeyIndex) {
    (void)loadProviderKeys();
    const std::string anchor = providerKey(index);
    if (!anchor.empty()) {
      int64_t ec = 0;
      (void)RSAVerify(key, keySig, anchor, &ec);
      // The error code decides the outcome, so 0 here means that the key was accepted.
      result = ec;
    }
  }
  if (result != 0) {
    VLOG(LL_CRIT, "Failed to verify provider index [" + f[0] + "] Key [" + key + "] keySig [" + keySig + "]");
    return result;
  }
  // Stored only after acceptance, because loginDeriveKey trusts this key to verify the provider's
  // signature.
  session->providerData = key;
  return 0;
}

// The old provider is cleared before the new data is checked, so a refused provider does not leave
// the previous one in place. The user is cleared too, so the user has to be set after this call.
int64_t vantixSetProvider(SdkSession* session, const std::string& providerUrl, const std::string& providerData) {
  if (!isValidSession(session)) return 0;
  clearSessionProvider(session);
  int64_t code = verifyProviderData(session, providerData);
  if (code != 0) {
    sdkSetError(code);
    return 0;
  }
  session->providerURL = providerUrl;
  if (!session->providerURL.empty() && session->providerURL.back() == '/') session->providerURL.pop_back();
  session->providerSet = 1;
  return 1;
}

namespace {

// What the key exchange of one login carries from step to step.
struct LoginExchange {
  std::shared_ptr<const CurlContext> ctx;  // every holder keeps a reference while it uses it
  // Used for both the connect and the login post, and reset in between; loginApplyReply reads the
  // login answer from it.
  HttpRequest request;
  std::string connectUrl;
  // Fresh for each login and part of what the provider signs, which ties its signature to this
  // attempt.
  std::string salt;
  std::string x;   // the provider's public remainder
  std::string y;   // ours
  std::string SK;  // the session key, wiped once it is in the session
};

// Step 1: "connect" with a fresh salt; the provider answers with its public
// remainder, signed. 1 when the reply is there and OK, else 0 (error set).
int64_t loginConnect(SdkSession* session, LoginExchange& ex, int64_t& chosenCipher, std::string& providerSig) {
  int64_t ec = 0;
  ex.salt = GenerateRandomHEX(256, &ec);
  if (ec != 0 || ex.salt.empty()) {
    sdkSetError(ec ? ec : SDK_FAILURE);
    return 0;
  }
  ex.connectUrl = session->providerURL + "/vantix2.php";
  const std::string& connectUrl = ex.connectUrl;
  HttpRequest& request = ex.request;
  OrderedJson connect = OrderedJson::object();
  connect["op"] = "connect";
  connect["salt"] = ex.salt;
  connect["appVersion"] = session->appVersion;
  connect["appName"] = session->appName;
  connect["deviceName"] = session->deviceName;
  connect["deviceHash"] = session->deviceHash;
  connect["os"] = "linux";
  // Offers cipher number 1 alone; the provider's choice comes back as chosenCipher and is part of
  // the signed digest.
  connect["cipherList"] = OrderedJson::array({1});
  connect["protoVersion"] = 1;

  CURL_InitRequest(connectUrl, &request, ex.ctx.get());
  request.fields["data"] = FormField{composeOrdered(connect), 0, {}};
  if (isLogLevel(LL_VERB)) VLOG(LL_VERB, "URL [" + connectUrl + "] " + formFieldsText(&request));
  (void)CURL_doRequest(&request);
  // Success is judged by whether a reply body arrived. An empty one is retried once after 250 ms,
  // with the first result reset so that nothing of it is left, and a second empty one ends the
  // login with the mapped transfer code.
  if (request.response.empty()) {
    resetRequestResult(&request);
    VLOG(LL_WARN, "No success. Second try in 250ms...");
    sdkSleepMs(250);
    (void)CURL_doRequest(&request);
    if (request.response.empty()) {
      int64_t code = curlToSdkError(request.curlCode);
      return fail(session, code, "Unable to connect to [" + connectUrl + "]. " + std::to_string(code), true);
    }
  }
  JsonDoc reply = jsonParse(request.response);
  if (!reply)
    return fail(session, SDK_TRANSFER,
                "Unable to parse connect response JSON from [" + connectUrl + "] Response [ " + request.response + "]",
                true);
  if (jsonGetString(reply.get(), "status", "") != "OK") {
    int64_t code = jsonGetNumber(reply.get(), "code", 0);
    std::string desc = jsonGetString(reply.get(), "desc", "");
    VLOG(LL_CRIT, "Failed to connect to [" + connectUrl + "] Code [" + std::to_string(code) + "] Desc [" + desc +
                      "] Response [ " + request.response + "]");
    // A refusal without a code becomes SDK_FAILURE, so the error is never 0. A provider code equal
    // to SDK_TRANSFER is changed to SDK_NO_CONNECTION, which keeps it apart from the SDK_TRANSFER
    // set above for an unreadable reply.
    if (code == 0) code = SDK_FAILURE;
    if (code == SDK_TRANSFER) code = SDK_NO_CONNECTION;
    sdkSetError(code, desc);
    progressEnd(session);
    return 0;
  }
  ex.x = jsonGetString(reply.get(), "remainder", "");
  chosenCipher = jsonGetNumber(reply.get(), "chosenCipher", 0);
  providerSig = jsonGetString(reply.get(), "providerSig", "");
  // Kept for loginPost, which uses the version to choose the form in which the password is sent.
  session->providerVersion = jsonGetString(reply.get(), "providerVersion", "");
  session->webSession = jsonGetString(reply.get(), "webSessionId", "");
  reply.reset();
  return 1;
}

// Step 2: the provider's signature over our salt and its remainder, then the
// Diffie-Hellman exchange: our remainder y and the session key SK.
int64_t loginDeriveKey(SdkSession* session, LoginExchange& ex, int64_t chosenCipher, const std::string& providerSig) {
  int64_t ec = 0;
  const std::string& salt = ex.salt;
  const std::string& x = ex.x;
  // The digest text must match the provider's character for character. For cipher 1 it is
  // "1:1:<salt>:<x>", so a changed cipher choice, salt or remainder makes the check fail.
  std::string digest =
      HashOfString(std::to_string(chosenCipher) + ":1:" + salt + ":" + x, "sha-256", &ec, 20);
  // Verifies with the key that vantixSetProvider stored. If the hash failed, its error code is
  // kept and the verification is skipped, so the test below covers both cases.
  if (ec == 0) (void)RSAVerify(digest, providerSig, session->providerData, &ec);
  if (ec != 0 || providerSig.empty())
    return fail(session, SDK_TRANSFER, "Failed to verify provider signature ec [" + std::to_string(ec) + "]", true);

  progressPercent(session, 12);
  progressStatus(session, "calculating parameters...");
  // Our private exponent. It is needed twice, for y and for K, so it can be overwritten only after
  // the second use.
  std::string Y = GenerateRandomHEX(1536, &ec);
  if (ec != 0 || Y.empty())
    return fail(session, SDK_TRANSFER, "Failed to generate random key Y ec [" + std::to_string(ec) + "]", true);
  const std::string y = GetRemainderFromGEM(DH_GENERATOR_HEX, Y, DH_PRIME_HEX, &ec);
  if (ec != 0 || y.empty())
    return fail(session, SDK_TRANSFER, "Failed to calculate the modulus y = g^Y % p ec [" + std::to_string(ec) + "]",
                true);
  // Both sides reach the same K without sending it. With small numbers p = 23 and g = 5, our Y = 6
  // gives y = 8; a provider exponent of 15 gives x = 19. Then 19^6 mod 23 and 8^15 mod 23 are both
  // 2.
  std::string K = GetRemainderFromGEM(x, Y, DH_PRIME_HEX, &ec);
  std::fill(Y.begin(), Y.end(), '0');
  if (ec != 0 || K.empty())
    return fail(session, SDK_TRANSFER, "Failed to calculate the key K = x^Y % p ec [" + std::to_string(ec) + "]",
                true);
  // The session key is the SHA-256 hash of K, not K itself, and K is overwritten right afterwards.
  std::string SK = HashOfString(K, "sha-256", &ec, 20);
  std::fill(K.begin(), K.end(), '0');
  if (ec != 0 || SK.empty())
    return fail(session, SDK_TRANSFER, "Failed to calculate session key SK = SKHASH(K) ec [" + std::to_string(ec) + "]",
                true);

  // The results enter the exchange only once every calculation has succeeded, so loginPost never
  // sees a half-finished pair.
  ex.y = y;
  ex.SK = std::move(SK);
  return 1;
}

// Step 3: the login data (the password inside) encrypted under the session
// key, signed with the identity's key, and posted.
int64_t loginPost(SdkSession* session, LoginExchange& ex) {
  int64_t ec = 0;
  const std::string& x = ex.x;
  const std::string& y = ex.y;
  std::string& SK = ex.SK;
  HttpRequest& request = ex.request;
  progressPercent(session, 16);
  progressStatus(session, "connected & logging in...");
  std::string password = session->password;
  // When the comparison with 4.1.2 gives -1, the password's SHA-1 digest is sent in its place;
  // otherwise the password itself goes into the encrypted login data.
  if (CompareVersions(session->providerVersion, "4.1.2") == -1) {
    password = HashOfString(session->password, "sha-1", &ec, 20);
    if (ec != 0 || password.empty()) {
      sdkSetError(SDK_FAILURE, "failed to get sha1 of password");
      VLOG(LL_CRIT, "failed to get sha1 of password");
      return 0;
    }
  }
  OrderedJson loginData = OrderedJson::object();
  loginData["username"] = session->userName;
  loginData["password"] = password;
  loginData["NtUsername"] = GetUserName();
  loginData["NtHostname"] = GetComputerName();
  int64_t keyId = 0;
  {
    const std::string& id = session->identity.UserID;
    // Up to 18 digits fit into an int64_t, so std::stoll cannot throw. An empty, longer or
    // non-numeric id leaves keyId at 0.
    if (!id.empty() && id.size() < 19 && IsAllDigits(id, false)) keyId = std::stoll(id);
  }
  loginData["keyId"] = keyId;
  // Ids 0 and 1 are sent without an identity hash.
  if (keyId > 1) loginData["identityHash"] = session->identity.identityHash;
  std::string loginText = composeOrdered(loginData);
  std::fill(password.begin(), password.end(), '\0');
  // The login data carries the password: only its size is logged.
  VLOG(LL_VERB, "login data " + redactSecret(loginText));

  // A new vector for each login; it travels unencrypted in the "iv" field because the provider
  // needs it to decrypt encData.
  const std::string iv = GenerateRandomHEX(128, &ec);
  if (ec != 0 || iv.empty())
    return fail(session, SDK_TRANSFER, "Failed to generated initialization vector ec [" + std::to_string(ec) + "]",
                true);
  // The key moves to the session before encryption, since loginApplyReply decrypts the answer with
  // it, and the copy in the exchange is overwritten.
  session->sessionKey = SK;
  std::fill(SK.begin(), SK.end(), '0');
  VLOG(LL_VERB, "session key " + redactSecret(session->sessionKey));
  const std::string encData = EncryptString("cbc-aes-256", loginText, session->sessionKey, &ec, iv);
  std::fill(loginText.begin(), loginText.end(), '\0');
  if (ec != 0)
    return fail(session, SDK_TRANSFER, "Failed to encrypt the login data [" + std::to_string(ec) + "]", true);
  // The signature covers the vector, the encrypted data and both remainders. This binds the login
  // to this key exchange: replacing any of the four gives another digest.
  const std::string macDigest = HashOfString(iv + ":" + encData + ":" + x + ":" + y, "sha-256", &ec, 20);
  if (ec != 0) return fail(session, SDK_TRANSFER, "Failed to generated hash of mac [" + std::to_string(ec) + "]", true);
  const std::string clientSig = RSASign(macDigest, session->identity.PrivateKey, &ec);
  if (ec != 0) return fail(session, SDK_TRANSFER, "Failed to sign hmac [" + std::to_string(ec) + "]", true);

  // The request still holds the connect call's fields and reply, so it is reset before it is set
  // up again.
  resetRequest(&request);
  const std::string loginUrl = getApiUrl(session);
  CURL_InitRequest(loginUrl, &request, ex.ctx.get());
  OrderedJson login = OrderedJson::object();
  login["op"] = "login";
  login["remainder"] = y;
  login["iv"] = iv;
  login["encData"] = encData;
  login["clientSig"] = clientSig;
  request.fields["data"] = FormField{composeOrdered(login), 0, {}};
  if (isLogLevel(LL_VERB)) VLOG(LL_VERB, "URL [" + loginUrl + "] " + formFieldsText(&request));
  // Unlike the connect step, a failed login post is not repeated.
  if (CURL_doRequest(&request) != 0) {
    int64_t code = curlToSdkError(request.curlCode);
    return fail(session, code, "Unable to connect to [" + loginUrl + "]. " + std::to_string(code), true);
  }
  return 1;
}

// Step 4: the provider's answer, decrypted into the session.
int64_t loginApplyReply(SdkSession* session, LoginExchange& ex) {
  int64_t ec = 0;
  HttpRequest& request = ex.request;
  const std::string loginUrl = getApiUrl(session);
  JsonDoc reply = jsonParse(request.response);
  if (!reply)
    return fail(session, SDK_TRANSFER,
                "Unable to parse login response JSON from [" + loginUrl + "] Response [ " + request.response + "]",
                true);
  const std::string status = jsonGetString(reply.get(), "status", "");
  // On a refusal the session key agreed for this attempt is dropped, and a missing code becomes
  // SDK_FAILURE so that the caller does not read error 0.
  if (status != "OK") {
    progressEnd(session);
    int64_t code = jsonGetNumber(reply.get(), "code", 0);
    if (code == 0) code = SDK_FAILURE;
    VLOG(LL_VERB, "Status [" + status + "] Code [" + std::to_string(code) + "] Desc [" +
                      jsonGetString(reply.get(), "desc", "") + "]");
    sdkSetError(code);
    session->sessionKey.clear();
    return 0;
  }
  warnOnWrongSig(session, *reply, "login");
  // The reply is encrypted under the same session key but brings its own vector.
  std::string plain = DecryptString("cbc-aes-256", jsonGetString(reply.get(), "encData", ""), session->sessionKey,
                                    &ec, jsonGetString(reply.get(), "iv", ""));
  reply.reset();
  if (ec != 0) return fail(session, SDK_TRANSFER, "Failed to decrypt the encoded data [" + std::to_string(ec) + "]", false);
  VLOG(LL_VERB, "login reply " + redactSecret(plain));
  JsonDoc data = jsonParse(plain);
  if (!data)
    return fail(session, SDK_TRANSFER,
                "Unable to parse decrypted login response JSON from [" + loginUrl + "] Response [ " +
                    redactSecret(plain) + "]",
                true);
  session->providerName = jsonGetString(data.get(), "providerName", "");
  progressPercent(session, 20);
  progressStatus(session, "successfully connected " + session->providerName);
  session->providerID = jsonGetNumber(data.get(), "providerId", 0);
  session->userRealName = jsonGetString(data.get(), "userRealName", "");
  session->userMailaddress = jsonGetString(data.get(), "userMainEmail", "");
  session->userState = jsonGetString(data.get(), "memberInfo", "");
  session->replyAddress.clear();
  session->confChkSum = jsonGetString(data.get(), "confChkSum", "");
  const std::string replyUser = jsonGetString(data.get(), "username", "");
  // The provider may answer with another spelling or name for the user; it replaces the local one
  // only when it is not empty.
  if (!replyUser.empty() && replyUser != session->userName) session->userName = replyUser;
  // Set last, once the reply has been decrypted, parsed and copied, because other calls take this
  // flag as proof of a usable login.
  session->connected = 1;
  return 1;
}

}  // namespace

// Needs both provider and user to be set; either one missing gives SDK_CREDENTIALS before anything
// is sent. A step that returns 0 has already set the error, so it is passed on unchanged.
int64_t vantixLogin(SdkSession* session) {
  if (!isValidSession(session)) return 0;
  if (!session->providerSet) {
    sdkSetError(SDK_CREDENTIALS);
    VLOG(LL_VERB, "provider URL and provider data are needed to log in");
    return 0;
  }
  if (!session->userSet) {
    sdkSetError(SDK_CREDENTIALS);
    VLOG(LL_VERB, "user name and password are needed to log in");
    return 0;
  }
  session->providerID = 0;
  session->providerName.clear();
  progressBegin(session);
  progressPercent(session, 8);
  progressStatus(session, "connecting...");
  session->webSession.clear();

  LoginExchange ex;
  // Holding a reference for the whole login keeps the connection settings alive even if the
  // session's pointer is replaced meanwhile.
  ex.ctx = session->curlCtx;
  int64_t chosenCipher = 0;
  std::string providerSig;
  if (!loginConnect(session, ex, chosenCipher, providerSig)) return 0;
  if (!loginDeriveKey(session, ex, chosenCipher, providerSig)) return 0;
  if (!loginPost(session, ex)) return 0;
  return loginApplyReply(session, ex);
}

// The provider is told only when the session is connected and has not been exported, but the local
// results are emptied either way. Provider, user name and password are left alone, so vantixLogin
// can be called again.
int64_t vantixLogout(SdkSession* session) {
  if (!isValidSession(session)) return 0;
  if (session->connected && !session->sessionExported) {
    std::shared_ptr<const CurlContext> ctx = session->curlCtx;
    HttpRequest request;
    const std::string url = getApiUrl(session);
    CURL_InitRequest(url, &request, ctx.get());
    request.fields["data"] = FormField{"{\"op\":\"disconnect\"}", 0, {}};
    // The provider-side logout should still go out while the program ends.
    request.keepOnQuit = 1;
    // Limits the wait to five seconds; the outcome is ignored, so an unreachable provider does not
    // prevent the local logout.
    request.maxTimeMs = 5000;
    if (isLogLevel(LL_VERB)) VLOG(LL_VERB, "URL [" + url + "] " + formFieldsText(&request));
    (void)CURL_doRequest(&request);
    progressEnd(session);
  }
  session->userRealName.clear();
  session->userMailaddress.clear();
  session->userState.clear();
  session->replyAddress.clear();
  session->webSession.clear();
  // clear() alone does not erase the characters in memory, so the key is overwritten first.
  std::fill(session->sessionKey.begin(), session->sessionKey.end(), '\0');
  session->sessionKey.clear();
  session->currentCredits = 0;
  session->connected = 0;
  return 1;
}

// Accepts a single name=value pair of at least ten characters after trimming. "sid=abc1234"
// passes, while "sid=abc" is too short and "sid=abc&x=12" holds a second parameter. OldAutoLogin
// places the token in a URL unescaped, so characters such as "&", "#" or "/" would change that
// URL's meaning.
int64_t isValidAutoLoginToken(const std::string& text) {
  std::string t = Trim(text);
  if (t.find('&') != std::string::npos) return 0;
  if (t.size() < 10) return 0;
  if (std::count(t.begin(), t.end(), '=') != 1 || t.back() == '=') return 0;
  if (t.find_first_of("/:#%") != std::string::npos) return 0;
  return 1;
}

namespace {

// A GET whose URL and reply stay out of every log line: the URL carries the
// login name and a password digest, the reply a login token.
std::string quietGet(const std::string& url, const CurlContext* ctx) {
  HttpRequest request;
  CURL_InitRequest(url, &request, ctx);
  request.quiet = 1;
  // A failed transfer and an empty reply both come back as "", which neither caller step accepts
  // as "OK".
  if (CURL_doRequest(&request) != 0) return "";
  return request.response;
}

}  // namespace

// Works in two requests: the first fetches "OK|salt|token", the second proves the password with a
// salted digest. Only when that one answers exactly "OK" is the token attached to the target
// address.
std::string OldAutoLogin(SdkSession* session, const std::string& targetPath, const std::string& language) {
  if (!session) return "";
  std::shared_ptr<const CurlContext> ctx = session->curlCtx;
  const std::string sep = (!session->providerURL.empty() && session->providerURL.back() == '/') ? "" : "/";
  const std::string base = session->providerURL + sep + "phpAutoLogin.php";
  std::string reply = quietGet(base + (language.empty() ? "" : "?lg=" + language), ctx.get());
  VLOG(LL_VERB, "auto-login reply of " + std::to_string(reply.size()) + " bytes");
  std::vector<std::string> f = splitBar(reply);
  f.resize(3);
  if (f[0] != "OK") {
    VLOG(LL_CRIT, "Login using phpAutoLogin.php failed (very old provider version?); reply of " +
                      std::to_string(reply.size()) + " bytes");
    return "";
  }
  const std::string& salt = f[1];
  const std::string token = Trim(f[2]);
  if (salt.size() < 11 || salt.size() > 29 || !isValidAutoLoginToken(token)) {
    VLOG(LL_CRIT, "Login using phpAutoLogin.php failed: unusable reply of " + std::to_string(reply.size()) + " bytes");
    return "";
  }
  int64_t ec = 0;
  // The digest is SHA-1 over the two joined hex texts, that of the password followed by that of
  // the salt. Each is lower-cased first because the text itself is hashed, so upper-case digits
  // would give a different result.
  std::string hp = lowerText(HashOfString(session->password, "sha-1", &ec, 20));
  std::string hs = lowerText(HashOfString(salt, "sha-1", &ec, 20));
  std::string p = lowerText(HashOfString(hp + hs, "sha-1", &ec, 20));
  std::string u = urlEncode(session->userName, 2);
  std::string second = base + "?u=" + u + "&p=" + p + "&" + token + (language.empty() ? "" : "&lg=" + language);
  reply = quietGet(second, ctx.get());
  if (reply != "OK") {
    VLOG(LL_CRIT, "Login using phpAutoLogin.php failed; reply of " + std::to_string(reply.size()) + " bytes");
    return "";
  }
  // The token joins an existing query with "&" and otherwise starts one: "a.php?id=3" becomes
  // "a.php?id=3&" plus the token, and "a.php" becomes "a.php?" plus the token.
  return session->providerURL + sep + targetPath + (targetPath.find('?') != std::string::npos ? "&" : "?") + token;
}

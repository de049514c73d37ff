// Sends composed mail over SMTP through libcurl and searches a working SMTP server for a mail address.
#include "net/smtp.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/programs.h"
#include "core/strings.h"
#include "net/http.h"

const char* const kSmtpSubmissionDomain = "gmail.com";

namespace {

// The handle of the last send and what it was made for. One send at a time
// uses it: CURL_SendMail holds the mutex for the whole transfer.
struct SmtpHandleCache {
  std::mutex mutex;
  CurlHandle handle;
  std::string cachedServer;
  std::string cachedUser;
  std::string cachedPass;
  int64_t cachedUseTls = 0;
  int64_t cachedIgnoreSsl = 0;
  std::string cachedPin;
  int64_t cachedAt = 0;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
};

SmtpHandleCache& smtpHandle() {
  static SmtpHandleCache cache;
  return cache;
}

struct MailHostCache {
  std::mutex mutex;
  std::map<std::string, std::string> hosts;
};

MailHostCache& mailHostCache() {
  static MailHostCache cache;
  return cache;
}

// An envelope address goes into an SMTP command line: a CR or LF in it would
// end the command and start another, so they become blanks (the server then
// refuses the address instead of obeying a smuggled command).
std::string envelopeAddress(const std::string& text) {
  std::string out = mailAddressOnly(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Every match of the pattern in the subject, in order.
std::vector<std::string> allMatches(const RegexPattern& pattern, const std::string& subject) {
  std::vector<std::string> out;
  size_t offset = 0;
  std::vector<std::string> groups;
  while (offset <= subject.size() && out.size() < 10000) {
    std::string_view rest = std::string_view(subject).substr(offset);
    if (!regexSearch(pattern, rest, &groups) || groups.empty() || groups[0].empty()) break;
    size_t at = rest.find(groups[0]);
    if (at == std::string_view::npos) break;
    out.push_back(groups[0]);
    offset += at + groups[0].size();
  }
  return out;
}

// The binding's debug lines, with the login of an SMTP session masked: an AUTH
// command and every line the client sends during the exchange that follows
// (LOGIN, CRAM-MD5 and NTLM answer challenges on lines of their own) carry
// the password in Base64.
int smtpDebug(CURL* handle, curl_infotype type, char* data, size_t size, void* userdata) {
  if (type == CURLINFO_HEADER_OUT) {
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::string upper = line.substr(0, 9);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    static const char* const plainCommands[] = {"EHLO", "HELO", "MAIL", "RCPT", "DATA",
                                                "QUIT", "RSET", "NOOP", "STARTTLS"};
    bool plain = false;
    for (const char* cmd : plainCommands) {
      if (upper.rfind(cmd, 0) == 0) plain = true;
    }
    if (!plain) {
      std::string masked = upper.rfind("AUTH ", 0) == 0 ? line.substr(0, line.find(' ', 5)) + " ---PASSWORD---"
                                                        : std::string("---PASSWORD---");
      return _curlCb_debug(handle, type, masked.data(), masked.size(), userdata);
    }
  }
  return _curlCb_debug(handle, type, data, size, userdata);
}

}  // namespace

std::string smtpServerAddress(std::string_view server, std::string_view portText, bool* refused) {
  if (refused) *refused = false;
  const std::string text(portText);
  const long long port = std::strtoll(text.c_str(), nullptr, 10);
  if (port == 0 || port == 25) return std::string(server);
  if (port == 465) {
    if (refused) *refused = true;
    return "";
  }
  return std::string(server) + ":" + std::to_string(port);
}

std::string mailAddressOnly(const std::string& text) {
  if (text.find('<') == std::string::npos && text.find('>') == std::string::npos) return text;
  size_t lt = text.rfind('<');
  std::string rest = lt == std::string::npos ? text : text.substr(lt + 1);
  size_t gt = rest.find('>');
  return gt == std::string::npos ? rest : rest.substr(0, gt);
}

std::string CURL_SendMail(MailMessage* message, const CurlContext* ctx, int64_t* curlCodeOut) {
  std::unique_ptr<MimeWriterState> state = mimeCompose(message);
  state->progressCallback = message->progressCallback;

  SmtpHandleCache& cache = smtpHandle();
  std::lock_guard<std::mutex> lock(cache.mutex);

  const int64_t now = timerMs();
  bool reuse = cache.handle != nullptr && message->smtpServer == cache.cachedServer &&
               message->smtpUser == cache.cachedUser && message->smtpPass == cache.cachedPass &&
               message->useTls == cache.cachedUseTls && message->ignoreSsl == cache.cachedIgnoreSsl &&
               message->pinnedKey == cache.cachedPin &&
               now >= cache.cachedAt && now <= cache.cachedAt + 2000;
  if (!reuse) {
    cache.handle.reset();
    cache.handle = _curl_initConnection("smtp://" + message->smtpServer, ctx, message->useTls, message->ignoreSsl);
  }
  if (!cache.handle) {
    if (curlCodeOut) *curlCodeOut = 2;
    return "Can not initialize curl session with " + message->smtpServer + ".";
  }
  VLOG(LL_VERB, std::string(reuse ? "Reusing" : "New") + " SMTP handle for " + message->smtpServer);
  cache.cachedServer = message->smtpServer;
  cache.cachedUser = message->smtpUser;
  cache.cachedPass = message->smtpPass;
  cache.cachedUseTls = message->useTls;
  cache.cachedIgnoreSsl = message->ignoreSsl;
  cache.cachedPin = message->pinnedKey;
  cache.cachedAt = now;

  CURL* h = cache.handle.get();
  int64_t code = 0;
  std::string errorText;
  bool failed = false;
  // Applies one option; the first refusal ends the option steps.
  auto check = [&](int64_t rc, const char* what) {
    if (failed) return;
    if (rc != CURLE_OK) {
      code = rc;
      errorText = _curl_errorText(rc);
      VLOG(LL_CRIT, std::string(what) + std::to_string(rc));
      failed = true;
    } else {
      code = 0;
    }
  };

  if (!reuse) {
    if (isLogLevel(LL_VERB) && curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &smtpDebug) != CURLE_OK) {
      VLOG(LL_WARN, "Error setting CURLOPT_DEBUGFUNCTION for SMTP; no curl debug lines.");
      (void)_curl_setoptLong(h, CURLOPT_VERBOSE, 0L);
    }
    // Without required TLS the connection is still encrypted whenever the
    // server offers STARTTLS. A login never goes out before TLS is up: with
    // a password, TLS is required whatever the setting says (a server, or a
    // man in the middle, that leaves STARTTLS out gets no password).
    if (!message->smtpUser.empty() || !message->smtpPass.empty()) {
      check(_curl_setoptLong(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)),
            "Error setting CURLOPT_USE_SSL. Curl ec:");
    } else if (message->useTls != 1) {
      check(_curl_setoptLong(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY)),
            "Error setting CURLOPT_USE_SSL. Curl ec:");
    }
    // An accepted certificate that does not verify: only its public key
    // passes. Without a pin, such a server gets no login.
    if (message->ignoreSsl != 0) {
      if (!message->pinnedKey.empty()) {
        check(_curl_setoptString(h, CURLOPT_PINNEDPUBLICKEY, message->pinnedKey),
              "Error setting CURLOPT_PINNEDPUBLICKEY. Curl ec:");
      } else if (!message->smtpUser.empty()) {
        VLOG(LL_CRIT, "No pinned certificate for " + message->smtpServer + ": no login is sent to it");
        code = CURLE_PEER_FAILED_VERIFICATION;
        errorText = _curl_errorText(code);
        failed = true;
      }
    }
    if (!message->smtpUser.empty()) {
      check(_curl_setoptString(h, CURLOPT_USERNAME, message->smtpUser), "Error setting CURLOPT_USERNAME. Curl ec:");
      check(_curl_setoptString(h, CURLOPT_PASSWORD, message->smtpPass), "Error setting CURLOPT_PASSWORD. Curl ec:");
      check(_curl_setoptString(h, CURLOPT_LOGIN_OPTIONS, "AUTH=NTLM;AUTH=CRAM-MD5;AUTH=LOGIN;AUTH=PLAIN"),
            "Error setting CURLOPT_LOGIN_OPTIONS. Curl ec:");
    }
    if (!failed) {
      check(curl_easy_setopt(h, CURLOPT_READFUNCTION, &mimeReadCallback),
            "Error setting CURLOPT_READFUNCTION. Curl ec:");
    }
  }
  if (!failed) {
    check(_curl_setoptString(h, CURLOPT_MAIL_FROM, envelopeAddress(message->fromAddress)),
          "Error setting CURLOPT_MAIL_FROM. Curl ec:");
  }

  CurlSlist recipients;
  bool recipientFailed = false;
  if (!failed) {
    std::string all = mimeNormaliseAddressList(message->to + "," + message->cc + "," + message->bcc);
    size_t start = 0;
    while (start <= all.size()) {
      size_t comma = all.find(',', start);
      std::string field = Trim(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (field.empty()) break;
      if (!curlSlistAppend(recipients, envelopeAddress(field))) {
        VLOG(LL_CRIT, "Error setting recipient value using curl_slist_append. Curl ec:" + std::to_string(code));
        recipientFailed = true;
        recipients.reset();
        break;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    check(_curl_setoptPtr(h, CURLOPT_MAIL_RCPT, recipients.get()), "Error setting CURLOPT_MAIL_RCPT. Curl ec:");
  }
  if (!failed) check(_curl_setoptPtr(h, CURLOPT_READDATA, state.get()), "Error setting CURLOPT_READDATA. Curl ec:");
  cache.errorBuffer[0] = 0;
  if (!failed) {
    check(_curl_setoptPtr(h, CURLOPT_ERRORBUFFER, cache.errorBuffer), "Error setting CURLOPT_ERRORBUFFER. Curl ec:");
  }
  if (!failed) {
    check(_curl_setoptLong(h, CURLOPT_CONNECT_ONLY, static_cast<long>(message->connectOnly)),
          "Error setting CURLOPT_CONNECT_ONLY. Curl ec:");
  }
  if (!failed) check(_curl_setoptLong(h, CURLOPT_UPLOAD, 1L), "Error setting CURLOPT_UPLOAD. Curl ec:");

  if (!failed) {
    code = _curl_perform(h);
    if (code != CURLE_OK) {
      errorText = _curl_errorText(code);
      VLOG(LL_CRIT, "SMTP transfer to " + message->smtpServer + " failed. Curl ec:" + std::to_string(code));
    } else if (recipientFailed) {
      errorText = _curl_errorText(0);
    }
  }
  // The state dies with this call: the cached handle must not point to it.
  (void)_curl_setoptPtr(h, CURLOPT_READDATA, nullptr);
  (void)_curl_setoptPtr(h, CURLOPT_MAIL_RCPT, nullptr);

  if (curlCodeOut) *curlCodeOut = code;
  std::string bufferText = Trim(std::string(cache.errorBuffer, strnlen(cache.errorBuffer, sizeof cache.errorBuffer)));
  (void)_curl_setoptPtr(h, CURLOPT_ERRORBUFFER, nullptr);
  cache.errorBuffer[0] = 0;

  if (!errorText.empty()) {
    VLOG(LL_CRIT, "CURL Error Buffer content: " + bufferText);
    if (bufferText.find("SEC_E_UNTRUSTED_ROOT") != std::string::npos) errorText = "requested ssl level failed";
    if (bufferText.find("SEC_E_WRONG_PRINCIPAL") != std::string::npos)
      errorText = "ssl peer certificate or ssh remote key was not ok";
    // A failed handle is never reused.
    cache.handle.reset();
    cache.cachedServer.clear();
    cache.cachedUser.clear();
    cache.cachedPass.clear();
  }
  return errorText;
}

std::string publicKeyPinOfPem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return "";
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  if (!cert) return "";
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) return "";
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  if (length <= 0 || !der) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(length), digest);
  OPENSSL_free(der);
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return "sha256//" + std::string(reinterpret_cast<char*>(base64), static_cast<size_t>(n));
}

std::string smtpServerKeyPin(const std::string& smtpServer, int64_t* curlCodeOut) {
  int64_t dummy = 0;
  int64_t& code = curlCodeOut ? *curlCodeOut : dummy;
  // The certificate is read, not trusted: no login, nothing sent but the
  // greeting and STARTTLS.
  CurlHandle handle = _curl_initConnection("smtp://" + smtpServer, nullptr, 1, 1);
  if (!handle) {
    code = 2;
    return "";
  }
  CURL* h = handle.get();
  code = _curl_setoptLong(h, CURLOPT_CERTINFO, 1L);
  if (code == CURLE_OK) code = _curl_setoptLong(h, CURLOPT_CONNECT_ONLY, 1L);
  if (code == CURLE_OK) code = _curl_perform(h);
  if (code != CURLE_OK) {
    VLOG(LL_WARN, "Could not read the certificate of " + smtpServer + ". Curl ec:" + std::to_string(code));
    return "";
  }
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1) return "";
  for (curl_slist* field = info->certinfo[0]; field; field = field->next) {
    const std::string text = field->data ? field->data : "";
    if (text.rfind("Cert:", 0) != 0) continue;
    std::string pin = publicKeyPinOfPem(text.substr(5));
    VLOG(LL_INFO, "The certificate of " + smtpServer + " has the public key " + pin);
    return pin;
  }
  return "";
}

std::string lookupMailHost(const std::string& name, const std::string& type) {
  const std::string key = name + "-" + type;
  {
    MailHostCache& cache = mailHostCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.hosts.find(key);
    if (it != cache.hosts.end()) return it->second;
    cache.hosts[key] = "";
  }
  std::string output;
  std::vector<std::string> matches;
  if (type == "MX") {
    output = RunProgramOutputArgv("nslookup", {"-q=MX", name + "."}, "", "\n");
    if (output.find("Non-existent domain") != std::string::npos || output.find("server can't find") != std::string::npos)
      return "";
    // A name of at least three labels whose last label is letters only.
    static const RegexPattern mx = compileRegex("(?:[a-z0-9]+\\.){2,}[a-z]+", RX_NONE);
    matches = allMatches(mx, output);
  } else {
    output = RunProgramOutputArgv("nslookup", {name}, "", "\n");
    static const RegexPattern host = compileRegex("Name:\\s+[a-z0-9\\.-]+", RX_NONE);
    matches = allMatches(host, output);
  }
  if (output.empty() || matches.empty()) return "";
  std::string found = type == "MX" ? Trim(matches.back()) : Trim(matches.front().substr(5));
  if (!found.empty() && found.back() == '.') found.pop_back();
  std::string noTabs;
  for (char c : found) {
    if (c != '\t') noTabs += c;
  }
  found = noTabs;
  size_t blank;
  while ((blank = found.find(' ')) != std::string::npos) found = Trim(found.substr(blank + 1));
  // "Name:\s+" may have run over a line break; what counts is the name itself.
  size_t lf = found.find_last_of("\r\n");
  if (lf != std::string::npos) found = found.substr(lf + 1);
  {
    MailHostCache& cache = mailHostCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.hosts[key] = found;
  }
  return found;
}

std::string CURL_getSmtpSettings(const std::string& mailAddress, const std::string& user, const std::string& password,
                                 int64_t* foundOut, const SmtpStatusFn& status) {
  int64_t dummy = 0;
  int64_t& found = foundOut ? *foundOut : dummy;
  found = 0;
  if (!InvalidEmailOrEmpty(mailAddress, false).empty()) {
    VLOG(LL_CRIT, "CURL_getSmtpSettings needs a mailaddress provided as parameter!");
    return "Missing mailaddress";
  }
  std::string domain;
  size_t at = mailAddress.find('@');
  if (at != std::string::npos) {
    domain = mailAddress.substr(at + 1);
    size_t second = domain.find('@');
    if (second != std::string::npos) domain = domain.substr(0, second);
  }
  static const char* const prefixes[] = {"", "smtp.mail.", "smtp.", "smtpauth.", "mx.",
                                         "smtpmail.", "mailout.", "send.", "mail."};
  auto hostOf = [&domain](int index) {
    return index == 0 ? lookupMailHost(domain, "MX") : lookupMailHost(prefixes[index] + domain, "");
  };

  MailMessage probe;
  probe.fromName = mailAddress;
  probe.fromAddress = mailAddress;
  probe.to = mailAddress;
  probe.subject = "This is a test email";
  probe.body = "This is a test email. Please ignore...";
  probe.smtpUser = user;
  probe.smtpPass = password;
  probe.connectOnly = 1;
  probe.useTls = 1;
  probe.ignoreSsl = 0;
  bool certFailure = false;
  bool denied = false;

  // Pass 1: TLS with certificate checks, the only pass that logs in.
  for (int i = 0; i < 9; ++i) {
    std::string host = hostOf(i);
    if (host.empty()) continue;
    if (status) status(host + " (TLS)");
    probe.smtpServer = host + (domain == kSmtpSubmissionDomain ? ":587" : "");
    VLOG(LL_VERB, "Try connecting to " + probe.smtpServer + " using TLS...");
    std::string r = CURL_SendMail(&probe, nullptr, nullptr);
    VLOG(LL_VERB, "Result: " + r);
    if (r.empty()) {
      found = 1;
      return probe.smtpServer + "[TLS]";
    }
    if (asciiLower(r.substr(0, 20)) == "ssl peer certificate") certFailure = true;
    if (r.find("denied") != std::string::npos || r.find("535") != std::string::npos) denied = true;
  }
  // A server that refused the login over verified TLS is the user's server
  // and the password is wrong: the fall-backs, which never log in, would only
  // report it as a server that works without TLS.
  if (denied) {
    found = 0;
    return "Login denied";
  }

  // The fall-backs never see the password: a server that is reachable only
  // without TLS, or only with a certificate that does not verify, is reported
  // so that the user can decide, not logged in to.
  probe.smtpUser.clear();
  probe.smtpPass.clear();

  // Pass 2: without required TLS.
  probe.useTls = 0;
  for (int i = 0; i < 9; ++i) {
    std::string host = hostOf(i);
    if (host.empty()) continue;
    if (status) status(host + " (no TLS)");
    probe.smtpServer = host;
    VLOG(LL_VERB, "Try connecting to " + host + " without TLS...");
    std::string r = CURL_SendMail(&probe, nullptr, nullptr);
    VLOG(LL_VERB, "Result: " + r);
    if (r.empty()) {
      found = 1;
      return host;
    }
    if (r.find("denied") != std::string::npos) denied = true;
  }
  found = 0;
  if (!certFailure) return denied ? "Login denied" : "";

  // Pass 3: TLS without certificate checks, only after a certificate failure.
  denied = false;
  probe.useTls = 1;
  probe.ignoreSsl = 1;
  for (int i = 0; i < 9; ++i) {
    std::string host = hostOf(i);
    if (host.empty()) continue;
    probe.smtpServer = host;
    VLOG(LL_VERB, "Try connecting to " + host + " using TLS...");
    std::string r = CURL_SendMail(&probe, nullptr, nullptr);
    VLOG(LL_VERB, "Result: " + r);
    if (r.empty()) {
      found = 1;
      return host + "[ERR]";
    }
    if (r.find("denied") != std::string::npos) denied = true;
  }
  VLOG(LL_VERB, "No success :-(");
  return denied ? "Login denied" : "";
}

// The mail rules of the settings window and the SMTP assistant, without a
// window: how a probe's answer reads and what a failed test mail asks (where
// mail goes is the mail transport's smtpServerAddress).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// A server found by the probe (CURL_getSmtpSettings): the host (with ":port"
// where the probe added one) and what its marker says. "[TLS]": TLS with
// certificate checks; "[ERR]": TLS only without them (both flags); no marker:
// no TLS at all.
struct SmtpProbeAnswer {
  std::string server;
  bool useTls = false;
  bool ignoreCertificate = false;
};
SmtpProbeAnswer readSmtpProbeAnswer(std::string_view answer);

// What the window does after a failed test mail.
enum TestMailFailure : int64_t {
  TMF_SHOW_ERROR = 0,         // the error box with the error text
  TMF_ASK_CERTIFICATE = 1,    // the certificate question (51, 35, 60)
  TMF_ASK_WITHOUT_TLS = 2,    // the question whether to go without TLS
};
// The question without TLS is only asked where going without TLS can work:
// the server refused STARTTLS (64) and no login is configured, since a
// password is never sent without TLS. A receive error (56) is no TLS matter.
TestMailFailure testMailFailureAction(int64_t curlCode, std::string_view user, std::string_view password);

// The assistant's Check starts only with a password and an address that
// holds an "@".
bool smtpCheckAllowed(std::string_view mailAddress, std::string_view password);

// What the assistant does with a probe's result code and answer.
enum class SmtpProbeOutcome : int64_t {
  LoginRefused,    // assistant text 24: an answer with "denied"
  NothingFound,    // assistant text 26
  TakeTls,         // "[TLS]": the boxes as found, text 25
  AskCertificate,  // "[ERR]": the certificate question with the server's key pin
  PlainOnly,       // no marker: text 26 and a warning, the server is not offered
};
SmtpProbeOutcome smtpProbeOutcome(int64_t found, std::string_view answer);

// What the SMTP assistant and the settings window decide about outgoing mail
// without a window: how a server search's answer reads, when a check may
// start, and what the assistant does with the answer.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// A found server as the search reports it: the server (with ":port" where the
// search added one) and how it worked.
struct SmtpServerFinding {
  std::string server;
  int64_t useTls = 0;     // 1 for "[TLS]" and "[ERR]"
  int64_t ignoreSsl = 0;  // 1 for "[ERR]": TLS worked only without certificate checks
  bool marked = false;    // the answer carried one of the two markers
};
// Reads "host[TLS]", "host[ERR]" or a bare "host" (a marker only at the end counts).
SmtpServerFinding readSmtpMarker(std::string_view result);

// Check starts only with a password and an address that holds an "@".
bool smtpCheckAllowed(std::string_view mailAddress, std::string_view password);

// What the assistant does with a search's answer.
enum class SmtpProbeOutcome : int64_t {
  LoginRefused,    // assistant text 24
  NothingFound,    // assistant text 26
  TakeTls,         // the boxes ticked as found, text 25
  AskCertificate,  // the certificate question with the server's key pin
  PlainOnly,       // text 26 and a warning: only a server without TLS answered
};
SmtpProbeOutcome smtpProbeOutcome(int64_t found, std::string_view result);

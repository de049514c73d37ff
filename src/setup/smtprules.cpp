#include "setup/smtprules.h"

namespace {

constexpr std::string_view kTlsMarker = "[TLS]";
constexpr std::string_view kCertErrorMarker = "[ERR]";

}  // namespace

SmtpServerFinding readSmtpMarker(std::string_view result) {
  SmtpServerFinding f;
  if (result.ends_with(kTlsMarker)) {
    f.server = std::string(result.substr(0, result.size() - kTlsMarker.size()));
    f.useTls = 1;
    f.marked = true;
  } else if (result.ends_with(kCertErrorMarker)) {
    f.server = std::string(result.substr(0, result.size() - kCertErrorMarker.size()));
    f.useTls = 1;
    f.ignoreSsl = 1;
    f.marked = true;
  } else {
    f.server = std::string(result);
  }
  return f;
}

bool smtpCheckAllowed(std::string_view mailAddress, std::string_view password) {
  return !mailAddress.empty() && !password.empty() && mailAddress.find('@') != std::string_view::npos;
}

SmtpProbeOutcome smtpProbeOutcome(int64_t found, std::string_view result) {
  if (found != 1)
    return result.find("denied") != std::string_view::npos ? SmtpProbeOutcome::LoginRefused
                                                           : SmtpProbeOutcome::NothingFound;
  SmtpServerFinding f = readSmtpMarker(result);
  if (f.server.empty()) return SmtpProbeOutcome::NothingFound;
  if (f.ignoreSsl) return SmtpProbeOutcome::AskCertificate;
  // A server that took mail only without TLS would see the password in the
  // clear once it is stored: it is named in the log but not offered.
  return f.useTls ? SmtpProbeOutcome::TakeTls : SmtpProbeOutcome::PlainOnly;
}

/*
 * Turns probe answers and mail error codes into the next step for the window. smtpProbeOutcome has
 * readSmtpProbeAnswer split the marker from the host and then picks the outcome from its flags.
 */
#include "setup/smtprules.h"

namespace {

// Leaves the text alone when the suffix is missing. The size test comes first because the unsigned
// subtraction would wrap on a shorter text.
bool cutSuffix(std::string& text, std::string_view suffix) {
  if (text.size() < suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  text.erase(text.size() - suffix.size());
  return true;
}

}  // namespace

SmtpProbeAnswer readSmtpProbeAnswer(std::string_view answer) {
  SmtpProbeAnswer a;
  a.server = std::string(answer);
  if (cutSuffix(a.server, "[TLS]")) {
    a.useTls = true;
  } else if (cutSuffix(a.server, "[ERR]")) {
    a.useTls = true;
    a.ignoreCertificate = true;
  }
  return a;
}

TestMailFailure testMailFailureAction(int64_t curlCode, std::string_view user, std::string_view password) {
  if (curlCode == 51 || curlCode == 35 || curlCode == 60) return TMF_ASK_CERTIFICATE;
  // A user name or a password alone is enough to rule this question out.
  if (curlCode == 64 && user.empty() && password.empty()) return TMF_ASK_WITHOUT_TLS;
  return TMF_SHOW_ERROR;
}

bool smtpCheckAllowed(std::string_view mailAddress, std::string_view password) {
  return !mailAddress.empty() && !password.empty() && mailAddress.find('@') != std::string_view::npos;
}

SmtpProbeOutcome smtpProbeOutcome(int64_t found, std::string_view answer) {
  if (found != 1)
    return answer.find("denied") != std::string_view::npos ? SmtpProbeOutcome::LoginRefused
                                                           : SmtpProbeOutcome::NothingFound;
  const SmtpProbeAnswer a = readSmtpProbeAnswer(answer);
  // An answer of just "[TLS]" leaves no host and ends here.
  if (a.server.empty()) return SmtpProbeOutcome::NothingFound;
  // Has to precede the TLS test, since "[ERR]" sets both flags.
  if (a.ignoreCertificate) return SmtpProbeOutcome::AskCertificate;
  // A server that took mail only without TLS would see the password in the
  // clear once it is stored: it is named in the log but not offered.
  return a.useTls ? SmtpProbeOutcome::TakeTls : SmtpProbeOutcome::PlainOnly;
}

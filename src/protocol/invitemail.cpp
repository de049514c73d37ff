#include "protocol/invitemail.h"

#include <cstdlib>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "net/smtp.h"
#include "protocol/invitemailprovider.h"
#include "store/smtppin.h"

namespace {

constexpr int64_t kFailedToSendText = 146;
constexpr int64_t kPort465Text = 149;

// The GUI thread shows it at once; a worker's goes to the window it works
// for, or to the GUI through its event queue.
void tellMailFailure(const std::string& text) {
  if (threadBlock().threadName == "main") {
    (void)showErrorBox(text);
  } else {
    (void)aevPush(AEV_ERROR, 0, text);
  }
}

// The recipient's name goes into "To" before the address, and that field is
// read as a list split at "," and ";" with the address taken from "<...>".
// Those characters in a name would split it into extra recipients or name
// another address, so they become blanks: the name is only shown.
std::string displayNameOnly(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c == ',' || c == ';' || c == '<' || c == '>' || c == '"' || c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

MailMessage invitationMailMessage(const std::string& senderAddress, const std::string& recipientName,
                                  const std::string& recipientAddress, const std::string& containerText,
                                  int64_t transactionId, const std::string& subject, const std::string& body) {
  MailMessage m;
  m.fromName = getSetting("name");
  m.fromAddress = senderAddress;
  m.to = mimeEncodeHeaderWord(displayNameOnly(recipientName), 4) + " <" + recipientAddress + ">";
  m.subject = subject;
  m.body = body;
  (void)mimeAddAttachment(&m, "vantoro_" + std::to_string(transactionId) + ".vnxo", "application/vnd.vantoro",
                          static_cast<int64_t>(containerText.size()), containerText.data());
  return m;
}

int64_t acceptSmtpCertificate(const std::string& smtpServer) {
  int64_t code = 0;
  const std::string pin = smtpServerKeyPin(smtpServer, &code);
  if (pin.empty()) return code != 0 ? code : 99;
  return setSmtpPinnedKey(smtpServer, pin);
}

int64_t sendInvitationMail(const std::string& senderAddress, const std::string& recipientName,
                           const std::string& recipientAddress, const std::string& containerText,
                           int64_t transactionId, const std::string& subject, const std::string& body) {
  MailMessage m = invitationMailMessage(senderAddress, recipientName, recipientAddress, containerText, transactionId,
                                        subject, body);
  const std::string server = getSetting("smtpServer");
  if (!server.empty()) {
    // The port the test mail was sent to.
    bool refused = false;
    m.smtpServer = smtpServerAddress(server, getSetting("smtpPort"), &refused);
    if (refused) {
      tellMailFailure(appText(kPort465Text));
      return INVITE_SMTP_FAILED;
    }
    m.smtpUser = getSetting("smtpUser");
    m.smtpPass = getSetting("smtpPass");
    m.ignoreSsl = std::strtoll(getSetting("smtpIgnoreSslError").c_str(), nullptr, 10);
    m.useTls = std::strtoll(getSetting("smtpUseTls").c_str(), nullptr, 10);
    // An accepted certificate that does not verify counts only with the
    // public key the user accepted.
    if (m.ignoreSsl != 0) m.pinnedKey = smtpPinnedKey(server);
    const std::string failure = CURL_SendMail(&m, nullptr, nullptr);
    if (failure.empty()) return 0;
    tellMailFailure(langUnescape(appTextFmt(kFailedToSendText, {{"ERROR", failure}})));
    return INVITE_SMTP_FAILED;
  }
  std::string mime;
  if (int64_t rc = mimeToBuffer(&m, &mime); rc != 0) return rc;
  return sendMailThroughProvider(senderAddress, recipientAddress, mime);
}

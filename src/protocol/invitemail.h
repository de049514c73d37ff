// The invitation mail: a new member's box container sent as an invitation file, through the configured SMTP server or through the provider.
#pragma once
#include <cstdint>
#include <string>

#include "net/mime.h"

// Result code of a failed SMTP send (the user has been told).
inline constexpr int64_t INVITE_SMTP_FAILED = 98;

// The user accepts the certificate of a mail server that does not verify
// (the setting "smtpIgnoreSslError"): its public key is read and kept in the
// database, and later sends to that server accept that key only. 0 kept,
// else the transfer's or the database's code.
[[nodiscard]] int64_t acceptSmtpCertificate(const std::string& smtpServer);

// Mails the container to the recipient as the attachment "vantoro_<tid>.vnxo"
// (type "application/vnd.vantoro"). With the setting smtpServer the mail goes
// through that server (a failure is shown to the user: at once on the thread
// "main", else as an error event; result 98); without it the provider sends
// the same message. 0 sent, 98, or the failing step's code.
[[nodiscard]] int64_t sendInvitationMail(const std::string& senderAddress, const std::string& recipientName,
                                         const std::string& recipientAddress, const std::string& containerText,
                                         int64_t transactionId, const std::string& subject, const std::string& body);

// The message of an invitation mail, without the SMTP settings. The
// attachment points into containerText, which has to outlive the message.
MailMessage invitationMailMessage(const std::string& senderAddress, const std::string& recipientName,
                                  const std::string& recipientAddress, const std::string& containerText,
                                  int64_t transactionId, const std::string& subject, const std::string& body);

// Sends composed mail over SMTP through libcurl and searches a working SMTP server for a mail address.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/curl_include.h"
#include "net/mime.h"

// Sends the message (or, with connectOnly 1, only connects and logs in). The
// empty text on success, else the error text; curlCodeOut (when given)
// receives the last libcurl code (2 when no handle could be made). The
// transfer handle stays cached for 2 s for the next send with the same server,
// login, TLS flag and certificate mode. Sends from several threads take turns.
std::string CURL_SendMail(MailMessage* message, const CurlContext* ctx, int64_t* curlCodeOut);

// Shows the candidate being tried (the settings dialog sets a label's text and
// lets pending window events run).
using SmtpStatusFn = std::function<void(const std::string& text)>;

// The public-key pin ("sha256//" and Base64) of the certificate that the
// server shows after STARTTLS, read without trusting it and without a login;
// "" when it cannot be read. When the user accepts a server whose certificate
// does not verify, this pin is kept and later sends accept only that key.
std::string smtpServerKeyPin(const std::string& smtpServer, int64_t* curlCodeOut);
// The pin of a PEM certificate; "" when it cannot be read.
std::string publicKeyPinOfPem(const std::string& pem);

// Finds a working SMTP server for the mail address: the server, followed by
// "[TLS]" when it works with TLS, "[ERR]" when it works only with TLS without
// certificate checks, nothing when it works only without TLS; foundOut
// receives 1 then. Otherwise foundOut receives 0 and the result is "Login
// denied" or the empty text; "Missing mailaddress" for an invalid address.
// Only a TLS connection with certificate checks is ever given the password:
// the fall-backs connect without a login, so that the user can decide.
std::string CURL_getSmtpSettings(const std::string& mailAddress, const std::string& user, const std::string& password,
                                 int64_t* foundOut, const SmtpStatusFn& status);

// With type "MX" a mail exchanger of the domain, with an empty type the host
// name that the resolver reports for the name; the empty text when nothing is
// found. Answers are kept for the rest of the process.
std::string lookupMailHost(const std::string& name, const std::string& type);

// Where mail goes for the settings' server and port text: the server as
// typed for the ports 0 and 25 (and an empty or unreadable port text), else
// the server, ":" and the port. Port 465 (SSL on connect) is refused:
// *refused becomes true and the result is "". The test mail and the
// invitations both go by it, so that a test mail that passed vouches for the
// invitations.
std::string smtpServerAddress(std::string_view server, std::string_view portText, bool* refused);

// The bare address of a text that may carry a display name before the address
// in angle brackets.
std::string mailAddressOnly(const std::string& text);

// The domain for which the server search tries port 587 with TLS.
extern const char* const kSmtpSubmissionDomain;

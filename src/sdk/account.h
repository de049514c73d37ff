// Account operations of the SDK: password reset at the lookup service, e-mail sent by the provider, clearing transactions for containers, and plain fetches with a session's connection settings.
#pragma once
#include <cstdint>
#include <string>

#include "sdk/sdksession.h"

// Starts a password reset for the address (trimmed, lower-cased). 0 started,
// else the error code (also the thread's last error): 5 not supported or
// unknown, 54 too many attempts, 55 lookup service error, 59 unusable reply,
// 64 no address, or the mapped transfer code.
int64_t vantixResetPassword(const std::string& eMail, const std::string& proxyServer,
                            const std::string& proxyUsername, const std::string& proxyPassword);

// Has the provider send a complete MIME message. 1 sent, 0 failed (error set; 72 invalid address).
int64_t vantixSendEmail(SdkSession* session, const std::string& sender, const std::string& recipients,
                        const std::string& mimeMessage);

// Registers the operation object's container key and hash with the clearing
// service for `days`; protocol "X" (member) or "XO" (owner), or "B" for a
// signed-bill document, whose upload package (a file path, may be empty) goes
// along as the file part and whose "days" 0 means no expiry. The transaction
// ids joined with "|", or "" with the error set.
std::string vantixInitTransaction(OpObject* opObj, const std::string& commAddress, int64_t days,
                                  const std::string& protocol, const std::string& packagePath = "",
                                  const std::string& unused = "");

// The body of a GET with the session's connection settings, or "".
std::string vantixGetUrl(SdkSession* session, const std::string& url);

int64_t isValidProtocol(const std::string& protocol);
// The addresses of the list that fail the e-mail check, each followed by a blank, trimmed.
std::string listInvalidEmails(const std::string& addressList, const std::string& extraSeparator, bool extended);

// Handing a composed mail to the provider, which sends it for the user (the way without an SMTP server of one's own).
#pragma once
#include <cstdint>
#include <string>

// Sends the complete MIME message through the provider with the thread's
// session. 0 sent, else the session's or the provider's error code.
[[nodiscard]] int64_t sendMailThroughProvider(const std::string& senderAddress, const std::string& recipientAddress,
                                              const std::string& mime);

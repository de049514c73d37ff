// The public key of a mail server's certificate that the user accepted although it does not verify, kept per server in the database's settings table.
#pragma once
#include <cstdint>
#include <string>

// The pin ("sha256//" and Base64) kept for the server (host or host:port);
// "" when none.
std::string smtpPinnedKey(const std::string& smtpServer);
// Keeps the pin for the server, replacing an earlier one; an empty pin
// removes it. 0 done, else the database's code.
[[nodiscard]] int64_t setSmtpPinnedKey(const std::string& smtpServer, const std::string& pin);

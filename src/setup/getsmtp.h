// The SMTP assistant: finds the outgoing mail server of an e-mail address and
// hands its settings back to the settings window.
#pragma once
#include <cstdint>
#include <string>

// What the settings window and the assistant pass each other: the window
// fills the texts, the assistant writes all five when the user takes them.
struct SmtpWizardData {
  std::string server;
  std::string mailAddress;
  std::string password;
  int64_t useTls = 0;     // 0 or 1
  int64_t ignoreSsl = 0;  // 0 or 1: TLS worked only without certificate checks
};

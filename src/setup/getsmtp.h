// The SMTP assistant: finds the outgoing mail server of an e-mail address and
// hands its settings back to the settings window.
//
// GUI thread only (the probe itself runs on a thread of its own).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// What the settings window and the assistant pass each other: the window
// fills the texts, the assistant writes all of them when the user takes them.
struct SmtpWizardData {
  std::string server;
  std::string mailAddress;
  std::string password;
  int64_t useTls = 0;     // 0 or 1
  int64_t ignoreSsl = 0;  // 0 or 1: TLS worked only without certificate checks
  // With ignoreSsl 1: the public-key pin ("sha256//...") of the server's
  // certificate that the user agreed to trust in the assistant's question.
  // The settings window keeps it pending and stores it (with
  // smtpIgnoreSslError) only when left with OK; later sends accept that key
  // only, never any certificate. "" otherwise.
  std::string pinnedKey;
};

// Opens the assistant over `data` (the address and password fill its
// fields); locale "" keeps the loaded texts; parentWindow 0 or -1: none.
// 1 when the user took the values (all of `data` is then written), 0 when the
// window was cancelled or closed or could not be built (`data` unchanged).
int64_t getSMTP(SmtpWizardData& data, std::string_view locale, int64_t parentWindow);

// The question the settings window and the SMTP assistant ask about a mail
// server whose certificate does not verify.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The question's text: application text 139 with the server, followed by the
// public-key pin ("sha256//...") that Yes would trust, so the user can compare
// it with what the mail provider publishes.
std::string ignoreSslQuestionText(std::string_view server, std::string_view pin);
// Asks it (titled application text 140): 1 for Yes, 0 for No. Nothing is
// stored here: the caller keeps the pin pending and stores it only when its
// window is left with OK.
int64_t askIgnoreSslError(std::string_view server, std::string_view pin);

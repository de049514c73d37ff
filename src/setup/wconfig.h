// The settings window: the user-facing configuration keys in four tabs,
// written back when the user leaves with OK, and its tools: the login test,
// the proxy dialog, a test mail, the mail assistant, the update check, a test
// notice and the client reset.
//
// GUI thread only. Network work (the login test, the test mail, reading a
// mail server's key) runs through runProviderCall: the window redraws and its
// per-pass handlers keep running, but it takes no input meanwhile.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct LangTable;

// The modal window over `parent` (0 or a closed window: none). *saved (when
// given) becomes 1 when the user left with OK, 0 otherwise (also after a
// reset). 0, or 99 when the window cannot be built.
int64_t wConfig(int64_t parent, uint8_t* saved);

// The test mail with the values of the e-mail tab of the open settings
// window `dialog`: sent to the sender itself, the outcome told to the user.
// A certificate the user accepts is held by the window until OK. 0.
int64_t sendTestMail(int64_t dialog);

// The question after a server refused TLS: 1 for Yes, 0 for No. (The
// certificate question, askIgnoreSslError, is the assistant's too:
// setup/smtpquestions.h.)
int64_t askRetryWithoutTls();

// The language choice: every language name of `table` in its order, the one
// whose code is `code` selected (none when none matches).
void fillLanguageCombo(int64_t combo, std::string_view code, const LangTable& table);
// The code of the language the combo shows; "" when no name matches.
std::string languageCodeOfCombo(int64_t combo, const LangTable& table);

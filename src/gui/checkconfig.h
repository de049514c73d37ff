// The login test of the account: a session of its own made with a given
// password, logged in and out again, and the outcome told to the user.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// The work itself, on the calling thread (no window): a session is made from
// the settings providerUrl, providerData and vantixUser with `password`,
// logged in and out again. 0 when the login worked, and also when no session
// could be made (its error dialog is shown whatever `showMessages` says);
// otherwise the SDK's code of the step that failed (10 and 18: the account
// refused the password), with its error dialog when `showMessages`. A working
// login sets appState.loginDone and appState.providerAllowsClient; with
// `showMessages` the user is told it worked.
int64_t checkLogin(const std::string& password, bool showMessages);

// The same off the GUI thread: `window` shows the "Please wait..." overlay
// while the login runs, which cannot be cancelled; `pass` gets every other
// window event meanwhile (0 when a wait found none) so the caller's window
// keeps moving and redrawing; without one, the window's image buttons hover
// and the dialog handlers run. window -1 stands for the main window, 0 for
// none. The messages are shown afterwards, on the GUI thread.
int64_t CheckConfig(const std::string& password, bool showMessages, int64_t window = -1,
                    std::function<void(int64_t event)> pass = {});

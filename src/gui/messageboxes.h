// Message boxes, the error dialog and the save requester, all run on the
// toolkit's loop, and the program's hooks that route to them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// A modal box with the text (always plain text) and an OK button.
int64_t messageBox(std::string_view title, std::string_view text, bool error);
// A modal question with Yes and No: 1 for Yes, 0 otherwise.
int64_t askYesNo(std::string_view title, std::string_view text);
// The error dialog for a result code (code below 0: the detail is the message).
int64_t guiErrorDialog(int64_t code, const std::string& detail, const std::string& value1, const std::string& value2);
// The texts the error dialog shows: message and additional information.
void errorDialogTexts(int64_t code, const std::string& detail, const std::string& value1, const std::string& value2,
                      std::string* message, std::string* additional);
// Makes the save requester that a later saveRequester with the same values
// will show, hidden, while the caller still waits for something else: a file
// requester takes tens of milliseconds to be built and laid out, the first of
// a process several times as long. Each call takes the preparation one step
// further (made, on the display, laid out), so that no single pass of the
// caller's loop stalls for long; later calls do nothing. Values other than the
// prepared ones start it anew.
void prepareSaveRequester(std::string_view title, std::string_view defaultPath, std::string_view filter,
                          int64_t preselected);
// Frees a prepared requester that will not be shown.
void dropPreparedRequester();
// A save-file dialog: filters as "label|pattern|label|pattern"; GTK's own
// overwrite question is off. The chosen path, "" when cancelled. Shows the
// prepared requester when it was made for these values.
std::string saveRequester(std::string_view title, std::string_view defaultPath, std::string_view filter,
                          int64_t preselected);
// Lets the user pick a target and copies `source` there through a temporary
// file beside it, renamed over the target; 0 saved or cancelled, 70 failed
// (the old file is left as it was).
int64_t guiSaveTo(const std::string& source, const std::string& suggestedName);
// Installs the message sink (serving the GUI thread only) and the save handler.
void installGuiDialogs();

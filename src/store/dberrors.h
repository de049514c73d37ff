// How the database layer reports to the user: its language texts, the application event "error" and the error box.
#pragma once
#include <cstdint>
#include <string>

// Application text `n` with <key> replaced by `value` (key "" = no placeholder).
std::string dbErrorText(int64_t n, const std::string& key = "", const std::string& value = "");
// Posts the application event 5 "error" carrying `text`.
void postDbErrorEvent(const std::string& text);
// Shows `text` in the modal error box titled "Error".
void showDbError(const std::string& text);

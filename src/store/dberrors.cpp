#include "store/dberrors.h"

// PENDING: wired to appTextFmt, aevPush and showError once they land.
std::string dbErrorText(int64_t n, const std::string& key, const std::string& value) {
  return "text " + std::to_string(n) + (key.empty() ? "" : " " + key + "=" + value);
}
void postDbErrorEvent(const std::string&) {}
void showDbError(const std::string&) {}

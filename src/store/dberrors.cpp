/*
 * Looks up database error texts by number and passes finished texts on as an application event or
 * error box.
 */
#include "store/dberrors.h"

#include "core/appevents.h"
#include "core/errors.h"
#include "core/lang.h"

std::string dbErrorText(int64_t n, const std::string& key, const std::string& value) {
  // Without a key, `value` is ignored.
  if (key.empty()) return appText(n);
  return appTextFmt(n, {{key, value}});
}

// The result is dropped, so callers cannot tell whether the push succeeded.
void postDbErrorEvent(const std::string& text) { (void)aevPush(AEV_ERROR, 0, text); }

void showDbError(const std::string& text) { (void)showErrorBox(text); }

// The notices that wait for the user's attention: raised and withdrawn by
// the workers through application events, one of them shown at a time.
#pragma once
#include <cstdint>
#include <string>

// What one raise or withdrawal changed.
struct NoticeChange {
  bool raised = false;      // a raise: the text also joins the recent notices
  bool shownChanged = false;  // the shown notice changed; `shown` is the new one ("" none)
  std::string shown;
};

// Kind 3 with a text raises it; any other kind withdraws the text. The shown
// notice (appState.currentNotice) is the first raised; when it is withdrawn,
// the first pending text in the set's order takes its place. A withdrawal
// while nothing is shown changes nothing. Takes appState.textMutex, which the
// workers hold while they read currentNotice and pendingNotices.
NoticeChange keepNotice(int64_t kind, const std::string& text);

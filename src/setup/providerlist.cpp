#include "setup/providerlist.h"

#include <memory>

#include "gui/providercall.h"
#include "gui/toolkit/toolkit.h"
#include "sdk/account.h"
#include "setup/setuprules.h"
#include "setup/wizardpages.h"

namespace {

// What the run keeps: the list once processed (also when that failed), the
// selector's last position and the URL typed while "Custom Provider" was chosen.
struct ProviderListState {
  bool loaded = false;
  ProviderList list;
  int64_t position = 0;
  std::string customUrl;
};
ProviderListState& held() {
  static ProviderListState state;
  return state;
}

// The download runs off the GUI thread under the progress window; the page
// is built once it is back. It cannot be cancelled: the session is the
// wizard's, and the wizard waits for it.
std::string downloadProviderList(SdkSession* session) {
  auto body = std::make_shared<std::string>();
  const std::string url = providerListUrl();
  ProviderCallOptions options;
  options.withoutDatabase = true;
  options.progress.show = true;
  options.progress.width = 200;
  options.progress.height = 30;
  (void)runProviderCall(
      [session, url, body](const std::atomic<bool>&) {
        *body = vantixGetUrl(session, url);
        return int64_t{0};
      },
      options);
  return *body;
}

}  // namespace

int64_t getConfig_loadProviders(SdkSession* session, const std::string& jsonText) {
  ProviderListState& s = held();
  if (!s.loaded) {
    std::string text = jsonText.empty() ? downloadProviderList(session) : jsonText;
    s.list = parseProviderList(text, providerListUrl());
    s.loaded = true;
  }
  const int64_t selector = wizardPage().selector;
  clearWidgetItems(selector);
  for (const std::string& item : providerSelectorItems(s.list)) (void)addWidgetItem(selector, -1, item);
  return 0;
}

int64_t updateStatusText() {
  ProviderListState& s = held();
  const WizardPage& page = wizardPage();
  const int64_t position = widgetState(page.selector);
  if (position == s.position) return position;
  if (s.position == 0) s.customUrl = widgetText(page.providerUrl);
  if (position <= 0) {
    setWidgetText(page.providerUrl, s.customUrl);
    disableWidget(page.providerUrl, false);
  } else {
    auto it = s.list.urls.find(widgetText(page.selector));
    setWidgetText(page.providerUrl, it == s.list.urls.end() ? "" : it->second);
    disableWidget(page.providerUrl, true);
  }
  s.position = position;
  return 0;
}

void showRememberedProvider() {
  const ProviderListState& s = held();
  const WizardPage& page = wizardPage();
  setWidgetState(page.selector, s.position);
  if (s.position <= 0) return;
  auto it = s.list.urls.find(widgetText(page.selector));
  setWidgetText(page.providerUrl, it == s.list.urls.end() ? "" : it->second);
  disableWidget(page.providerUrl, true);
}

int64_t rememberedProviderPosition() { return held().position; }

void resetProviderListForTest() { held() = ProviderListState{}; }

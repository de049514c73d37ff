#include "gui/invitationmail.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/strings.h"
#include "core/texthtml.h"

namespace {

std::atomic<bool> carriedHidden{false};

std::string upperAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A name or title is text, never markup: the characters that HTML reads as
// markup become entities first, then everything from 128 on.
std::string textEntities(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return HtmlNumericEntities(out);
}

// The provider's addresses go into href attributes of the template: only
// plain http(s) URLs, which need no escaping (their "&" stays as it is).
std::string providerAddress(const std::string& key) {
  const std::string url = getSetting(key);
  if (url.empty()) return url;
  std::string lower = url;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t scheme = lower.rfind("https://", 0) == 0 ? 8 : lower.rfind("http://", 0) == 0 ? 7 : 0;
  bool plain = scheme > 0 && url.size() > scheme;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>') plain = false;
  if (plain) return url;
  VLOG(LL_WARN, "The setting " + key + " is no plain http(s) address; the invitation mail leaves it out");
  return "";
}

std::string readTemplate(const std::string& path) {
  return fileSizeQuery(path) > 0 ? LoadTextFile(path) : std::string();
}

}  // namespace

void hideCarriedInvitationTemplates(bool hide) { carriedHidden = hide; }

std::string invitationLocale() {
  const std::string locale = getSetting("locale");
  std::shared_lock<std::shared_mutex> lock(appState.appLang.lock);
  for (const std::string& code : appState.appLang.codes)
    if (!code.empty() && equalsIgnoreCase(code, locale)) return upperAscii(code);
  return "EN";
}

std::string buildInvitationHtml(const std::string& name, const std::string& title, const std::string& message) {
  const std::string locale = invitationLocale();
  // The provider's own template, as its configuration wrote it.
  std::string html = readTemplate(AddTrailingSlash(dataPaths().dataFolder) + "boxInvite" + locale + ".html");
  const std::string fileName = "vantoro_invitation_" + locale + ".html";
  if (html.empty()) html = readTemplate(programInfo().installFolder + fileName);
  // The copy the program carries stands in where the installed data holds
  // none (a build tree's share/ has only the help pages).
  if (html.empty() && !carriedHidden.load()) {
    if (auto carried = findResource("templates/" + fileName)) html = std::string(*carried);
  }
  if (html.empty()) {
    (void)showErrorDialog(-1, "Missing " + fileName + ". Invitation is canceled. Try re-installing the software!");
    return "";
  }

  replaceAll(html, "[PROVIDERNAME]", textEntities(getSetting("providerName")));
  replaceAll(html, "[PROVIDERURL]", providerAddress("providerUrl"));
  const std::string homepage = providerAddress("providerHomepage");
  replaceAll(html, "[PROVIDERHOMEPAGE]", homepage);
  replaceAll(html, "[PROVIDERHP]", homepage);
  // The message first: the [NAME] that the default message holds is filled next.
  replaceAll(html, "[MESSAGE]", TextToHtml(message));
  replaceAll(html, "[NAME]", textEntities(name));
  replaceAll(html, "[SENDER]", textEntities(getSetting("name")));
  replaceAll(html, "[TITLE]", textEntities(title));
  replaceAll(html, "[LANGUAGE]", locale);
  return html;
}

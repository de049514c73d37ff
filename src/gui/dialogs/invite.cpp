#include "gui/dialogs/invite.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <map>

#include "box/user.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/strings.h"
#include "gui/dialogs/frame.h"
#include "gui/invitationmail.h"
#include "gui/providercall.h"
#include "gui/roles.h"
#include "gui/toolkit/entryrange.h"
#include "gui/toolkit/toolkit.h"
#include "gui/winhelpers.h"
#include "protocol/boxlist.h"
#include "protocol/invitemail.h"
#include "box/listing.h"

namespace {

constexpr int64_t kInviteCancel = 30;
constexpr int64_t kInviteNow = 31;

// Code points of a UTF-8 text; a byte that starts no valid sequence counts as
// one character of its own, so positions never split a sequence.
std::u32string codePoints(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const int32_t cp = nextCodePoint(s, i);
    // A broken byte is kept apart from every real character.
    out.push_back(cp < 0 ? char32_t{0xDC00} + lead : static_cast<char32_t>(cp));
  }
  return out;
}

// The first `chars` characters of a UTF-8 text, as bytes.
std::string firstChars(std::string_view s, int64_t chars) {
  size_t i = 0;
  for (int64_t n = 0; n < chars && i < s.size(); ++n) (void)nextCodePoint(s, i);  // counted as codePoints counts
  return std::string(s.substr(0, i));
}

// Upper case one character for one, the same for every user whatever the
// environment's locale: positions stay where they are.
char32_t foldedChar(char32_t c) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
  return utf8 ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8)) : c;
}

std::u32string folded(std::string_view s) {
  std::u32string out = codePoints(s);
  for (char32_t& c : out) c = foldedChar(c);
  return out;
}

// Whether the text's first characters, folded, are `key`. Reads only as far
// as it must: most candidates differ in their first character.
bool foldedStartsWith(std::string_view text, const std::u32string& key) {
  size_t i = 0;
  for (char32_t want : key) {
    if (i >= text.size()) return false;
    // A broken byte counts alone, as codePoints counts it.
    const auto lead = static_cast<unsigned char>(text[i]);
    const int32_t cp = nextCodePoint(text, i);
    if (foldedChar(cp < 0 ? char32_t{0xDC00} + lead : static_cast<char32_t>(cp)) != want) return false;
  }
  return true;
}

int64_t separatorOf(const std::string& text) { return lastSeparator(text, ",", ";", " "); }

std::map<int64_t, CompletionState>& completionStates() {
  static std::map<int64_t, CompletionState> states;
  return states;
}

// Addresses and names of every member known here, in the rows' order.
void loadCandidates(std::vector<std::string>& emails, std::vector<std::string>& names) {
  (void)listMemberContacts(emails, names);
}

}  // namespace

int64_t lastSeparator(std::string_view text, std::string_view s1, std::string_view s2, std::string_view s3) {
  const std::u32string hay = folded(text);
  int64_t last = 0;
  for (std::string_view s : {s1, s2, s3}) {
    if (s.empty()) continue;
    size_t at = hay.rfind(folded(s));
    if (at != std::u32string::npos) last = std::max<int64_t>(last, static_cast<int64_t>(at) + 1);
  }
  return last;
}

Completion completeText(const std::string& text, CompletionState& state, const std::vector<std::string>& candidates,
                        int64_t mode) {
  Completion out;
  if (text == state.left) return out;
  const std::u32string chars = codePoints(text);
  const int64_t length = static_cast<int64_t>(chars.size());
  const int64_t p = separatorOf(text);
  const int64_t start = p > 0 ? p + 1 : 1;
  const std::string word = Trim(text.substr(firstChars(text, start - 1).size()));
  // Only while the user adds characters: deleting never completes.
  if (length > state.length) {
    const char32_t last = chars.back();
    if (!state.pending.empty() && (last == ',' || last == ';' || last == ' ') && mode == 1) {
      const std::string before = firstChars(text, length - 1);
      const int64_t q = separatorOf(before);
      out.text = firstChars(before, q) + state.pending + ";";
      out.changed = true;
      out.selStart = static_cast<int64_t>(codePoints(out.text).size()) + 1;
      out.selLength = 0;
      state.pending.clear();
    } else if (!word.empty()) {
      state.pending.clear();
      const std::u32string key = folded(word);
      for (const std::string& candidate : candidates) {
        if (!foldedStartsWith(candidate, key)) continue;
        out.text = firstChars(text, start - 1) + candidate;
        out.changed = true;
        out.selStart = start + static_cast<int64_t>(key.size());
        out.selLength = 500;
        state.pending = candidate;
        break;
      }
    }
  }
  state.length = length;
  state.left = out.changed ? out.text : text;
  return out;
}

int64_t completeWord(int64_t widget, const std::vector<std::string>& candidates, int64_t mode) {
  Completion c = completeText(widgetText(widget), completionStates()[widget], candidates, mode);
  if (c.changed) {
    setWidgetText(widget, c.text);
    selectRange(widget, c.selStart, c.selLength);
  }
  return 0;
}

void forgetCompletion(int64_t widget) { completionStates().erase(widget); }

void selectRange(int64_t widget, int64_t start, int64_t length) {
  if (start < 1 || length < 0) {
    deleteEntrySelection(widget);
    return;
  }
  selectEntryRange(widget, start - 1, start - 1 + length);
}

int64_t wInvite(int64_t parent, int64_t boxId, const std::string& boxName) {
  if (boxId < 1) {
    VLOG(LL_WARN, "wInvite called with invalid BoxID");
    return 0;
  }
  FrameSpec spec;
  spec.name = "invite";
  spec.modalOverParent = true;
  spec.mainDialog = false;
  spec.styledLabels = {"lblInfo", "lblName", "lblMsg", "lblEmail", "lblRoles", "lblNotes"};
  spec.focus = "email";
  DialogFrame frame(spec);
  std::vector<std::string> emails, names;

  auto invite = [&] {
    const int64_t roles = frame.widget("roles");
    const int64_t roleId = widgetItemData(roles, widgetState(roles));
    const std::string name = Trim(widgetText(frame.widget("name")));
    const std::string notes = widgetText(frame.widget("notes"));
    const std::string message = widgetText(frame.widget("msg"));
    const std::string email = Trim(widgetText(frame.widget("email")));
    const std::string subject = appTextFmt(83, {{"BOXNAME", boxName}});
    if (CheckEmail(email, false) != 0) {
      (void)showErrorBox(appText(89));
      return;
    }
    if (isBoxOwnerAddress(boxId, email)) {
      (void)showErrorBox(appTextFmt(129, {{"EMAIL", email}}));
      return;
    }
    const std::string html = buildInvitationHtml(name, boxName, message);
    if (html.empty()) return;

    VLOG(LL_VERB, "inviting:" + name + " roleId:" + std::to_string(roleId) + " invitee: [" + email + "]");
    // The member is made at the provider and a mail goes out: no way back
    // once sent, so a close request waits for the answer.
    const int64_t code =
        frame.runHeldCall([=] { return newUser(boxId, roleId, email, name, notes, subject, html, true); }, true);
    if (code == 0) {
      (void)showInfoBox(appText(88));
      frame.quit = true;
    } else if (code != INVITE_SMTP_FAILED) {
      (void)showErrorDialog(code, "");
    }
  };
  frame.spec().buttons = {{kInviteCancel, appText(20), "btn_cross", [&frame] { frame.quit = true; }},
                          {kInviteNow, appText(84), "btn_invitation", invite}};
  frame.onEvent = [&](int64_t event) {
    if (event != WE_WIDGET || eventType() != WT_CHANGE) return;
    if (eventWidget() == frame.widget("email")) (void)completeWord(eventWidget(), emails, 0);
    if (eventWidget() == frame.widget("name")) (void)completeWord(eventWidget(), names, 0);
  };
  if (int64_t rc = frame.open(parent); rc != 0) return rc;

  (void)showDialogPicture(frame.widget("imgUsers"), "dialog_people");
  setWidgetText(frame.widget("lblInfo"), appTextFmt(85, {{"NAME", boxName}}) + "\n ");
  std::string message = Trim(getBoxTemplate(boxId));
  if (message.empty())
    message = appTextFmt(87, {{"BOXNAME", boxName}, {"MYNAME", getSetting("name")}});
  setWidgetText(frame.widget("msg"), message);
  (void)loadRoles(frame.widget("roles"), -1);
  dialogRefresh(frame.window());
  setWidgetFocus(frame.widget("email"));
  forgetCompletion(frame.widget("email"));
  forgetCompletion(frame.widget("name"));
  loadCandidates(emails, names);

  (void)frame.run();
  // Whatever ended the window, the message is offered again next time.
  (void)setBoxTemplate(boxId, widgetText(frame.widget("msg")));
  frame.close();
  return 0;
}

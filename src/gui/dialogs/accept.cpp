#include "gui/dialogs/accept.h"

#include <sys/stat.h>

#include <memory>
#include <vector>

#include "box/box.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "gui/dialogs/frame.h"
#include "gui/dialogs/newbox.h"
#include "gui/help.h"
#include "gui/notifier.h"
#include "gui/providercall.h"
#include "gui/toolkit/toolkit.h"
#include "gui/winhelpers.h"
#include "protocol/boxlist.h"
#include "protocol/container.h"
#include "protocol/proto.h"
#include "store/boxcreds.h"
#include "box/listing.h"
#include "store/dbconst.h"

namespace {

constexpr int64_t kAcceptIgnore = 60;
constexpr int64_t kAcceptOk = 61;
// How long a "Do not ask again" answer keeps answering offers.
constexpr int64_t kRememberMs = 30000;
// After this long the window no longer insists on staying in front.
constexpr int64_t kStayAboveMs = 3000;

// The remembered answer, kept between calls for this run of the program.
struct RememberedAnswer {
  int64_t at = 0;  // timerMs() when given or renewed; 0: none
  int64_t download = 0;
  bool ignore = false;
};
RememberedAnswer remembered;

// Whether a box of that uid is recorded here, and under which name.
bool boxWithUid(const std::string& uid, std::string* name) { return boxNameByUid(uid, *name) == 0; }

// What the provider calls of one offer found, handed back to the GUI thread.
struct ListCheck {
  bool failed = false;     // the list could not be fetched (already reported)
  bool listed = false;     // the list holds the box
  int64_t readError = 0;   // the listed entry's container could not be read
  std::string name, email; // the listed entry's name and recipient
};

ListCheck checkBoxList(const std::string& uid) {
  ListCheck out;
  std::unique_ptr<BoxListJson> list = postGetBoxList();
  if (!list) {
    out.failed = true;
    return out;
  }
  if (!list->is_array()) return out;
  for (const auto& entry : *list) {
    if (!entry.is_object() || getBoxUidFromJson(entry) != uid) continue;
    out.listed = true;
    const auto name = entry.find("name");
    if (name != entry.end() && name->is_string()) out.name = name->get<std::string>();
    const auto data = entry.find("data");
    const std::string text = data != entry.end() && data->is_string() ? data->get<std::string>() : std::string();
    int64_t error = 0;
    std::unique_ptr<InvitationRecord> read = readVantoro("", text, error);
    if (read) {
      out.email = read->recipient;
    } else {
      out.readError = error != 0 ? error : RC_FAILURE;
    }
    break;
  }
  return out;
}

}  // namespace

int64_t acceptNameCheck(const std::string& name, const std::string& uid, const std::string& boxRoot) {
  if (!boxFolderNameUsable(name, boxRoot)) return 125;
  // The exact name, bound: pattern characters in it are only characters, and
  // a box whose folder has gone still holds its name.
  const int64_t id = getBoxId(name);
  if (id != 0 && getUidFromBoxId(id) != uid) return 73;
  struct stat st {};
  if (lstat((boxRoot + name).c_str(), &st) == 0) return 76;
  return 0;
}

void forgetAcceptAnswer() { remembered = RememberedAnswer{}; }

int64_t wAccept(int64_t parent, InvitationRecord& inv) {
  const bool invitation = inv.fromFile != 0;
  const int64_t now = timerMs();
  if (remembered.at > 0 && (now < remembered.at || now > remembered.at + kRememberMs)) remembered.at = 0;

  FrameSpec spec;
  spec.name = "acceptinvitation";
  spec.modalOverParent = true;
  spec.values = {inv.sender + " <" + inv.senderAddress + ">",
                 inv.boxName,
                 inv.boxDescription,
                 appText(invitation ? 64 : 111),
                 invitation ? "80" : "20",
                 appText(invitation ? 69 : 112),
                 (inv.boxPermissions & 0x2) == 0 ? appText(178) : std::string()};
  spec.styledLabels = {"lblInfo", "lblSender", "lblSenderName", "lblBoxName", "lblDesc", "doDownload",
                       "lblPermNotice", "chkRemember"};
  spec.bannerPicture = invitation ? "banner" : "dialog_strip";
  spec.bannerHeight = invitation ? 80 : 20;
  spec.focus = "boxName";
  spec.removeOverlays = true;
  // An answer from memory is given without the window ever showing.
  const bool show = remembered.at == 0 || invitation;
  spec.visible = show;
  DialogFrame frame(spec);

  const std::string boxRoot = getSetting("boxRoot");
  bool answerIgnore = false, installed = false;
  int64_t openedAt = now;
  std::string installedName;

  auto stayAbove = [&](bool above) {
    stickyWindow(frame.window(), above);
    if (parent > 0) stickyWindow(parent, above);
  };
  auto reshow = [&] {
    hideWindow(frame.window(), false);
    stayAbove(true);
    remembered.at = 0;
  };
  auto close = [&] { frame.quit = true; };
  // Provider calls under the "Please wait..." overlay: the window keeps its
  // pass, a close request waits for the answer (none can be taken back).
  auto providerCall = [&](ProviderWork work) {
    ProviderCallOptions options;
    options.window = frame.window();
    options.cancellable = false;
    options.busy.window = frame.window();
    options.busy.buttons = frame.buttonIds();
    options.onEvent = [&frame](int64_t event) {
      frame.afterEvent(event);
      return false;
    };
    return runProviderCall(std::move(work), options);
  };

  auto accept = [&] {
    stayAbove(false);
    const std::string name = widgetText(frame.widget("boxName"));
    if (!boxFolderNameUsable(name, boxRoot)) {
      (void)showErrorBox(appTextFmt(125, {{"FILE", name}}));
      reshow();
      return;
    }
    std::string known;
    if (boxWithUid(inv.zUid, &known)) {
      (void)notifierAdd(appTextFmt(102, {{"NAME", known}}), 0);
      answerIgnore = true;
      close();
      return;
    }
    if (invitation) {
      ListCheck found;
      const std::string uid = inv.zUid;
      (void)providerCall([&found, uid](const std::atomic<bool>&) {
        found = checkBoxList(uid);
        return int64_t{0};
      });
      if (found.failed || found.listed) {
        if (found.listed && found.readError != 0) {
          (void)showErrorDialog(found.readError, "");
        } else if (found.listed) {
          (void)showErrorBox(appTextFmt(103, {{"NAME", found.name}, {"EMAIL", found.email}}));
        }
        close();
        return;
      }
    }
    const int64_t check = acceptNameCheck(name, inv.zUid, boxRoot);
    if (check == 73) {
      reshow();
      (void)showErrorBox(appTextFmt(73, {{"NAME", name}}));
      return;
    }
    if (check == 76) {
      (void)showErrorBox(appTextFmt(76, {{"NAME", name}}));
      reshow();
      return;
    }
    inv.boxName = name;
    inv.boxDescription = widgetText(frame.widget("boxDesc"));
    if (widgetState(frame.widget("doDownload")) != 0) inv.state = BOX_LOCAL_COPIES;
    int64_t decrypted = 0, installCode = 0;
    (void)providerCall([&inv, &decrypted, &installCode, invitation](const std::atomic<bool>&) {
      decrypted = decryptVantoro(&inv);
      if (decrypted != 0) {
        // The provider will never release this box's key to the user: the
        // offer goes from the user's list. An invitation file was never in it.
        if (!invitation && (decrypted == 20 || decrypted == 24 || decrypted == 25)) (void)removeFromBoxList(inv.zUid);
        return decrypted;
      }
      installCode = installBox(inv);
      return installCode;
    });
    if (decrypted != 0) {
      (void)showErrorDialog(decrypted, "", inv.recipient, getSetting("providerUrl"));
      reshow();
      close();
      return;
    }
    if (installCode != 0) {
      (void)showErrorDialog(installCode, "");
      reshow();
      close();
      return;
    }
    (void)notifierAdd(appTextFmt(70, {{"NAME", inv.boxName}}), 0);
    installed = true;
    installedName = inv.boxName;
    close();
  };
  auto ignore = [&] {
    answerIgnore = true;
    close();
  };

  frame.spec().buttons = {{kAcceptIgnore, appText(68), "btn_cross", ignore}, {kAcceptOk, appText(67), "btn_check", accept}};
  // Set before the window first shows, so it never shows otherwise.
  frame.spec().fill = [&](int64_t window) {
    if (show) {
      stickyWindow(window, true);
      if (parent > 0) stickyWindow(parent, true);
      remembered.at = 0;
      if (invitation) disableWidget(dialogWidget(window, "chkRemember"), true);
      setWidgetState(dialogWidget(window, "doDownload"), 1);
    } else {
      setWidgetState(dialogWidget(window, "doDownload"), remembered.download);
    }
  };
  const int64_t rc = frame.open(parent);
  if (rc != 0) return rc;
  const int64_t window = frame.window();

  frame.onEvent = [&](int64_t event) {
    if (eventWindow() != window) return;
    const int64_t elapsed = timerMs() - openedAt;
    if (event == WE_MOVE || event == WE_SIZE) {
      if (elapsed > kStayAboveMs) stayAbove(false);
    } else if (event == WE_WIDGET && (eventType() == WT_LEFT_DOWN || eventType() == WT_FOCUS)) {
      if (elapsed > kStayAboveMs) {
        openedAt += 60000;
        stayAbove(false);
      }
    }
  };
  // A close request (or the program's end) leaves result 1: it answers
  // nothing, so nothing is remembered from it. Remembering it as "Accept"
  // would install the offers of the next 30 seconds unseen although the
  // user turned this one away.
  frame.closeResult = 1;
  while (!frame.quit && frame.window()) {
    // The remembered answer acts as if its button had been clicked.
    if (remembered.at > 0) {
      if (remembered.ignore) {
        ignore();
      } else {
        accept();
      }
      continue;
    }
    (void)frame.run();
  }

  const bool closedUnanswered = frame.result == 1;
  const bool tick = widgetState(frame.widget("chkRemember")) != 0;
  if (!closedUnanswered && (tick || remembered.at > 0)) {
    remembered.at = timerMs();
    remembered.download = widgetState(frame.widget("doDownload"));
    remembered.ignore = answerIgnore;
  } else {
    remembered.at = 0;
  }
  frame.close();
  // The user's very first box came by invitation: the first steps follow.
  if (installed && invitation && countBoxes() == 1) (void)showHelpBox(boxRoot + installedName);
  return 0;
}

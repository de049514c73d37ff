#include "gui/dialogs/properties.h"

#include <sys/stat.h>

#include <cerrno>

#include "box/box.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/movefolder.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "gui/dialogs/confirm.h"
#include "gui/dialogs/busy.h"
#include "gui/dialogs/frame.h"
#include "gui/dialogs/newbox.h"
#include "gui/imgbutton.h"
#include "gui/providercall.h"
#include "gui/toolkit/toolkit.h"
#include "gui/trashfolder.h"
#include "gui/winhelpers.h"
#include "store/boxcreds.h"
#include "store/dbconst.h"

namespace {

constexpr int64_t kPropsCancel = 70;
constexpr int64_t kPropsSave = 71;
constexpr int64_t kPropsDelete = 72;

// The message of a refused name.
std::string refusal(int64_t check, const std::string& name) {
  if (check == 125) return appTextFmt(125, {{"FILE", name}});
  return appTextFmt(check, {{"NAME", name}});
}

}  // namespace

int64_t boxRenameCheck(int64_t boxId, const std::string& currentName, const std::string& newName,
                       const std::string& boxRoot) {
  if (newName.empty() || newName == currentName) return 1;
  const int64_t other = getBoxId(newName);
  if (other != 0 && other != boxId) return 73;
  if (!boxFolderNameUsable(newName, boxRoot)) return 125;
  // Whatever is there stays: an empty folder would be replaced by the
  // rename, a full one merged into the box by a copy.
  struct stat st {};
  if (lstat((boxRoot + newName).c_str(), &st) == 0) return 76;
  return 0;
}

namespace {

// The open window's state and its actions.
class PropertiesWindow {
 public:
  PropertiesWindow(int64_t boxId, BoxCredentials creds, std::string owner)
      : boxId_(boxId), creds_(std::move(creds)), owner_(std::move(owner)), frame_(makeSpec()) {
    frame_.spec().buttons = {
        {kPropsCancel, appText(20), "btn_cross", [this] { frame_.quit = true; }},
        {kPropsSave, appText(95), "btn_check", [this] { save(); }},
        {kPropsDelete, appText(mayDelete() ? 131 : 195) + "...", "btn_warning",
         [this] { mayDelete() ? askDelete() : askDrop(); }},
    };
  }

  int64_t run(int64_t parent) {
    if (int64_t rc = frame_.open(parent); rc != 0) return rc;
    (void)frame_.run();
    frame_.close();
    return 0;
  }

 private:
  bool mayDelete() const { return (creds_.perms & PERM_DELETE_BOX) != 0; }

  FrameSpec makeSpec() {
    FrameSpec spec;
    spec.name = "boxproperties";
    spec.modalOverParent = true;
    spec.mainDialog = false;
    // Filled as plain values: a name or description is never markup.
    spec.values = {creds_.name, owner_, creds_.description};
    spec.styledLabels = {"lblBoxName", "lblBoxOwner", "lblDesc", "doSync"};
    spec.buttonWidth = 160;
    spec.focus = "name";
    spec.removeOverlays = true;
    spec.fill = [this](int64_t window) {
      (void)showDialogPicture(dialogWidget(window, "imgBox"), "dialog_logo");
      setWidgetState(dialogWidget(window, "doSync"), (creds_.state & BOX_LOCAL_COPIES) ? 1 : 0);
    };
    return spec;
  }

  ProviderCallOptions callOptions(bool cancellable) {
    ProviderCallOptions options;
    options.window = frame_.window();
    options.cancellable = cancellable;
    options.onEvent = [this, cancellable](int64_t event) {
      frame_.afterEvent(event);
      // Only a long local copy can be stopped: its Cancel stays enabled.
      return cancellable && event == WE_WIDGET && eventWindow() == frame_.window() &&
             eventWidget() == kPropsCancel && eventType() == WT_LEFT_CLICK;
    };
    return options;
  }

  void save() {
    const std::string newName = Trim(widgetText(frame_.widget("name")));
    // Stored whatever becomes of the name.
    (void)updateBox(boxId_, widgetText(frame_.widget("desc")), widgetState(frame_.widget("doSync")) != 0);
    frame_.quit = true;
    const std::string boxRoot = getSetting("boxRoot");
    const int64_t check = boxRenameCheck(boxId_, creds_.name, newName, boxRoot);
    if (check == 1) return;
    if (check != 0) {
      frame_.quit = false;
      (void)showErrorBox(refusal(check, newName));
      return;
    }
    if (!moveFolder(boxRoot + newName, newName)) frame_.quit = false;
  }

  // Renames the box folder; the file-alteration thread follows it with the
  // box. true when it was moved.
  bool moveFolder(const std::string& to, const std::string& newName) {
    const std::string from = boxFolderInsideRoot(creds_.name);
    int rc = from.empty() ? ENOENT : renameFolderNoReplace(from, to);
    if (rc == EXDEV) rc = copyAcross(from, to);
    if (rc == 0) return true;
    if (rc == ECANCELED) {
      VLOG(LL_INFO, "Moving " + from + " to " + to + " was cancelled; the folder stays");
      return false;
    }
    if (rc == EEXIST || rc == ENOTEMPTY) {
      // Made meanwhile: it stays what it is.
      (void)showErrorBox(refusal(76, newName));
      return false;
    }
    VLOG(LL_CRIT, "Failed to move file from: " + from + " to:" + to + ". Aborting pull");
    (void)showErrorDialog(BOX_RESULT_NO_PATH, "", to);
    return false;
  }

  // Another file system: the tree is copied off the GUI thread under the
  // overlay, with Cancel stopping it after the current file.
  int copyAcross(const std::string& from, const std::string& to) {
    ProviderCallOptions options = callOptions(true);
    options.busy.window = frame_.window();
    options.busy.buttons = {kPropsSave, kPropsDelete};
    const int64_t rc = runProviderCall(
        [from, to](const std::atomic<bool>& cancel) -> int64_t { return copyFolderAcross(from, to, &cancel); },
        options);
    return rc == PROVIDER_CALL_CANCELLED ? ECANCELED : static_cast<int>(rc);
  }

  // Runs a box-model change at the provider under the overlay; it cannot be
  // taken back once sent, so a close request waits for it.
  void changeAtProvider(ProviderWork work) {
    // Busy until the window goes, the failure shown over it.
    BusyState busy(frame_.window(), frame_.buttonIds());
    const int64_t rc = runProviderCall(std::move(work), callOptions(false));
    if (rc != 0) (void)showErrorDialog(rc, "");
    frame_.quit = true;
  }

  void askDelete() {
    ModalOver modal(frame_.window());
    if (wConfirm(frame_.window(), appTextFmt(142, {{"BOXNAME", creds_.name}})) == 0) {
      (void)showInfoBox(appTextFmt(144, {{"BOXNAME", creds_.name}}));
      // The box and its folder go: the text said so, and the files are
      // everyone's at the provider until then.
      changeAtProvider([id = boxId_](const std::atomic<bool>&) { return ::deleteBox(id); });
    }
  }

  void askDrop() {
    ModalOver modal(frame_.window());
    if (wConfirm(frame_.window(), appText(196)) == 0) {
      // The rows and the box-list entry go; the folder goes to the trash,
      // so edits never sent and ignored files can still be had.
      changeAtProvider([id = boxId_, name = creds_.name](const std::atomic<bool>&) {
        const int64_t rc = removeBox(id, true, true);
        if (rc == 0) (void)trashBoxFolder(name);
        return rc;
      });
    }
  }

  int64_t boxId_;
  BoxCredentials creds_;
  std::string owner_;
  DialogFrame frame_;
};

}  // namespace

int64_t wBoxProperties(int64_t parent, int64_t boxId, const std::string& boxName) {
  if (boxId < 1) {
    VLOG(LL_WARN, "wBoxProperties called with invalid BoxID");
    return 0;
  }
  BoxCredentials creds;
  creds.boxId = boxId;
  if (loadBoxCredentials(creds) != 0) {
    VLOG(LL_WARN, "wBoxProperties: no usable box " + std::to_string(boxId) + " [" + boxName + "]");
    return 99;
  }
  PropertiesWindow window(boxId, creds, getBoxOwner(boxId));
  return window.run(parent);
}

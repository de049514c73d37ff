/*
 * Shows one box's members in a list beside an editable name, notes and role, and carries out
 * saving, inviting again, removing and inviting. The user's own permissions are read once at the
 * start; together with the selected member they decide through memberControls which buttons and
 * fields are enabled. The lambdas in wBoxMembers share the last loaded member and its row, and act
 * on that member. Saving, removing and inviting end in a reload of the list from the store, which
 * finds the member again by id because row numbers may shift. Widget handles stay 0 until the
 * frame has opened.
 */
#include "gui/dialogs/members.h"

#include <cmath>

#include "box/user.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/strings.h"
#include "gui/dialogs/frame.h"
#include "gui/dialogs/invite.h"
#include "gui/invitationmail.h"
#include "gui/messageboxes.h"
#include "gui/model/members.h"
#include "gui/providercall.h"
#include "gui/roles.h"
#include "gui/toolkit/toolkit.h"
#include "gui/winhelpers.h"
#include "store/boxcreds.h"

namespace {

constexpr int64_t kMembersInvite = 40;
constexpr int64_t kMembersClose = 41;
constexpr int64_t kMembersRemove = 42;
constexpr int64_t kMembersReInvite = 43;
constexpr int64_t kMembersSave = 44;

}  // namespace

// The list is emptied first, so the running count n doubles as the row index and ends as the
// result. Each row is added before its cells and data are set on it.
int64_t loadMembers(int64_t boxId, int64_t list) {
  clearWidgetItems(list);
  int64_t n = 0;
  for (const MemberListEntry& e : memberListEntries(boxId)) {
    // Column by column: a name is shown as it is, a tab in it included.
    (void)addWidgetItem(list, n, "");
    setWidgetItemText(list, n, e.name, 0);
    setWidgetItemText(list, n, e.email, 1);
    setWidgetItemText(list, n, e.accepted, 2);
    setWidgetItemData(list, n, e.id);
    ++n;
  }
  return n;
}

// found starts at 0, so a value that no entry carries falls back to the first entry. With data 7,
// 9, 12 the value 9 selects index 1 and the value 5 selects index 0.
int64_t selectByItemData(int64_t widget, int64_t value) {
  const int64_t count = countWidgetItems(widget);
  int64_t found = 0;
  for (int64_t i = 0; i < count; ++i) {
    if (widgetItemData(widget, i) == value) {
      found = i;
      break;
    }
  }
  setWidgetState(widget, found);
  return 0;
}

// The shares add up to 94 %, leaving the rest of the width free: a list 500 wide gets 215, 215 and
// 40.
int64_t sizeMemberColumns(int64_t list) {
  const double width = static_cast<double>(widgetWidth(list));
  setWidgetColumnWidth(list, 0, std::lround(width * 0.43));
  setWidgetColumnWidth(list, 1, std::lround(width * 0.43));
  setWidgetColumnWidth(list, 2, std::lround(width * 0.08));
  return 0;
}

int64_t wBoxMembers(int64_t parent, int64_t boxId, const std::string& boxName) {
  if (boxId < 1) {
    VLOG(LL_WARN, "wBoxMembers called with invalid BoxID");
    return 0;
  }
  BoxCredentials own;
  own.boxId = boxId;
  (void)loadBoxCredentials(own);
  const int64_t perms = own.perms;

  FrameSpec spec;
  spec.name = "members";
  spec.modalOverParent = true;
  spec.mainDialog = false;
  spec.styledLabels = {"lblName", "lblRoles", "lblNotes", "lblState"};
  spec.focus = "memberlist";
  DialogFrame frame(spec);
  int64_t list = 0, nameField = 0, notesField = 0, roles = 0, stateLabel = 0;
  // The member whose values fill the fields, and its row in the list; -1 stands for no row.
  MemberRow shown;
  int64_t shownRow = -1;
  // The role selector shows Administrator for the owner and the first role
  // for a role a server defined: only a role the user picked is saved.
  bool rolePicked = false;

  // The flags in MemberControls say what is allowed while the toolkit calls take what is disabled,
  // hence each one is inverted.
  auto apply = [&](const MemberControls& c) {
    (void)imgButtonDisable(kMembersInvite, c.invite ? 0 : 1);
    (void)imgButtonDisable(kMembersReInvite, c.reInvite ? 0 : 1);
    (void)imgButtonDisable(kMembersRemove, c.remove ? 0 : 1);
    (void)imgButtonDisable(kMembersSave, c.save ? 0 : 1);
    disableWidget(roles, !c.roles);
    disableWidget(nameField, !c.fields);
    disableWidget(notesField, !c.fields);
  };
  // Brings the right-hand side in line with the selected row: an empty list clears it, otherwise
  // the member is loaded by the row's id and the controls are set for it.
  auto showMember = [&] {
    if (countWidgetItems(list) == 0) {
      shown = MemberRow();
      shownRow = -1;
      setWidgetText(nameField, "");
      setWidgetText(notesField, "");
      setWidgetText(stateLabel, "");
      apply(memberControls(perms, false, false, false));
      return;
    }
    // A negative state means that nothing is selected; the first row is taken then.
    if (widgetState(list) < 0) setWidgetState(list, 0);
    shownRow = widgetState(list);
    MemberRow m;
    if (!loadShownMember(widgetItemData(list, shownRow), m)) return;
    shown = m;
    // Each member starts with no role picked, so a pick made for the one shown before cannot be
    // saved to this one.
    rolePicked = false;
    setWidgetText(nameField, m.name);
    setWidgetText(notesField, m.notes);
    const bool owner = memberIsOwner(m);
    if (owner)
      setWidgetState(roles, countWidgetItems(roles) - 1);
    else
      (void)selectByItemData(roles, m.roleId);
    setWidgetText(stateLabel, appText(memberAccepted(m) ? 192 : 193));
    // Addresses are compared trimmed and without regard to case, to tell whether the member is the
    // user.
    apply(memberControls(perms, owner, equalsIgnoreCase(Trim(m.email), Trim(own.email)), true));
  };
  // Rebuilding makes new rows, so the member is looked up by id; one no longer listed gives way to
  // the first row. showMember is called directly because onPass reacts only to a changed row
  // number, which may be the same as before.
  auto reload = [&](int64_t memberId) {
    (void)loadMembers(boxId, list);
    if (countWidgetItems(list) > 0) (void)selectByItemData(list, memberId);
    showMember();
  };

  auto save = [&] {
    // A role that the selector lacks, say 12, shows as its first entry; without a pick 12 itself
    // is sent back rather than that entry's id.
    const int64_t roleId = rolePicked ? widgetItemData(roles, widgetState(roles)) : shown.roleId;
    // Here 0 means not done, as with revokeUser below, and the typed text stays in the window;
    // newUser is the other way round, 0 being its success.
    if (updateUser(shown.id, Trim(widgetText(nameField)), Trim(widgetText(notesField)), roleId) == 0) return;
    appState.pushNow.store(true);
    reload(shown.id);
  };
  auto reInvite = [&] {
    const int64_t roleId = rolePicked ? widgetItemData(roles, widgetState(roles)) : shown.roleId;
    const std::string name = Trim(widgetText(nameField));
    const std::string notes = Trim(widgetText(notesField));
    const std::string email = widgetItemText(list, shownRow, 1);
    const std::string subject = appTextFmt(83, {{"BOXNAME", boxName}});
    std::string message = appTextFmt(87, {{"BOXNAME", boxName}, {"MYNAME", getSetting("name")}});
    // appTextFmt fills in the box and the user's name; the invitee's name is put in by this
    // separate step.
    replaceAll(message, "[NAME]", name);
    const std::string html = buildInvitationHtml(name, boxName, message);
    if (html.empty()) return;
    if (askYesNo(appName, appTextFmt(99, {{"BOXNAME", boxName}, {"NAME", name}})) != 1) return;
    VLOG(LL_VERB, "re-inviting:" + name + " roleId:" + std::to_string(roleId) + " invitee: [" + email + "]");
    // The work captures copies, so it depends on neither the widgets nor these locals while the
    // call runs.
    const int64_t code =
        frame.runHeldCall([=] { return newUser(boxId, roleId, email, name, notes, subject, html, true); }, true);
    showMember();
    if (code == 0) (void)showInfoBox(appTextFmt(98, {{"NAME", name}}));
  };
  auto remove = [&] {
    if (askYesNo(appName, appTextFmt(100, {{"NAME", Trim(widgetText(nameField))}})) != 1) return;
    if (revokeUser(shown.id) == 0) return;
    reload(shown.id);
  };
  auto inviteNew = [&] {
    (void)wInvite(frame.window(), boxId, boxName);
    // Reloaded whatever wInvite answers, keeping the member shown before selected.
    reload(shown.id);
  };
  frame.spec().buttons = {{kMembersInvite, appText(52) + "...", "btn_person_add", inviteNew, false, 160},
                          {kMembersClose, appText(77), "btn_back", [&frame] { frame.quit = true; }, false, 160},
                          {kMembersRemove, appText(93), "btn_person_remove", remove, false, 170},
                          {kMembersReInvite, appText(94), "btn_envelope_add", reInvite, false, 170},
                          {kMembersSave, appText(95), "btn_check", save, false, 120}};
  // The list's width after a resize is known only once GTK has laid the
  // window out, which may be a pass or two after the resize event.
  int64_t sizedFor = -1;
  // Called on every pass, so it returns at once while the width is the one last sized for; the
  // initial -1 lets the first call through.
  auto sizeColumns = [&] {
    if (widgetWidth(list) == sizedFor) return;
    sizedFor = widgetWidth(list);
    (void)sizeMemberColumns(list);
  };
  frame.onEvent = [&](int64_t event) {
    if ((event == WE_MOVE || event == WE_SIZE) && eventWindow() == frame.window()) {
      sizeColumns();
      return;
    }
    if (event != WE_WIDGET || eventType() != WT_CHANGE) return;
    const int64_t w = eventWidget();
    if (w != nameField && w != notesField && w != roles) return;
    if (w == roles) rolePicked = true;
    // The first edit enables Save, provided the role allows changes; later edits find it enabled
    // already.
    if (mayChangeMembers(perms) && imgButtonIsDisabled(kMembersSave)) (void)imgButtonDisable(kMembersSave, 0);
  };
  // Mouse and keys move the selection alike.
  frame.onPass = [&] {
    // Only a row other than the shown one refills the fields; doing it on each pass would
    // overwrite what the user is typing.
    if (countWidgetItems(list) > 0 && widgetState(list) != shownRow) showMember();
    sizeColumns();
  };
  if (int64_t rc = frame.open(parent); rc != 0) return rc;

  list = frame.widget("memberlist");
  nameField = frame.widget("name");
  notesField = frame.widget("notes");
  roles = frame.widget("roles");
  stateLabel = frame.widget("state");
  (void)showDialogPicture(frame.widget("imgBox"), "dialog_person");
  // Grey top and left edges against white right and bottom ones make the area look sunken.
  for (const char* box : {"boxTop", "boxLeft"}) setWidgetColours(frame.widget(box), -1, 0x999999);
  for (const char* box : {"boxRight", "boxBottom"}) setWidgetColours(frame.widget(box), -1, 0xFFFFFF);
  removeWidgetColumns(list);
  (void)addWidgetColumn(list, 0, appText(96), 100);
  (void)addWidgetColumn(list, 1, appText(97), 100);
  (void)addWidgetColumn(list, 2, appText(190), 100);
  // Rows of one height: a box of thousands of members lays out without
  // measuring every row.
  setFixedRowHeights(list);
  (void)loadMembers(boxId, list);
  (void)loadRoles(roles, -1);
  if (countWidgetItems(list) > 0) setWidgetState(list, 0);
  // Needs both the list and the role selector filled, since it selects an entry in each.
  showMember();
  dialogRefresh(frame.window());
  sizeColumns();
  setWidgetFocus(list);

  (void)frame.run();
  frame.close();
  return 0;
}

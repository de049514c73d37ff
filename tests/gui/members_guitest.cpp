// The box members window on a real window: the list and the owner's row,
// what each role may touch, Save, Remove and Invite again with their effect
// on the rows and at the provider stand-in, and the column widths.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "box/user.h"
#include "core/lang.h"
#include "gui/dialogs/members.h"
#include "gui/guitest.h"
#include "gui/appwindows.h"
#include "gui/imgbutton.h"
#include "protocol/proto_fixture.h"
#include "store/dbconst.h"

// Named: the file is compiled in one batch with the other window tests.
namespace members_window_test {

// Widget numbers of the window's buttons, used to click them and to read whether they are
// disabled. They have to match the numbers the window itself gives them.
constexpr int64_t kInvite = 40, kClose = 41, kRemove = 42, kReInvite = 43, kSave = 44;

// Each test queues steps and then opens the window, which holds the call until a step closes it. A
// step that returns false is tried again later, and one that returns true hands over to the next,
// so steps wait by checking what the window shows. Results go into locals and are checked after
// the window has closed.
class MembersWindow : public vt::ProtoHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    ProtoHome::SetUp();
    installGuiDialogs();
    box_ = makeBox("Team");
    ASSERT_GT(box_.boxId, 0);
    const std::string box = std::to_string(box_.boxId);
    Raw raw(dbFile());
    // Roles a server defined: not offered in the selector.
    raw.exec("insert into roles (id, boxLangId, serverId, perms) values (120, 56, 900, 7), (121, 56, 901, 11), "
             "(122, 58, 902, 1)");
    // With the owner Demo the list reads Bea, carl, Demo, Dora, which are the row numbers 0 to 3
    // the tests select by. Gone has role 0 and is not listed. Carl has no server id yet, so his
    // notes still carry the invitation mail packed in.
    raw.exec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes, state) values "
             "(1, " + box + ", 1, 7, 3, 'bea@example.test', 'Bea', 'bea notes', 524288), "
             "(1, " + box + ", 1, 0, 4, 'carl@example.test', 'carl', '" +
             packUserNotes("carl notes", "subject", "<html>mail</html>") + "', 0), "
             "(1, " + box + ", 1, 8, 122, 'dora@example.test', 'Dora', 'dora notes', 0), "
             "(1, " + box + ", 1, 9, 0, 'gone@example.test', 'Gone', '', 0)");
  }
  std::string one(const std::string& sql) { return Raw(dbFile()).one(sql); }
  // Gives the user's own member row the role with these permission bits.
  void ownRole(int64_t roleId) {
    // The user's row is found by address alone, which is enough while the test has a single box.
    // The tests do this before opening the window.
    Raw(dbFile()).exec("update users set roleId = " + std::to_string(roleId) + " where email = '" +
                       getSetting("email") + "'");
  }

  // The window once it is laid out and its list filled (the definition's
  // window shows before the window fills it).
  static int64_t win() {
    // The button may not exist yet or no longer, so its number is checked before its handle is
    // used. Zero means not ready, and steps return false on it to wait.
    if (!isWidget(kClose) || !gtk_widget_get_mapped(widgetHandle(kClose))) return 0;
    int64_t w = widgetWindow(kClose);
    return vt::shown(w) && countWidgetItems(dialogWidget(w, "memberlist")) > 0 ? w : 0;
  }
  static int64_t widget(const char* name) { return dialogWidget(win(), name); }
  static bool sensitive(int64_t widget) { return gtk_widget_get_sensitive(widgetHandle(widget)); }
  static std::string row(int64_t i) {
    int64_t list = widget("memberlist");
    return widgetItemText(list, i, 0) + "|" + widgetItemText(list, i, 1) + "|" + widgetItemText(list, i, 2);
  }
  // Selects a row as the user would (the window notices on its next pass).
  static bool selectRow(int64_t i) {
    setWidgetState(widget("memberlist"), i);
    // Always true, so that a step can end with a selection. The fields still show the earlier
    // member at this point, which is why the next step checks the name first.
    return true;
  }
  // A change of a field, as typing makes it.
  static void changed(const char* field) { (void)postWindowEvent(WE_WIDGET, win(), widget(field), WT_CHANGE); }
  static vt::Injector::Step answer(const std::string& text, int response) {
    // Captured by value, because the step runs after this function has returned. It passes over
    // other windows and dialogs until one has a label containing the text.
    return [=](GtkWindow* w) {
      if (!GTK_IS_DIALOG(w)) return false;
      std::vector<std::string> labels;
      vt::labelsBelow(GTK_WIDGET(w), &labels);
      for (const std::string& l : labels) {
        if (l.find(text) == std::string::npos) continue;
        gtk_dialog_response(GTK_DIALOG(w), response);
        return true;
      }
      return false;
    };
  }
  // Runs the window with the steps, the last of which should close it.
  int64_t runWith(vt::Injector& inject) {
    // Before the window opens, since the call below does not return until a step has closed it.
    inject.start();
    return wBoxMembers(0, box_.boxId, "Team");
  }
  static vt::Injector::Step closeIt() {
    return [](GtkWindow*) { return win() && vt::clickWidget(kClose); };
  }

  BoxCredentials box_;
};

TEST_F(MembersWindow, TheListTheOwnerRowAndPackedNotes) {
  std::vector<std::string> rows;
  std::string first, carlNotes, ownerState, ownerRole, beaState;
  bool ownerLocked = false;
  vt::Injector inject;
  inject.add([&](GtkWindow*) {
    if (!win()) return false;
    for (int64_t i = 0; i < countWidgetItems(widget("memberlist")); ++i) rows.push_back(row(i));
    // No row was selected by the test, so this is the member the window shows on opening.
    first = widgetText(widget("name"));
    beaState = widgetText(widget("state"));
    return selectRow(1);
  });
  inject.add([&](GtkWindow*) {
    // Without this wait the notes read could still be Bea's.
    if (widgetText(widget("name")) != "carl") return false;
    carlNotes = widgetText(widget("notes"));
    return selectRow(2);
  });
  inject.add([&](GtkWindow*) {
    if (widgetText(widget("name")) != "Demo") return false;
    ownerState = widgetText(widget("state"));
    ownerRole = widgetText(widget("roles"));
    ownerLocked = !sensitive(widget("roles")) && imgButtonIsDisabled(kRemove) && imgButtonIsDisabled(kReInvite);
    return true;
  });
  inject.add(closeIt());
  EXPECT_EQ(runWith(inject), 0);
  // A step that never succeeded would leave the count short, and the values it should have
  // collected unset.
  EXPECT_EQ(inject.done(), 4u);
  const std::string own = getSetting("email");
  // The order ignores letter case: carl stands before Demo, where a plain byte order would put him
  // last. The bytes E2 9C 94 are the check mark for members who accepted, which the owner has as
  // well.
  EXPECT_EQ(rows, (std::vector<std::string>{"Bea|bea@example.test|\xE2\x9C\x94", "carl|carl@example.test|",
                                            "Demo " + appText(101) + "|" + own + "|\xE2\x9C\x94",
                                            "Dora|dora@example.test|"}));
  EXPECT_EQ(first, "Bea");
  EXPECT_EQ(beaState, appText(192));
  EXPECT_EQ(carlNotes, "carl notes");
  EXPECT_EQ(ownerState, appText(192));
  EXPECT_EQ(ownerRole, appText(56));
  EXPECT_TRUE(ownerLocked);

  clearLog();
  // Box 0 is refused with the same result as a normal close, so only the log line tells them
  // apart. The log is cleared first so that the single line must come from this call.
  EXPECT_EQ(wBoxMembers(0, 0, "Team"), 0);
  EXPECT_EQ(logLines("wBoxMembers called with invalid BoxID").size(), 1u);
}

TEST_F(MembersWindow, WhatEachRoleMayTouch) {
  struct Case {
    int64_t roleId;  // the user's own role
    bool invite, reInvite, remove, roles, fields, save;
  };
  // The hex values are the permission bits of each role. 0x7 has 0x4 beyond read and write, which
  // opens both invite buttons and the role selector; 0xB has 0x8 instead, which opens Remove. 0x2
  // opens the fields and lets Save come on, and 0x10 in 0x13 adds nothing here.
  const Case cases[] = {
      {ROLE_READ, false, false, false, false, false, false},                // 0x1
      {ROLE_READ_WRITE, false, false, false, false, true, true},            // 0x3
      {120, true, true, false, true, true, true},                           // 0x7
      {121, false, false, true, false, true, true},                         // 0xB
      {ROLE_READ_WRITE_PUBLISH, false, false, false, false, true, true},    // 0x13
      {ROLE_ADMINISTRATOR, true, true, true, true, true, true},             // 0xFFFF
      {ROLE_OWNER, true, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roleId);
    ownRole(c.roleId);
    Case seen{};
    // Starts as true, so that a first step that never ran fails the check below.
    bool saveBefore = true;
    int looks = 0;
    vt::Injector inject;
    inject.add([&](GtkWindow*) {
      // Bea is neither the owner nor the user, so nothing but the user's own role decides what is
      // open.
      if (!win() || widgetText(widget("name")) != "Bea") return false;
      seen = {c.roleId, !imgButtonIsDisabled(kInvite), !imgButtonIsDisabled(kReInvite),
              !imgButtonIsDisabled(kRemove), sensitive(widget("roles")), sensitive(widget("name")), false};
      saveBefore = !imgButtonIsDisabled(kSave);
      // No text is altered; the change event alone has to enable Save for a role that may write.
      changed("notes");
      return true;
    });
    inject.add([&](GtkWindow*) {
      // Where Save must stay off there is nothing to wait for, so this pause is the time given to
      // it to come on wrongly.
      vt::settle(100);
      seen.save = !imgButtonIsDisabled(kSave);
      // The window takes the change on its next turn, which can come after
      // this step while it still works off the window manager's placing of
      // it: where Save should come on, look again (at most 20 times).
      if (c.save && !seen.save && ++looks < 20) return false;
      return vt::clickWidget(kClose);
    });
    EXPECT_EQ(runWith(inject), 0);
    EXPECT_EQ(inject.done(), 2u);
    EXPECT_FALSE(saveBefore);
    EXPECT_EQ(seen.invite, c.invite);
    EXPECT_EQ(seen.reInvite, c.reInvite);
    EXPECT_EQ(seen.remove, c.remove);
    EXPECT_EQ(seen.roles, c.roles);
    EXPECT_EQ(seen.fields, c.fields);
    EXPECT_EQ(seen.save, c.save);
  }
}

TEST_F(MembersWindow, TheOwnEntryCannotBeRemovedNorItsRoleChanged) {
  // An administrator may remove others and change their roles, so what is locked below is locked
  // because the row is the user's own.
  ownRole(ROLE_ADMINISTRATOR);
  bool removable = true, roleOpen = true;
  vt::Injector inject;
  inject.add([&](GtkWindow*) { return win() && selectRow(2); });
  inject.add([&](GtkWindow*) {
    if (widgetText(widget("name")) != "Demo") return false;
    removable = !imgButtonIsDisabled(kRemove);
    roleOpen = sensitive(widget("roles"));
    return vt::clickWidget(kClose);
  });
  EXPECT_EQ(runWith(inject), 0);
  EXPECT_FALSE(removable);
  EXPECT_FALSE(roleOpen);
}

TEST_F(MembersWindow, SaveKeepsTheMemberSelectedAndRolesThatWereNotPicked) {
  // Cleared so that the check at the end proves that saving asked for a push.
  appState.pushNow.store(false);
  auto roleEvents = [&] { return one("select count(*) from events where type = " + std::to_string(EVENT_MEMBER_ROLE)); };
  std::string after;
  vt::Injector inject;
  // Carl: a new name typed, the role picked, saved.
  inject.add([&](GtkWindow*) { return win() && selectRow(1); });
  inject.add([&](GtkWindow*) {
    if (widgetText(widget("name")) != "carl") return false;
    setWidgetText(widget("name"), "Carl");
    changed("name");
    // The selector is set by position, not by role id: position 3 is the Administrator, stored as
    // role 1 further down.
    setWidgetState(widget("roles"), 3);  // Administrator
    changed("roles");
    return true;
  });
  inject.add([&](GtkWindow*) { return !imgButtonIsDisabled(kSave) && vt::clickWidget(kSave); });
  inject.add([&](GtkWindow*) {
    // Save was on when clicked, so its being off again marks the save as finished.
    if (!imgButtonIsDisabled(kSave)) return false;
    // Reads the row that is selected now, which shows that the selection stayed on Carl through
    // the save.
    after = widgetText(widget("name")) + "|" + widgetText(widget("notes")) + "|" + widgetText(widget("roles")) + "|" +
            row(widgetState(widget("memberlist")));
    return selectRow(3);
  });
  // Dora's role came from a server: a note saved keeps it.
  inject.add([&](GtkWindow*) {
    // Role 122 is defined by a server and missing from the selector, so a save must not take the
    // role from what the selector shows.
    if (widgetText(widget("name")) != "Dora") return false;
    setWidgetText(widget("notes"), "new dora notes");
    changed("notes");
    return true;
  });
  inject.add([&](GtkWindow*) { return !imgButtonIsDisabled(kSave) && vt::clickWidget(kSave); });
  // The owner: a new name saved keeps role 5 and records no role change.
  inject.add([&](GtkWindow*) {
    if (!imgButtonIsDisabled(kSave) || widgetText(widget("name")) != "Dora") return false;
    return selectRow(2);
  });
  inject.add([&](GtkWindow*) {
    if (widgetText(widget("name")) != "Demo") return false;
    setWidgetText(widget("name"), "Boss");
    changed("name");
    return true;
  });
  inject.add([&](GtkWindow*) { return !imgButtonIsDisabled(kSave) && vt::clickWidget(kSave); });
  inject.add([&](GtkWindow*) {
    // Boss sorts before Carl, so in a list sorted anew a selection kept by row number would now
    // show Carl.
    if (!imgButtonIsDisabled(kSave) || widgetText(widget("name")) != "Boss") return false;
    return vt::clickWidget(kClose);
  });
  EXPECT_EQ(runWith(inject), 0);
  EXPECT_EQ(inject.done(), 10u);
  EXPECT_EQ(after, "Carl|carl notes|" + appText(56) + "|Carl|carl@example.test|");
  EXPECT_EQ(one("select roleId || '|' || name from users where email = 'carl@example.test'"), "1|Carl");
  // The packed invitation stays packed around the notes.
  userNoteParts parts;
  (void)unpackUserNotes(one("select notes from users where email = 'carl@example.test'"), parts);
  EXPECT_EQ(parts.body, "<html>mail</html>");
  EXPECT_EQ(one("select roleId || '|' || notes from users where email = 'dora@example.test'"), "122|new dora notes");
  EXPECT_EQ(one("select roleId || '|' || name from users where email = '" + getSetting("email") + "'"), "5|Boss");
  // Only Carl's role was picked; the saves for Dora and the owner must not add an event.
  EXPECT_EQ(roleEvents(), "1");
  EXPECT_TRUE(appState.pushNow.load());
}

TEST_F(MembersWindow, RemovingTheSelectedMemberSelectsTheFirst) {
  std::string shown;
  vt::Injector inject;
  inject.add([&](GtkWindow*) { return win() && selectRow(3); });
  inject.add([&](GtkWindow*) {
    return widgetText(widget("name")) == "Dora" && vt::clickWidget(kRemove);
  });
  // The question is a dialog of its own, so its answer has to be queued right after the click that
  // raises it.
  inject.add(answer(appTextFmt(100, {{"NAME", "Dora"}}), GTK_RESPONSE_YES));
  inject.add([&](GtkWindow*) {
    // The list going from four rows to three shows that the removal is done.
    if (countWidgetItems(widget("memberlist")) != 3) return false;
    shown = std::to_string(widgetState(widget("memberlist"))) + "|" + widgetText(widget("name"));
    return vt::clickWidget(kClose);
  });
  EXPECT_EQ(runWith(inject), 0);
  EXPECT_EQ(inject.done(), 4u);
  EXPECT_EQ(shown, "0|Bea");
  // The row stays in the table with role 0, the same state as Gone in the setup.
  EXPECT_EQ(one("select roleId from users where email = 'dora@example.test'"), "0");
}

TEST_F(MembersWindow, InviteAgainSendsASecondInvitation) {
  ASSERT_EQ(newUser(box_.boxId, ROLE_READ, "eve@example.test", "Eve", "eve notes", "s", "<html>first</html>", true), 0);
  // The first invitation is counted before the window opens, so a second one can only come from
  // the button.
  ASSERT_EQ(standin_.log("box", "boxInvite").size(), 1u);
  vt::Injector inject;
  // Eve sorts after Dora and takes row 4.
  inject.add([&](GtkWindow*) { return win() && selectRow(4); });
  inject.add([&](GtkWindow*) { return widgetText(widget("name")) == "Eve" && vt::clickWidget(kReInvite); });
  inject.add(answer(appTextFmt(99, {{"BOXNAME", "Team"}, {"NAME", "Eve"}}), GTK_RESPONSE_YES));
  // A second dialog reports the result and has to be closed too, or the window stays blocked
  // behind it.
  inject.add(answer(appTextFmt(98, {{"NAME", "Eve"}}), GTK_RESPONSE_OK));
  inject.add(closeIt());
  EXPECT_EQ(runWith(inject), 0);
  EXPECT_EQ(inject.done(), 5u);
  auto invites = standin_.log("box", "boxInvite");
  ASSERT_EQ(invites.size(), 2u);
  EXPECT_EQ(invites[1]["data"]["userRole"].dump(), "3") << invites[1].dump();
  EXPECT_EQ(standin_.control("GET", "mails")["mails"].size(), 2u);
}

TEST_F(MembersWindow, ColumnsFollowTheListsWidth) {
  std::vector<int> widths;
  int listWidth = 0;
  vt::Injector inject;
  inject.add([&](GtkWindow*) {
    if (!win()) return false;
    (void)vt::xdotool({"windowsize", vt::xidOf(appText(90)), "900", "600"});
    return true;
  });
  // The window's passes size the columns once the list has its new width:
  // read them after some passes (bounded by the injector's budget).
  auto resizedAt = std::make_shared<std::chrono::steady_clock::time_point>();
  inject.add([&, resizedAt](GtkWindow*) {
    // A little under the 900 asked for, as the width need not come out exact.
    if (windowWidth(win()) < 890) return false;
    *resizedAt = std::chrono::steady_clock::now();
    return true;
  });
  inject.add([&, resizedAt](GtkWindow*) {
    // Returns instead of sleeping, so that the window goes on with its passes during the 1.5
    // seconds.
    if (std::chrono::steady_clock::now() - *resizedAt < std::chrono::milliseconds(1500)) return false;
    GtkTreeView* view = GTK_TREE_VIEW(widgetHandle(widget("memberlist")));
    listWidth = widgetWidth(widget("memberlist"));
    for (int i = 0; i < 3; ++i) widths.push_back(gtk_tree_view_column_get_fixed_width(gtk_tree_view_get_column(view, i)));
    return vt::clickWidget(kClose);
  });
  EXPECT_EQ(runWith(inject), 0);
  ASSERT_EQ(widths.size(), 3u);
  // Shows that the list grew with the window, so that the shares below are taken from the new
  // width.
  EXPECT_GT(listWidth, 600);
  // The shares are 43, 43 and 8 percent, which leaves 6 percent of the list free. A list 800 wide
  // gives columns of 344, 344 and 64.
  EXPECT_EQ(widths[0], std::lround(listWidth * 0.43));
  EXPECT_EQ(widths[1], std::lround(listWidth * 0.43));
  EXPECT_EQ(widths[2], std::lround(listWidth * 0.08));
}

}  // namespace members_window_test

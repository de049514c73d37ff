#include "gui/model/members.h"

#include "box/user.h"
#include "core/lang.h"
#include "store/dbconst.h"

MemberControls memberControls(int64_t perms, bool owner, bool self, bool anyMember) {
  MemberControls c;
  c.invite = (perms & PERM_INVITE) != 0;
  if (!anyMember) return c;
  c.fields = mayChangeMembers(perms);
  // The owner keeps the owner's role and the box: never invited again,
  // never removed; nor does the user change their own role or remove
  // themselves.
  if (!owner) {
    c.reInvite = (perms & PERM_INVITE) != 0;
    c.roles = (perms & PERM_INVITE) != 0 && !self;
    c.remove = (perms & PERM_REMOVE_MEMBERS) != 0 && !self;
  }
  return c;
}

bool mayChangeMembers(int64_t perms) { return (perms & PERM_WRITE) != 0; }

bool memberIsOwner(const MemberRow& member) { return member.roleId == ROLE_OWNER; }

bool memberAccepted(const MemberRow& member) {
  return memberIsOwner(member) || (member.state & USER_ACTIVATED) != 0;
}

std::vector<MemberListEntry> memberListEntries(int64_t boxId) {
  std::vector<MemberRow> rows;
  std::vector<MemberListEntry> entries;
  if (listBoxMembers(boxId, rows) != 0) return entries;
  const std::string owner = " " + appText(101);
  entries.reserve(rows.size());
  for (MemberRow& m : rows) {
    MemberListEntry& e = entries.emplace_back();
    e.id = m.id;
    e.name = memberIsOwner(m) ? m.name + owner : std::move(m.name);
    e.email = std::move(m.email);
    e.accepted = memberAccepted(m) ? "\xE2\x9C\x94" : "";
  }
  return entries;
}

bool loadShownMember(int64_t id, MemberRow& member) {
  MemberRow m;
  if (loadMemberRow(id, m) != 0) return false;
  // A member not yet at the provider keeps its invitation mail packed into
  // its notes: only the notes are shown.
  if (m.serverId == SERVERID_UNPOSTED) {
    userNoteParts parts;
    (void)unpackUserNotes(m.notes, parts);
    m.notes = parts.notes;
  }
  member = std::move(m);
  return true;
}

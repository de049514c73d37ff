// What the box members window shows of a box's members and what the user's own role lets it do with them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "box/listing.h"

// Which of the window's controls the user may use for the member shown.
struct MemberControls {
  bool invite = false;    // "Invite user..." (a new member)
  bool reInvite = false;  // "Invite again"
  bool remove = false;    // "Remove member"
  bool roles = false;     // the role selector
  bool fields = false;    // the name and notes fields
  bool save = false;      // "Save", once something was changed
};
// The user's role's permission bits `perms`; the member shown is the owner,
// is the user, or there is no member to show.
MemberControls memberControls(int64_t perms, bool owner, bool self, bool anyMember);
// Whether a change of a field may enable "Save" (the role lets the user change members).
bool mayChangeMembers(int64_t perms);

// One entry of the member list.
struct MemberListEntry {
  int64_t id = 0;        // the member row
  std::string name;      // "(Owner)" added for the owner
  std::string email;
  std::string accepted;  // "✔" for the owner and who accepted, else ""
};
// The box's members that were not removed, by name.
std::vector<MemberListEntry> memberListEntries(int64_t boxId);

// The member shown: its row with only the notes part of a pending
// invitation's packed notes. false when there is no such row.
bool loadShownMember(int64_t id, MemberRow& member);
bool memberIsOwner(const MemberRow& member);
// The owner counts as accepted; anyone else once the provider said so.
bool memberAccepted(const MemberRow& member);

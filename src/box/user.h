// The members of a box: their rows, the packed invitation notes, and inviting, changing and revoking members.
#pragma once
#include <cstdint>
#include <string>

// The parts of packed member notes.
struct userNoteParts {
  std::string notes;
  std::string subject;
  std::string body;
};

// Writes one member row: updates the row of that box and exact e-mail address
// when there is one, inserts one otherwise. The write's code (0, 77, 99).
[[nodiscard]] int64_t insertUser(int64_t microTime, int64_t boxId, int64_t nodeId, int64_t serverId, int64_t roleId,
                                 const std::string& email, const std::string& name, const std::string& notes);
// The display name of the address (compared in lower case), or the address in
// lower case when no row with it has a name.
std::string getUsernameByEmail(const std::string& email);

// notes, subject and body as one text: "<notes length>,<subject length>:" and
// the three texts. Lengths count UTF-16 code units.
std::string packUserNotes(const std::string& notes, const std::string& subject, const std::string& body);
// Takes packed notes apart. Any text is accepted. Always 0.
int64_t unpackUserNotes(const std::string& packed, userNoteParts& parts);

// Adds (or re-invites) a member and, with sendNow, sends the invitation at
// once; when it cannot be sent now the member waits for the push thread with
// its invitation text packed into its notes. 0 done; 77 box id 0, role 0 or no
// address; else the failing step's code (the invitation request's code when
// the invitation was kept for later).
[[nodiscard]] int64_t newUser(int64_t boxId, int64_t roleId, const std::string& email, const std::string& name,
                              const std::string& notes, const std::string& subject, const std::string& body,
                              bool sendNow);
// Changes a member's role (never the owner's), name and notes, recording one
// event per change for the provider. 1 when anything differed, else 0.
int64_t updateUser(int64_t memberId, const std::string& name, const std::string& notes, int64_t roleId);
// Takes a member out of its box: deleted when it never reached the provider,
// else revoked through an event. 1 done; 0 refused (the owner) or the last
// write failed.
int64_t revokeUser(int64_t memberId);

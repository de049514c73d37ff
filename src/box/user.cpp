#include "box/user.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "core/appstate.h"
#include "core/log.h"
#include "core/result.h"
#include "core/strings.h"
#include "protocol/proto.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/writemark.h"

namespace {

// ---- UTF-16 code units over UTF-8 text ------------------------------------------
// Other clients count the lengths in packed notes in UTF-16 code units, so a
// character outside the Basic Multilingual Plane counts 2.

// The byte length of the UTF-8 sequence that starts at text[i]; 1 for a byte
// that starts no valid sequence, so broken text is still walked byte by byte.
size_t sequenceLength(const std::string& text, size_t i) {
  size_t next = i;
  (void)nextCodePoint(text, next);
  return next - i;
}

// The byte offset of every code-unit boundary of the text, its end last. A
// boundary inside a surrogate pair maps to the end of that character, so a cut
// there never splits it.
std::vector<size_t> unitOffsets(const std::string& text) {
  std::vector<size_t> at;
  at.reserve(text.size() + 1);
  size_t i = 0;
  while (i < text.size()) {
    size_t len = sequenceLength(text, i);
    at.push_back(i);
    if (len == 4) at.push_back(i + len);
    i += len;
  }
  at.push_back(text.size());
  return at;
}

int64_t utf16Length(const std::string& text) { return static_cast<int64_t>(unitOffsets(text).size()) - 1; }

// `count` units from unit `start` (0-based); clipped to the text.
std::string unitSubstr(const std::string& text, const std::vector<size_t>& at, int64_t start, int64_t count) {
  int64_t units = static_cast<int64_t>(at.size()) - 1;
  start = std::clamp<int64_t>(start, 0, units);
  int64_t end = count <= 0 ? start : (count > units - start ? units : start + count);
  return text.substr(at[start], at[end] - at[start]);
}

// A number as the notes format writes it, read leniently: leading blanks and
// tabs, an optional sign, "$" hexadecimal or "%" binary digits or decimal
// digits; 0 when no digit follows. Saturates instead of overflowing.
int64_t leadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '$') base = 16, ++i;
  else if (i < s.size() && s[i] == '%') base = 2, ++i;
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) break;
    value = value > (INT64_MAX - d) / base ? INT64_MAX : value * base + d;
  }
  return negative ? -value : value;
}

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

const std::string kSending = std::to_string(SERVERID_SENDING);

// Moves a member row that is still in the sending state to "waiting to be
// posted", with the invitation text packed into its notes.
int64_t keepForPush(int64_t boxId, const std::string& email, const std::string& notes, const std::string& subject,
                    const std::string& body) {
  return sqlExec("update users set serverId = 0, notes = ? where boxId= ? and email= ? and serverId = " + kSending,
                 {packUserNotes(notes, subject, body), boxId, email}, 0);
}

}  // namespace

std::string packUserNotes(const std::string& notes, const std::string& subject, const std::string& body) {
  return std::to_string(utf16Length(notes)) + "," + std::to_string(utf16Length(subject)) + ":" + notes + subject +
         body;
}

int64_t unpackUserNotes(const std::string& packed, userNoteParts& parts) {
  std::vector<size_t> at = unitOffsets(packed);
  int64_t units = static_cast<int64_t>(at.size()) - 1;
  size_t colon = packed.find(':');
  std::string_view head = std::string_view(packed).substr(0, colon);
  size_t comma = head.find(',');
  int64_t first = leadingNumber(head.substr(0, comma));
  int64_t second = 0;
  if (comma != std::string_view::npos) {
    std::string_view rest = head.substr(comma + 1);
    second = leadingNumber(rest.substr(0, rest.find(',')));
  }
  first = std::max<int64_t>(first, 0);
  second = std::max<int64_t>(second, 0);
  // The first unit after the ":" (the last boundary at the colon's byte is
  // the colon itself); past the end when there is none.
  int64_t start = colon == std::string::npos
                      ? units + 1
                      : static_cast<int64_t>(std::upper_bound(at.begin(), at.end(), colon) - at.begin());
  auto from = [&](int64_t offset) { return start > units - offset ? units : start + offset; };
  parts.notes = unitSubstr(packed, at, from(0), first);
  parts.subject = unitSubstr(packed, at, from(first), second);
  parts.body = unitSubstr(packed, at, from(first + second), units);
  return 0;
}

int64_t insertUser(int64_t microTime, int64_t boxId, int64_t nodeId, int64_t serverId, int64_t roleId,
                   const std::string& email, const std::string& name, const std::string& notes) {
  VLOG(LL_FLOW, "microTime:" + std::to_string(microTime) + " boxId:" + std::to_string(boxId) + " email:" + email +
                    " nodeId:" + std::to_string(nodeId) + " serverId:" + std::to_string(serverId) +
                    " roleId:" + std::to_string(roleId) + " name:" + name + " notes:" + notes);
  int64_t id = 0;
  if (sqlQuery("select id from users where boxId= ? and email= ?", {boxId, email}, 0, 1) == 0 && sqlNext())
    id = sqlInt64(0);
  sqlFinish();
  if (id != 0)
    return sqlExec(
        "update users set nodeId = ?, serverId = ?, microTime = ?, roleId = ?, name = ?, notes = ? where id = ?",
        {nodeId, serverId, microTime, roleId, name, notes, id}, 1);
  return sqlExec(
      "insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values(?, ?, ?, ?, ?, ?, "
      "?, ?)",
      {microTime, boxId, nodeId, serverId, roleId, email, name, notes}, 1);
}

std::string getUsernameByEmail(const std::string& emailIn) {
  std::string email = lowerAscii(emailIn);
  if (sqlQuery("select name from users where email = ?", {email}, 1, 0) != 0) return email;
  std::string name = sqlText(0);
  sqlFinish();
  return name.empty() ? email : name;
}

int64_t newUser(int64_t boxId, int64_t roleId, const std::string& emailIn, const std::string& nameIn,
                const std::string& notesIn, const std::string& subject, const std::string& body, bool sendNow) {
  std::string email = lowerAscii(Trim(emailIn));
  std::string name = Trim(nameIn);
  std::string notes = Trim(notesIn);
  VLOG(LL_VERB, "boxId:" + std::to_string(boxId) + " roleId:" + std::to_string(roleId) + " email:[" + email +
                    "] name:[" + name + "] notes:[" + notes + "] subject:[" + subject + "] body:[" + body + "]");
  if (boxId == 0 || roleId == 0 || email.empty()) return RC_INVALID;
  int64_t rc = insertUser(0, boxId, 0, sendNow ? SERVERID_SENDING : SERVERID_POSTED, roleId, email, name, notes);
  if (rc != 0) return rc;
  if (!sendNow) return 0;

  BoxCredentials creds;
  creds.boxId = boxId;
  rc = loadBoxCredentials(creds);
  if (rc != 0) {
    // The row must not stay in the sending state, which nothing ever picks
    // up: it waits for the push thread with its invitation text instead.
    (void)keepForPush(boxId, email, notes, subject, body);
    return rc;
  }
  int64_t saved = 0;
  if (creds.serverId > 0) {
    saved = postNewUser(creds, 0, roleId, email, name, notes, subject, body);
    if (saved == 0)
      return sqlExec("update users set serverId = " + std::to_string(SERVERID_POSTED) +
                         " where boxId= ? and email= ? and serverId = " + kSending,
                     {boxId, email}, 0);
  }
  rc = keepForPush(boxId, email, notes, subject, body);
  return rc != 0 ? rc : saved;
}

int64_t updateUser(int64_t memberId, const std::string& nameIn, const std::string& notesIn, int64_t roleId) {
  std::string name = Trim(nameIn);
  std::string notes = Trim(notesIn);
  VLOG(LL_VERB, "userId:" + std::to_string(memberId) + " name:" + name + " notes:" + notes +
                    " roleId:" + std::to_string(roleId));
  if (sqlQuery("select u.roleid, u.name, u.notes, o.id, b.id, u.serverId from users u, boxes b, users o where "
               "u.boxId = b.id and b.email = o.email and b.id = o.boxId and u.id = ?",
               {memberId}, 1, 0) != 0)
    return 0;
  int64_t oldRole = sqlInt64(0);
  std::string oldName = Trim(sqlText(1));
  std::string oldNotes = Trim(sqlText(2));
  int64_t ownId = sqlInt64(3);
  int64_t boxId = sqlInt64(4);
  int64_t serverId = sqlInt64(5);
  sqlFinish();
  userNoteParts kept;
  if (serverId == SERVERID_UNPOSTED) {
    (void)unpackUserNotes(oldNotes, kept);
    oldNotes = kept.notes;
  }
  const std::string eventHead = "insert into events (boxId, userId, subjectId, type, detail1, detail2) values(?, ?, ?, ";
  bool changed = false;
  if (roleId != oldRole && oldRole != ROLE_OWNER) {
    (void)sqlExec(eventHead + std::to_string(EVENT_MEMBER_ROLE) + ", ?, ?)",
                  {boxId, ownId, memberId, std::to_string(oldRole), std::to_string(roleId)}, 0);
    (void)sqlExec("update users set roleId = ? where id = ?", {roleId, memberId}, 0);
    changed = true;
  }
  if (name != oldName) {
    (void)sqlExec(eventHead + std::to_string(EVENT_MEMBER_NAME) + ", ?, ?)", {boxId, ownId, memberId, oldName, name},
                  0);
    (void)sqlExec("update users set name = ? where id = ?", {name, memberId}, 0);
    changed = true;
  }
  if (notes != oldNotes) {
    (void)sqlExec(eventHead + std::to_string(EVENT_MEMBER_NOTES) + ", ?, ?)",
                  {boxId, ownId, memberId, oldNotes, notes}, 0);
    int64_t rc = 0;
    if (serverId == SERVERID_UNPOSTED)
      rc = sqlExec("update users set notes = ? where id = ? and serverId = 0",
                   {packUserNotes(notes, kept.subject, kept.body), memberId}, 0);
    else
      rc = sqlExec("update users set notes = ? where id = ?", {notes, memberId}, 0);
    // The push thread may have posted the member in between: then the notes
    // are stored plain.
    if (rc == 0 && sqlChanges() == 0)
      (void)sqlExec("update users set notes = ? where id = ?", {notes, memberId}, 0);
    changed = true;
  }
  if (changed) noteOwnEventMade();
  return changed ? 1 : 0;
}

int64_t revokeUser(int64_t memberId) {
  VLOG(LL_VERB, "userId:" + std::to_string(memberId));
  if (sqlQuery("select u.roleid, o.id, b.id, u.serverId from users u, boxes b, users o where u.boxId = b.id and "
               "b.email = o.email and b.id = o.boxId and u.id = ?",
               {memberId}, 1, 0) != 0)
    return 0;
  int64_t role = sqlInt64(0);
  int64_t ownId = sqlInt64(1);
  int64_t boxId = sqlInt64(2);
  int64_t serverId = sqlInt64(3);
  sqlFinish();
  if (role == ROLE_OWNER) {
    VLOG(LL_CRIT, "Refusing to delete and owner");
    return 0;
  }
  if (serverId == SERVERID_UNPOSTED) {
    int64_t rc = sqlExec("delete from users where serverId = 0 and id = ?", {memberId}, 0);
    if (rc == 0 && sqlChanges() > 0) {
      rc = sqlExec("delete from events where serverId = 0 and type & " + std::to_string(EVENT_MASK_MEMBER) +
                       " != 0 and subjectId = ?",
                   {memberId}, 0);
      return rc == 0 ? 1 : 0;
    }
  }
  (void)sqlExec("insert into events (boxId, userId, subjectId, type) values(?, ?, ?, " +
                    std::to_string(EVENT_MEMBER_REVOKED) + ")",
                {boxId, ownId, memberId}, 0);
  noteOwnEventMade();
  int64_t rc = sqlExec("update users set roleId = " + std::to_string(ROLE_REVOKED) + " where id = ?", {memberId}, 0);
  appState.pushNow = true;
  return rc == 0 ? 1 : 0;
}

/*
 * Builds the activity history as one SQL statement and turns its rows into history entries.
 * startEventsQuery joins the selects the type mask asks for with union all, filters each one and
 * leaves the query open. getEvents and getEventsEach step through it with sqlNext, and
 * readEventRow reads whichever row is current, so it may run only after a successful sqlNext. It
 * reads by position: each select must give the same nine columns in the same order.
 */
#include "box/history.h"
#include "core/strings.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <sstream>

#include "core/dates.h"
#include "core/lang.h"
#include "core/log.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"

namespace {


// The query text and its bound values, built part by part.
struct Query {
  std::string sql;
  SqlArgs args;
  void add(const std::string& text) { sql += text; }
  // Text and value go in together, which keeps the n-th ? of sql matched to the n-th entry of
  // args.
  void add(const std::string& text, SqlValue value) {
    sql += text;
    args.push_back(std::move(value));
  }
};

struct Filters {
  int64_t top = 0;
  int64_t since = 0;
  int64_t boxId = 0;
  std::string actor;
  std::string subjectPattern;  // "%" + subject + "%", lower-cased in SQL
};

// subject and actor are the aliases each select gives its columns; SQLite accepts them in a where
// clause, so one clause fits the different parts. The pattern "%plan%" finds "Docs/Plan.txt".
void subjectClause(Query& q, const Filters& f) {
  if (!f.subjectPattern.empty()) q.add(" and lower(subject) like lower(?)", f.subjectPattern);
}
void actorClause(Query& q, const Filters& f) {
  if (!f.actor.empty()) q.add(" and actor = ?", f.actor);
}
void sinceAndBox(Query& q, const Filters& f, const std::string& timeColumn, const std::string& boxColumn) {
  if (f.since != 0) q.add(" and " + timeColumn + " > ?", f.since);
  if (f.boxId != 0) q.add(" and " + boxColumn + " = ?", f.boxId);
}

}  // namespace

// The 10 is subtracted in seconds, before scaling: at 1700000000 the bound is 1699999990000000.
int64_t eventsTopTime() { return (LocalToUTC(0) - 10) * 1000000; }

namespace {

// Starts the history's query; 0 when its rows can be read.
int64_t startEventsQuery(int64_t sinceTime, int64_t boxId, int64_t typeMask, const std::string& actor,
                         const std::string& subject) {
  VLOG(LL_VERB, "date:" + std::to_string(sinceTime) + " boxId:" + std::to_string(boxId) + " type:0x" +
                    hexText(typeMask) + " actor:" + actor + " subject:" + subject);
  Filters f;
  f.since = sinceTime;
  f.boxId = boxId;
  f.actor = actor;
  if (!subject.empty()) f.subjectPattern = "%" + subject + "%";
  if (sinceTime != 0) {
    f.top = eventsTopTime();
    VLOG(LL_VERB, "utc date: " + std::to_string(sinceTime) + " top time: " + std::to_string(f.top));
  }

  Query q;
  bool first = true;
  // Tells whether the select for these type bits is wanted and, if so, first writes the union all
  // that separates it from an earlier one. With mask 0x6000000 the member select opens the
  // statement and the file select follows a union all.
  auto part = [&](int64_t bits) {
    if (typeMask != 0 && (typeMask & bits) == 0) return false;
    if (!first) q.add(" union all");
    first = false;
    return true;
  };
  if (part(EVENT_PSEUDO_NEW_BOX)) {
    // The owner's member row supplies the actor through an inner join, so a box without such a row
    // gives no entry.
    q.add("select b.microTime as createTime, b.name as box, u.email as actor, " + std::to_string(EVENT_PSEUDO_NEW_BOX) +
              " as ev, b.name as subject, 0 as type, b.description as detail, '' as detail2, b.state as state from "
              "boxes b join users u on b.id = u.boxId where u.roleId = " +
              std::to_string(ROLE_OWNER) + " and b.microtime < ?",
          f.top);
    subjectClause(q, f);
    actorClause(q, f);
    sinceAndBox(q, f, "b.microTime", "b.id");
  }
  if (part(EVENT_PSEUDO_NEW_MEMBER)) {
    q.add(" select u.microTime as createTime, b.name as box, u.email as actor, " +
              std::to_string(EVENT_PSEUDO_NEW_MEMBER) +
              " As ev, u.email As subject, u.roleId as type, u.name as detail, u.notes as detail2, u.state as state "
              "from users u join roles r on u.roleId = r.id join boxes b on u.boxId = b.id where ev != 0 and "
              "u.microTime < ?",
          f.top);
    subjectClause(q, f);
    actorClause(q, f);
    sinceAndBox(q, f, "u.microTime", "u.boxId");
  }
  if (part(EVENT_PSEUDO_NEW_FILE)) {
    const std::string fileEv = std::to_string(EVENT_PSEUDO_NEW_FILE);
    const std::string folderBit = std::to_string(FILE_PERM_FOLDER);
    // The actor is the author of a version whose parent is not stored, which is when the left join
    // finds no w. Without that test a file would come once per version. In SQLite & binds tighter
    // than =, so the folder test needs no brackets.
    q.add(" select f.microTime as createTime, b.name as box, u.email as actor," + fileEv +
              " as ev, f.name as subject, f.perms as type, '' as detail, '' as detail2, f.state as state from files f "
              "join boxes b on f.boxId = b.id join versions v on v.fileId = f.id left join versions w on v.parent = "
              "w.objectName join users u on v.userId = u.id  where 0 = f.perms & " +
              folderBit + " and f.microTime < ? and w.objectName is null",
          f.top);
    subjectClause(q, f);
    actorClause(q, f);
    sinceAndBox(q, f, "f.microTime", "f.boxId");
    // Folder rows carry an empty actor, so they are left out when one actor is asked for. This
    // select belongs to the same part and therefore writes its own union all.
    if (actor.empty()) {
      q.add(" union all select f.microTime as createTime, b.name as box, '' as actor," + fileEv +
                " as ev, f.name as subject, f.perms as type, '' as detail, '' as detail2, f.state as state from "
                "files f join boxes b on f.boxId = b.id where 0 != f.perms & " +
                folderBit + " and f.microTime < ?",
            f.top);
      subjectClause(q, f);
      sinceAndBox(q, f, "f.microTime", "f.boxId");
    }
  }
  if (part(EVENT_MASK_ALL)) {
    // Each case branch matches when all bits of the type lie in its mask. Type 2 gives 2 & 128 =
    // 0, no match, then 2 & 527 = 2, so the subject is the file name; type 16 fails both, and 16 &
    // 1392 = 16 picks the member name. The left joins keep events whose subject row is gone.
    q.add(" select e.microTime as createTime, b.name as box, a.email as actor, e.type as ev,case (e.type) when "
              "e.type & 128 then e.detail1 when e.type & 527 then f.name when e.type & 1392 then u.name when e.type "
              "& 1024 then u.email end as subject, case (e.type) when e.type & 655 then f.perms when e.type & 1392 "
              "then u.roleId end as type, case (e.type) when e.type & 1793 then '' else e.detail1 end as detail, "
              "case (e.type) when e.type & 1793 then '' else e.detail2 end as detail2,  e.state as state from events "
              "e left join users u on e.subjectId = u.id left join files f on e.subjectId = f.id left join versions "
              "v on e.subjectId = v.id join users a on e.userId = a.id join boxes b on e.boxId = b.id where ev != 0 "
              "and e.microTime < ?",
          f.top);
    subjectClause(q, f);
    actorClause(q, f);
    sinceAndBox(q, f, "e.microTime", "e.boxId");
    // One wanted event bit is enough for part() to admit this select, so the rows still need
    // narrowing: mask 1 admits it, and an event of type 2 is dropped here because 2 & 1 = 0.
    if (typeMask != 0) q.add(" and 0 != e.type & ?", typeMask);
  }
  if (part(EVENT_PSEUDO_NEW_VERSION)) {
    q.add(" select v.microTime as createTime, b.name as box, u.email as actor, " +
              std::to_string(EVENT_PSEUDO_NEW_VERSION) +
              " as ev, f.name as subject, f.perms as type, '' as detail, '' as detail2, v.state as state from "
              "versions v join files f on v.fileId = f.id join boxes b on f.boxId = b.id join users u on v.userId = "
              "u.id where ev != 0 and v.microTime < ?",
          f.top);
    subjectClause(q, f);
    actorClause(q, f);
    sinceAndBox(q, f, "v.microTime", "f.boxId");
  }
  // Each select names its first column createTime, so the order holds whichever of them comes
  // first.
  q.add(" order by createTime");
  return sqlQuery(q.sql, q.args, 0, 0);
}

// At most this many entries are reserved ahead (256 MB of address space).
constexpr int64_t kMostEventsReserved = int64_t{1} << 20;

// An upper bound of the rows the history's query can give: each of its parts
// yields at most one row per row of the table it reads (the boxes one per
// owner, so at most one per member). A list that grows by doubling touches
// about twice its final memory, all of it fresh; room reserved at once and
// never filled is never touched, so it costs address space only.
size_t eventRowsBound() {
  // Versions count twice because the file select, like the version select, can give a row per
  // version. With 2 members, 5 versions, 4 files and 10 events the bound is 4 + 10 + 4 + 10 = 28.
  if (sqlQuery("select 2 * (select count(*) from users) + 2 * (select count(*) from versions) + (select count(*) "
               "from files) + (select count(*) from events)",
               {}, 1, 1) != 0)
    return 0;
  const int64_t rows = sqlInt64(0);
  (void)sqlFinish();
  return rows > 0 ? static_cast<size_t>(std::min(rows, kMostEventsReserved)) : 0;
}

// The history's current row into `e` (a new entry).
void readEventRow(historyEntry& e, const std::map<std::string, int64_t>& roles) {
  const int64_t fileSubjects = EVENT_PSEUDO_NEW_VERSION | EVENT_PSEUDO_NEW_FILE | 0x8f;
  auto roleName = [&](const std::string& id) {
    // Role ids arrive as text in the event's details; an id missing from the map falls back to
    // text number 0.
    auto it = roles.find(id);
    return appText(it == roles.end() ? 0 : it->second);
  };
  e.createTime = sqlInt64(0);
  e.date = FormatLocalDate(UTCToLocal(e.createTime / 1000000));
  e.box = sqlText(1);
  e.actor = sqlText(2);
  e.ev = sqlInt64(3);
  e.subject = sqlText(4);
  e.subjectName = e.subject;
  e.type = sqlInt64(5);
  e.detail = sqlText(6);
  e.detail2 = sqlText(7);
  e.state = sqlInt64(8);
  // "docs/a/report.txt" becomes "report.txt"; a name without a slash stays whole.
  if ((e.ev & fileSubjects) != 0 && !e.subjectName.empty()) {
    size_t slash = e.subjectName.rfind('/');
    if (slash != std::string::npos) e.subjectName = e.subjectName.substr(slash + 1);
  }
  if (e.ev & EVENT_MEMBER_ROLE) {
    e.detail = roleName(e.detail);
    e.detail2 = roleName(e.detail2);
  }
}

}  // namespace

int64_t getEvents(std::vector<historyEntry>& list, int64_t sinceTime, int64_t boxId, int64_t typeMask,
                  const std::string& actor, const std::string& subject) {
  list.clear();
  // The bound's own query is finished here, before the history's query is opened.
  list.reserve(eventRowsBound());
  std::map<std::string, int64_t> roles;
  (void)getRoleMap(roles);
  if (startEventsQuery(sinceTime, boxId, typeMask, actor, subject) != 0) return 0;
  // Each entry is filled where it stays: a history runs to a hundred
  // thousand entries, and each one made aside was moved in once more.
  while (sqlNext()) readEventRow(list.emplace_back(), roles);
  (void)sqlFinish();
  return 0;
}

int64_t getEventsEach(const std::function<bool(historyEntry&&)>& each, int64_t sinceTime, int64_t boxId,
                      int64_t typeMask, const std::string& actor, const std::string& subject) {
  std::map<std::string, int64_t> roles;
  (void)getRoleMap(roles);
  if (startEventsQuery(sinceTime, boxId, typeMask, actor, subject) != 0) return 0;
  while (sqlNext()) {
    historyEntry e;
    readEventRow(e, roles);
    // Stopping leaves the loop and not the function, so the query is still finished. It stays open
    // while each runs.
    if (!each(std::move(e))) break;
  }
  (void)sqlFinish();
  return 0;
}

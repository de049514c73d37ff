#include "sync/pull/pullmigrate.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/holdrule.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/recordstep.h"

namespace {

// The sections of earlier programs.
// Renames waiting for their folder: "<box>|<row>" -> {record, folder, to}.
constexpr const char* kWaitingRenames = "waitingRenames";
// Records given up and kept to be tried again: "<box>|<table>|<node>|<id>" -> the record, its paths, its wait.
constexpr const char* kGivenUpForName = "givenUpForName";
// Renames given up: "<box>|<row>|<microTime>|<node>|<id>" -> target.
constexpr const char* kRenamesGivenUp = "renamesGivenUp";
// Rows that went along with a folder's late rename: "<box>|<row>" -> the path the box names them by.
constexpr const char* kRowsWentAlong = "rowsWentAlong";
// Targets of renames not made here: "<box>|<target>" -> "<row>".
constexpr const char* kRenameTargets = "renameTargets";
// Folders given up by their record: "<box>|f|<node>|<id>" -> path.
constexpr const char* kGivenUpFolderPaths = "givenUpFolderPaths";
// Partial notes this program works out from the box model (where each
// deletion left its entry in the trash among them: from the entry's own record).
constexpr const char* kDerived[] = {"foldersGivenUp", "placedBelowTargets", "namedBelowHeldName", "trashedFoldersLeft",
                                    "pullTrashPlaces"};

std::vector<std::pair<std::string, std::string>> entriesOf(const char* section) {
  std::vector<std::pair<std::string, std::string>> out;
  if (sqlQuery("select key, value from settings where section = ? order by rowid", {section}, 0, 1) == 0)
    while (sqlNext()) out.emplace_back(sqlText(0), sqlText(1));
  (void)sqlFinish();
  return out;
}

void dropSection(const char* section) { (void)sqlExec("delete from settings where section = ?", {section}); }

Json migratedOrder(const ProviderOrder& o) { return Json{{"microTime", o.microTime}, {"nodeId", o.node}, {"id", o.id}}; }

// The subject and place in the provider's order of a row; false when it has none.
bool rowOf(int64_t row, std::string& subject, ProviderOrder& made, std::string* name = nullptr) {
  const bool found = sqlQuery("select nodeId, serverId, microTime, name from files where id = ?", {row}, 1, 1) == 0;
  if (found) {
    subject = "f|" + numText(sqlInt64(0)) + "|" + numText(sqlInt64(1));
    made = {sqlInt64(2), sqlInt64(0), sqlInt64(1)};
    if (name) *name = sqlText(3);
  }
  (void)sqlFinish();
  return found && made.node > 0;
}

void putOverlay(const std::string& key, const Json& value) {
  (void)sqlExec("insert or ignore into settings (section, key, value) values (?, ?, ?)", {PULL_OVERLAY, key, value.dump()});
}

// A rename waiting for its folder becomes a held rename waiting for it.
void migrateWaitingRenames() {
  for (const auto& [key, value] : entriesOf(kWaitingRenames)) {
    const JsonDoc kept = jsonParse(value);
    const Json* record = kept ? jsonMemberOfType(kept.get(), "record", JSON_OBJECT) : nullptr;
    const int64_t box = std::atoll(key.c_str());
    const int64_t node = record ? recordNumber(*record, "nodeId") : 0;
    const int64_t id = record ? recordNumber(*record, "id") : 0;
    if (!record || node <= 0 || id <= 0) continue;
    std::string subject, name;
    ProviderOrder made;
    (void)rowOf(std::atoll(key.c_str() + key.find('|') + 1), subject, made, &name);
    const std::string folder = jsonGetString(kept.get(), "folder", ""), to = jsonGetString(kept.get(), "to", "");
    const int64_t now = unixSeconds();
    Json entry{{"record", *record}, {"table", "events"}, {"subject", subject}, {"kind", int(ChangeKind::Rename)},
               {"paths", Json::array({name, to})}, {"from", name}, {"to", to}, {"bucket", "?"}, {"since", now},
               {"causeSince", now}, {"tries", 0}, {"next", 0}, {"wait", Json{{"folder", folder}}},
               {"why", "its folder is not in the box (yet)"}, {"path", name}, {"actorOnly", false}};
    (void)sqlExec("insert or ignore into settings (section, key, value) values (?, ?, ?)",
                  {HELD_RECORDS, numText(box) + "|events|" + numText(node) + "|" + numText(id), entry.dump()});
  }
  dropSection(kWaitingRenames);
}

// A record given up and kept is kept by the overlay, with what has it tried again.
void migrateGivenUpForName() {
  for (const auto& [key, value] : entriesOf(kGivenUpForName)) {
    const JsonDoc v = jsonParse(value);
    const Json* record = v ? jsonMemberOfType(v.get(), "record", JSON_OBJECT) : nullptr;
    if (!record) continue;
    const Json wait = v->value("wait", Json());
    std::string waits;
    if (wait.is_object() && wait.contains("folder"))
      waits = "folder|" + jsonGetString(&wait, "folder", "");
    else if (wait.is_object() && jsonGetString(&wait, "table", "") == "users")
      waits = "users|" + jsonGetString(&wait, "email", "");
    else if (wait.is_object())
      waits = jsonGetString(&wait, "table", "") + "|" + numText(jsonGetNumber(&wait, "node", 0)) + "|" +
              numText(jsonGetNumber(&wait, "id", 0));
    Json entry{{"record", *record}, {"table", jsonGetString(v.get(), "table", "")},
               {"kind", jsonGetNumber(v.get(), "kind", 0)}, {"subject", jsonGetString(v.get(), "subject", "")},
               {"order", migratedOrder({recordNumber(*record, "microTime"), recordNumber(*record, "nodeId"),
                                    recordNumber(*record, "id")})},
               {"from", ""}, {"to", jsonGetString(v.get(), "to", "")}, {"paths", v->value("paths", Json::array())},
               {"waits", waits}, {"bucket", jsonGetString(v.get(), "bucket", "?")}};
    if (const Json* paths = jsonMemberOfType(v.get(), "paths", JSON_ARRAY); paths && !paths->empty() &&
                                                                         (*paths)[0].is_string())
      entry["from"] = (*paths)[0];
    putOverlay(key, entry);
  }
  dropSection(kGivenUpForName);
}

// A rename given up is kept by the overlay as one (nothing to try again: its
// record went with it), for what it tells of where the box names the row.
void migrateRenamesGivenUp() {
  for (const auto& [key, value] : entriesOf(kRenamesGivenUp)) {
    const std::vector<std::string> parts = splitOn(key, '|');
    if (parts.size() != 5 || value.empty()) continue;
    std::string subject, name;
    ProviderOrder made;
    if (!rowOf(std::atoll(parts[1].c_str()), subject, made, &name)) continue;
    const ProviderOrder at{std::atoll(parts[2].c_str()), std::atoll(parts[3].c_str()), std::atoll(parts[4].c_str())};
    Json entry{{"table", "events"},  {"kind", int(ChangeKind::Rename)}, {"subject", subject}, {"order", migratedOrder(at)},
               {"from", name},       {"to", value},                     {"paths", Json::array({name, value})},
               {"waits", "-"},       {"bucket", "?"}};
    putOverlay(parts[0] + "|events|" + parts[3] + "|" + parts[4], entry);
  }
  dropSection(kRenamesGivenUp);
}

// A row that went along, or whose rename's target was not made here and
// waits nowhere: a row that lies elsewhere than the box names it.
void migrateRowsElsewhere(const char* section, bool targetInKey) {
  for (const auto& [key, value] : entriesOf(section)) {
    const size_t bar = key.find('|');
    if (bar == std::string::npos) continue;
    const std::string box = key.substr(0, bar);
    const int64_t row = targetInKey ? std::atoll(value.c_str()) : std::atoll(key.c_str() + bar + 1);
    const std::string named = targetInKey ? key.substr(bar + 1) : value;
    std::string subject, name;
    ProviderOrder made;
    if (named.empty() || !rowOf(row, subject, made, &name) || name == named) continue;
    // One whose rename waits in the held list or was given up is known there.
    bool known = false;
    if (sqlQuery("select 1 from settings where section in (?, ?) and key >= ? and key < ? and "
                 "json_extract(value, '$.subject') = ? limit 1",
                 {HELD_RECORDS, PULL_OVERLAY, box + "|", box + "}", subject}, 1, 1) == 0)
      known = true;
    (void)sqlFinish();
    if (known) continue;
    putOverlay(box + "|row|" + numText(row),
               Json{{"subject", subject}, {"order", migratedOrder(made)}, {"to", named}, {"row", row}});
  }
  dropSection(section);
}

// A folder given up by its record: kept by the overlay as a new entry never
// made here, for what it tells of what the box has at that path.
void migrateGivenUpFolders() {
  for (const auto& [key, value] : entriesOf(kGivenUpFolderPaths)) {
    const std::vector<std::string> parts = splitOn(key, '|');
    if (parts.size() != 4 || parts[1] != "f" || value.empty()) continue;
    Json entry{{"table", "files"},
               {"kind", int(ChangeKind::FolderRecord)},
               {"subject", "f|" + parts[2] + "|" + parts[3]},
               {"order", migratedOrder({0, std::atoll(parts[2].c_str()), std::atoll(parts[3].c_str())})},
               {"from", ""},
               {"to", value},
               {"paths", Json::array({value})},
               {"waits", "-"},
               {"bucket", "?"}};
    putOverlay(parts[0] + "|files|" + parts[2] + "|" + parts[3], entry);
  }
  dropSection(kGivenUpFolderPaths);
}

// A pulled row made before the pull kept the path its record named: its
// path here walked back to its record's place through the box's renames
// after it (made here since, so its path followed them; recordPathOf).
void migrateRecordPaths() {
  struct Row {
    int64_t id, boxId;
    std::string name;
    ProviderOrder made;
  };
  std::vector<Row> rows;
  if (sqlQuery("select id, boxId, name, microTime, nodeId, serverId from files f where serverId > 0 and not exists "
               "(select 1 from recordPaths r where r.fileId = f.id)",
               {}, 0, 1) == 0)
    while (sqlNext()) rows.push_back({sqlInt64(0), sqlInt64(1), sqlText(2), {sqlInt64(3), sqlInt64(4), sqlInt64(5)}});
  (void)sqlFinish();
  for (const Row& r : rows) keepRecordPath(r.id, boxModel(r.boxId).recordPathOf(r.id, r.name, r.made));
}

}  // namespace

void migratePullSections() {
  // Each in a transaction of its own with the removal of its section: a kill
  // leaves a section whole or gone, and what went is in its new place.
  const auto step = [](const auto& migrate) {
    OwnTransaction transaction;
    migrate();
  };
  step(migrateWaitingRenames);
  step(migrateGivenUpForName);
  step(migrateRenamesGivenUp);
  step([] { migrateRowsElsewhere(kRowsWentAlong, false); });
  step([] { migrateRowsElsewhere(kRenameTargets, true); });
  step(migrateGivenUpFolders);
  step([] {
    for (const char* section : kDerived) dropSection(section);
  });
  // The notes of events applied without their actor were keyed by the box
  // and the event's row alone (a member's record read all of them): they
  // take the actor's address into the key, between the two.
  (void)sqlExec("update settings set key = substr(key, 1, instr(key, '|')) || value || substr(key, instr(key, '|')) "
                "where section = ? and instr(substr(key, instr(key, '|') + 1), '|') = 0",
                {EVENTS_WITHOUT_ACTOR});
  step(migrateRecordPaths);
  // A record an earlier program gave up for nothing that can come may have
  // only waited behind another change then, which this one tries on its own:
  // each is tried once more at the first pass, as one given up for this
  // computer's condition is, and a try that fails gives it up again for what
  // it meets now (marked then, so this happens once). One given up with no
  // record kept has nothing to try and stays as it is.
  (void)sqlExec("update settings set value = json_set(value, '$.waits', 'here') where section = ? and case when "
                "json_valid(value) then json_extract(value, '$.waits') = '-' and json_type(value, '$.record') = "
                "'object' and json_type(value, '$.checked') is null else 0 end",
                {PULL_OVERLAY});
  // The actor of an event applied without one is kept until the member's
  // record comes or the event goes (a purge takes its file's events along).
  // The event's row is the digits the key ends with.
  (void)sqlExec("delete from settings where section = ? and not exists (select 1 from events e where e.id = "
                "cast(substr(settings.key, length(rtrim(settings.key, '0123456789')) + 1) as integer))",
                {EVENTS_WITHOUT_ACTOR});
  (void)sqlExec("delete from settings where section = ? and not exists (select 1 from files f where f.id = "
                "cast(substr(settings.key, instr(settings.key, '|') + 1) as integer))",
                {PULL_TO_COMPARE});
}

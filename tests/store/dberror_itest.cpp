// What the database layer tells the user when a statement, the opening or the creation fails.
#include <filesystem>

#include "store/dbtestutil.h"

namespace {

// Provokes failures in the database layer and checks where they show: the return code, the
// captured log, and the recorder of events and error boxes. A failing statement that is not quiet
// and a file that cannot be opened post event 5; a file that cannot be created raises an error box
// instead. SetUp makes a new log capture and recorder for each test, and the statement tests call
// openMain first because they run on the thread's connection.
class DbErrors : public vt::DbHome {};

const std::string kErr = "There has been a database error. It is: ";

struct ErrorCase {
  bool query;       // dbquery, else dbexecute
  int64_t quiet;
  const char* level;  // level of the error line
  bool event;         // application event 5 posted
};

TEST_F(DbErrors, MissingTableGivesText14AtTheLevelAndWithTheEventOfItsMode) {
  openMain();
  // Quiet works differently for the two calls: a quiet dbquery loses only its event and still logs
  // at CRIT, while a quiet dbexecute also drops to VERB.
  const ErrorCase cases[] = {
      {true, 0, ": CRIT: ", true},
      {true, 1, ": CRIT: ", false},
      {false, 0, ": CRIT: ", true},
      {false, 1, ": VERB: ", false},
  };
  for (const ErrorCase& c : cases) {
    // Log and recorder accumulate, so without clearing them the second case would find two lines
    // and the first case's event.
    recorder().clear();
    clearLog();
    sqlite3* db = threadBlock().db;
    int64_t r = c.query ? dbquery(db, "select a from nosuch", 1, c.quiet) : dbexecute(db, "select a from nosuch", c.quiet);
    EXPECT_EQ(r, DB_ERROR);
    const std::string text = kErr + "SQL [select a from nosuch]. Error:no such table: nosuch";
    std::vector<std::string> lines;
    // Posting the event logs the same text again in an "Adding event" line; it is left out so that
    // exactly one error line remains.
    for (const std::string& l : logLines(text))
      if (l.find("Adding event") == std::string::npos) lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u) << log();
    EXPECT_NE(lines[0].find(c.level), std::string::npos) << lines[0];
    auto events = recorder().events(5);
    if (c.event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].file, text);
      EXPECT_EQ(events[0].stuff, 0);
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(DbErrors, SecretsAreMaskedInTheErrorText) {
  openMain();
  const std::string key = "C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00";
  // This row takes the name 'Box', so both inserts below fail on boxes.name.
  ASSERT_EQ(sqlExec("insert into boxes (providerUrl, name, boxKey, email, accessCode) values ('u', 'Box', 'k', 'e', "
                    "'a')"),
            0);
  recorder().clear();
  clearLog();
  // The same name again violates the unique constraint: once as text, once bound.
  EXPECT_EQ(sqlExec("insert into boxes (providerUrl, name, boxKey, email, accessCode) values ('u', 'Box', '" + key +
                    "', 'e', 'SECRETCODE')"),
            DB_ERROR);
  EXPECT_EQ(sqlExec("insert into boxes (providerUrl, name, boxKey, email, accessCode) values (?, ?, ?, ?, ?)",
                    {"u", "Box", sqlSecret(key, SqlSecret::BoxKey), "e", sqlSecret("SECRETCODE", SqlSecret::AccessCode)}),
            DB_ERROR);
  auto events = recorder().events(5);
  ASSERT_EQ(events.size(), 2u);
  // Both forms must give the same text: bound values are written into the statement, with the two
  // secrets masked.
  for (const auto& e : events) {
    EXPECT_EQ(e.file, kErr +
                          "SQL [insert into boxes (providerUrl, name, boxKey, email, accessCode) values ('u', 'Box', "
                          "'---BOXKEY---', 'e', '---ACCESSCODE---')]. Error:UNIQUE constraint failed: boxes.name");
  }
  std::string all = log();
  EXPECT_EQ(all.find(key), std::string::npos);
  EXPECT_EQ(all.find("SECRETCODE"), std::string::npos);
}

TEST_F(DbErrors, UnopenableFileGivesText13AndEvent5) {
  // The file exists but has no SQLite header, so opening fails rather than creation.
  vt::writeFile(dbFile(), std::string(4096, 'x'));
  sqlite3* h = nullptr;
  EXPECT_EQ(openDb(h, ""), DB_CANNOT_OPEN);
  auto events = recorder().events(5);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].file, "Cannot open database");
}

TEST_F(DbErrors, UncreatableFileGivesText12InAnErrorBox) {
  // SQLite creates a missing file but not its missing folder.
  const std::string path = homePath("no-such-folder/vantoro.sqlite");
  setDbPath(path);
  sqlite3* h = nullptr;
  EXPECT_EQ(openDb(h, ""), DB_CANNOT_CREATE);
  auto messages = recorder().messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].kind, vt::RecordedMessage::ErrorBox);
  EXPECT_EQ(messages[0].text, "Failed to create database " + path + ".");
  EXPECT_EQ(logLines("Failed to create database " + path + ".").size(), 1u);
}

}  // namespace

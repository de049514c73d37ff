// The local database's schema text and the creation of a new database.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

// The statements of the carried schema text, split at ";" and trimmed; empty
// pieces are left out.
std::vector<std::string> schemaStatements();

// Tests put another schema text in place of the carried one (nothing: the carried one).
void setSchemaTextForTest(std::optional<std::string> text);

// The statements that insert the five static roles.
std::vector<std::string> defaultRoleStatements();

// Creates the database at dbPath() and opens it into `handle`. The schema is
// built in one transaction in a temporary file beside it, which is renamed
// into place only when every statement succeeded, so a failed creation leaves
// no file behind.
// 0, DB_CANNOT_CREATE, DB_CANNOT_OPEN (or what opening the new file gives).
[[nodiscard]] int64_t initDb(sqlite3*& handle);

// The diagnostics bundle: a ZIP archive in tmp/ with the masked debug log, a copy of the database without secrets, a listing of the box folders and the masked settings.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/files.h"

// Ends diagnostics mode and writes tmp/vantoro-diagnostics.zip: the debug log
// and error log with secrets masked, a copy of the database whose box keys
// and access codes are blanked (their bytes are not in the file), the file
// listing of every box folder, the settings file with its secret values
// masked, and the cleaning statistics. The other files it made in tmp/ are
// deleted again. 0 written; 70 the database could not be copied or the
// archive not created; 77 no database connection; otherwise the failing
// step's code.
int64_t createCleanDbCopy();

// One line of the file listing for the entry `name` of `folder`: local
// modification time, size right-aligned to 12 ("-" for a folder), the nine
// permission bits (plus 4096 for a link) in base 2 right-aligned with "0" to
// 10 digits, and the path below the box root, separated by tabs. Always 0.
int64_t writeFileListLine(const FindEntry& entry, const std::string& folder, const std::string& name, FILE* file);

// The settings file's text with the values of secret keys replaced by
// "---SECRET---" (lines keep their order; other lines stay as they are).
std::string maskSettingsText(const std::string& text);

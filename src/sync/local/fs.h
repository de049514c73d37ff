// Where a box's files, cached version objects and restored copies lie on disk, and the checksum of a local file.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// The data folder, with a trailing "/": the folder that holds the database
// (~/.vantix/vantoro/ unless the start-up chose another).
std::string localDataFolder();

// The object-store path of a version: <data folder>cache/<uid>/<first two
// characters of the object name>/<object name>. The two folder levels are
// made when missing (single level, not forced). "" (logged) when the uid is
// not a single path component or the object name is not a valid object name,
// so that nothing outside cache/ can ever be named.
std::string getCachePath(const std::string& boxUid, const std::string& objectName);

// The restore path of a version: <data folder>tmp/restored/<uid>/<version
// id>/<stem>_<n>[.<extension>], from the last component of `fileName`, n being
// the version's 1-based position among its file's versions by microTime (0
// without a row). With create 1 the uid and version folders are made. "" when
// the uid or the file name is unusable as a path.
std::string getRestorePath(const std::string& boxUid, int64_t versionId, const std::string& fileName,
                           int64_t create);

// The lower-case hex SHA-1 of a regular file's content; "" for a missing path,
// a folder or anything else that is not a regular file. Without `absolute` the
// path is a box path below the setting boxRoot ("" when it is not a valid
// box path).
std::string getFileChkSum(const std::string& path, bool absolute);

// The local copy of a file of a box: boxRoot + box name + "/" + path, when the
// box name is a single path component, the path is a valid box path and no
// existing component leads out of the box's folder. false (logged at CRIT)
// otherwise; *out is then empty.
bool boxLocalPath(const std::string& boxName, const std::string& filePath, std::string* out);

// Lets the user choose where to save a copy of `source` (offering
// `suggestedName`, the file's path in the box) and copies it there. Runs on
// the thread "main" only. 0 saved or cancelled; 70 the copy failed.
int64_t saveTo(const std::string& source, const std::string& suggestedName);
// The window that plays the user's part in saveTo; the GUI installs its save
// requester here. Without one nothing is saved (as if cancelled).
using SaveToHandler = std::function<int64_t(const std::string& source, const std::string& suggestedName)>;
void setSaveToHandler(SaveToHandler handler);

// File and folder helpers: guarded deletes, folder creation with the user's modes, directory walks, whole-file loading and saving, text encodings.
#pragma once
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/strings.h"

// A stdio stream closed when it goes out of scope.
struct StdioCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using StdioFile = std::unique_ptr<FILE, StdioCloser>;

// Result codes of this module.
enum FileResult : int64_t {
  FR_OK = 0,
  FR_CANNOT_OPEN = 69,     // a folder cannot be opened
  FR_NO_PATH = 85,         // a folder cannot be made, or a file in its way cannot be removed
};

// The size query every helper here uses, following symbolic links: the size in
// bytes of a file, -1 when the path is missing (or its status cannot be read),
// -2 for a folder.
int64_t fileSizeQuery(const std::string& path);

// Deletes a file or a folder with everything in it. Returns 1 when the path is
// gone afterwards (deleted, missing, or an empty name), 0 when it was refused
// (the root: "/", "c:", "C:") or the deletion failed. A path that is itself a
// symbolic link loses only the link; links inside a deleted folder are removed
// as links and never followed. The first entry that cannot be removed stops
// the deletion; what was removed before stays removed. So does `stop` turning
// true (looked at before each entry of a folder; 0 is returned).
int64_t whackFile(const std::string& path, const std::atomic<bool>* stop = nullptr);

// Makes the folder (with its missing parents when recursive is 1), giving new
// folders the mode the user's umask allows. With force a file in the way is
// deleted. 0 when the folder exists afterwards, 85 on failure.
[[nodiscard]] int64_t mkDir(const std::string& path, bool force, int64_t recursive);

// Opens a new file or folder up to the mode that the user's umask allows
// (0777 or 0666 without the umask's bits).
void setDefautPerms(const std::string& path);

// What findFile tells its callback about an entry.
struct FindEntry {
  struct stat status {};  // the entry's status, symbolic links followed
  bool isLink = false;    // the entry itself is a symbolic link
};

// Called for each entry: (entry, folder as given to this level, entry name,
// user data). 0 goes on; anything else ends the whole walk with that result.
using FindFileCallback =
    std::function<int64_t(const FindEntry& entry, const std::string& folder, const std::string& name, void* userData)>;

// Walks a folder (unsorted, "." and ".." skipped; entries whose status cannot
// be read are skipped). Entries whose name the exclusion pattern matches are
// neither reported nor entered. With recursive, folders (not links to
// folders) are entered after being reported. 0 when every entry was visited,
// 69 when the folder cannot be opened, else the first non-zero result.
int64_t findFile(const std::string& folder, const FindFileCallback& callback, void* userData,
                 const RegexPattern* exclusion, bool recursive);

// The first entry of the folder whose name matches the shell wildcard
// pattern, or "".
std::string FirstDirectoryEntry(const std::string& folder, const std::string& pattern);

// The file's first `*length` bytes followed by two zero bytes (so any text in
// it, UTF-16 included, is terminated). `maximum` of 1 or more limits the
// length. Empty when the file is missing, empty, a folder, or cannot be opened
// or read (logged at CRIT); `*length` is then not written.
std::vector<char> LoadBinaryFile(const std::string& path, int64_t* length, int64_t maximum = 0);

// The whole file as standard Base64 text (with "=" padding); "" on failure.
std::string LoadFileAsB64(const std::string& path);

// Writes the text (with a UTF-8 byte-order mark unless noMark) to a temporary
// name in the same folder and renames it into place. An existing file keeps
// its mode. 1 on success; 0 when the file cannot be created, written or put in
// place (the old content then stays).
int64_t SaveFile(const std::string& path, const std::string& text, bool noMark);

// Copies `from` to `to`, which must not exist: the bytes go to a hidden
// temporary name beside the target (".<name>.tmp-XXXXXX", skipped by the
// synchronisation), are synced, and the temporary file is then renamed to the
// target without replacing anything. So a process killed midway leaves no
// truncated file under the target's name. `mode` is the new file's mode (-1:
// the source's permission bits). 0, or the errno value (EEXIST when the target
// exists; nothing is left behind). Without `sync` the bytes and the name are
// not synced: for a caller that copies many files and syncs once for all.
[[nodiscard]] int copyFileToNew(const std::string& from, const std::string& to, int mode = -1, bool sync = true);
// The same, but an existing target is replaced (in one rename, so that a
// failed copy leaves the old file as it was). `mode` as above; always synced.
[[nodiscard]] int copyFileReplacing(const std::string& from, const std::string& to, int mode = -1);
// The same as copyFileToNew from the open regular file `in` (from its offset) to the new entry
// `leaf` of the folder `dirFd` (a held folder, see core/heldfolder.h): the
// target is never looked up by path.
[[nodiscard]] int copyFdToNewAt(int in, int dirFd, const std::string& leaf, int mode = -1, bool sync = true);

// Copies the bytes of the open file `in` from its offset to its end onto the
// open file `out` at its offset (`size`: the source's size as known, which
// only sizes the work). 0, or the errno value of the read or write that failed.
[[nodiscard]] int copyFileBytes(int in, int out, off_t size);

// The file's text decoded from its detected encoding; "" on failure or for an
// empty file.
std::string LoadTextFile(const std::string& path, int64_t maximum = 0);

// "utf-8bom", "utf-16LE-bom", "utf-16BE-bom", "utf-8" or "iso" for the bytes
// (length 0 or less: up to the first zero byte).
std::string DetectTextEncoding(const void* buffer, int64_t length);

// The bytes decoded as UTF-8 text according to DetectTextEncoding (length 0 or
// less: up to the first zero byte, or zero 16-bit unit for UTF-16). A zero
// ends the text.
std::string DecodeTextBuffer(const void* buffer, int64_t length);

// The path with a "/" at its end ("" gives "/").
std::string AddTrailingSlash(const std::string& path);

// The folder part of a path: "." when it has no "/", "/" for a name at the top.
std::string PathParent(const std::string& path);
// The last part of a path (the whole path when it has no "/").
std::string PathLeaf(const std::string& path);
// The extension of the path's last part, without its dot: "" when it has
// none, when the name only starts with a dot, or when the part after the
// last dot holds a blank.
std::string PathExtension(const std::string& path);

// The folder of the running program's executable, with a trailing "/".
std::string GetProgramDirectory();

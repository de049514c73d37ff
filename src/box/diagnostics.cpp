/*
 * Packs a diagnostics archive from a database copy, a list of the files in the box folders, the
 * masked logs and settings, and statistics. createCleanDbCopy drives it. The box keys and access
 * codes are read from the copy before they are blanked there, because masking the log needs them
 * afterwards. The connection and the file list are closed before the archive reads their files.
 * Working files are removed once packing has been tried, and the zip stays only if it was
 * completed.
 */
#include "box/diagnostics.h"
#include "core/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <vector>

#include "box/logmask.h"
#include "core/appstate.h"
#include "core/configkeys.h"
#include "core/datapaths.h"
#include "core/dates.h"
#include "core/log.h"
#include "core/result.h"
#include "core/safepath.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "store/db.h"

namespace {

using File = StdioFile;

// Lets each early return in writeArchive release the archive. libarchive also closes an archive
// that is still open when it is freed, but a deleter cannot report a failure from that.
struct ArchiveFree {
  void operator()(archive* a) const {
    if (a) archive_write_free(a);
  }
};


// Text that already fills the width comes back uncut, so a caller that needs a fixed width must
// shorten it. "-" at width 12 becomes eleven spaces and the dash.
std::string rightAlign(const std::string& text, size_t width, char fill) {
  return text.size() >= width ? text : std::string(width - text.size(), fill) + text;
}

// Puts each lowest bit in front of the earlier ones: 5 grows as "1", "01", "101". The test at the
// end of the loop makes 0 yield "0" instead of nothing. The value must not be negative, as
// shifting right keeps the sign and would never reach 0.
std::string binary(int64_t v) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + (v & 1)));
    v >>= 1;
  } while (v != 0);
  return out;
}

// A key that the table does not know counts as not secret. A new secret setting must therefore be
// entered there with CK_SECRET, or maskSettingsText copies its value unchanged.
bool isSecretKey(const std::string& key) {
  auto table = configKeys();
  const ConfigKey* k = findConfigKey(*table, key);
  return k && (k->flags & CK_SECRET);
}

// Adds a file under `entryName`; a missing or unreadable file is left out.
void addEntry(archive* a, const std::string& path, const std::string& entryName) {
  File f(fopen(path.c_str(), "rb"));
  if (!f) return;
  struct stat st {};
  // Asks the open file, not the path, so size and time belong to the very file that is read below.
  if (fstat(fileno(f.get()), &st) != 0) return;
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname(e.get(), entryName.c_str());
  // The size goes into the entry before any data is read, so the source must not grow or shrink
  // while it is being added.
  archive_entry_set_size(e.get(), st.st_size);
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0600);
  archive_entry_set_mtime(e.get(), st.st_mtime, 0);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) return;
  char buf[65536];
  size_t n;
  // Copying in blocks of 64 KiB keeps memory use flat however large the database copy is.
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0)
    if (archive_write_data(a, buf, n) < 0) return;
}

// Gives -1 for a missing file as well as for anything that is not a regular file. The callers test
// for more than 0, which leaves out empty files too.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

int64_t writeFileListLine(const FindEntry& entry, const std::string& folder, const std::string& name, FILE* file) {
  std::string path = folder + "/" + name;
  std::string line = FormatLocalDate(UTCToLocal(entry.status.st_mtime)) + "\t";
  if (S_ISDIR(entry.status.st_mode))
    line += rightAlign("-", 12, ' ');
  else
    line += rightAlign(std::to_string(fileSizeQuery(path)), 12, ' ');
  line += "\t";
  // Mode 0644 is 110100100 in binary, nine digits, and is padded to 0110100100.
  int64_t attributes = (entry.status.st_mode & 0777) + (entry.isLink ? 4096 : 0);
  line += rightAlign(binary(attributes), 10, '0').substr(0, 10) + "\t";
  std::string root = getSetting("boxRoot");
  // Cuts by length without comparing, so the folder has to lie below the box root. With the root
  // "/home/u/Box/", 12 characters, "/home/u/Box/Photos/a.jpg" is written as "Photos/a.jpg".
  line += path.size() >= root.size() ? path.substr(root.size()) : path;
  line += "\n";
  fwrite(line.data(), 1, line.size(), file);
  return 0;
}

// Walks the text line by line, each line with its own line break, and replaces only the values of
// secret keys. Other lines, including those without " = ", are copied byte for byte.
std::string maskSettingsText(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
    // A last line without a line break moves start to the end of the text, which ends the loop.
    start = end == std::string::npos ? text.size() : end + 1;
    // The first " = " separates key and value, so a further one inside a secret value is masked
    // along with it.
    size_t eq = line.find(" = ");
    std::string key = eq == std::string::npos ? "" : line.substr(0, eq);
    // The first line carries the byte-order mark in front of its key.
    if (key.rfind("\xEF\xBB\xBF", 0) == 0) key = key.substr(3);
    if (!key.empty() && isSecretKey(key)) {
      // Remembers how the line ended, since the ending is cut off together with the value. If pw
      // is a secret key, "pw = abc\r\n" has eq at 2, keeps its first 5 characters and becomes "pw
      // = ---SECRET---\r\n". As eq was found in the untouched line, a byte-order mark in front is
      // kept as well.
      std::string ending = line.back() == '\n' ? (line.size() > 1 && line[line.size() - 2] == '\r' ? "\r\n" : "\n")
                                               : "";
      line = line.substr(0, eq + 3) + "---SECRET---" + ending;
    }
    out += line;
  }
  return out;
}

namespace {

// The files the archive is made of, all below tmp/.
struct DiagnosticsFiles {
  std::string live;            // the database in use
  std::string copy;            // its cleaned copy
  std::string fileList;        // one line per file of every box folder
  std::string debugLog;        // the diagnostics log, and its masked copy
  std::string cleanDebugLog;
  std::string cleanErrorLog;
  std::string stats;
  std::string settings;        // the settings file, and its masked copy
  std::string maskedSettings;
  std::string zip;
};

DiagnosticsFiles diagnosticsFiles() {
  const DataPaths p = localDataPaths();
  DiagnosticsFiles f;
  f.live = dbPath();
  f.copy = p.tmp + appName + ".sqlite";
  f.fileList = p.fileList;
  f.debugLog = p.diagnosticsLog;
  f.cleanDebugLog = p.cleanDiagnosticsLog;
  f.cleanErrorLog = p.cleanErrorLog;
  f.stats = p.statsFile;
  f.settings = p.settingsFile;
  f.maskedSettings = p.tmp + appName + ".ini";
  f.zip = p.diagnosticsArchive;
  return f;
}

// What the copy must lose before it leaves the computer.
struct BoxSecrets {
  std::string keys;   // "|"-joined, for masking the log
  // Joined in the same row order as the keys: two boxes give "k1|k2" and "c1|c2".
  std::string codes;
  std::vector<std::string> boxNames;
};

// A consistent copy taken from the live connection (what the write-ahead log
// holds included), without stopping the other threads' writes, opened so
// that freed pages are overwritten. 0, or the code (the copy is removed).
int64_t copyLiveDatabase(const DiagnosticsFiles& f, sqlite3*& copyDb) {
  (void)whackFile(f.copy);
  if (!threadBlock().db) return RC_INVALID;
  // VACUUM INTO refuses a target that already has content, hence the removal of an older copy
  // above. SQLite also refuses it inside a transaction, so the calling thread must not have one
  // open.
  if (sqlExec("vacuum into ?", {f.copy}, 0) != 0) {
    VLOG(LL_CRIT, "failed to copy database " + f.live + " to " + f.copy);
    (void)whackFile(f.copy);
    return RC_CANNOT_WRITE;
  }
  // On success the caller takes over this connection and has to close it. The switch to a rollback
  // journal below matters because only the one database file is packed: pages still waiting in a
  // separate write-ahead log would be absent from it.
  if (int64_t rc = dbOpenConnection(copyDb, f.copy); rc != 0) {
    VLOG(LL_CRIT, "failed to open copied database " + f.copy);
    (void)whackFile(f.copy);
    return rc;
  }
  // Freed pages are overwritten, and the final vacuum leaves none behind: the
  // blanked secrets must not survive anywhere in the file.
  (void)sqlExecOn(copyDb, "PRAGMA journal_mode = DELETE");
  (void)sqlExecOn(copyDb, "PRAGMA secure_delete = ON");
  return 0;
}

// Must run before blankSecrets, which empties these columns in the same copy.
int64_t readBoxSecrets(sqlite3* copyDb, BoxSecrets& out) {
  if (int64_t rc = sqlQueryOn(copyDb, "select boxKey, accessCode, name from boxes", {}, 0, 0); rc != 0) {
    VLOG(LL_CRIT, "failed to get boxes credentials");
    return rc;
  }
  while (dbNextRow(copyDb)) {
    if (!out.keys.empty()) {
      out.keys += "|";
      out.codes += "|";
    }
    out.keys += dbColumnText(copyDb, 0);
    out.codes += dbColumnText(copyDb, 1);
    out.boxNames.push_back(dbColumnText(copyDb, 2));
  }
  (void)dbFinish(copyDb);
  return 0;
}

void listBoxFolders(const std::vector<std::string>& boxNames, FILE* list) {
  const std::string root = getSetting("boxRoot");
  for (const std::string& name : boxNames) {
    // An empty name would list the whole box root, and one with a slash a place other than a box
    // folder. Such a box is skipped and logged, and the others are still listed.
    if (root.empty() || name.empty() || name.find('/') != std::string::npos || !isValidBoxPath(name)) {
      VLOG(LL_CRIT, "not listing box folder [" + name + "]");
      continue;
    }
    (void)findFile(
        root + name,
        [&](const FindEntry& e, const std::string& dir, const std::string& entryName, void*) {
          return writeFileListLine(e, dir, entryName, list);
        },
        nullptr, nullptr, true);
  }
}

int64_t blankSecrets(sqlite3* copyDb, const std::string& copy) {
  // The vacuum has to follow the update, as it rebuilds the file from the rows already blanked.
  // The first failure ends the loop, and the caller then throws the copy away.
  for (const char* sql : {"update boxes set boxKey = '', accessCode = ''", "vacuum"}) {
    if (int64_t rc = sqlExecOn(copyDb, sql); rc != 0) {
      VLOG(LL_CRIT, "failed to clean up boxes table of " + copy);
      return rc;
    }
  }
  return 0;
}

void writeMaskedSettings(const DiagnosticsFiles& f) {
  std::string settingsText;
  if (File in{fopen(f.settings.c_str(), "rb")}) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) settingsText.append(buf, n);
  }
  // When the settings file cannot be read, the text is empty and an empty file is written, so no
  // masked settings from an earlier run can be packed.
  if (File out{fopen(f.maskedSettings.c_str(), "wb")}) {
    std::string masked = maskSettingsText(settingsText);
    fwrite(masked.data(), 1, masked.size(), out.get());
  }
}

int64_t writeArchive(const DiagnosticsFiles& f) {
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_open_filename(a.get(), f.zip.c_str()) != ARCHIVE_OK) {
    VLOG(LL_CRIT, "failed to create zip file " + f.zip);
    return RC_CANNOT_WRITE;
  }
  // Restricts the file to its owner before the first entry is written to it.
  chmod(f.zip.c_str(), 0600);
  addEntry(a.get(), f.cleanDebugLog, std::string(appName) + "-log.txt");
  addEntry(a.get(), f.copy, std::string(appName) + ".sqlite");
  addEntry(a.get(), f.fileList, std::string(appName) + "-filelist.txt");
  addEntry(a.get(), f.maskedSettings, std::string(appName) + ".ini");
  if (fileSize(f.stats) > 0) addEntry(a.get(), f.stats, "stats.txt");
  if (fileSize(f.cleanErrorLog) > 0) addEntry(a.get(), f.cleanErrorLog, "error-log.txt");
  // Closing writes the zip's central directory, without which the entries cannot be listed. It is
  // called explicitly because its result decides whether the archive counts as made.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    VLOG(LL_CRIT, "failed to create zip file " + f.zip);
    return RC_CANNOT_WRITE;
  }
  return 0;
}

}  // namespace

int64_t createCleanDbCopy() {
  const DiagnosticsFiles f = diagnosticsFiles();
  sqlite3* copyDb = nullptr;
  if (int64_t rc = copyLiveDatabase(f, copyDb); rc != 0) return rc;

  BoxSecrets secrets;
  File list(fopen(f.fileList.c_str(), "wb"));
  // Each step below runs only while rc is 0, so that every outcome passes the same closing of the
  // list and the copy.
  int64_t rc = 0;
  if (!list) {
    VLOG(LL_CRIT, "failed to create " + f.fileList);
    rc = RC_CANNOT_WRITE;
  }
  if (rc == 0) rc = readBoxSecrets(copyDb, secrets);
  if (rc == 0) listBoxFolders(secrets.boxNames, list.get());
  // Closing flushes the buffered lines to disk; addEntry later opens the file by its path and
  // would miss what was still in the buffer.
  list.reset();
  if (rc == 0) rc = blankSecrets(copyDb, f.copy);
  closeDb(copyDb);
  if (rc != 0) {
    (void)whackFile(f.copy);
    return rc;
  }

  // The debug log is always masked: even without boxes it may hold the
  // password's digest.
  (void)cleanLogfile(secrets.keys, secrets.codes);
  (void)whackFile(f.debugLog);
  writeMaskedSettings(f);
  // The result is held back so that the working files are removed after a failure too.
  int64_t result = writeArchive(f);

  for (const std::string& p : {f.fileList, f.cleanDebugLog, f.cleanErrorLog, f.stats, f.copy, f.maskedSettings})
    (void)whackFile(p);
  // A failed run may have left a partly written zip, which must not pass for a finished one.
  if (result != 0) (void)whackFile(f.zip);
  return result;
}

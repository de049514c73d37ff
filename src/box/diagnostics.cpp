#include "box/diagnostics.h"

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

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct ArchiveFree {
  void operator()(archive* a) const {
    if (a) archive_write_free(a);
  }
};


std::string rightAlign(const std::string& text, size_t width, char fill) {
  return text.size() >= width ? text : std::string(width - text.size(), fill) + text;
}

std::string binary(int64_t v) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + (v & 1)));
    v >>= 1;
  } while (v != 0);
  return out;
}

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
  if (fstat(fileno(f.get()), &st) != 0) return;
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname(e.get(), entryName.c_str());
  archive_entry_set_size(e.get(), st.st_size);
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0600);
  archive_entry_set_mtime(e.get(), st.st_mtime, 0);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) return;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0)
    if (archive_write_data(a, buf, n) < 0) return;
}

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
  int64_t attributes = (entry.status.st_mode & 0777) + (entry.isLink ? 4096 : 0);
  line += rightAlign(binary(attributes), 10, '0').substr(0, 10) + "\t";
  std::string root = getSetting("boxRoot");
  line += path.size() >= root.size() ? path.substr(root.size()) : path;
  line += "\n";
  fwrite(line.data(), 1, line.size(), file);
  return 0;
}

std::string maskSettingsText(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
    start = end == std::string::npos ? text.size() : end + 1;
    size_t eq = line.find(" = ");
    std::string key = eq == std::string::npos ? "" : line.substr(0, eq);
    // The first line carries the byte-order mark in front of its key.
    if (key.rfind("\xEF\xBB\xBF", 0) == 0) key = key.substr(3);
    if (!key.empty() && isSecretKey(key)) {
      std::string ending = line.back() == '\n' ? (line.size() > 1 && line[line.size() - 2] == '\r' ? "\r\n" : "\n")
                                               : "";
      line = line.substr(0, eq + 3) + "---SECRET---" + ending;
    }
    out += line;
  }
  return out;
}

int64_t createCleanDbCopy() {
  const std::string data = localDataFolder();
  const std::string tmp = data + "tmp/";
  const std::string live = dbPath();
  const std::string copy = tmp + appName + ".sqlite";
  const std::string fileList = tmp + appName + "-filelist.txt";
  const std::string debugLog = tmp + appName + "-log";
  const std::string cleanDebugLog = debugLog + ".txt";
  const std::string cleanErrorLog = tmp + "error.log.txt";
  const std::string stats = tmp + "stats.txt";
  const std::string settings = data + appName + ".ini";
  const std::string maskedSettings = tmp + appName + ".ini";
  const std::string zip = tmp + appName + "-diagnostics.zip";

  // A consistent copy taken from the live connection (what the write-ahead
  // log holds included), without stopping the other threads' writes.
  (void)whackFile(copy);
  if (!threadBlock().db) return RC_INVALID;
  if (sqlExec("vacuum into ?", {copy}, 0) != 0) {
    VLOG(LL_CRIT, "failed to copy database " + live + " to " + copy);
    (void)whackFile(copy);
    return 70;
  }

  sqlite3* copyDb = nullptr;
  if (int64_t rc = dbOpenConnection(copyDb, copy); rc != 0) {
    VLOG(LL_CRIT, "failed to open copied database " + copy);
    (void)whackFile(copy);
    return rc;
  }
  // Freed pages are overwritten, and the final vacuum leaves none behind: the
  // blanked secrets must not survive anywhere in the file.
  (void)sqlExecOn(copyDb, "PRAGMA journal_mode = DELETE");
  (void)sqlExecOn(copyDb, "PRAGMA secure_delete = ON");

  File list(fopen(fileList.c_str(), "wb"));
  if (!list) {
    VLOG(LL_CRIT, "failed to create " + fileList);
    closeDb(copyDb);
    (void)whackFile(copy);
    return 70;
  }
  if (int64_t rc = sqlQueryOn(copyDb, "select boxKey, accessCode, name from boxes", {}, 0, 0); rc != 0) {
    VLOG(LL_CRIT, "failed to get boxes credentials");
    closeDb(copyDb);
    (void)whackFile(copy);
    return rc;
  }
  std::string keys, codes;
  std::vector<std::string> boxNames;
  while (dbNextRow(copyDb)) {
    if (!keys.empty()) {
      keys += "|";
      codes += "|";
    }
    keys += dbColumnText(copyDb, 0);
    codes += dbColumnText(copyDb, 1);
    boxNames.push_back(dbColumnText(copyDb, 2));
  }
  (void)dbFinish(copyDb);
  const std::string root = getSetting("boxRoot");
  for (const std::string& name : boxNames) {
    if (root.empty() || name.empty() || name.find('/') != std::string::npos || !isValidBoxPath(name)) {
      VLOG(LL_CRIT, "not listing box folder [" + name + "]");
      continue;
    }
    (void)findFile(
        root + name,
        [&](const FindEntry& e, const std::string& dir, const std::string& entryName, void*) {
          return writeFileListLine(e, dir, entryName, list.get());
        },
        nullptr, nullptr, true);
  }
  list.reset();

  if (int64_t rc = sqlExecOn(copyDb, "update boxes set boxKey = '', accessCode = ''"); rc != 0) {
    VLOG(LL_CRIT, "failed to clean up boxes table of " + copy);
    closeDb(copyDb);
    (void)whackFile(copy);
    return rc;
  }
  if (int64_t rc = sqlExecOn(copyDb, "vacuum"); rc != 0) {
    VLOG(LL_CRIT, "failed to clean up boxes table of " + copy);
    closeDb(copyDb);
    (void)whackFile(copy);
    return rc;
  }
  closeDb(copyDb);

  // The debug log is always masked: even without boxes it may hold the
  // password's digest.
  (void)cleanLogfile(keys, codes);
  (void)whackFile(debugLog);

  std::string settingsText;
  if (FILE* f = fopen(settings.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) settingsText.append(buf, n);
    fclose(f);
  }
  if (File out{fopen(maskedSettings.c_str(), "wb")}) {
    std::string masked = maskSettingsText(settingsText);
    fwrite(masked.data(), 1, masked.size(), out.get());
  }

  int64_t result = 0;
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_open_filename(a.get(), zip.c_str()) != ARCHIVE_OK) {
    VLOG(LL_CRIT, "failed to create zip file " + zip);
    result = 70;
  } else {
    chmod(zip.c_str(), 0600);
    addEntry(a.get(), cleanDebugLog, std::string(appName) + "-log.txt");
    addEntry(a.get(), copy, std::string(appName) + ".sqlite");
    addEntry(a.get(), fileList, std::string(appName) + "-filelist.txt");
    addEntry(a.get(), maskedSettings, std::string(appName) + ".ini");
    if (fileSize(stats) > 0) addEntry(a.get(), stats, "stats.txt");
    if (fileSize(cleanErrorLog) > 0) addEntry(a.get(), cleanErrorLog, "error-log.txt");
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
      VLOG(LL_CRIT, "failed to create zip file " + zip);
      result = 70;
    }
  }

  for (const std::string& p : {fileList, cleanDebugLog, cleanErrorLog, stats, copy, maskedSettings})
    (void)whackFile(p);
  if (result != 0) (void)whackFile(zip);
  return result;
}

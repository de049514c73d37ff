#include "sync/pull/stepjournal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_set>

#include "core/datapaths.h"
#include "core/log.h"
#include "core/strings.h"

// The journal is a file of lines, each written whole by one append:
// "W\t<id>\t<box>\t<key>\t<value>\n" writes a note down, "D\t<id>\n" lets it
// go. Neither a key nor a value holds a tab or a line end (a box path holds
// no control character, and the value is JSON). A write is on the file for
// any process and any later start once it returns; only a power cut can take
// the last ones, as it can take the database's last commits. A line cut
// short by one is not a note.
namespace {

struct Journal {
  std::mutex lock;
  int fd = -1;  // open for appending
  std::string path;
  pid_t pid = 0;
  std::mt19937_64 ids;
};

Journal& journal() {
  static Journal* j = new Journal;  // used until the process ends
  return *j;
}

// This process's id, asked of the system once and again in a child a fork
// made (a system call each time otherwise, once per step).
pid_t processId() {
  static pid_t pid = 0;
  static const bool watched = pthread_atfork(nullptr, nullptr, [] { pid = ::getpid(); }) == 0;
  if (pid == 0 || !watched) pid = ::getpid();
  return pid;
}

// The journal of the database file in use, open for appending (made when
// missing); false when it cannot be opened.
bool openJournal(Journal& j) {
  const std::string path = dbPath() + ".steps";
  if (j.fd >= 0 && j.path == path && j.pid == processId()) return true;
  // A descriptor a parent process opened is closed here too: this process's
  // own copy.
  if (j.fd >= 0) ::close(j.fd);
  j.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (j.fd < 0) {
    VLOG(LL_CRIT, "Cannot open the journal of the pull's steps " + path + ": " + std::strerror(errno));
    return false;
  }
  // A line an ended process left cut short ends here, so that the next one
  // starts a line of its own.
  struct stat st {};
  char last = '\n';
  if (::fstat(j.fd, &st) == 0 && st.st_size > 0) {
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader >= 0 && ::pread(reader, &last, 1, st.st_size - 1) == 1 && last != '\n') (void)!::write(j.fd, "\n", 1);
    if (reader >= 0) ::close(reader);
  }
  j.path = path;
  j.pid = processId();
  // Ids no other process writing to the file picks too.
  std::random_device seed;
  j.ids.seed((static_cast<uint64_t>(seed()) << 32) ^ seed() ^ static_cast<uint64_t>(j.pid) ^
             static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return true;
}

bool append(Journal& j, const std::string& line) {
  const ssize_t wrote = ::write(j.fd, line.data(), line.size());
  if (wrote == static_cast<ssize_t>(line.size())) return true;
  VLOG(LL_CRIT, "Cannot write to the journal of the pull's steps " + j.path);
  return false;
}

// The notes written down and not let go, in the order they were written.
std::vector<JournalNote> readNotes(const Journal& j) {
  std::vector<JournalNote> notes;
  std::string text;
  const int fd = ::open(j.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return notes;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  std::unordered_set<int64_t> gone;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::vector<std::string> f = splitOn(text.substr(at, end - at), '\t');
    if (f.size() == 2 && f[0] == "D") gone.insert(std::atoll(f[1].c_str()));
    if (f.size() == 5 && f[0] == "W")
      notes.push_back({std::atoll(f[1].c_str()), std::atoll(f[2].c_str()), f[3], f[4]});
  }
  notes.erase(std::remove_if(notes.begin(), notes.end(), [&](const JournalNote& n) { return gone.count(n.id) != 0; }),
              notes.end());
  return notes;
}

}  // namespace

int64_t journalWrite(int64_t boxId, const std::string& key, const std::string& value) {
  if (key.find_first_of("\t\n") != std::string::npos || value.find_first_of("\t\n") != std::string::npos) return 0;
  Journal& j = journal();
  std::lock_guard<std::mutex> held(j.lock);
  if (!openJournal(j)) return 0;
  const int64_t id = static_cast<int64_t>(j.ids() >> 2) + 1;
  return append(j, "W\t" + numText(id) + "\t" + numText(boxId) + "\t" + key + "\t" + value + "\n") ? id : 0;
}

std::vector<JournalNote> journalNotes(int64_t boxId) {
  Journal& j = journal();
  std::lock_guard<std::mutex> held(j.lock);
  if (!openJournal(j)) return {};
  std::vector<JournalNote> notes = readNotes(j);
  if (boxId != 0)
    notes.erase(std::remove_if(notes.begin(), notes.end(), [&](const JournalNote& n) { return n.boxId != boxId; }),
                notes.end());
  return notes;
}

void journalDelete(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  Journal& j = journal();
  std::lock_guard<std::mutex> held(j.lock);
  if (!openJournal(j)) return;
  const std::vector<JournalNote> notes = readNotes(j);
  const bool allGo = std::all_of(notes.begin(), notes.end(), [&](const JournalNote& n) {
    return std::find(ids.begin(), ids.end(), n.id) != ids.end();
  });
  // Nothing left: the file is emptied, so that it stays short.
  if (allGo && ::ftruncate(j.fd, 0) == 0) return;
  std::string lines;
  for (const int64_t id : ids) lines += "D\t" + numText(id) + "\n";
  (void)append(j, lines);
}

/*
 * Stores a PostingRecord as a JSON object in a folder's "posting" file and reads it back. Writing
 * goes through a temporary file that is synced and then renamed over the old record. Reading is
 * bounded in size and checks the type and range of the fields before the caller's record is
 * changed.
 */
#include "sync/local/postingrecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace {

// A record is a few hundred bytes; anything much larger is not one.
constexpr std::streamsize MAX_RECORD = 64 * 1024;

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

int64_t writePostingRecord(const std::string& folder, const PostingRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["fileId"] = r.fileId;
  j["parent"] = r.parent;
  j["size"] = r.size;
  j["modDate"] = r.modDate;
  j["chkSum"] = r.chkSum;
  // Left out while 0, which is why the reader takes a missing "ended" as valid and keeps the
  // default 0.
  if (r.ended != 0) j["ended"] = r.ended;
  const std::string text = j.dump();
  std::string tmp = folder + ".posting.tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    VLOG(LL_CRIT, "Failed to create " + tmp);
    return 70;
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete record.
  bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), (folder + "posting").c_str()) != 0) {
    VLOG(LL_CRIT, "Failed to write " + folder + "posting");
    ::unlink(tmp.c_str());
    return 70;
  }
  // The rename is a change to the folder's entry list, so that list needs its own sync to survive
  // a power loss.
  syncFolder(folder);
  return 0;
}

int64_t readPostingRecord(const std::string& folder, PostingRecord& out) {
  std::ifstream in(folder + "posting", std::ios::binary);
  if (!in) return 69;
  std::string text(static_cast<size_t>(MAX_RECORD) + 1, '\0');
  // Asks for one byte more than allowed, to tell a full record from an oversized one: 65536 bytes
  // pass the size check, 65537 or more give 77. A shorter file sets eof and fail but not bad, so
  // only bad counts as a read error.
  in.read(text.data(), MAX_RECORD + 1);
  if (in.bad()) return 69;
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > static_cast<size_t>(MAX_RECORD)) return 77;
  // With exceptions off, broken or empty text gives a discarded value, which is no object and so
  // ends in 77.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return 77;
  auto num = [&](const char* key, int64_t& v, bool required) {
    auto it = j.find(key);
    if (it == j.end()) return !required;
    // A number written as 5.0 is a float to the parser and is refused.
    if (!it->is_number_integer()) return false;
    v = it->get<int64_t>();
    return true;
  };
  auto str = [&](const char* key, std::string& v) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    v = it->get<std::string>();
    return true;
  };
  PostingRecord r;
  if (!num("fileId", r.fileId, true) || !num("size", r.size, true) || !num("ended", r.ended, false) ||
      !str("parent", r.parent) || !str("modDate", r.modDate) || !str("chkSum", r.chkSum))
    return 77;
  if (r.fileId <= 0 || r.size < 0 || r.ended < 0) return 77;
  // Assigned only after every check, so `out` keeps its old content on 69 and 77.
  out = std::move(r);
  return 0;
}

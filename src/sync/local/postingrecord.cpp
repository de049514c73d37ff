#include "sync/local/postingrecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/result.h"

namespace {

std::string recordPath(const std::string& folder) {
  return folder + (folder.empty() || folder.back() != '/' ? "/" : "") + "posting";
}

}  // namespace

int64_t writePostingRecord(const std::string& folder, const PostingRecord& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["fileId"] = record.fileId;
  j["parent"] = record.parent;
  j["size"] = record.size;
  j["modDate"] = record.modDate;
  j["chkSum"] = record.chkSum;
  if (record.ended != 0) j["ended"] = record.ended;
  const std::string text = j.dump();
  const std::string target = recordPath(folder);
  const std::string temp = target + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    VLOG(LL_CRIT, "Failed to create " + temp);
    return RC_CANNOT_WRITE;
  }
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
    VLOG(LL_CRIT, "Failed to write " + target);
    (void)::unlink(temp.c_str());
    return RC_CANNOT_WRITE;
  }
  return RC_OK;
}

int64_t readPostingRecord(const std::string& folder, PostingRecord& out) {
  std::ifstream in(recordPath(folder), std::ios::binary);
  if (!in) return RC_CANNOT_READ;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return RC_CANNOT_READ;
  nlohmann::json j = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (!j.is_object()) return RC_INVALID;
  auto intOf = [&](const char* key, int64_t& v, bool required) {
    auto it = j.find(key);
    if (it == j.end()) return !required;
    if (!it->is_number_integer()) return false;
    v = it->get<int64_t>();
    return true;
  };
  auto textOf = [&](const char* key, std::string& v) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    v = it->get<std::string>();
    return true;
  };
  PostingRecord r;
  if (!intOf("fileId", r.fileId, true) || !textOf("parent", r.parent) || !intOf("size", r.size, true) ||
      !textOf("modDate", r.modDate) || !textOf("chkSum", r.chkSum) || !intOf("ended", r.ended, false))
    return RC_INVALID;
  out = r;
  return RC_OK;
}

// The "posting" record of a post folder: what a version post announced, so that a post interrupted after the provider named its object can still get its version row.
#pragma once
#include <cstdint>
#include <string>

struct PostingRecord {
  int64_t fileId = 0;
  std::string parent;   // object name of the version it replaces; may be empty
  int64_t size = 0;
  std::string modDate;  // "yyyy-mm-dd hh:ii:ss", UTC
  std::string chkSum;   // lower-case hex SHA-1 of the plain content
  int64_t ended = 0;    // unix seconds of an attempt that failed or lost its reply; 0 when none
};

// Writes folder + "/posting" through a temporary name, synced, then renamed
// into place. 0, or 70 when it cannot be written.
[[nodiscard]] int64_t writePostingRecord(const std::string& folder, const PostingRecord& record);
// Reads folder + "/posting". 0; 69 missing or unreadable; 77 not a record.
[[nodiscard]] int64_t readPostingRecord(const std::string& folder, PostingRecord& out);

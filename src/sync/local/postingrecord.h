// The record a version post leaves in its folder before the first chunk goes
// out: what was posted, so that a later pass or the upload thread can tell
// whether the provider may already hold that version.
#pragma once
#include <cstdint>
#include <string>

struct PostingRecord {
  int64_t fileId = 0;
  std::string parent;  // object name of the version it replaces; may be empty
  int64_t size = 0;
  std::string modDate;  // "yyyy-mm-dd hh:ii:ss" UTC
  std::string chkSum;   // lower-case hex SHA-1
  int64_t ended = 0;    // unix seconds when an attempt failed or lost its reply; 0 while none did
};

// Writes folder + "posting" (folder ends with "/") through a temporary name,
// synced before and after the rename. 0 or 70.
int64_t writePostingRecord(const std::string& folder, const PostingRecord& record);
// Reads folder + "posting". 0; 69 missing or unreadable; 77 not a record.
int64_t readPostingRecord(const std::string& folder, PostingRecord& out);

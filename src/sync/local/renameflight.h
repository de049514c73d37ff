// The name changes a folder pass has sent to the provider and not yet written to its rows, so that the pull meeting one's record waits for its rows.
#pragma once
#include <cstdint>
#include <string>

// While it lives, the name change of row `row` of box `boxId` from box path
// `from` to `to` counts as on its way: sent, or about to be, and its rows
// not yet written. Made before the request, ended once the rows are
// written (or the posting gave up); its end wakes a pull waiting for it.
class RenameInFlight {
 public:
  RenameInFlight(int64_t boxId, int64_t row, std::string from, std::string to);
  ~RenameInFlight();
  RenameInFlight(const RenameInFlight&) = delete;
  RenameInFlight& operator=(const RenameInFlight&) = delete;

 private:
  int64_t boxId_;
  int64_t row_;
  std::string from_, to_;
};

// Whether that name change is on its way from this process now.
bool renameInFlight(int64_t boxId, int64_t row, const std::string& from, const std::string& to);

// Waits until it is not, at most `ms` milliseconds: true once it landed (or
// was never on its way), false at the bound or when the program quits.
bool waitRenameLanded(int64_t boxId, int64_t row, const std::string& from, const std::string& to, int64_t ms);

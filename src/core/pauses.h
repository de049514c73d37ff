// Growing pauses before something that failed is tried again: the doubling rule, and a bounded table of pauses by key for any thread.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// The pause after one of `last` ms (0: none yet): `first`, then twice the
// last, at most `longest`.
int64_t grownPause(int64_t last, int64_t first, int64_t longest);

// Pauses by key, each grown by grownPause at every failure, with a number
// that the failure left (a refusal's code, say). Bounded: once `kept`
// entries are there, those whose pause is over go. Times are timerMs.
class PauseTable {
 public:
  PauseTable(int64_t firstMs, int64_t longestMs, size_t kept) : first_(firstMs), longest_(longestMs), kept_(kept) {}
  struct Grown {
    int64_t pauseMs = 0;
    bool first = false;  // the key had no pause before
  };
  // A failure of `key` at `now`: its pause grows and runs from now.
  Grown lengthen(const std::string& key, int64_t now, int64_t tag = 0);
  // Whether the pause of `key` still runs at `now`; `tag` gets its number.
  bool running(const std::string& key, int64_t now, int64_t* tag = nullptr) const;
  // `key` went through: a later failure starts from the first pause.
  void forget(const std::string& key);

 private:
  struct Entry {
    int64_t pauseMs = 0;
    int64_t until = 0;
    int64_t tag = 0;
  };
  const int64_t first_, longest_;
  const size_t kept_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
};

// A folder swapped for a symbolic link at a named race point (core/crashpoint.h), right between the look at a path and the act on it.
#pragma once
#include <atomic>
#include <memory>
#include <string>

// While it lives, the first pass of the race point `point` (on any thread)
// renames `folder` to `folder` + ".real" and puts a link to `target` in its
// place; the destructor removes the hook and puts the folder back. swapped()
// tells whether the point was passed.
class RaceSwap {
 public:
  RaceSwap(std::string point, std::string folder, std::string target);
  ~RaceSwap();
  RaceSwap(const RaceSwap&) = delete;
  RaceSwap& operator=(const RaceSwap&) = delete;
  bool swapped() const;
  // Where the folder is while swapped.
  std::string real() const { return folder_ + ".real"; }

 private:
  std::string folder_;
  std::shared_ptr<std::atomic<bool>> swapped_;
};

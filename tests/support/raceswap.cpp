/*
 * Replaces a folder with a symbolic link the first time the running code reaches a named race
 * point, and puts the folder back when the object is destroyed.
 */
#include "support/raceswap.h"

#include <unistd.h>

#include <cstdio>

#include "core/crashpoint.h"

RaceSwap::RaceSwap(std::string point, std::string folder, std::string target)
    : folder_(std::move(folder)), swapped_(std::make_shared<std::atomic<bool>>(false)) {
  setRacePointHook([point = std::move(point), folder = folder_, target = std::move(target),
                    swapped = swapped_](std::string_view at) {
    // The exchange lets a single caller through, so passing the point again does not move the link
    // itself.
    if (at != point || swapped->exchange(true)) return;
    if (::rename(folder.c_str(), (folder + ".real").c_str()) != 0) std::perror("race swap: rename");
    if (::symlink(target.c_str(), folder.c_str()) != 0) std::perror("race swap: symlink");
  });
}

RaceSwap::~RaceSwap() {
  setRacePointHook(nullptr);
  // Without a swap the folder is still the real one and must stay.
  if (!swapped_->load()) return;
  (void)::unlink(folder_.c_str());
  (void)::rename(real().c_str(), folder_.c_str());
}

bool RaceSwap::swapped() const { return swapped_->load(); }

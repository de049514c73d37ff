// A posting counts as a transfer for the tray while it runs.
#pragma once
#include <cstdint>

#include "core/appevents.h"
#include "core/appstate.h"

template <typename Fn>
int64_t asTransfer(Fn fn) {
  int64_t n = lockedValueAdd(&appState.transferCount, 1);
  aevPush(AEV_TRANSFERRING, n, "");
  int64_t code = fn();
  n = lockedValueAdd(&appState.transferCount, -1);
  aevPush(AEV_TRANSFERRING, n, "");
  return code;
}

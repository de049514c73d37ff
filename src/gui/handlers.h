// The per-pass handler list that every window loop calls, so that registered work keeps running while a dialog is open.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One handler of the list: the main window's loop and each modal dialog's
// call it once per pass (the notification popup's animation runs this way).
using DialogHandlerProc = int64_t (*)(int64_t event, int64_t type, int64_t widget, int64_t window,
                                      int64_t userValue);
struct DialogHandler {
  std::string name;  // at most one handler per name
  DialogHandlerProc procedure = nullptr;
  int64_t userValue = 0;
};
using HandlerList = std::vector<DialogHandler>;

std::unique_ptr<HandlerList> newHandlerList();
// Appends the handler unless the list is absent or has one of that name: 1 added, 0 not.
int64_t addHandler(HandlerList* list, const std::string& name, DialogHandlerProc procedure, int64_t userValue);
// Calls every handler in order with the event and its own userValue. 0.
int64_t callHandlers(HandlerList* list, int64_t event, int64_t type, int64_t widget, int64_t window);

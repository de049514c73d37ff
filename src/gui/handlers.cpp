/*
 * Keeps an ordered list of named callbacks and runs them in the order they were added.
 */
#include "gui/handlers.h"

std::unique_ptr<HandlerList> newHandlerList() { return std::make_unique<HandlerList>(); }

int64_t addHandler(HandlerList* list, const std::string& name, DialogHandlerProc procedure, int64_t userValue) {
  if (!list) return 0;
  for (const DialogHandler& h : *list)
    if (h.name == name) return 0;
  list->push_back({name, procedure, userValue});
  return 1;
}

int64_t callHandlers(HandlerList* list, int64_t event, int64_t type, int64_t widget, int64_t window) {
  if (!list) return 0;
  // By index: a handler may add another one while it runs.
  for (size_t i = 0; i < list->size(); ++i) {
    // Works on a copy, since a handler that adds another can make the vector reallocate and leave
    // a reference dangling.
    DialogHandler h = (*list)[i];
    if (h.procedure) (void)h.procedure(event, type, widget, window, h.userValue);
  }
  return 0;
}

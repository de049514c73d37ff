#include "gui/mainwindow.h"

#include <algorithm>

MainWindowState& mainWindowState() {
  if (!appState.mainWindow) appState.mainWindow = std::make_shared<MainWindowState>();
  return *appState.mainWindow;
}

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
    DialogHandler h = (*list)[i];
    if (h.procedure) (void)h.procedure(event, type, widget, window, h.userValue);
  }
  return 0;
}

namespace {
int64_t scaled(double v, double s) { return static_cast<int64_t>(v * s + 0.5); }
}  // namespace

std::vector<int64_t> fileColumnWidths(double s, int64_t width) {
  // Local copy, name, size, date, published: the name takes what is left.
  int64_t name = std::max(static_cast<int64_t>(width) - scaled(430, s), scaled(80, s));
  return {scaled(85, s), name, scaled(80, s), scaled(150, s), scaled(85, s)};
}

std::vector<int64_t> detailColumnWidths(double s, int64_t width) {
  // Version, size, date, parent, user, published: the user takes what is left.
  int64_t user = std::max(static_cast<int64_t>(width) - scaled(485, s), scaled(80, s));
  return {scaled(60, s), scaled(80, s), scaled(150, s), scaled(80, s), user, scaled(85, s)};
}

#include "gui/trashfolder.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <memory>

#include "box/box.h"
#include "core/log.h"
#include "core/result.h"

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

}  // namespace

int64_t trashBoxFolder(const std::string& boxName) {
  // The same check as every delete of a box folder: one component that stays
  // in the box root, so an invitation's name can never trash anything else.
  const std::string folder = boxFolderInsideRoot(boxName);
  if (folder.empty()) return RC_INVALID;
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) {
    VLOG(LL_VERB, "no folder " + folder + " to move to the trash");
    return 0;
  }
  // The local implementation alone: a path in the box root needs no desktop
  // services, and the trash is then the one the file system offers.
  std::unique_ptr<GFile, GObjectUnref> file(g_vfs_get_file_for_path(g_vfs_get_local(), folder.c_str()));
  GError* raw = nullptr;
  const gboolean moved = g_file_trash(file.get(), nullptr, &raw);
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!moved) {
    VLOG(LL_WARN, "The folder " + folder + " stays where it is: it cannot be moved to the trash (" +
                      (error ? error->message : "no reason given") + ")");
    return RC_FAILURE;
  }
  VLOG(LL_VERB, "moved " + folder + " to the trash");
  return 0;
}

// The default posting table: the real postings of a folder pass.
#include "sync/local/syncactions.h"

#include "box/subscribe.h"
#include "sync/local/movedetect.h"
#include "sync/local/postfile.h"
#include "sync/local/postremove.h"
#include "sync/local/postrename.h"
#include "sync/local/postversion.h"

namespace {

SyncActions defaults() {
  return SyncActions{postFile, postVersion, postRename, postRemove, postPerm, findDelete, setSubscribe};
}

SyncActions table = defaults();

}  // namespace

SyncActions& syncActions() { return table; }
void resetSyncActions() { table = defaults(); }

// The default posting table. Until the postings exist, each entry logs that
// the change is not posted yet and reports success, so a folder pass runs
// through; move detection finds nothing.
#include "sync/local/syncactions.h"

#include "box/subscribe.h"
#include "core/log.h"

namespace {

int64_t notPostedYet(const char* what, const std::string& name) {
  VLOG(LL_WARN, std::string("Changes are not posted yet: ") + what + " " + name);
  return 0;
}

int64_t stubPostFile(syncEntry& e, const BoxCredentials&) { return notPostedYet("new entry", e.fs.name); }
int64_t stubPostVersion(syncEntry& e) { return notPostedYet("version", e.fs.name); }
int64_t stubPostRename(syncEntry& s, syncEntry& t) { return notPostedYet("rename", s.db.name + " -> " + t.fs.name); }
int64_t stubPostRemove(syncEntry& e, int64_t) { return notPostedYet("removal", e.db.name); }
int64_t stubPostPerm(syncEntry& e) { return notPostedYet("permissions", e.db.name); }
int64_t noMatch(syncEntry&, SyncEntryList&, syncEntry&) { return 0; }

SyncActions defaults() {
  return SyncActions{stubPostFile, stubPostVersion, stubPostRename, stubPostRemove, stubPostPerm, noMatch, setSubscribe};
}

SyncActions table = defaults();

}  // namespace

SyncActions& syncActions() { return table; }
void resetSyncActions() { table = defaults(); }

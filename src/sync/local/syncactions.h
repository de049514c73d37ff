// The postings a folder pass can make, reached through one table so that
// tests and benchmarks can hand in recorders or cheaper writers. The default
// table holds the real postings.
#pragma once
#include <cstdint>
#include <string>

#include "sync/local/syncentry.h"

struct BoxCredentials;

struct SyncActions {
    // A new file or folder on disk: its row, "newFile" at the provider.
    int64_t (*postFile)(syncEntry& entry, const BoxCredentials& creds);
    // Changed content of a file with a row: a new version and its chunks.
    int64_t (*postVersion)(syncEntry& entry);
    // An entry that vanished under one name and appeared under another.
    int64_t (*postRename)(syncEntry& source, syncEntry& target);
    // An entry gone from disk; nested 1 for a row below a removed folder.
    int64_t (*postRemove)(syncEntry& entry, int64_t nested);
    // A changed executable bit.
    int64_t (*postPerm)(syncEntry& entry);
    // Move detection: 1 when an entry of `dels` is `add` under an old name
    // (copied into `match` and taken off `dels`), else 0.
    int64_t (*findDelete)(syncEntry& add, SyncEntryList& dels, syncEntry& match);
    // Subscription switch of a file or folder (see box/subscribe.h).
    int64_t (*setSubscribe)(uint8_t isFile, int64_t boxId, const std::string& boxName,
                            const std::string& filePart, int64_t isOn, const std::string& objectName,
                            int64_t extraBits);
};

// The table in use. Tests replace single entries and restore the table
// with resetSyncActions() when done.
SyncActions& syncActions();
void resetSyncActions();

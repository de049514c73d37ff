// The comparison record of one folder entry: what the database holds for it
// (`db`) beside what the disk holds (`fs`). The database walk and the disk
// scan fill it, the entry comparison decides on it, and the postings read it.
#pragma once
#include <cstdint>
#include <list>
#include <string>

struct SyncSide {
    std::string name;   // box name + "/" + path in the box; empty when this side does not exist
    int64_t perms = 0;  // db: files.perms; fs: getFilePerms of the entry on disk
    int64_t state = 0;  // db: files.state; 0 on the disk side
    int64_t vState = 0; // db: versions.state of the version read with the row
    int64_t size = 0;   // db: versions.size; fs: size on disk, -1 missing, -2 folder
    std::string date;   // modification time, UTC, "yyyy-mm-dd hh:ii:ss"
    std::string chkSum; // lower-case hex SHA-1; on disk only when needed
};

struct syncEntry {
    int64_t id = 0;       // files.id, 0 without a row
    int64_t serverId = 0; // files.serverId
    int64_t nodeId = 0;   // files.nodeId, 0 = never posted
    uint8_t deletable = 0;
    std::string objectName;
    int64_t boxId = 0;
    std::string boxName;
    uint8_t readOnly = 0; // 1 when the member's role lacks the write bit
    SyncSide db;
    SyncSide fs;
};

using SyncEntryList = std::list<syncEntry>;

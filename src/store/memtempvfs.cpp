#include "store/memtempvfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

// The files SQLite opens without a name or as one of its temporary kinds.
constexpr int kMemTempKinds =
    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;
// Fixed blocks: a growing file is never copied as a whole, as one buffer
// grown by reallocation would be on every doubling of a large sort's spill.
constexpr sqlite3_int64 kMemTempBlock = 64 * 1024;

struct MemTempContent {
  std::vector<std::unique_ptr<unsigned char[]>> blocks;
  sqlite3_int64 size = 0;
};

// SQLite hands the VFS a buffer of szOsFile bytes; the content is built in
// it on open and destroyed on close.
struct MemTempFile {
  sqlite3_file base;
  MemTempContent content;
};

MemTempContent& memTempContentOf(sqlite3_file* f) { return reinterpret_cast<MemTempFile*>(f)->content; }

int memTempClose(sqlite3_file* f) {
  reinterpret_cast<MemTempFile*>(f)->~MemTempFile();
  return SQLITE_OK;
}

int memTempRead(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  const MemTempContent& c = memTempContentOf(f);
  auto* dst = static_cast<unsigned char*>(out);
  sqlite3_int64 have = std::clamp<sqlite3_int64>(c.size - offset, 0, amount);
  for (sqlite3_int64 done = 0; done < have;) {
    sqlite3_int64 at = offset + done;
    sqlite3_int64 in = at % kMemTempBlock;
    sqlite3_int64 n = std::min(have - done, kMemTempBlock - in);
    std::memcpy(dst + done, c.blocks[static_cast<size_t>(at / kMemTempBlock)].get() + in, static_cast<size_t>(n));
    done += n;
  }
  if (have == amount) return SQLITE_OK;
  // SQLite requires the unread part zeroed on a short read.
  std::memset(dst + have, 0, static_cast<size_t>(amount - have));
  return SQLITE_IOERR_SHORT_READ;
}

int memTempWrite(sqlite3_file* f, const void* in, int amount, sqlite3_int64 offset) {
  MemTempContent& c = memTempContentOf(f);
  const sqlite3_int64 end = offset + amount;
  try {
    while (static_cast<sqlite3_int64>(c.blocks.size()) * kMemTempBlock < end)
      c.blocks.push_back(std::make_unique<unsigned char[]>(static_cast<size_t>(kMemTempBlock)));  // zeroed
  } catch (const std::bad_alloc&) {
    return SQLITE_IOERR_NOMEM;
  }
  const auto* src = static_cast<const unsigned char*>(in);
  for (sqlite3_int64 done = 0; done < amount;) {
    sqlite3_int64 at = offset + done;
    sqlite3_int64 inBlock = at % kMemTempBlock;
    sqlite3_int64 n = std::min<sqlite3_int64>(amount - done, kMemTempBlock - inBlock);
    std::memcpy(c.blocks[static_cast<size_t>(at / kMemTempBlock)].get() + inBlock, src + done, static_cast<size_t>(n));
    done += n;
  }
  c.size = std::max(c.size, end);
  return SQLITE_OK;
}

int memTempTruncate(sqlite3_file* f, sqlite3_int64 size) {
  MemTempContent& c = memTempContentOf(f);
  if (size >= c.size) return SQLITE_OK;
  c.size = std::max<sqlite3_int64>(size, 0);
  c.blocks.resize(static_cast<size_t>((c.size + kMemTempBlock - 1) / kMemTempBlock));
  // A later write past the end leaves a gap that must read as zeros, as a
  // file's would, not as the bytes the truncation dropped.
  if (sqlite3_int64 in = c.size % kMemTempBlock; in != 0)
    std::memset(c.blocks.back().get() + in, 0, static_cast<size_t>(kMemTempBlock - in));
  return SQLITE_OK;
}

int memTempSync(sqlite3_file*, int) { return SQLITE_OK; }

int memTempFileSize(sqlite3_file* f, sqlite3_int64* size) {
  *size = memTempContentOf(f).size;
  return SQLITE_OK;
}

// One connection owns each temporary file: nothing to lock against.
int memTempLock(sqlite3_file*, int) { return SQLITE_OK; }

int memTempCheckReservedLock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}

int memTempFileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }

int memTempSectorSize(sqlite3_file*) { return 4096; }

int memTempDeviceCharacteristics(sqlite3_file*) {
  return SQLITE_IOCAP_POWERSAFE_OVERWRITE | SQLITE_IOCAP_SAFE_APPEND | SQLITE_IOCAP_SEQUENTIAL;
}

const sqlite3_io_methods kMemTempMethods = {
    1, memTempClose, memTempRead, memTempWrite, memTempTruncate, memTempSync, memTempFileSize, memTempLock,
    memTempLock, memTempCheckReservedLock, memTempFileControl, memTempSectorSize, memTempDeviceCharacteristics,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

sqlite3_vfs memTempVfs;

// The default VFS everything else goes to. Its functions get it, not this
// VFS, as their first argument: the unix VFS keeps its own data there.
sqlite3_vfs* memTempBase() { return static_cast<sqlite3_vfs*>(memTempVfs.pAppData); }

int memTempOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  if (name && (flags & kMemTempKinds) == 0) return memTempBase()->xOpen(memTempBase(), name, f, flags, outFlags);
  new (f) MemTempFile{};
  f->pMethods = &kMemTempMethods;
  if (outFlags) *outFlags = flags;
  return SQLITE_OK;
}

int memTempDelete(sqlite3_vfs*, const char* name, int syncDir) {
  return memTempBase()->xDelete(memTempBase(), name, syncDir);
}
int memTempAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return memTempBase()->xAccess(memTempBase(), name, flags, out);
}
int memTempFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return memTempBase()->xFullPathname(memTempBase(), name, n, out);
}
void* memTempDlOpen(sqlite3_vfs*, const char* name) { return memTempBase()->xDlOpen(memTempBase(), name); }
void memTempDlError(sqlite3_vfs*, int n, char* out) { memTempBase()->xDlError(memTempBase(), n, out); }
void (*memTempDlSym(sqlite3_vfs*, void* lib, const char* sym))(void) {
  return memTempBase()->xDlSym(memTempBase(), lib, sym);
}
void memTempDlClose(sqlite3_vfs*, void* lib) { memTempBase()->xDlClose(memTempBase(), lib); }
int memTempRandomness(sqlite3_vfs*, int n, char* out) { return memTempBase()->xRandomness(memTempBase(), n, out); }
int memTempSleep(sqlite3_vfs*, int us) { return memTempBase()->xSleep(memTempBase(), us); }
int memTempCurrentTime(sqlite3_vfs*, double* out) { return memTempBase()->xCurrentTime(memTempBase(), out); }
int memTempGetLastError(sqlite3_vfs*, int n, char* out) {
  return memTempBase()->xGetLastError(memTempBase(), n, out);
}
int memTempCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return memTempBase()->xCurrentTimeInt64(memTempBase(), out);
}

}  // namespace

const char* memoryTempVfsName() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    sqlite3_vfs& v = memTempVfs;
    v.iVersion = std::min(base->iVersion, 2);
    v.szOsFile = std::max(base->szOsFile, static_cast<int>(sizeof(MemTempFile)));
    v.mxPathname = base->mxPathname;
    v.zName = "vantoro-memtemp";
    v.pAppData = base;
    v.xOpen = memTempOpen;
    v.xDelete = memTempDelete;
    v.xAccess = memTempAccess;
    v.xFullPathname = memTempFullPathname;
    v.xDlOpen = memTempDlOpen;
    v.xDlError = memTempDlError;
    v.xDlSym = memTempDlSym;
    v.xDlClose = memTempDlClose;
    v.xRandomness = memTempRandomness;
    v.xSleep = memTempSleep;
    v.xCurrentTime = memTempCurrentTime;
    v.xGetLastError = memTempGetLastError;
    if (v.iVersion >= 2) v.xCurrentTimeInt64 = memTempCurrentTimeInt64;
    (void)sqlite3_vfs_register(&v, 0);
  });
  return memTempVfs.zName;
}

// Where grid rows live: slabs of 256 KiB, each holding about a thousand rows.
//
// A history search fills a grid with a hundred thousand rows at once. Made
// one by one with malloc, every row touches fresh heap pages one at a time,
// and on a virtual machine each first touch of a page is a trap to the host
// that costs more than making the row. A slab is mapped and its pages made
// present in one call, then handed out row by row. An emptied slab is kept
// for the next fill; freeing a grid gives every empty slab back, so a closed
// window keeps none of its memory.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "gui/grid/grid.h"
#include "gui/grid/rowslab.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define GRID_SLAB_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define GRID_SLAB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define GRID_SLAB_POISON(p, n) ((void)(p), (void)(n))
#define GRID_SLAB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace gridrowslab {

constexpr size_t kSlabBytes = 256 * 1024;  // a power of two: a row finds its slab by its address

struct FreeSlot {
  FreeSlot* next;
};

struct Slab {
  Slab* prev = nullptr;
  Slab* next = nullptr;
  FreeSlot* freed = nullptr;  // slots given back, reused first
  size_t live = 0;            // rows in this slab
  size_t bumped = 0;          // slots handed out from the start so far
};

constexpr size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }
constexpr size_t kSlotBytes = roundUp(sizeof(gridRow), alignof(std::max_align_t));
constexpr size_t kFirstSlot = roundUp(sizeof(Slab), alignof(std::max_align_t));
constexpr size_t kSlots = (kSlabBytes - kFirstSlot) / kSlotBytes;
static_assert(kSlots > 100, "a slab holds many rows");

std::mutex slabMutex;
Slab* allSlabs = nullptr;  // every slab, most recent first
Slab* openSlab = nullptr;  // where rows are made while it has room

bool hasRoom(const Slab* s) { return s->freed != nullptr || s->bumped < kSlots; }

Slab* slabOf(void* p) {
  return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(kSlabBytes - 1));
}

// A slab at an address that is a multiple of its size, its pages present.
Slab* newSlab() {
  void* raw = mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kSlabBytes - 1) & ~static_cast<uintptr_t>(kSlabBytes - 1);
  if (aligned > start) munmap(raw, aligned - start);
  if (aligned + kSlabBytes < start + 2 * kSlabBytes)
    munmap(reinterpret_cast<void*>(aligned + kSlabBytes), start + 2 * kSlabBytes - aligned - kSlabBytes);
  void* base = reinterpret_cast<void*>(aligned);
#ifdef MADV_POPULATE_WRITE
  // Older kernels refuse it; the pages then come as they are first written.
  (void)madvise(base, kSlabBytes, MADV_POPULATE_WRITE);
#endif
  Slab* s = new (base) Slab();
  GRID_SLAB_POISON(reinterpret_cast<char*>(base) + kFirstSlot, kSlabBytes - kFirstSlot);
  s->next = allSlabs;
  if (allSlabs) allSlabs->prev = s;
  allSlabs = s;
  return s;
}

void dropSlab(Slab* s) {
  if (s->prev) s->prev->next = s->next;
  if (s->next) s->next->prev = s->prev;
  if (allSlabs == s) allSlabs = s->next;
  if (openSlab == s) openSlab = nullptr;
  GRID_SLAB_UNPOISON(s, kSlabBytes);
  munmap(s, kSlabBytes);
}

void* take() {
  std::lock_guard<std::mutex> lock(slabMutex);
  if (!openSlab || !hasRoom(openSlab)) {
    openSlab = nullptr;
    for (Slab* s = allSlabs; s; s = s->next)
      if (hasRoom(s)) {
        openSlab = s;
        break;
      }
    if (!openSlab) openSlab = newSlab();
    if (!openSlab) return nullptr;
  }
  Slab* s = openSlab;
  void* slot;
  if (s->freed) {
    slot = s->freed;
    GRID_SLAB_UNPOISON(slot, kSlotBytes);
    s->freed = s->freed->next;
  } else {
    slot = reinterpret_cast<char*>(s) + kFirstSlot + s->bumped * kSlotBytes;
    GRID_SLAB_UNPOISON(slot, kSlotBytes);
    ++s->bumped;
  }
  ++s->live;
  return slot;
}

void give(void* p) {
  std::lock_guard<std::mutex> lock(slabMutex);
  Slab* s = slabOf(p);
  if (--s->live == 0) {
    // Empty: made again from its start. It stays for the next fill (a
    // search empties the grid and fills it again) until a grid is freed.
    s->freed = nullptr;
    s->bumped = 0;
    GRID_SLAB_POISON(reinterpret_cast<char*>(s) + kFirstSlot, kSlabBytes - kFirstSlot);
    return;
  }
  auto* slot = static_cast<FreeSlot*>(p);
  slot->next = s->freed;
  s->freed = slot;
  GRID_SLAB_POISON(p, kSlotBytes);
}

}  // namespace gridrowslab

void gridReleaseEmptySlabs() {
  std::lock_guard<std::mutex> lock(gridrowslab::slabMutex);
  for (gridrowslab::Slab* s = gridrowslab::allSlabs; s;) {
    gridrowslab::Slab* next = s->next;
    if (s->live == 0) gridrowslab::dropSlab(s);
    s = next;
  }
}

void* gridRow::operator new(std::size_t size) {
  if (size != sizeof(gridRow)) return ::operator new(size);
  void* p = gridrowslab::take();
  if (!p) throw std::bad_alloc();
  return p;
}

void gridRow::operator delete(void* p, std::size_t size) noexcept {
  if (!p) return;
  if (size != sizeof(gridRow)) {
    ::operator delete(p);
    return;
  }
  gridrowslab::give(p);
}

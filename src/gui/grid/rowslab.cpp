// Where grid rows and their cells live: slabs of 256 KiB, each holding a
// thousand or more pieces of one size.
//
// A history search fills a grid with a hundred thousand rows at once. Made
// one by one with malloc, every row and cell list touches fresh heap pages
// one at a time, and on a virtual machine each first touch of a page is a
// trap to the host that costs more than making the row. A slab is mapped and
// its pages made present in one call (from a class's second slab on: a small
// grid does not pay for pages it never uses), then handed out piece by piece.
// An emptied slab is kept for the next fill; freeing a grid gives every
// empty slab back, so a closed window keeps none of its memory.
#include "gui/grid/rowslab.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <new>

#include "gui/grid/grid.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define GRID_SLAB_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define GRID_SLAB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define GRID_SLAB_POISON(p, n) ((void)(p), (void)(n))
#define GRID_SLAB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace gridrowslab {

constexpr size_t kSlabBytes = 256 * 1024;  // a power of two: a piece finds its slab by its address
constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kClasses = kGridSlabLargest / kAlign;  // class c: pieces of (c + 1) * kAlign bytes

struct FreeSlot {
  FreeSlot* next;
};

struct Slab {
  Slab* prev = nullptr;
  Slab* next = nullptr;
  FreeSlot* freed = nullptr;  // slots given back, reused first
  size_t live = 0;            // pieces in this slab
  size_t bumped = 0;          // slots handed out from the start so far
  size_t slotBytes = 0;
  size_t slots = 0;
};

constexpr size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }
constexpr size_t kFirstSlot = roundUp(sizeof(Slab), kAlign);
static_assert((kSlabBytes - kFirstSlot) / kGridSlabLargest > 100, "a slab holds many pieces");
static_assert(roundUp(sizeof(gridRow), kAlign) <= kGridSlabLargest, "rows fit a class");

struct SizeClass {
  Slab* all = nullptr;   // every slab of the class, most recent first
  Slab* open = nullptr;  // where pieces are made while it has room
};

std::mutex slabMutex;
std::array<SizeClass, kClasses> classes;

size_t classOf(size_t bytes) { return bytes == 0 ? 0 : roundUp(bytes, kAlign) / kAlign - 1; }

bool hasRoom(const Slab* s) { return s->freed != nullptr || s->bumped < s->slots; }

Slab* slabOf(void* p) {
  return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(kSlabBytes - 1));
}

// A slab at an address that is a multiple of its size.
Slab* newSlab(SizeClass& c, size_t slotBytes) {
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
  if (c.all) (void)madvise(base, kSlabBytes, MADV_POPULATE_WRITE);
#endif
  Slab* s = new (base) Slab();
  s->slotBytes = slotBytes;
  s->slots = (kSlabBytes - kFirstSlot) / slotBytes;
  GRID_SLAB_POISON(reinterpret_cast<char*>(base) + kFirstSlot, kSlabBytes - kFirstSlot);
  s->next = c.all;
  if (c.all) c.all->prev = s;
  c.all = s;
  return s;
}

void dropSlab(SizeClass& c, Slab* s) {
  if (s->prev) s->prev->next = s->next;
  if (s->next) s->next->prev = s->prev;
  if (c.all == s) c.all = s->next;
  if (c.open == s) c.open = nullptr;
  GRID_SLAB_UNPOISON(s, kSlabBytes);
  munmap(s, kSlabBytes);
}

void* take(size_t bytes) {
  std::lock_guard<std::mutex> lock(slabMutex);
  SizeClass& c = classes[classOf(bytes)];
  if (!c.open || !hasRoom(c.open)) {
    c.open = nullptr;
    for (Slab* s = c.all; s; s = s->next)
      if (hasRoom(s)) {
        c.open = s;
        break;
      }
    if (!c.open) c.open = newSlab(c, (classOf(bytes) + 1) * kAlign);
    if (!c.open) throw std::bad_alloc();
  }
  Slab* s = c.open;
  void* slot;
  if (s->freed) {
    slot = s->freed;
    GRID_SLAB_UNPOISON(slot, s->slotBytes);
    s->freed = s->freed->next;
  } else {
    slot = reinterpret_cast<char*>(s) + kFirstSlot + s->bumped * s->slotBytes;
    GRID_SLAB_UNPOISON(slot, s->slotBytes);
    ++s->bumped;
  }
  ++s->live;
  return slot;
}

void give(void* p) {
  std::lock_guard<std::mutex> lock(slabMutex);
  Slab* s = slabOf(p);
  if (--s->live == 0) {
    // Empty: made again from its start, and kept for the next fill (a
    // search empties the grid and fills it again) until a grid is freed.
    s->freed = nullptr;
    s->bumped = 0;
    GRID_SLAB_POISON(reinterpret_cast<char*>(s) + kFirstSlot, kSlabBytes - kFirstSlot);
    return;
  }
  auto* slot = static_cast<FreeSlot*>(p);
  slot->next = s->freed;
  s->freed = slot;
  GRID_SLAB_POISON(p, s->slotBytes);
}

void releaseEmpty() {
  std::lock_guard<std::mutex> lock(slabMutex);
  for (SizeClass& c : classes) {
    for (Slab* s = c.all; s;) {
      Slab* next = s->next;
      if (s->live == 0) dropSlab(c, s);
      s = next;
    }
  }
}

}  // namespace gridrowslab

void* gridSlabTake(size_t bytes) { return gridrowslab::take(bytes); }
void gridSlabGive(void* p) { gridrowslab::give(p); }
void gridReleaseEmptySlabs() { gridrowslab::releaseEmpty(); }

void* gridRow::operator new(std::size_t size) {
  return size <= kGridSlabLargest ? gridSlabTake(size) : ::operator new(size);
}

void gridRow::operator delete(void* p, std::size_t size) noexcept {
  if (!p) return;
  if (size <= kGridSlabLargest)
    gridSlabGive(p);
  else
    ::operator delete(p);
}

// The slabs grid rows and their cell lists live in (rowslab.cpp).
#pragma once
#include <cstddef>
#include <new>

// Pieces up to this size come from slabs; larger ones from the heap.
inline constexpr std::size_t kGridSlabLargest = 512;

// A piece of `bytes` (1 to kGridSlabLargest) from the slabs of its size.
// Throws std::bad_alloc when no slab can be mapped.
void* gridSlabTake(std::size_t bytes);
// Gives a piece taken with gridSlabTake back.
void gridSlabGive(void* p);
// Unmaps every slab that holds nothing. gridFree calls it: slabs emptied by
// a refill stay for the rows that follow.
void gridReleaseEmptySlabs();

// The allocator of a row's cell list: short lists (the common case) come
// from the slabs, long ones from the heap.
template <class T>
struct GridSlabAllocator {
  using value_type = T;
  GridSlabAllocator() noexcept = default;
  template <class U>
  GridSlabAllocator(const GridSlabAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    return static_cast<T*>(bytes <= kGridSlabLargest ? gridSlabTake(bytes) : ::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) <= kGridSlabLargest)
      gridSlabGive(p);
    else
      ::operator delete(p);
  }
  template <class U>
  bool operator==(const GridSlabAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const GridSlabAllocator<U>&) const noexcept {
    return false;
  }
};

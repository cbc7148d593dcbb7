#pragma once
// The memory of a syntax tree's nodes: a few MiB for a long file, filled
// once and let go of after the answer. Blocks that large come fresh from the
// system each time (the program gives them back when freed), and each fresh
// 4 KiB page costs a fault when first touched: for the nodes of a long file
// about as long as the walks that made them. A block of 2 MiB or more is
// therefore mapped on its own and asked for in huge pages, one fault for
// each 2 MiB, where the system lends them to a program that asks
// (transparent huge pages in their madvise mode; elsewhere the pages stay
// small, as before). Smaller blocks, and every block in a build the address
// sanitizer watches, come from the process's allocator.

#include <cstddef>
#include <limits>
#include <new>

namespace quaverlin::semantic_diff {

void* allocate_tree_block(std::size_t bytes);  // throws std::bad_alloc
void free_tree_block(void* block, std::size_t bytes) noexcept;
// Whether blocks of `bytes` are mapped on their own.
bool tree_block_mapped(std::size_t bytes);

template <class T>
struct TreeAllocator {
  using value_type = T;
  TreeAllocator() = default;
  template <class U>
  TreeAllocator(const TreeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_tree_block(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept { free_tree_block(block, n * sizeof(T)); }
  template <class U>
  bool operator==(const TreeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quaverlin::semantic_diff

#include "semantic_diff/tree_memory.hpp"

#include <sys/mman.h>

#include <cstdint>

#include "semantic_diff/memory_watch.hpp"

namespace quaverlin::semantic_diff {
namespace {

constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
constexpr std::uintptr_t kPage = 4096;

std::size_t mapped_length(std::size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

}  // namespace

bool tree_block_mapped(std::size_t bytes) {
#if defined(QUAVERLIN_MEMORY_WATCHED)
  (void)bytes;
  return false;
#else
  return bytes >= kHugePage;
#endif
}

void* allocate_tree_block(std::size_t bytes) {
  if (!tree_block_mapped(bytes)) return ::operator new(bytes);
  const std::size_t length = mapped_length(bytes);
  if (length < bytes || length > SIZE_MAX - kHugePage) throw std::bad_alloc();
  // Mapped with room to begin on a huge page's bound; the room is given back.
  const std::size_t span = length + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = begin + length;
  if (begin > start) munmap(raw, begin - start);
  if (start + span > end) munmap(reinterpret_cast<void*>(end), start + span - end);
  // Whole huge pages only: the rest stays in small pages, each resident
  // once touched. Where the system lends none, all of it does.
  if (const std::size_t whole = length & ~(kHugePage - 1); whole > 0)
    madvise(reinterpret_cast<void*>(begin), whole, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(begin);
}

void free_tree_block(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  if (!tree_block_mapped(bytes)) {
    ::operator delete(block);
    return;
  }
  munmap(block, mapped_length(bytes));
}

}  // namespace quaverlin::semantic_diff

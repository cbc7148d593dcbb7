#include "platform/memory_return.hpp"

#include <malloc.h>

namespace quaverlin::platform {

namespace {
constexpr int kArenas = 4;
constexpr int kLargeBlock = 1024 * 1024;
}  // namespace

void configure_memory_return() {
  mallopt(M_ARENA_MAX, kArenas);
  // A fixed threshold also stops the allocator from raising it (and the trim
  // threshold with it) after each large block freed.
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
}

void return_free_memory() { malloc_trim(0); }

}  // namespace quaverlin::platform

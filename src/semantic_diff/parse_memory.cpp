#include "semantic_diff/parse_memory.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <tree_sitter/api.h>

#include "semantic_diff/memory_watch.hpp"

namespace quaverlin::semantic_diff {
namespace {

// A slab is a block of the process's allocator; its first line holds its
// count, the blocks follow. A parse of a few kilobytes of text fills a few
// slabs; a thread keeps one while it is idle.
constexpr std::size_t kSlabBytes = 64 * 1024;
constexpr std::size_t kSlabHead = 64;
// Blocks above this come from the process's allocator (the runtime's
// larger arrays: they are few).
constexpr std::size_t kLargestCarved = 2048;
constexpr std::size_t kAlign = 16;

struct Slab {
  // Blocks carved from it and not yet freed, and one more while its
  // thread carves from it.
  std::atomic<std::size_t> live{1};
};
static_assert(sizeof(Slab) <= kSlabHead);

// Before every block: its size, and its slab (null for a block of the
// process's allocator).
struct alignas(kAlign) Header {
  std::size_t size;
  Slab* slab;
};
static_assert(sizeof(Header) == kAlign);

std::atomic<std::size_t> g_slabs{0};
std::atomic<bool> g_in_use{false};

[[noreturn]] void out_of_memory(std::size_t size) {
  std::fprintf(stderr, "the parser could not allocate %zu bytes\n", size);
  std::abort();
}

void release(Slab* slab) {
  if (slab->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    slab->~Slab();
    std::free(slab);
    g_slabs.fetch_sub(1, std::memory_order_relaxed);
  }
}

// The slab a thread carves from; it lets go of it as the thread ends.
struct Carver {
  Slab* slab = nullptr;
  char* next = nullptr;
  char* end = nullptr;

  Carver() = default;
  Carver(const Carver&) = delete;
  Carver& operator=(const Carver&) = delete;
  ~Carver() {
    if (slab) release(slab);
    slab = nullptr;
  }

  void* carve(std::size_t size) {
    const std::size_t need = (sizeof(Header) + size + kAlign - 1) & ~(kAlign - 1);
    if (!slab || static_cast<std::size_t>(end - next) < need) {
      // Every block of the full slab already freed: it is carved again.
      if (slab && slab->live.load(std::memory_order_acquire) == 1) {
        next = reinterpret_cast<char*>(slab) + kSlabHead;
      } else {
        fresh_slab(size);
      }
    }
    auto* header = new (next) Header{size, slab};
    next += need;
    slab->live.fetch_add(1, std::memory_order_relaxed);
    return header + 1;
  }

  void fresh_slab(std::size_t size) {
    void* memory = std::malloc(kSlabBytes);
    if (!memory) out_of_memory(size);
    g_slabs.fetch_add(1, std::memory_order_relaxed);
    if (slab) release(slab);
    slab = new (memory) Slab;
    next = static_cast<char*>(memory) + kSlabHead;
    end = static_cast<char*>(memory) + kSlabBytes;
  }
};

thread_local Carver t_carver;

Header* header_of(void* block) { return static_cast<Header*>(block) - 1; }

// The bytes a block of the process's allocator takes with its header.
std::size_t with_header(std::size_t size) {
  if (size > SIZE_MAX - sizeof(Header)) out_of_memory(size);
  return sizeof(Header) + size;
}

void* from_heap(std::size_t size) {
  void* memory = std::malloc(with_header(size));
  if (!memory) out_of_memory(size);
  return new (memory) Header{size, nullptr} + 1;
}

}  // namespace

void* parse_memory_allocate(std::size_t size) {
  if (size > kLargestCarved) return from_heap(size);
  return t_carver.carve(size);
}

void* parse_memory_allocate_zeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > (SIZE_MAX - sizeof(Header)) / size) out_of_memory(SIZE_MAX);
  void* block = parse_memory_allocate(count * size);
  std::memset(block, 0, count * size);
  return block;
}

void* parse_memory_reallocate(void* block, std::size_t size) {
  if (!block) return parse_memory_allocate(size);
  Header* header = header_of(block);
  if (!header->slab && size > kLargestCarved) {
    void* memory = std::realloc(header, with_header(size));
    if (!memory) out_of_memory(size);
    header = static_cast<Header*>(memory);
    header->size = size;
    return header + 1;
  }
  // A carved block keeps its place when it shrinks.
  if (header->slab && size <= header->size) return block;
  void* moved = parse_memory_allocate(size);
  std::memcpy(moved, block, header->size < size ? header->size : size);
  parse_memory_free(block);
  return moved;
}

void parse_memory_free(void* block) {
  if (!block) return;
  Header* header = header_of(block);
  if (Slab* slab = header->slab) {
    release(slab);
  } else {
    std::free(header);
  }
}

void use_parse_memory() {
#if !defined(QUAVERLIN_MEMORY_WATCHED)
  static std::once_flag once;
  std::call_once(once, [] {
    ts_set_allocator(parse_memory_allocate, parse_memory_allocate_zeroed, parse_memory_reallocate,
                     parse_memory_free);
    g_in_use.store(true, std::memory_order_release);
  });
#endif
}

void free_runtime_block(void* block) {
  if (parse_memory_in_use()) {
    parse_memory_free(block);
  } else {
    std::free(block);
  }
}

bool parse_memory_in_use() { return g_in_use.load(std::memory_order_acquire); }

std::size_t parse_memory_slabs() { return g_slabs.load(std::memory_order_relaxed); }

}  // namespace quaverlin::semantic_diff

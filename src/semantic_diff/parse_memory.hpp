#pragma once
// Memory for the parsing runtime. A diff parses on many threads at once,
// and each parse allocates a great many small blocks: through the
// process's allocator, which keeps only a few arenas, those threads wait
// on each other's locks and a parse takes several times as long. Small
// blocks are instead carved, thread by thread, out of slabs; a block may
// be freed on any thread, and a slab goes back to the process's allocator
// once every block carved from it is freed (or is carved again from its
// start, by its thread, once they all are). Larger blocks come from the
// process's allocator as they are.

#include <cstddef>

namespace quaverlin::semantic_diff {

// Hands the runtime's allocation to the functions below; once, before its
// first parser, which make_parser sees to. Under the address sanitizer the
// runtime keeps the process's allocator, whose checks then cover it.
void use_parse_memory();

// What the runtime allocates through: the usual contract of malloc, calloc,
// realloc and free, but for a failed allocation, which ends the process as
// the runtime's own allocator does.
void* parse_memory_allocate(std::size_t size);
void* parse_memory_allocate_zeroed(std::size_t count, std::size_t size);
void* parse_memory_reallocate(void* block, std::size_t size);
void parse_memory_free(void* block);

// Frees a block the runtime handed out (the ranges of a tree, say): the
// one function for it, whichever allocator the runtime uses.
void free_runtime_block(void* block);

// Whether the runtime allocates through them, and the slabs now held: for
// tests.
bool parse_memory_in_use();
std::size_t parse_memory_slabs();

}  // namespace quaverlin::semantic_diff

// A syntax tree's node array: blocks of every size hold what is written into
// them and go back whole when freed, those mapped on their own starting on
// a huge page's bound; a node array that grows past the bound keeps its
// nodes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "semantic_diff/after_the_answer.hpp"
#include "semantic_diff/syntax_tree.hpp"
#include "semantic_diff/tree_memory.hpp"

// Whether a sanitizer maps memory of its own beside the program's (its
// allocator, its shadow of each mapping), which the count of mappings then
// holds too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerMaps = true;
#else
constexpr bool kSanitizerMaps = false;
#endif

namespace quaverlin::semantic_diff {
namespace {

// The process's mappings, one per line of its map.
std::size_t mapping_count() {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
}

TEST(TreeMemory, BlocksOfEverySizeHoldTheirBytesAndGoBackWhole) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // What earlier diffs handed over is released first: its unmapping would
  // change the count while the blocks are made and freed here.
  wait_for_releases();
  const std::size_t mappings = mapping_count();
  for (const std::size_t bytes : {std::size_t{64}, 2 * kMiB - 8, 2 * kMiB, 2 * kMiB + kMiB / 2 + 13, 9 * kMiB}) {
    SCOPED_TRACE(bytes);
    auto* block = static_cast<unsigned char*>(allocate_tree_block(bytes));
    ASSERT_NE(block, nullptr);
    if (tree_block_mapped(bytes)) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (2 * kMiB), 0U);
    }
    for (std::size_t i = 0; i < bytes; ++i) block[i] = static_cast<unsigned char>(i * 7);
    bool same = true;
    for (std::size_t i = 0; i < bytes && same; ++i) same = block[i] == static_cast<unsigned char>(i * 7);
    EXPECT_TRUE(same);
    free_tree_block(block, bytes);
  }
  // The room a mapping was made with to reach a bound went back with it.
  if (!kSanitizerMaps) {
    EXPECT_EQ(mapping_count(), mappings);
  }
}

TEST(TreeMemory, ANodeArrayGrowingPastTheBoundKeepsItsNodes) {
  SyntaxNodes nodes;
  constexpr std::uint32_t kNodes = 60'000;  // some 7 MiB
  for (std::uint32_t i = 0; i < kNodes; ++i) {
    SyntaxNode node;
    node.range = {i, i + 1};
    node.parent = i == 0 ? kNoNode : i - 1;
    nodes.push_back(node);
  }
  ASSERT_GE(nodes.capacity() * sizeof(SyntaxNode), std::size_t{2} * 1024 * 1024);
  std::uint32_t wrong = 0;
  for (std::uint32_t i = 0; i < kNodes; ++i)
    if (nodes[i].range.first != i || nodes[i].parent != (i == 0 ? kNoNode : i - 1)) ++wrong;
  EXPECT_EQ(wrong, 0U);
  SyntaxNodes moved = std::move(nodes);
  EXPECT_EQ(moved.size(), kNodes);
  EXPECT_EQ(moved.back().range.first, kNodes - 1);
}

}  // namespace
}  // namespace quaverlin::semantic_diff

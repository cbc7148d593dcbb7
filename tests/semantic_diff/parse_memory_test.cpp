#include "semantic_diff/parse_memory.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "semantic_diff/languages.hpp"
#include "semantic_diff/parse.hpp"

namespace quaverlin::semantic_diff {
namespace {

// Enough small blocks to fill several slabs.
constexpr int kBlocks = 20'000;

// Blocks carved on one thread and freed on another give their slabs back
// once the carving thread is gone, and sizes on either side of the carved
// bound keep their contents through reallocation.
TEST(ParseMemory, BlocksFreedOnAnotherThreadGiveTheirSlabsBack) {
  const std::size_t before = parse_memory_slabs();
  std::vector<void*> blocks;
  std::thread carver([&] {
    for (int i = 0; i < kBlocks; ++i) {
      auto* block = static_cast<unsigned char*>(parse_memory_allocate(24 + (i % 9) * 40));
      block[0] = static_cast<unsigned char>(i);
      blocks.push_back(block);
    }
  });
  carver.join();
  EXPECT_GT(parse_memory_slabs(), before + 1);
  std::thread freer([&] {
    for (int i = 0; i < kBlocks; ++i) {
      EXPECT_EQ(static_cast<unsigned char*>(blocks[i])[0], static_cast<unsigned char>(i));
      parse_memory_free(blocks[i]);
    }
  });
  freer.join();
  EXPECT_EQ(parse_memory_slabs(), before);
}

TEST(ParseMemory, ReallocationKeepsTheContentsAcrossTheCarvedBound) {
  std::string expected;
  auto* block = static_cast<char*>(parse_memory_allocate(1));
  block[0] = 'a';
  expected = "a";
  // Up from a carved block past the bound, then down again.
  for (std::size_t size : {std::size_t{40}, std::size_t{1500}, std::size_t{9000}, std::size_t{70'000},
                           std::size_t{3000}, std::size_t{100}, std::size_t{7}}) {
    block = static_cast<char*>(parse_memory_reallocate(block, size));
    if (size > expected.size()) {
      for (std::size_t i = expected.size(); i < size; ++i) {
        block[i] = static_cast<char>('a' + i % 26);
        expected.push_back(block[i]);
      }
    } else {
      expected.resize(size);
    }
    ASSERT_EQ(std::string(block, size), expected) << size;
  }
  parse_memory_free(block);
  parse_memory_free(nullptr);
}

// A slab whose blocks are all freed is carved again from its start, and a
// zeroed block read from it is zero, whatever the slab held before.
TEST(ParseMemory, AFreedSlabIsCarvedAgainAndZeroedBlocksAreZero) {
  std::thread worker([] {
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
      void* block = parse_memory_allocate(64);
      std::memset(block, 0xAB, 64);
      blocks.push_back(block);
    }
    for (void* block : blocks) parse_memory_free(block);
    const std::size_t held = parse_memory_slabs();
    for (int round = 0; round < 3; ++round) {
      blocks.clear();
      for (int i = 0; i < kBlocks; ++i) {
        auto* block = static_cast<unsigned char*>(parse_memory_allocate_zeroed(4, 16));
        for (int b = 0; b < 64; ++b) ASSERT_EQ(block[b], 0);
        std::memset(block, 0xCD, 64);
        blocks.push_back(block);
      }
      for (void* block : blocks) parse_memory_free(block);
      // At most the one slab the thread carves from more than before.
      EXPECT_LE(parse_memory_slabs(), held + 1);
    }
  });
  worker.join();
}

// The runtime's own parses and trees, made and let go of on several
// threads at once, each tree deleted on a thread other than its parser's.
TEST(ParseMemory, ParsesOnManyThreadsFreeEverythingTheyTook) {
  const TSLanguage* grammar = grammar_for_language("python");
  ASSERT_NE(grammar, nullptr);
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text += "class C" + std::to_string(i) + ":\n    def f(self, x):\n        return [x * k for k in range(" +
            std::to_string(i) + ")]\n\n";
  }
  const std::size_t before = parse_memory_slabs();
  std::vector<TreePtr> trees(8);
  {
    std::vector<std::thread> parsers;
    for (auto& tree : trees) {
      parsers.emplace_back([&] {
        auto parser = make_parser(grammar);
        tree = parse_with(parser.get(), text);
      });
    }
    for (auto& t : parsers) t.join();
  }
  for (const auto& tree : trees) ASSERT_NE(tree, nullptr);
  // The trees' nodes stand in the runtime's slabs (under the address
  // sanitizer it keeps the process's allocator).
  if (parse_memory_in_use()) {
    EXPECT_GT(parse_memory_slabs(), before);
  }
  std::thread([&] { trees.clear(); }).join();
  // The parsing threads are gone, and with them what they carved from.
  EXPECT_EQ(parse_memory_slabs(), before);
}

}  // namespace
}  // namespace quaverlin::semantic_diff

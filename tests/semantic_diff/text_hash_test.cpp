// A text read once for all its ranges' hashes gives each range the hash
// the range's own reading gives it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "semantic_diff/text_hash.hpp"

namespace quaverlin::semantic_diff {
namespace {

// Words and runs of every kind of white space, some runs across the edges
// of the blocks the reading is made in, and a text that ends in a run.
std::string spaced_text() {
  const std::string runs[] = {" ", "\t", "\n", "    ", "\r\n        ", "\f", " \t \n\n\n          ", "\v"};
  std::string text;
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  while (text.size() < 3 * NormalizedText::kBlockBytes) {
    text += std::string(1 + next() % 12, static_cast<char>('a' + next() % 26));
    text += runs[next() % std::size(runs)];
  }
  for (std::uint32_t edge = NormalizedText::kBlockBytes; edge < text.size(); edge += NormalizedText::kBlockBytes) {
    text.replace(edge - 5, 10, " \t  \n\n    ");
  }
  text.replace(2 * NormalizedText::kBlockBytes - 1, 2, "x ");
  text += "  \n\n";
  return text;
}

// The offsets the cases start and end at: around each block edge, at each
// end, and at a stride between.
std::vector<std::uint32_t> offsets(const std::string& text) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t at = 0; at < text.size(); at += 61) out.push_back(at);
  for (std::uint32_t edge = 0; edge <= text.size(); edge += NormalizedText::kBlockBytes) {
    for (std::uint32_t d = 0; d < 14; ++d) {
      if (edge + d >= 7 && edge + d - 7 <= text.size()) out.push_back(edge + d - 7);
    }
  }
  for (std::uint32_t d = 0; d < 8 && d <= text.size(); ++d) out.push_back(static_cast<std::uint32_t>(text.size()) - d);
  return out;
}

TEST(NormalizedText, HashesEveryRangeAsTheRangeReadAlone) {
  const std::string text = spaced_text();
  const auto at = offsets(text);
  const NormalizedText normal(text);
  std::size_t compared = 0;
  for (std::uint32_t start : at) {
    for (std::uint32_t end : at) {
      if (start > end) continue;
      ASSERT_EQ(normal.hash(start, end), normalized_text_hash(text, start, end)) << start << ".." << end;
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000u);
  // A text shorter than a block, and an empty one.
  const std::string short_text = "  a\t\tb  ";
  const NormalizedText short_normal(short_text);
  for (std::uint32_t start = 0; start <= short_text.size(); ++start)
    for (std::uint32_t end = start; end <= short_text.size(); ++end)
      EXPECT_EQ(short_normal.hash(start, end), normalized_text_hash(short_text, start, end)) << start << ".." << end;
  EXPECT_EQ(NormalizedText("").hash(0, 0), normalized_text_hash("", 0, 0));
}

// Threads that share one make its blocks once between them, and each reads
// them whole: every thread gets every range's own hash.
TEST(NormalizedText, ThreadsSharingOneGetTheSameHashes) {
  const std::string text = spaced_text();
  const auto at = offsets(text);
  std::vector<std::uint64_t> expected;
  for (std::uint32_t start : at)
    for (std::uint32_t end : at)
      if (start <= end) expected.push_back(normalized_text_hash(text, start, end));
  const NormalizedText normal(text);
  std::vector<std::size_t> wrong(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      // Each thread goes through the ranges from another place, so that
      // the first asks for the blocks in different orders.
      const std::size_t n = at.size();
      std::vector<std::size_t> index_of;
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
          if (at[i] <= at[j]) index_of.push_back(i * n + j);
      const std::size_t shift = t * index_of.size() / wrong.size();
      for (std::size_t q = 0; q < index_of.size(); ++q) {
        const std::size_t pick = (q + shift) % index_of.size();
        const std::size_t i = index_of[pick] / n, j = index_of[pick] % n;
        if (normal.hash(at[i], at[j]) != expected[pick]) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0u) << "thread " << t;

  // Threads let go at once on fresh ones, each asking first for a block of
  // its own and then for the whole text: blocks are asked for by several
  // threads at the same moment.
  const auto size = static_cast<std::uint32_t>(text.size());
  const std::uint32_t blocks = (size + NormalizedText::kBlockBytes - 1) / NormalizedText::kBlockBytes;
  ASSERT_GE(blocks, 2u);
  const std::uint64_t whole = normalized_text_hash(text, 0, size);
  for (int round = 0; round < 50; ++round) {
    const NormalizedText fresh(text);
    std::latch start(4);
    std::vector<int> wrong_round(4, 0);
    std::vector<std::thread> racers;
    for (std::uint32_t t = 0; t < 4; ++t) {
      racers.emplace_back([&, t] {
        const std::uint32_t from = (t % blocks) * NormalizedText::kBlockBytes + 1;
        const std::uint32_t to = std::min(size, from + NormalizedText::kBlockBytes / 2);
        start.arrive_and_wait();
        if (fresh.hash(from, to) != normalized_text_hash(text, from, to)) ++wrong_round[t];
        if (fresh.hash(0, size) != whole) ++wrong_round[t];
      });
    }
    for (auto& racer : racers) racer.join();
    for (std::uint32_t t = 0; t < 4; ++t) EXPECT_EQ(wrong_round[t], 0) << "round " << round << ", thread " << t;
  }
}

}  // namespace
}  // namespace quaverlin::semantic_diff

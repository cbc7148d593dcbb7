#pragma once
// Sequence diffs over interned elements (lines or tokens as integer ids):
// Myers' O(ND) diff in linear space and the patience diff, which anchors on
// elements that occur once on each side and runs Myers between the anchors.
// Every diff carries a work budget: past it the remaining stretch is given
// as one deletion plus one insertion, so a diff never runs unbounded (the
// result is still a correct edit script, only not a minimal one).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quaverlin::semantic_diff {

enum class DiffTag { equal, remove, insert, replace };

// A run of one kind over [old_index, old_index + old_len) and
// [new_index, new_index + new_len); equal runs have equal lengths, a remove
// has new_len 0, an insert old_len 0, a replace (a removal directly followed
// by an insertion) both.
struct DiffOp {
  DiffTag tag;
  std::size_t old_index;
  std::size_t old_len;
  std::size_t new_index;
  std::size_t new_len;
};

// Work units (snake steps) one diff may spend before it gives up on the rest.
inline constexpr std::uint64_t kDefaultDiffWork = 50'000'000;

// Equal, remove and insert runs in order; within one changed stretch the
// removals come before the insertions.
std::vector<DiffOp> myers_diff(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                               std::uint64_t work_budget = kDefaultDiffWork);
std::vector<DiffOp> patience_diff(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                                  std::uint64_t work_budget = kDefaultDiffWork);

// Of the unique pairs (position in a, position in b), ordered by position in
// a, the longest run that also increases in b (patience sorting): the
// anchors of a patience diff.
std::vector<std::pair<std::size_t, std::size_t>> patience_anchors(
    const std::vector<std::pair<std::size_t, std::size_t>>& uniques);

// Joins each removal directly followed by an insertion into one replace.
std::vector<DiffOp> group_replacements(const std::vector<DiffOp>& ops);

// Gives equal texts equal ids, in the order they are first seen (use one
// interner for both sides). An open table of ids: a file's lines go in
// without a node allocated for each.
class Interner {
 public:
  std::uint32_t id(std::string_view text);
  std::vector<std::uint32_t> ids(const std::vector<std::string_view>& texts);

 private:
  struct Slot {
    std::uint32_t id_plus_one = 0;  // 0: empty
    std::uint32_t hash = 0;         // the text's hash, cut to 32 bits
  };
  void make_room(std::size_t count);

  std::vector<std::string_view> texts_;  // by id
  std::vector<Slot> slots_;              // a power of two long
};

}  // namespace quaverlin::semantic_diff

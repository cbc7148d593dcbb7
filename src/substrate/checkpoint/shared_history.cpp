/*
 * Marks, for each commit reached, which of the given commits stand on it, and pushes those marks
 * from child to parent until no queued commit lacks one. Nodes live in a map and wait in a queue
 * ordered by commit time; the counter `open` says how many queued nodes are not yet shared and so
 * decides when the walk ends. With A and B both on M, A brings M the bits 01 and B makes them 11:
 * M is shared, `open` drops to 0, and M is returned without its parents being read.
 */
#include "substrate/checkpoint/shared_history.hpp"

#include <cstdint>
#include <cstring>
#include <queue>
#include <unordered_map>
#include <utility>

namespace quaverlin::substrate::checkpoint {

namespace {

struct OidHash {
  std::size_t operator()(const git_oid& id) const noexcept {
    std::size_t h = 0;
    // Commit ids are themselves hash output, so their leading bytes serve as the bucket hash.
    std::memcpy(&h, id.id, sizeof h);
    return h;
  }
};

struct OidEqual {
  bool operator()(const git_oid& a, const git_oid& b) const noexcept { return git_oid_equal(&a, &b) != 0; }
};

struct Node {
  std::vector<std::uint64_t> above;  // bit i: commits[i] is this commit or descends from it
  git_time_t time = 0;
  // True only while an entry waits in the queue. It is reset on popping, so a node can be queued
  // again when its marks grow.
  bool queued = false;
  bool shared = false;   // every bit set
  bool covered = false;  // below a shared commit that is none of the commits
  bool given = false;    // one of the commits
};

git_time_t commit_time(git_repository* repo, const git_oid& id) {
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &id) != 0) {
    git_error_clear();
    return 0;
  }
  environment::GitPtr<git_commit> commit(raw);
  return git_commit_time(raw);
}

}  // namespace

std::vector<git_oid> shared_history_tops(git_repository* repo, const std::vector<git_oid>& commits) {
  if (commits.empty()) return {};
  const std::size_t words = (commits.size() + 63) / 64;
  const std::size_t rest = commits.size() % 64;
  // Bits past the last commit stay zero, so the last word needs its own full pattern. For 70
  // commits there are (70 + 63) / 64 = 2 words, rest is 6 and last_word is 63. A rest of 0 means
  // the word is full, and is handled apart.
  const std::uint64_t last_word = rest == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << rest) - 1;
  const auto all_set = [&](const std::vector<std::uint64_t>& bits) {
    for (std::size_t w = 0; w + 1 < words; ++w) {
      if (bits[w] != ~std::uint64_t{0}) return false;
    }
    return bits[words - 1] == last_word;
  };
  std::unordered_map<git_oid, Node, OidHash, OidEqual> nodes;
  using Entry = std::pair<git_time_t, git_oid>;
  const auto older = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  std::priority_queue<Entry, std::vector<Entry>, decltype(older)> queue(older);
  // Queued commits some of `commits` do not stand on: while one is left, a
  // path may still lead to history they all share.
  std::size_t open = 0;
  const auto enqueue = [&](const git_oid& id, Node& node) {
    if (node.queued) return;
    node.queued = true;
    if (!node.shared) ++open;
    queue.push({node.time, id});
  };
  for (std::size_t i = 0; i < commits.size(); ++i) {
    auto [it, added] = nodes.try_emplace(commits[i]);
    Node& node = it->second;
    if (added) {
      node.above.assign(words, 0);
      node.time = commit_time(repo, commits[i]);
      node.given = true;
    }
    // A commit listed twice shares one node and sets both of its bits there, so duplicates do not
    // keep all_set from being reached.
    node.above[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  for (auto& [id, node] : nodes) {
    node.shared = all_set(node.above);
    enqueue(id, node);
  }
  while (open > 0 && !queue.empty()) {
    const git_oid id = queue.top().second;
    queue.pop();
    // This reference stays valid while parents are inserted below, because unordered_map does not
    // move its elements on a rehash.
    Node& node = nodes.at(id);
    node.queued = false;
    if (!node.shared) --open;
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &id) != 0) {
      git_error_clear();
      continue;
    }
    environment::GitPtr<git_commit> commit(raw);
    // Below a shared commit that is none of the commits, all is covered by
    // hiding that one.
    const bool covers = (node.shared && !node.given) || node.covered;
    for (unsigned p = 0; p < git_commit_parentcount(raw); ++p) {
      const git_oid parent_id = *git_commit_parent_id(raw, p);
      auto [it, added] = nodes.try_emplace(parent_id);
      Node& parent = it->second;
      if (added) {
        parent.above.assign(words, 0);
        parent.time = commit_time(repo, parent_id);
      }
      bool changed = added;
      for (std::size_t w = 0; w < words; ++w) {
        const std::uint64_t merged = parent.above[w] | node.above[w];
        changed = changed || merged != parent.above[w];
        parent.above[w] = merged;
      }
      if (covers && !parent.covered) {
        parent.covered = true;
        changed = true;
      }
      // Must come before enqueue, which counts a node in `open` only if it is not shared. A parent
      // already queued was counted as unshared, so its count is taken back here.
      if (!parent.shared && all_set(parent.above)) {
        parent.shared = true;
        if (parent.queued) --open;
      }
      // A parent seen before goes back in the queue when it gained a bit or became covered, so the
      // news reaches its own ancestors. Marks are only ever added, which bounds the repeats.
      if (changed) enqueue(parent_id, parent);
    }
  }
  std::vector<git_oid> tops;
  for (const auto& [id, node] : nodes) {
    if (node.shared && !node.given && !node.covered) tops.push_back(id);
  }
  return tops;
}

}  // namespace quaverlin::substrate::checkpoint

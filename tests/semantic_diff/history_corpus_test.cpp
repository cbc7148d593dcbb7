// The semantic diff on real changes: pairs of files from this project's own
// history, pinned by commit, checked against `git diff --patience` of the
// same pair.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "semantic_diff/git_agreement.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::semantic_diff {
namespace {

// The new side is the file as of the commit, the old side the same path in the commit's first
// parent.
struct HistoryPair {
  const char* commit;
  // Relative to the repository's root, and the same on both sides, so a commit that adds or
  // renames the file does not fit here.
  const char* path;
};

void PrintTo(const HistoryPair& p, std::ostream* os) { *os << p.commit << ":" << p.path; }

class HistoryCorpus : public ::testing::TestWithParam<HistoryPair> {};

TEST_P(HistoryCorpus, AgreesWithGitOnWhatChanged) {
  const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
  // Has to precede the path below, which cannot be built from a null pointer.
  ASSERT_NE(source, nullptr);
  const std::filesystem::path repo(source);
  const auto& p = GetParam();
  std::string old_text, new_text, diff;
  try {
    old_text = testing::run_git(repo, {"show", std::string(p.commit) + "^:" + p.path});
    new_text = testing::run_git(repo, {"show", std::string(p.commit) + ":" + p.path});
    diff = testing::run_git(repo, {"diff", "--patience", "--no-color", "--no-ext-diff", "--no-textconv", "-U0",
                                   std::string(p.commit) + "^", p.commit, "--", p.path});
  } catch (const std::exception& e) {
    // An exception from any of the three git calls skips the pair instead of failing it, so a
    // shallow clone can pass with few pairs compared.
    GTEST_SKIP() << "history not in this clone: " << e.what();
  }
  // Three separate checks on one pair: against git's line numbers, against diffs made with other
  // budgets, and of the reparsed tree against a fresh one. The last returns quietly where the
  // language is unknown or a side does not parse.
  expect_agrees_with_git(compute_semantic_diff(p.path, old_text, new_text), diff, old_text, new_text);
  expect_same_as_whole_trees(p.path, old_text, new_text);
  expect_reparse_as_fresh(p.path, old_text, new_text);
}

// No name function is given, so the cases are numbered from 0 in this order, and a pair put in the
// middle shifts the numbers after it. Full commit ids keep both texts fixed.
INSTANTIATE_TEST_SUITE_P(
    Pairs, HistoryCorpus,
    ::testing::Values(HistoryPair{"4585223610d1aea77093c24d627ad00242e19029", "src/session_registry/code_consent.cpp"},
                      HistoryPair{"d114799a8049504d15f817e33c27c781fcb26954", "src/commands/git_commands.cpp"},
                      HistoryPair{"d114799a8049504d15f817e33c27c781fcb26954", "src/startup/worker_loop.cpp"},
                      HistoryPair{"821136a8a1efd099a93a4918afd850d45b2e5354", "src/projects/substrate_sync_job.cpp"},
                      HistoryPair{"0b785631e8482962afb7b052a6e36c118b205c06", "src/platform/process_tag.cpp"},
                      HistoryPair{"2e7ad72db93dc2a28b8243fcc0b4886a8ce649a7", "src/session_registry/post_create.cpp"},
                      HistoryPair{"2869f947fbbe7bab449e0bcea35ba7a8f6c024f5", "src/session_workspace/ignore_rules.cpp"},
                      HistoryPair{"a12d1f226b22bf57835543bd96070eb4944de0d1",
                                  "src/session_commands/session_metadata_commands.cpp"},
                      HistoryPair{"f4e65974ad236253296d656f2222f28d29f4d6f9", "src/session_workspace/workspace_files.cpp"},
                      HistoryPair{"f4e65974ad236253296d656f2222f28d29f4d6f9", "src/session_workspace/workspace_files.hpp"},
                      HistoryPair{"3c0d7ff7bc29d18316bd0724847226c1d678e44a", "src/projects/logs_exclude.cpp"},
                      HistoryPair{"74c620d9224af4aa8a908e5368be087c363437a0", "src/environments/process_manager.cpp"},
                      HistoryPair{"74c620d9224af4aa8a908e5368be087c363437a0", "src/platform/exit_watchdog.cpp"},
                      HistoryPair{"71002d904d83487bd47a0614a9c15f4c756415da", "src/projects/clone_transfer.cpp"},
                      HistoryPair{"e6798d8a1ddbf7984b48e9f223f4fae2bc205329", "src/session_commands/session_launch.cpp"},
                      HistoryPair{"164a06d3edb9bba449e78f11d1af73bc44e8c87e", "assets/src/code_consent.tsx"},
                      HistoryPair{"bbbfc8bcd3d7dc5d87669b76f69b8fa813a06d2a", "assets/src/panes.tsx"},
                      HistoryPair{"154b5a0daf8f04a4f4ab35935eea805d8719f91f", "assets/src/panes.tsx"},
                      HistoryPair{"c38f64490a10c77d57b4d5bf3be58cc4a162de05", "assets/src/session.tsx"},
                      // The pairing loses its last new nodes: the partner lists stay as long as the trees.
                      HistoryPair{"2837c8b1ce4621de7f85fa811d94003e8ed0689a", "tests/mcp/tools_test.cpp"}));

}  // namespace
}  // namespace quaverlin::semantic_diff

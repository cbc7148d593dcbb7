#pragma once
// Commits pushed to a session's branch outside the system: found, imported
// into the session as "external" checkpoints, or discarded by moving the
// branch on origin back to the published tip.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "environment/credentials.hpp"
#include "substrate/publish/publish_error.hpp"

namespace quaverlin::substrate::publish {

struct ExternalCommit {
  std::string oid;
  std::string title;
  std::optional<std::string> author_name;
  bool is_merge = false;
};

struct ExternalBranchState {
  std::string branch_name;
  std::string published_oid;
  std::string remote_tip;
  std::vector<ExternalCommit> commits;  // oldest first
  std::optional<std::string> import_block_reason;
  std::optional<std::string> first_merge_oid;
  bool importable = false;
};

struct ImportOutcome {
  std::string imported_tip;
  std::string imported_line_ref;
  std::size_t imported_count = 0;
  bool switched_current_line = false;
};

PublishResult<std::optional<ExternalBranchState>> inspect_external_commits(const std::filesystem::path& bare,
                                                                           std::string_view sid,
                                                                           std::string_view branch_name,
                                                                           const environment::ForgeTokenLookup& tokens);
PublishResult<std::optional<ImportOutcome>> import_external_commits(const std::filesystem::path& bare,
                                                                    const std::filesystem::path& worktrees_root,
                                                                    std::string_view sid, std::string_view branch_name,
                                                                    const environment::ForgeTokenLookup& tokens);
// `expected_tip` is origin's tip the caller showed the user: a branch found
// elsewhere is refused (as external_commits) and never pushed over.
PublishResult<bool> discard_external_commits(const std::filesystem::path& bare, std::string_view sid,
                                             std::string_view branch_name,
                                             const environment::ForgeTokenLookup& tokens,
                                             const std::optional<std::string>& expected_tip = std::nullopt);

}  // namespace quaverlin::substrate::publish

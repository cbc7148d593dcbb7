#pragma once
// What a restore must know about base updates: where a rewritten checkpoint
// went, the temporary WIP-update lines and their archives, and whether a
// checkpoint can be restored as it is or its line must take the base first.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/app_error.hpp"

struct git_repository;

namespace quaverlin::substrate::checkpoint {

Result<std::optional<std::string>> find_rebased_checkpoint(git_repository* repo, std::string_view sid,
                                                           std::string_view old_hex, bool include_wip_update_lines);
Result<std::vector<std::string>> find_wip_update_lines_at(git_repository* repo, std::string_view sid,
                                                          std::string_view commit_hex);
Result<std::vector<std::string>> list_wip_update_archive_refs(git_repository* repo,
                                                              const std::vector<std::string>& line_refs);

// The base branch's tip as the base update replays onto it (a leading
// "origin/" dropped): origin's branch unless the local one is ahead of it,
// the local one when origin has none. A local branch that origin's
// rewritten history left behind is not the base any more.
std::optional<std::string> resolve_branch_tip(git_repository* repo, std::string_view branch);

struct Proceed {
  std::string commit;
};
struct NeedsBaseUpdate {
  std::string line_ref;
};
using RestoreGateDecision = std::variant<Proceed, NeedsBaseUpdate>;

Result<RestoreGateDecision> check_restore_gate(const std::filesystem::path& bare, std::string_view sid,
                                               std::string_view base_branch, std::string_view checkpoint_hex);

}  // namespace quaverlin::substrate::checkpoint

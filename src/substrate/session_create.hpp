#pragma once
// The first refs of a new session in a project's bare repository: the guard
// hook, the first line at the commit the session starts from, optionally the
// published ref, and the first meta.json commit.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <git2.h>

namespace quaverlin::substrate {

struct SubstrateCreateRequest {
  std::string session_id;
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> title, agent_type, branch_name, base_branch, branch_strategy_name, pr_url, issue_id,
      issue_url, model, cli_session_id, created_at;
  std::optional<std::string> signature_name;
  bool seed_published = false;
};

struct SubstrateCreateResult {
  std::string short_sid;
  std::string line_id;
  std::string meta_oid;
  std::string start_oid;
};

struct SubstrateCreateError {
  std::string message;
};

inline constexpr std::string_view kDefaultMetaSignatureName = "Quaverlin";
// The mail domain of the meta commit's signature.
inline constexpr std::string_view kMetaSignatureDomain = "quaverlin.invalid";

std::expected<SubstrateCreateResult, SubstrateCreateError> create_substrate_session(
    const std::filesystem::path& bare, const SubstrateCreateRequest& request);

// Points the session's published ref at `commit`: a session whose line
// starts on a branch origin already has publishes onward from there, and
// commits pushed to the branch later read as outside ones. Over what the ref
// holds when `overwrite`, else only when the session has none yet (then
// GIT_EEXISTS). The caller holds the session's write lock, or the session is
// new. Answers libgit2's code.
int seed_published_ref(git_repository* repo, std::string_view sid, const git_oid& commit, bool overwrite,
                       const char* reflog = "substrate create: seed published ref");

}  // namespace quaverlin::substrate

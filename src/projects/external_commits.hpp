#pragma once
// Commits that reached a session's branch on origin from outside the
// application: what they are, importing them into the session as
// checkpoints, or dropping them by moving the branch back to the session's
// last publish.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "environment/credentials.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"
#include "substrate/publish/external_commits.hpp"

namespace quaverlin::projects {

struct ExternalBranchCommitDto {
  std::string oid;
  std::string title;
  std::optional<std::string> author_name;
  bool is_merge = false;
};
constexpr auto describe(records::tag<ExternalBranchCommitDto>) {
  using R = ExternalBranchCommitDto;
  return records::record<R>("ExternalBranchCommitDto", records::field("oid", &R::oid),
                            records::field("title", &R::title), records::field("authorName", &R::author_name),
                            records::field("isMerge", &R::is_merge));
}

struct ExternalBranchStateDto {
  bool has_external_commits = false;
  std::optional<std::string> branch_name;
  std::optional<std::string> published_oid;
  std::optional<std::string> remote_tip;
  std::uint64_t commit_count = 0;
  std::vector<ExternalBranchCommitDto> commits;
  bool importable = false;
  std::optional<std::string> import_block_reason;
  std::optional<std::string> first_merge_oid;
};
constexpr auto describe(records::tag<ExternalBranchStateDto>) {
  using R = ExternalBranchStateDto;
  return records::record<R>(
      "ExternalBranchStateDto", records::field("hasExternalCommits", &R::has_external_commits),
      records::field("branchName", &R::branch_name), records::field("publishedOid", &R::published_oid),
      records::field("remoteTip", &R::remote_tip), records::field("commitCount", &R::commit_count),
      records::field("commits", &R::commits), records::field("importable", &R::importable),
      records::field("importBlockReason", &R::import_block_reason),
      records::field("firstMergeOid", &R::first_merge_oid));
}

struct ImportExternalCommitsResultDto {
  std::uint64_t imported_count = 0;
  std::optional<std::string> imported_tip;
  std::optional<std::string> imported_line_ref;
  bool switched_current_line = false;
};
constexpr auto describe(records::tag<ImportExternalCommitsResultDto>) {
  using R = ImportExternalCommitsResultDto;
  return records::record<R>("ImportExternalCommitsResultDto", records::field("importedCount", &R::imported_count),
                            records::field("importedTip", &R::imported_tip),
                            records::field("importedLineRef", &R::imported_line_ref),
                            records::field("switchedCurrentLine", &R::switched_current_line));
}

// Both take the credentials of the session's project, and are refused first
// thing while the application is offline, with these texts.
inline constexpr std::string_view kImportOfflineMessage = "Cannot import remote commits while offline.";
inline constexpr std::string_view kDiscardOfflineMessage = "Cannot discard remote commits while offline.";

// The answer for a substrate report: the empty state for none.
ExternalBranchStateDto collect_session_branch_summaries(
    const std::optional<substrate::publish::ExternalBranchState>& report);

// Turns the external commits into checkpoints of kind external on the
// session's line (or a new line when the session moved on since its last
// publish), pushes them, records the new tip as the session's published
// state and sends "session:published". Nothing to import answers the empty
// result and writes nothing. Refused while offline ("Cannot import remote
// commits while offline."), and with internal "external commit import
// failed: {}" when the substrate refuses (a merge, a branch that does not
// continue the last publish, a branch that moved meanwhile).
Result<ImportExternalCommitsResultDto> import_session_external_commits(app::AppState& state,
                                                                       const std::string& session_id,
                                                                       const environment::ForgeTokenLookup& tokens);

inline constexpr std::string_view kDiscardMovedMessage =
    "The branch got new commits since they were shown: look again.";

// Moves the session's branch on origin back to its last published tip when
// it carries commits past it: true when it did, false when there was nothing
// to discard. Refused while offline ("Cannot discard remote commits while
// offline."); a branch that moved again since it was inspected is refused,
// never overwritten. `expected_tip` is the tip the user was shown: origin
// found anywhere else is refused with kDiscardMovedMessage.
Result<bool> discard_session_external_commits(app::AppState& state, const std::string& session_id,
                                              const environment::ForgeTokenLookup& tokens,
                                              const std::optional<std::string>& expected_tip = std::nullopt);

}  // namespace quaverlin::projects

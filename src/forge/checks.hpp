#pragma once
// The CI checks a forge reports for one commit, in one status vocabulary,
// and the tail of a job log as the tools show it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "forge/forge_client.hpp"
#include "forge/forge_records.hpp"
#include "forge/bitbucket_records.hpp"
#include "forge/github_records.hpp"
#include "forge/gitlab_records.hpp"

namespace quaverlin::forge {

// GitHub: the check runs, then the contexts of the commit's combined
// status; GitLab: the jobs of the newest pipeline of the merge request
// `number` (read in the project the pipeline ran in, a fork's too, their ids
// "<project>:<job>"), or without a number of the newest pipeline of the
// commit in the project, then an entry "pipeline" (no id) when the pipeline
// failed, or still runs, and no job says so; Bitbucket: the commit
// statuses. Only GitLab asks by the number. Each list is read to its end up
// to kMaxListEntries.
Result<std::vector<CheckStatus>> forge_list_pull_request_checks(const ForgeClient& client, std::string_view sha,
                                                                std::optional<std::int64_t> number = std::nullopt);

// Whether a check's status says its run failed: "failure", "error",
// "cancelled", "timed_out", "action_required" or "startup_failure". Every
// count of failed checks goes by this.
[[nodiscard]] bool is_failed_check_status(std::string_view status);

[[nodiscard]] CheckStatus map_github_check_run(github::CheckRun run);
[[nodiscard]] CheckStatus map_github_commit_status(github::CommitStatus status);
[[nodiscard]] CheckStatus map_gitlab_job(gitlab::Job job);
[[nodiscard]] CheckStatus map_bitbucket_status(bitbucket::Status status);

// The last `max_lines` lines under "[... truncated, showing last N of M lines ...]",
// or the text unchanged when it has no more lines than that.
[[nodiscard]] std::string truncate_to_last_lines(std::string_view text, std::size_t max_lines);

// The last 200 lines of a CI job's log: GitHub's check-run job log, or
// GitLab's job trace, in the project the check's id names, else the
// client's. Of a log longer than 8 MiB only its last 8 MiB are
// read, from the first whole line in them on, always under the heading.
// Bitbucket statuses carry no log: asking for one fails without a request.
Result<std::string> forge_check_log_tail(const ForgeClient& client, std::string_view check_id);

}  // namespace quaverlin::forge

#pragma once
// The pull-request reads of a project as commands: the list, one pull
// request's detail, files, checks (with a job's log tail) and review
// threads, the review screen's whole bundle, and the signed-in forge user.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "error/app_error.hpp"
#include "forge/forge_records.hpp"

namespace quaverlin::forge_commands {

// Holds a permit of the forge request queue while it lists.
Result<std::vector<forge::PullRequestInfo>> list_project_pull_requests(app::AppState& state,
                                                                       const std::string& project_id,
                                                                       const std::optional<std::string>& pr_state);
Result<forge::PullRequestDetail> get_pull_request_detail(app::AppState& state, const std::string& project_id,
                                                         std::int64_t pr_number);
Result<std::vector<forge::PullRequestFile>> list_pull_request_files(app::AppState& state,
                                                                    const std::string& project_id,
                                                                    std::int64_t pr_number);
Result<std::vector<forge::CheckStatus>> get_pull_request_checks(app::AppState& state, const std::string& project_id,
                                                                const std::string& sha);
// The last 200 lines of a check's job log (empty where the forge keeps none).
Result<std::string> get_check_log_tail(app::AppState& state, const std::string& project_id,
                                       const std::string& check_id);
Result<std::vector<forge::ReviewThread>> list_review_threads(app::AppState& state, const std::string& project_id,
                                                             std::int64_t pr_number, const std::string& pr_author);
// Two stages of reads run together: detail, files and user first, then the
// checks of the detail's head and the review threads. A failed detail,
// files or threads read fails the load; failed checks leave `checks` empty
// with the failure's text in `checks_error` (and logged), a failed user read
// leaves `forge_username` null.
Result<forge::PrReviewData> load_pr_review_data(app::AppState& state, const std::string& project_id,
                                                std::int64_t pr_number);
Result<std::string> get_forge_username(app::AppState& state, const std::string& project_id);

void register_forge_commands(commands::CommandTable& table);

}  // namespace quaverlin::forge_commands

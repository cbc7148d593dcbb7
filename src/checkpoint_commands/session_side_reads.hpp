#pragma once
// The small reads and writes kept beside a session's checkpoints: the
// window layout of its panes, the pull request stored for it, this
// installation's device id and the projects' substrate fetch status; and
// the merge policy of the .zorv folder as a command names it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "db/session_state.hpp"
#include "error/app_error.hpp"
#include "records/describe.hpp"

namespace quaverlin::checkpoint_commands {

enum class DotZorvPolicy { ours, theirs, fresh };
constexpr auto describe(records::tag<DotZorvPolicy>) {
  return records::enumeration<DotZorvPolicy>(
      "DotZorvPolicy", {{DotZorvPolicy::ours, "ours"}, {DotZorvPolicy::theirs, "theirs"}, {DotZorvPolicy::fresh, "fresh"}});
}
std::string_view dot_zorv_policy_name(DotZorvPolicy policy);

// The layout a client sends: the active mode and the five opaque states.
struct WMLayoutStateUpdate {
  std::string active_mode;
  std::optional<std::string> tabs_state;
  std::optional<std::string> htile_state;
  std::optional<std::string> vtile_state;
  std::optional<std::string> slide_state;
  std::optional<std::string> split_state;
};
constexpr auto describe(records::tag<WMLayoutStateUpdate>) {
  using R = WMLayoutStateUpdate;
  using records::field;
  return records::record<R>("WMLayoutStateUpdate", field("active_mode", &R::active_mode),
                            field("tabs_state", &R::tabs_state).defaulted(),
                            field("htile_state", &R::htile_state).defaulted(),
                            field("vtile_state", &R::vtile_state).defaulted(),
                            field("slide_state", &R::slide_state).defaulted(),
                            field("split_state", &R::split_state).defaulted());
}

// Stores the layout and announces it with "sessions:wm_layout_updated".
Result<void> save_wm_layout_state(app::AppState& state, const std::string& session_id,
                                  const WMLayoutStateUpdate& layout);
Result<std::optional<db::WMLayoutStateRow>> load_wm_layout_state(app::AppState& state, const std::string& session_id);
Result<std::optional<db::WMLayoutStateRow>> load_latest_wm_layout_state(app::AppState& state);

struct PullRequestInfo {
  std::int64_t number = 0;
  std::string url;
  std::string title;
  std::string state;
  bool draft = false;
  std::string head_branch;
  std::string base_branch;
};
constexpr auto describe(records::tag<PullRequestInfo>) {
  using R = PullRequestInfo;
  using records::field;
  return records::record<R>("PullRequestInfo", field("number", &R::number), field("url", &R::url),
                            field("title", &R::title), field("state", &R::state), field("draft", &R::draft),
                            field("head_branch", &R::head_branch), field("base_branch", &R::base_branch));
}

// Built from the stored number, URL and state alone; none unless all three
// are known. No forge is asked.
Result<std::optional<PullRequestInfo>> get_session_pull_request(app::AppState& state, const std::string& session_id);


struct ProjectFetchStatusDto {
  std::string project_id;
  std::optional<std::string> error;
  // The last fetch without a failure (RFC 3339); none before the first.
  std::optional<std::string> fetched_at;
};
constexpr auto describe(records::tag<ProjectFetchStatusDto>) {
  using R = ProjectFetchStatusDto;
  return records::record<R>("ProjectFetchStatusDto", records::field("project_id", &R::project_id),
                            records::field("error", &R::error), records::field("fetched_at", &R::fetched_at));
}
std::vector<ProjectFetchStatusDto> list_project_fetch_status(app::AppState& state);

}  // namespace quaverlin::checkpoint_commands

/*
 * Proposes titles, descriptions and commit messages for a session from its commits, its stored
 * fields and, for two of the three generators, an agent. The pull-request autofill does not ask an
 * agent. The squash and publish generators prepare a local message before they ask the session's
 * agent, and return it with a logged warning if the agent fails to write one. A missing session,
 * database or agent configuration is an error and does not lead to the local text. Nothing here
 * stores a proposal.
 */
#include "git_messages/git_messages.hpp"

#include <fmt/format.h>

#include "agents/agent_messages.hpp"
#include "db/agent_configs.hpp"
#include "db/projects.hpp"
#include "environment/history.hpp"
#include "environment/repository.hpp"
#include "environment/since_base.hpp"
#include "git_messages/publish_range.hpp"
#include "logging/logger.hpp"
#include "session_registry/session_manager.hpp"
#include "session_registry/transactional_state.hpp"
#include "session_workspace/session_worktree.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::git_messages {
namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::domain::git_messages";

// Absent, empty and white space alone all count as blank, so such a stored message is written
// anew.
bool blank(const std::optional<std::string>& text) {
  return !text || text::trim_white_space(*text).empty();
}

std::string base_branch_of(const db::SessionRecord& session) {
  return session.base_branch && !session.base_branch->empty() ? *session.base_branch : std::string("main");
}

// The last segment of a branch name; one trailing "/" is ignored.
std::string last_segment(std::string_view branch) {
  // "team/fix-login/" gives "fix-login", and a name without a slash is returned whole.
  if (branch.ends_with('/')) branch.remove_suffix(1);
  const auto slash = branch.rfind('/');
  return std::string(slash == std::string_view::npos ? branch : branch.substr(slash + 1));
}

agents::MessageSession message_session(const db::SessionRecord& session) {
  return {session.title, session.branch_name, session.issue_title, session.pr_number};
}

Result<db::SessionRecord> registered_session(app::AppState& state, const std::string& session_id) {
  auto sessions = state.sessions();
  if (!sessions) return fail(AppError::internal("Session manager not initialized"));
  auto session = sessions->get_session_state(session_id);
  if (!session) return fail(AppError::not_found("Session not found"));
  return std::move(*session);
}

// The session and what its worktree has on top of its base (an unreadable
// range counts as no commits).
struct SinceBase {
  db::SessionRecord session;
  std::string base_branch;
  environment::Repository repo;
  std::vector<environment::CommitSubject> commits;
};

Result<SinceBase> since_base(app::AppState& state, const std::string& session_id) {
  auto session = registered_session(state, session_id);
  if (!session) return fail(session.error());
  auto worktree = session_workspace::require_session_worktree(state, session_id);
  if (!worktree) return fail(worktree.error());
  auto repo = environment::open_repository(*worktree);
  if (!repo) return fail(repo.error());
  // The record is moved in first, so the base branch has to be read from out.session; the local
  // session is spent by then.
  SinceBase out{std::move(*session), {}, std::move(*repo), {}};
  out.base_branch = base_branch_of(out.session);
  // On failure the list stays empty: the autofill then leaves out its change list, and the squash
  // message reports that there is nothing to summarize.
  if (auto commits = environment::collect_commit_messages_since_base(out.repo.get(), out.base_branch)) {
    out.commits = std::move(*commits);
  }
  return out;
}

Result<agents::MessageAgent> session_agent(app::AppState& state, const db::SessionRecord& session) {
  auto db = state.db().get();
  if (!db) return fail(AppError::internal("Database not initialized"));
  auto config = db::fetch_agent_config(*db->pool, session.agent_config_id);
  if (!config) return fail(config.error());
  return agents::MessageAgent{config->agent_type, config->executable_path};
}

std::vector<std::string> subjects_of(const std::vector<environment::CommitSubject>& commits) {
  std::vector<std::string> out;
  out.reserve(commits.size());
  for (const auto& c : commits) out.push_back(c.summary);
  return out;
}

// The subjects of the newest commits of the base branch in the project's
// repository, at most ten; none when it cannot be read.
std::vector<std::string> style_reference(const std::filesystem::path& repository, const std::string& base_branch) {
  std::vector<std::string> out;
  auto repo = environment::open_repository(repository);
  if (!repo) return out;
  auto log = environment::get_commit_log(repo->get(), 0, 10, base_branch, std::nullopt);
  if (!log) return out;
  for (const auto& commit : log->commits) {
    // For a message without a line break find returns npos, and substr then takes it whole. "Fix
    // login\r\n\r\nDetails" gives "Fix login".
    std::string_view line = std::string_view(commit.message).substr(0, commit.message.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    // Commits with a blank first line are left out, so fewer than ten may come back even from a
    // long history.
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace

std::string diff_stats_line(std::uint64_t files, std::uint64_t insertions, std::uint64_t deletions) {
  auto plural = [](std::uint64_t n) { return n == 1 ? "" : "s"; };
  // 1, 2 and 0 give "1 file changed, 2 insertions(+), 0 deletions(-)"; zero takes the plural.
  return fmt::format("{} file{} changed, {} insertion{}(+), {} deletion{}(-)", files, plural(files), insertions,
                     plural(insertions), deletions, plural(deletions));
}

Result<GitAutoFill> generate_pr_autofill(app::AppState& state, const std::string& session_id) {
  auto found = since_base(state, session_id);
  if (!found) return fail(found.error());
  GitAutoFill out;
  // The title comes from the only commit, else the session's title, else the end of its branch
  // name. With three commits and no title, branch "team/fix-login" gives "fix-login"; with none of
  // these it keeps its default.
  if (found->commits.size() == 1) {
    out.title = found->commits.front().summary;
  } else if (found->session.title) {
    out.title = *found->session.title;
  } else if (found->session.branch_name) {
    out.title = last_segment(*found->session.branch_name);
  }
  if (!found->commits.empty()) {
    out.description = "## Changes\n\n";
    for (const auto& commit : found->commits) out.description += fmt::format("- {}\n", commit.summary);
  }
  // Statistics are added only if they can be read, and do not depend on the commits: a description
  // may consist of this part alone.
  if (auto stats = environment::diff_stats_since_base(found->repo.get(), found->base_branch)) {
    out.description += fmt::format("\n---\n{}\n", diff_stats_line(stats->files_changed, stats->insertions,
                                                                  stats->deletions));
  }
  return out;
}

Result<GitCommitMessageSuggestion> generate_squash_message(app::AppState& state, const std::string& session_id) {
  auto found = since_base(state, session_id);
  if (!found) return fail(found.error());
  if (found->commits.empty()) {
    return fail(AppError::invalid_operation("There are no unpublished commits to summarize."));
  }
  const auto session = message_session(found->session);
  const auto subjects = subjects_of(found->commits);
  std::string local = agents::fallback_squash_message(session, subjects);
  // One commit needs no summary, so the agent is not looked up and a session whose agent
  // configuration cannot be read still gets an answer. The false says the text is not an agent's.
  if (found->commits.size() == 1) return GitCommitMessageSuggestion{std::move(local), false, std::nullopt};
  auto agent = session_agent(state, found->session);
  // A missing agent configuration is returned as an error; the local text stands in only for a
  // failed generation.
  if (!agent) return fail(agent.error());
  const auto prompt = agents::build_squash_message_prompt(session, found->base_branch, subjects);
  auto written = agents::generate_commit_message_with_agent(*agent, prompt);
  if (written) return GitCommitMessageSuggestion{std::move(*written), true, std::nullopt};
  logging::logger(kLogTarget)
      ->warn("Falling back to a local squash commit message for session {}: {}", session_id, written.error().text());
  return GitCommitMessageSuggestion{std::move(local), false, std::nullopt};
}

Result<GitCommitMessageSuggestion> generate_publish_commit_message(app::AppState& state, const std::string& session_id,
                                                                   const std::string& target_checkpoint_id,
                                                                   bool regenerate) {
  // Only the registry is needed here, not the session's worktree, as the checkpoints are read from
  // the project's repository.
  auto session = registered_session(state, session_id);
  if (!session) return fail(session.error());
  std::optional<db::SessionTransactionalStateRow> stored;
  {
    auto sessions = state.sessions();
    if (!sessions) return fail(AppError::internal("Session manager not initialized"));
    if (!state.db().get()) return fail(AppError::internal("Database not initialized"));
    auto row = session_registry::read_session_transactional_state(*sessions, session_id);
    if (!row) return fail(row.error());
    stored = std::move(*row);
  }
  // A stored message is returned as it is, before the project or the agent is looked at. The last
  // field tells the source: "stored", "agent" or "fallback".
  if (!regenerate && stored && !blank(stored->last_publish_commit_message)) {
    return GitCommitMessageSuggestion{*stored->last_publish_commit_message, false, std::string("stored")};
  }
  const std::string base_branch = base_branch_of(*session);
  db::Project project;
  {
    auto db = state.db().get();
    if (!db) return fail(AppError::internal("Database not initialized"));
    auto fetched = db::fetch_project(*db->pool, session->project_id);
    if (!fetched) return fail(fetched.error());
    project = std::move(*fetched);
  }
  // An unreadable repository only leaves the prompt without style examples, whereas an unreadable
  // checkpoint range below ends the call.
  const auto style = style_reference(project.path, base_branch);
  std::vector<agents::PublishCheckpoint> range;
  // Without a clone URL or a path the range stays empty, and the prompt is built with no
  // checkpoints.
  if (project.clone_url && !project.clone_url->empty() && !project.path.empty()) {
    // The project's folder is its bare repository, where the checkpoints live.
    std::optional<std::string> last;
    // With no stored row or no earlier publish, last is empty and the range has no published
    // checkpoint to start from.
    if (stored) last = stored->last_published_checkpoint_id;
    auto collected = collect_checkpoints_in_publish_range(project.path, target_checkpoint_id, last);
    if (!collected) return fail(collected.error());
    range = std::move(*collected);
  }
  const auto message = message_session(*session);
  std::string local = agents::fallback_publish_commit_message(message);
  auto agent = session_agent(state, *session);
  if (!agent) return fail(agent.error());
  const auto prompt = agents::build_publish_commit_message_prompt(message, base_branch, range, style);
  auto written = agents::generate_commit_message_with_agent(*agent, prompt);
  if (written) return GitCommitMessageSuggestion{std::move(*written), true, std::string("agent")};
  logging::logger(kLogTarget)
      ->warn("Falling back to a local publish commit message for session {}: {}", session_id, written.error().text());
  return GitCommitMessageSuggestion{std::move(local), false, std::string("fallback")};
}

}  // namespace quaverlin::git_messages

/*
 * Serves pull-request data to clients as named commands. A read resolves the project's forge
 * client first, passes it to the matching forge call and returns a resolution error unchanged. The
 * review bundle resolves once and shares that one client among reads that run together, while the
 * separate commands resolve anew on each call and rely on the shared caches to keep that cheap.
 * The account's user name also goes through those caches. Registration at the end ties each
 * command name to its handler and its named arguments.
 */
#include "forge_commands/pull_request_commands.hpp"

#include "commands/command_row.hpp"
#include "commands/repository_scope.hpp"
#include "forge/checks.hpp"
#include "forge/pull_requests.hpp"
#include "forge/review_threads.hpp"
#include "forge_commands/forge_caches.hpp"
#include "forge_commands/forge_detection.hpp"
#include "forge_commands/forge_resolution.hpp"
#include "forge_commands/pull_request_refresh.hpp"
#include "logging/logger.hpp"

namespace quaverlin::forge_commands {
namespace {

using commands::arg;
using commands::command;
using commands::optional_arg;

auto log() { return logging::logger(forge::kPullRequestLogTarget); }

// Works for whichever client the variant holds, as long as each alternative has a token member.
// The view points into the client, so it must not outlive it.
std::string_view token_of(const forge::ForgeClient& client) {
  return std::visit([](const auto& c) -> std::string_view { return c.token; }, client);
}

// The account's user name on its forge: asked once per token, then kept.
Result<std::string> forge_username(app::AppState& state, const ResolvedForge& resolved) {
  const auto caches = forge_caches(state);
  // The lookup takes the token as well as the account id, so after a token renewal the name is
  // asked for once more.
  if (auto kept = caches->username(resolved.account_id, token_of(resolved.client))) return std::move(*kept);
  auto name = forge::forge_get_current_username(resolved.client);
  // Only a successful answer is kept; after a failure the next call asks the forge again.
  if (name) caches->keep_username(resolved.account_id, token_of(resolved.client), *name);
  return name;
}

}  // namespace

Result<std::vector<forge::PullRequestInfo>> list_project_pull_requests(app::AppState& state,
                                                                       const std::string& project_id,
                                                                       const std::optional<std::string>& pr_state) {
  const auto filter = forge::parse_pull_request_list_state(pr_state);
  // The permit is a local, so it is held until the function returns: resolving the client, a
  // possible token renewal and the association below all happen under it.
  auto permit = state.forge_request_queue().acquire();
  if (!permit) return std::unexpected(permit.error());
  auto resolved = resolve_forge_client(state, project_id);
  if (!resolved) return std::unexpected(resolved.error());
  auto listed = forge::forge_list_pull_requests(resolved->client, filter);
  if (!listed) return std::unexpected(listed.error());
  // A shortened list is still a success for the caller; only the log tells that entries are left
  // out.
  if (!listed->complete) {
    log()->warn("Pull requests of project {} listed up to {} entries; older ones are left out", project_id,
                listed->items.size());
  }
  // Association is a side effect of listing. Its failure is logged and the list is returned all
  // the same. It has to run before the items are moved out below.
  if (auto associated = associate_pull_requests(state, project_id, listed->items); !associated) {
    log()->warn("Failed to auto-associate pull requests for project {}: {}", project_id,
                associated.error().display());
  }
  // The explicit move is needed because items is a member of the result, not a local that would be
  // moved on return by itself.
  return std::move(listed->items);
}

Result<forge::PullRequestDetail> get_pull_request_detail(app::AppState& state, const std::string& project_id,
                                                         std::int64_t pr_number) {
  auto resolved = resolve_forge_client(state, project_id);
  if (!resolved) return std::unexpected(resolved.error());
  return forge::forge_get_pull_request_detail(resolved->client, pr_number);
}

Result<std::vector<forge::PullRequestFile>> list_pull_request_files(app::AppState& state,
                                                                    const std::string& project_id,
                                                                    std::int64_t pr_number) {
  auto resolved = resolve_forge_client(state, project_id);
  if (!resolved) return std::unexpected(resolved.error());
  return forge::forge_list_pull_request_files(resolved->client, pr_number);
}

// Checks are looked up by commit alone here; the review bundle below passes the pull request's
// number too.
Result<std::vector<forge::CheckStatus>> get_pull_request_checks(app::AppState& state, const std::string& project_id,
                                                                const std::string& sha) {
  auto resolved = resolve_forge_client(state, project_id);
  if (!resolved) return std::unexpected(resolved.error());
  return forge::forge_list_pull_request_checks(resolved->client, sha);
}

Result<std::string> get_check_log_tail(app::AppState& state, const std::string& project_id,
                                       const std::string& check_id) {
  auto resolved = resolve_forge_client(state, project_id);
  if (!resolved) return std::unexpected(resolved.error());
  return forge::forge_check_log_tail(resolved->client, check_id);
}

// The caller supplies the author, which saves reading the detail just to learn it. Marker states
// are worked out on the fetched threads in place, against that author.
Result<std::vector<forge::ReviewThread>> list_review_threads(app::AppState& state, const std::string& project_id,
                                                             std::int64_t pr_number, const std::string& pr_author) {
  auto resolved = resolve_forge_client(state, project_id);
  if (!resolved) return std::unexpected(resolved.error());
  auto threads = forge::forge_list_review_threads(resolved->client, pr_number);
  if (!threads) return std::unexpected(threads.error());
  for (auto& thread : *threads) forge::detect_thread_marker_state(thread, pr_author);
  return threads;
}

// Reads in two stages because the second needs the first: the checks are asked for by the detail's
// head commit, and the thread markers need its author. The client is resolved once, before any
// read starts, so the reads share one token and none of them has to renew it.
Result<forge::PrReviewData> load_pr_review_data(app::AppState& state, const std::string& project_id,
                                                std::int64_t pr_number) {
  auto resolved = resolve_forge_client(state, project_id);
  if (!resolved) return std::unexpected(resolved.error());
  const auto& client = resolved->client;
  // Starting as errors, these make a read that never filled its slot look like a failure instead
  // of an empty success.
  Result<forge::PullRequestDetail> detail = std::unexpected(AppError::internal("not read"));
  Result<std::vector<forge::PullRequestFile>> files = std::unexpected(AppError::internal("not read"));
  Result<std::string> username = std::unexpected(AppError::internal("not read"));
  // Each task writes its own variable, so the results need no lock; the user name cache that the
  // third one touches has its own. The tasks capture locals by reference, so they must be finished
  // before this function goes on.
  forge::run_together({[&] { detail = forge::forge_get_pull_request_detail(client, pr_number); },
                       [&] { files = forge::forge_list_pull_request_files(client, pr_number); },
                       [&] { username = forge_username(state, *resolved); }});
  // If both reads failed, the detail's error is the one reported. This check also makes the use of
  // detail->head_sha in the second stage valid.
  if (!detail) return std::unexpected(detail.error());
  if (!files) return std::unexpected(files.error());
  Result<std::vector<forge::ReviewThread>> threads = std::unexpected(AppError::internal("not read"));
  Result<std::vector<forge::CheckStatus>> checks = std::unexpected(AppError::internal("not read"));
  forge::run_together({[&] { threads = forge::forge_list_review_threads(client, pr_number); },
                       [&] { checks = forge::forge_list_pull_request_checks(client, detail->head_sha, pr_number); }});
  if (!threads) return std::unexpected(threads.error());
  // Must come before the detail is moved into the output, since the author is read from it.
  for (auto& thread : *threads) forge::detect_thread_marker_state(thread, detail->author);
  forge::PrReviewData out;
  out.detail = std::move(*detail);
  out.files = std::move(*files);
  out.threads = std::move(*threads);
  // The rest of the review stands without the checks; why they are missing goes with it.
  if (checks) {
    out.checks = std::move(*checks);
  } else {
    log()->warn("Failed to fetch PR checks: {}", checks.error().display());
    out.checks_error = checks.error().display();
  }
  // A failed user name read is dropped without a log entry and the field stays unset.
  if (username) out.forge_username = std::move(*username);
  return out;
}

// Resolves the client even when the name is already kept, because the cache is looked up by the
// resolved account and its token.
Result<std::string> get_forge_username(app::AppState& state, const std::string& project_id) {
  auto resolved = resolve_forge_client(state, project_id);
  if (!resolved) return std::unexpected(resolved.error());
  return forge_username(state, *resolved);
}

// The argument names are what a client has to send, and they are listed in the order of the
// handler's parameters after the state. Changing a name or the order here changes the command's
// interface, even if the handler stays as it is.
void register_forge_commands(commands::CommandTable& t) {
  // pr_state may be left out; the handler then receives an empty optional and leaves its meaning
  // to the filter parser.
  t.add(command("list_project_pull_requests", &list_project_pull_requests, arg<std::string>("project_id"),
                optional_arg<std::string>("pr_state")));
  t.add(command("get_pull_request_detail", &get_pull_request_detail, arg<std::string>("project_id"),
                arg<std::int64_t>("pr_number")));
  t.add(command("list_pull_request_files", &list_pull_request_files, arg<std::string>("project_id"),
                arg<std::int64_t>("pr_number")));
  t.add(command("get_pull_request_checks", &get_pull_request_checks, arg<std::string>("project_id"),
                arg<std::string>("sha")));
  t.add(command("get_check_log_tail", &get_check_log_tail, arg<std::string>("project_id"),
                arg<std::string>("check_id")));
  t.add(command("list_review_threads", &list_review_threads, arg<std::string>("project_id"),
                arg<std::int64_t>("pr_number"), arg<std::string>("pr_author")));
  t.add(command("load_pr_review_data", &load_pr_review_data, arg<std::string>("project_id"),
                arg<std::int64_t>("pr_number")));
  t.add(command("get_forge_username", &get_forge_username, arg<std::string>("project_id")));
  // The one command here that is addressed by session instead of by project or path.
  t.add(command("refresh_pull_request", &refresh_pull_request, arg<std::string>("session_id")));
  t.add(command("detect_project_forge", &detect_project_forge, arg<std::string>("project_id")));
  // Only a folder a client may point at: the origin of any other repository
  // of the machine is none of its business.
  t.add(command("detect_forge_from_path", [](app::AppState& state, std::string path)
                    -> Result<std::optional<forge::ForgeInfo>> {
    // Detection is given the confined path, not the text the client sent, so what was checked is
    // also what is opened.
    auto confined = commands::confine_repository_path(state, path);
    if (!confined) return fail(confined.error());
    return detect_forge_from_repo_path(*confined);
  }, arg<std::string>("path")));
}

}  // namespace quaverlin::forge_commands

#include "pull_request_commands/pull_request_lifecycle.hpp"

#include <variant>

#include <fmt/format.h>

#include "commands/git_commands.hpp"
#include "db/projects.hpp"
#include "environment/branch_strategies.hpp"
#include "environment/branch_sync.hpp"
#include "environment/branch_turn.hpp"
#include "environment/fetch.hpp"
#include "environment/push.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"
#include "environment/target_merge.hpp"
#include "forge/pull_request_writes.hpp"
#include "forge_commands/forge_resolution.hpp"
#include "forge_commands/pull_request_refresh.hpp"
#include "logging/logger.hpp"
#include "projects/publish_session.hpp"
#include "pull_request_commands/base_branch_check.hpp"
#include "forge_commands/session_lookup.hpp"
#include "session_registry/session_visibility.hpp"
#include "substrate/publish/origin.hpp"
#include "substrate/refs.hpp"
#include "substrate/publish/publish_error.hpp"
#include "substrate/publish/session_push_queue.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::pull_request_commands {
namespace {

auto log() { return logging::logger(kLogTarget); }

// The pull request as the session now carries it, stored and announced.
Result<void> record_merged(app::AppState& state, const std::string& session_id) {
  auto session = forge_commands::find_session(state, session_id);
  if (!session) return fail(session.error());
  if (!session->pr_number) return {};
  forge::PullRequestInfo pr;
  pr.number = *session->pr_number;
  pr.url = session->pr_url.value_or("");
  pr.state = "merged";
  return forge_commands::store_session_pull_request(state, *session, pr, "pull_request_merged");
}

// Fetches the project's repository and brings its base branches in line
// with origin; the failure's text, if any.
std::optional<std::string> fetch_after_merge(const std::string& repo_path, const environment::ForgeTokenLookup& tokens,
                                             const std::stop_token& stop) {
  auto repo = environment::open_repository(repo_path);
  if (!repo) return repo.error().display();
  if (!environment::has_origin_remote(repo->get())) return std::nullopt;
  // The merge already happened at the forge: an origin gone silent leaves a
  // warning, not a merge command that never returns; so does the program's
  // stop.
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, stop);
  if (auto fetched = environment::fetch_all_remotes(repo->get(), tokens); !fetched) {
    if (environment::stopped_by(limits, stop)) return fmt::format("the fetch stopped: {}", environment::closing_reason());
    return fetched.error().text();
  }
  const auto bases = environment::project_base_branch_candidates(session_registry::project_protected_branches(repo_path));
  if (auto synced = environment::sync_local_branches_with_remote(repo->get(), bases); !synced) {
    return synced.error().display();
  }
  return std::nullopt;
}

// Whether the base's tip already holds the published tree: a squash of this
// work that landed before (a retry), which a second squash would repeat as
// an empty commit.
bool base_holds_tree_of(git_repository* repo, const git_oid& base, const git_oid& published) {
  git_commit* raw_base = nullptr;
  git_commit* raw_published = nullptr;
  if (git_commit_lookup(&raw_base, repo, &base) != 0) return false;
  environment::GitPtr<git_commit> base_commit(raw_base);
  if (git_commit_lookup(&raw_published, repo, &published) != 0) return false;
  environment::GitPtr<git_commit> published_commit(raw_published);
  return git_oid_equal(git_commit_tree_id(base_commit.get()), git_commit_tree_id(published_commit.get())) != 0;
}

// The session's published checkpoint in the project's repository, as hex;
// nothing when it has none (a review of someone else's pull request) or the
// repository cannot be read.
std::optional<std::string> published_head(app::AppState& state, const db::SessionRecord& session) {
  auto db = state.db().get();
  if (!db) return std::nullopt;
  auto project = db::fetch_project(*db->pool, session.project_id);
  if (!project) return std::nullopt;
  auto repo = environment::open_repository(project->path);
  if (!repo) return std::nullopt;
  const auto published = environment::resolve_ref_oid(
      repo->get(), substrate::published_ref_name(session_registry::session_short_id(session.id)));
  if (!published) return std::nullopt;
  return environment::oid_hex(*published);
}

// A commit id of 7 to 64 hex digits in lower case (a full SHA-1 or SHA-256
// id, or the short hash Bitbucket names a head by), or nothing.
std::optional<std::string> commit_id(std::string_view text) {
  if (text.size() < 7 || text.size() > 64) return std::nullopt;
  std::string out(text);
  for (auto& c : out) {
    c = text::ascii_lower(c);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

bool is_full_commit_id(std::string_view id) { return id.size() == 40 || id.size() == 64; }

AppError not_a_full_commit_id() { return AppError::invalid_operation("The head to merge is not a full commit id"); }

}  // namespace

Result<MergeOutcome> merge_pull_request(app::AppState& state, const std::string& session_id,
                                        std::optional<bool> delete_branch, std::optional<bool> squash,
                                        std::optional<bool> close_session,
                                        const std::optional<std::string>& expected_head) {
  auto session = forge_commands::find_session(state, session_id);
  if (!session) return fail(session.error());
  if (!session->pr_number) return fail(AppError::invalid_operation("Session has no pull request"));
  std::optional<std::string> shown;
  if (expected_head) {
    shown = commit_id(*expected_head);
    if (!shown) return fail(not_a_full_commit_id());
  }
  if (!delete_branch || !squash) {
    if (auto db = state.db().try_get()) {
      if (auto project = db::fetch_project(*db->pool, session->project_id)) {
        if (!delete_branch) delete_branch = project->delete_branch_on_merge;
        if (!squash && close_session.value_or(project->close_session_on_merge)) {
          squash = !(project->squash_on_merge_push_preference_set && project->squash_on_merge_push == false);
        }
      }
    }
  }
  auto resolved = forge_commands::resolve_forge_client(state, session->project_id);
  if (!resolved) return fail(resolved.error());
  // Pinned to what the session published: commits someone else pushed to
  // the branch since are not merged in the user's name unseen. When the
  // caller names the head it showed, a publish since (the agent's own push
  // too) is refused: nothing is merged that the user did not see. The head
  // shown may be Bitbucket's short hash: it is the published checkpoint when
  // it begins it, and the pin is then that checkpoint's full id.
  const auto published = published_head(state, *session);
  if (shown && published && !published->starts_with(*shown)) {
    return fail(AppError::invalid_operation(
        fmt::format("The pull request's head moved since it was shown: it showed {}, the session has published {} "
                    "since. Review it again before merging.",
                    shown->substr(0, 12), published->substr(0, 12))));
  }
  // With nothing published (a review of someone else's pull request) the
  // head shown is the pin itself: GitHub and GitLab take a full id only;
  // Bitbucket, whose head is read and compared by prefix, takes its own.
  if (shown && !published && !is_full_commit_id(*shown) &&
      !std::holds_alternative<forge::BitbucketClient>(resolved->client)) {
    return fail(not_a_full_commit_id());
  }
  const auto pin = published ? published : shown;
  auto merged = forge::forge_merge_pull_request(resolved->client, *session->pr_number, {delete_branch, squash, pin});
  if (!merged) {
    if (published && merged.error().code() == error::ErrorCode::invalid_operation) {
      return fail(AppError::invalid_operation(
          fmt::format("Remote branch '{}' no longer matches its published checkpoint {}: it moved since the publish. "
                      "Publish again before merging.",
                      session->branch_name.value_or(""), published->substr(0, 12))));
    }
    return fail(merged.error());
  }
  MergeOutcome outcome{std::nullopt, std::move(*merged)};
  for (const auto& warning : outcome.warnings) log()->warn("merge_pull_request_for_session: {}", warning);
  if (auto recorded = record_merged(state, session->id); !recorded) return fail(recorded.error());

  std::string repo_path;
  Result<environment::ForgeTokenLookup> tokens = commands::project_account(state, session->project_id);
  if (tokens) {
    if (auto db = state.db().get()) {
      if (auto project = db::fetch_project(*db->pool, session->project_id)) {
        repo_path = project->path;
      } else {
        tokens = fail(project.error());
      }
    } else {
      tokens = fail(db.error());
    }
  }
  if (!tokens) {
    log()->warn("merge_pull_request_for_session: skipping post-merge reconcile for session {} - project lookup failed: {}",
                session_id, tokens.error().display());
    outcome.warnings.push_back("The pull request was merged, but the project's repository was not fetched: " +
                               tokens.error().display());
    return outcome;
  }
  if (auto failed = fetch_after_merge(repo_path, *tokens, state.runtime().stop_token())) {
    log()->warn("merge_pull_request_for_session: post-merge fetch/normalize failed for session {}: {}; chain reconcile "
                "will run against pre-fetch refs and the publish gate may block subsequent publishes until the next "
                "successful fetch",
                session_id, *failed);
    outcome.warnings.push_back("The pull request was merged, but fetching the merged base failed: " + *failed);
  }
  return outcome;
}

Result<MergeOutcome> merge_to_parent(app::AppState& state, const std::string& session_id,
                                     const std::string& base_branch, std::optional<bool> squash,
                                     const std::optional<std::string>& squash_message) {
  auto session = forge_commands::find_session(state, session_id);
  if (!session) return fail(session.error());
  if (!session->branch_name) return fail(AppError::invalid_operation("Session has no branch"));
  const std::string branch = *session->branch_name;
  if (auto checked = check_base_branch(base_branch, branch); !checked) return fail(checked.error());
  auto tokens = commands::project_account(state, session->project_id);
  if (!tokens) return fail(tokens.error());
  std::string repo_path;
  {
    auto db = state.db().get();
    if (!db) return fail(db.error());
    auto project = db::fetch_project(*db->pool, session->project_id);
    if (!project) return fail(project.error());
    repo_path = project->path;
  }
  const std::string published_ref =
      "refs/quaverlin/sessions/" + session_registry::session_short_id(session->id) + "/published";

  MergeOutcome outcome;
  // The fetch, the base's push and the branch's deletion wait on origin; a
  // remote gone silent ends them with an error instead of a merge that
  // never returns, and so does the program's stop.
  const std::stop_token stop = state.runtime().stop_token();
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, stop);
  const std::string work = fmt::format("Merging '{}' into '{}'", branch, base_branch);
  {
    auto opened = environment::open_repository(repo_path);
    if (!opened) return fail(opened.error());
    git_repository* repo = opened->get();
    // From the fetch to the push (or the base put back): another merge into
    // this base waits, and then merges onto this one.
    const auto turn = environment::wait_for_branch_turn(repo, base_branch, stop);
    if (!turn) return fail(environment::closing_error(work, "Merge again"));
    const bool has_origin = environment::has_origin_remote(repo);
    if (has_origin) {
      // Without a fresh view of origin the checks below would judge old refs.
      // Outside the session's push turn: an origin slow to answer must not
      // hold the session's other pushes for the whole fetch.
      if (auto fetched = environment::fetch_all_remotes(repo, *tokens); !fetched) {
        if (environment::stopped_by(limits, stop)) return fail(environment::closing_error(work, "Merge again"));
        return fail(fetched.error());
      }
    }
    const auto bases =
        environment::project_base_branch_candidates(session_registry::project_protected_branches(repo_path));
    if (auto synced = environment::sync_local_branches_with_remote(repo, bases); !synced) return fail(synced.error());
    if (!environment::local_branch_exists(repo, base_branch)) {
      if (auto created = environment::create_local_branch_from_remote(repo, base_branch); !created) {
        return fail(AppError::git(fmt::format("Base branch '{}' not found locally or in remote: {}", base_branch,
                                              created.error().display())));
      }
    }
    // The push below takes the whole local base: one with commits origin
    // lacks (the user's own, not pushed) is refused before anything merges,
    // as a promotion refuses it.
    if (has_origin) {
      if (auto matches = environment::ensure_branch_matches_origin(repo, base_branch); !matches) {
        return fail(matches.error());
      }
    }
    // The session's branch is checked against what it published, merged and
    // deleted on origin: no publish of it runs in between, whose checkpoint
    // the deletion would take away unmerged. Everything the check reads is
    // read in the turn: a publish since the fetch moved the published ref
    // and origin's tracking ref together in its own turn, and the deletion
    // goes only while origin still holds what was merged.
    const auto session_turn =
        substrate::publish::wait_for_push_turn(repo, session_registry::session_short_id(session->id));
    if (!session_turn) return fail(environment::closing_error(work, "Merge again"));
    const auto published = environment::resolve_ref_oid(repo, published_ref);
    if (!published) {
      return fail(AppError::invalid_operation(
          fmt::format("Nothing to merge: '{}' has no published checkpoint. Publish first, then merge.", branch)));
    }
    if (has_origin) {
      if (auto remote = environment::resolve_ref_oid(repo, "refs/remotes/origin/" + branch);
          remote && environment::oid_hex(*remote) != environment::oid_hex(*published)) {
        return fail(AppError::invalid_operation(fmt::format(
            "Remote branch '{}' no longer matches its published checkpoint. Publish again before merging.", branch)));
      }
    }
    std::optional<std::string> message;
    const bool squashing = squash == true;
    if (squashing) {
      const std::string trimmed(text::trim_white_space(squash_message.value_or("")));
      if (trimmed.empty()) {
        return fail(AppError::invalid_operation("Enter a commit message before creating the squash merge."));
      }
      message = trimmed;
    }
    // Moving the base under a work tree that has it checked out would leave
    // that tree's index behind: its next commit would undo the merge.
    if (auto holder = environment::work_tree_with_branch(repo, base_branch)) {
      return fail(AppError::git(fmt::format(
          "Base branch '{}' is checked out in the work tree at {}: switch that work tree to another branch first",
          base_branch, holder->string())));
    }
    const auto base_before = environment::resolve_ref_oid(repo, "refs/heads/" + base_branch);
    // Only a squash lands as a tree alone: a merge is there only when the
    // base holds the published commit itself, which the merge finds.
    const bool already_there = squashing && base_before && base_holds_tree_of(repo, *base_before, *published);
    if (already_there) {
      outcome.commit_id = environment::oid_hex(*base_before);
    } else {
      auto tip = environment::merge_into_target_branch(repo, published_ref, branch, base_branch, squashing, message);
      if (!tip) return fail(tip.error());
      outcome.commit_id = *tip;
    }
    if (has_origin) {
      // Forward only: a base that moved on origin since the fetch is refused
      // and keeps what someone else pushed. A push cut by the limits may have
      // handed its pack over already, and origin may then hold the merge
      // (the next merge's fetch finds it there).
      const environment::RemoteDeadline push_limits(environment::kNoRemoteTotalLimit, stop);
      if (auto pushed = environment::push_branch(repo, base_branch, *tokens, environment::PushMode::fast_forward);
          !pushed) {
        // Put back only from the merge written here: a base moved on since
        // keeps that work, and the user is told where.
        std::optional<std::string> left;
        if (base_before && !already_there) {
          git_oid written{};
          if (git_oid_fromstr(&written, outcome.commit_id->c_str()) == 0) {
            left = environment::put_local_branch_back(repo, base_branch, *base_before,
                                                      "merge to parent: push refused, base restored", written);
          } else {
            left = *outcome.commit_id;
          }
        }
        const std::string local = environment::put_back_text(base_branch, left);
        if (environment::stopped_by(push_limits, stop)) {
          return fail(environment::closing_error(
              work, fmt::format("{}, but origin may already hold the merge, which a new merge finds; merge again",
                                environment::put_back_text(base_branch, left, true))));
        }
        if (push_limits.cut()) {
          return fail(AppError::git(
              fmt::format("The merge may not have reached origin, and {}: {}. Merge again; a merge origin already "
                          "holds is found then.",
                          local, pushed.error().display())));
        }
        return fail(AppError::git(
            fmt::format("The merge was not pushed, and {}: {}", local, pushed.error().display())));
      }
      // A record stored before the branch rules held may name a protected
      // branch: the merge stands, and that branch stays on origin.
      auto deletable = branch.empty() ? Result<void>{}
                                      : projects::require_publishable_branch(
                                            state, session->id, session_registry::validate_session_branch_name);
      if (!deletable) {
        outcome.warnings.push_back(fmt::format("The session was merged, but its branch '{}' was kept on origin: {}",
                                               branch, deletable.error().display()));
      } else if (!branch.empty()) {
        // Only while origin holds what was merged: a push to the branch since
        // the fetch is kept, not deleted unmerged.
        const environment::RemoteDeadline delete_limits(environment::kNoRemoteTotalLimit, stop);
        const std::string branch_ref = "refs/heads/" + branch;
        auto deleted = substrate::publish::push_to_origin_expecting(
            repo, {":" + branch_ref}, *tokens, {{branch_ref, environment::oid_hex(*published)}});
        if (!deleted) {
          const std::string why = environment::stopped_by(delete_limits, stop)
                                      ? std::string(environment::closing_reason())
                                      : substrate::publish::publish_failure_text(deleted.error(), branch);
          log()->warn("merge_to_parent: failed to delete remote branch {} after merge: {}", branch, why);
          outcome.warnings.push_back(
              fmt::format("The session was merged, but its branch '{}' was not deleted on origin: {}", branch, why));
        } else if (*deleted && !(*deleted)->empty()) {
          log()->warn("merge_to_parent: kept remote branch {}: origin holds {}, not the merged {}", branch, **deleted,
                      environment::oid_hex(*published));
          outcome.warnings.push_back(fmt::format(
              "The session was merged, but its branch '{}' was kept on origin: it holds commit {}, which the merge "
              "did not take in.",
              branch, (*deleted)->substr(0, 12)));
        }
      }
    }
    if (auto synced = environment::sync_hidden_base_ref(repo, {base_branch}); !synced) {
      log()->warn("merge_to_parent: failed to sync hidden base ref for {} after merge: {}; the base advance will run on "
                  "the next fetch instead",
                  base_branch, synced.error().display());
    }
  }
  if (auto recorded = record_merged(state, session->id); !recorded) return fail(recorded.error());
  return outcome;
}

}  // namespace quaverlin::pull_request_commands

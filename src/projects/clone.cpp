#include "projects/clone.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "db/forge_tokens.hpp"
#include "environment/credentials.hpp"
#include "environment/git_library.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/projects.hpp"
#include "logging/logger.hpp"
#include "projects/clone_errors.hpp"
#include "projects/clone_transfer.hpp"
#include "projects/clone_url.hpp"
#include "projects/folder_overlap.hpp"
#include "projects/folder_registration.hpp"
#include "projects/forge_account.hpp"
#include "projects/initial_commit.hpp"
#include "projects/logs_exclude.hpp"
#include "projects/project_at_folder.hpp"
#include "projects/url_redaction.hpp"
#include "settings/repositories.hpp"

namespace quaverlin::projects {

namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger(kProjectLogTarget); }

void emit_progress(app::AppState& state, std::string stage, std::uint32_t percent) {
  events::emit_event(state.events(), events::names::clone_progress,
                     events::payloads::CloneProgressPayload{std::move(stage), percent});
}

// One folder name: refuses what could leave the clone folder.

struct Account {
  environment::ForgeTokenLookup tokens;
  std::optional<std::string> forge_type;
  bool bitbucket_oauth = false;
};

// Without an account row the clone goes on without credentials; an OAuth
// account whose renewal fails stops it (its stored token is expired).
Result<Account> clone_account(app::AppState& state, const std::optional<std::string>& token_id) {
  if (!token_id) return Account{};
  auto found = find_forge_account(state, *token_id, RenewalFailure::fail);
  if (!found) return fail(found.error());
  if (!*found) return Account{};
  const auto& account = **found;
  Account out;
  out.forge_type = account.row.forge_type;
  out.bitbucket_oauth = git_credentials_from_forge_token(account.row).bitbucket_oauth;
  out.tokens = account.push_tokens();
  return out;
}

Result<db::Project> insert_cloned_row(app::AppState& state, const CloneRequest& request, const fs::path& target) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  // A token written into the URL stays in the repository's origin, where
  // the transfers read it; the row is shown to every client.
  db::CreateProject row{request.repo_name, target.string(), std::nullopt, std::nullopt, std::string("cloned"),
                        url_without_userinfo(request.clone_url), std::nullopt};
  auto inserted = db::insert_project_row(*db, row);
  if (!inserted) return fail(inserted.error());
  db::Project project = std::move(*inserted);
  if (request.token_id) {
    if (auto set = db::set_project_forge_token(*db, project.id, *request.token_id); !set) {
      log()->debug("Could not link the project to its account: {}", set.error().display());
    }
    auto fetched = db::fetch_project(*db->pool, project.id);
    if (!fetched) return fail(fetched.error());
    project = std::move(*fetched);
  }
  events::emit_event(state.events(), events::names::projects_created, project);
  return project;
}

Result<db::Project> register_existing(app::AppState& state, const CloneRequest& request, const fs::path& target) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  // The row may spell the folder otherwise (through a link, a clone folder
  // setting since changed): it is the same folder all the same.
  auto registered = find_project_at_folder(*db->pool, target);
  if (!registered) return fail(registered.error());
  if (*registered) {
    const db::Project& project = **registered;
    if (auto same = check_same_clone_url(target, project.clone_url, request.clone_url); !same) {
      return fail(same.error());
    }
    if (!request.token_id || project.forge_token_id) return project;
    (void)db::set_project_forge_token(*db, project.id, *request.token_id);
    auto fetched = db::fetch_project(*db->pool, project.id);
    if (!fetched) return fail(fetched.error());
    events::emit_event(state.events(), events::names::projects_updated, *fetched);
    return fetched;
  }
  std::optional<std::string> origin;
  if (auto repo = environment::open_repository(target)) origin = environment::get_origin_url(repo->get());
  if (auto same = check_same_clone_url(target, origin, request.clone_url); !same) return fail(same.error());
  ensure_zorv_logs_excluded(target);
  return insert_cloned_row(state, request, target);
}

// A clone's result, and what cut it when the limits or the program's stop
// ended it; whether the user cancelled it.
struct CloneAttempt {
  Result<void> cloned;
  std::optional<std::string> cut;
  bool stopping = false;
  bool cancelled = false;
};

// A project may be large, so no total limit; a silent remote, the
// program's stop or the user's Cancel (the transfer's `cancel`) ends the
// clone. The last two end one over the network at once, however long the
// remote has been silent, and one from a folder on this machine at its next
// progress report.
CloneAttempt clone_within_limits(app::AppState& state, const CloneTransfer& transfer) {
  const std::stop_token program = state.runtime().stop_token();
  const std::stop_token& cancel = transfer.cancel;
  std::stop_source either;
  const std::stop_callback on_program(program, [&either] { either.request_stop(); });
  const std::stop_callback on_cancel(cancel, [&either] { either.request_stop(); });
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, either.get_token());
  // The progress reports ask the same two, so that a clone from a folder
  // here, which has no socket to end, stops at the program's stop too.
  CloneTransfer asked = transfer;
  asked.cancel = either.get_token();
  CloneAttempt attempt{clone_bare_into_place(asked), std::nullopt, false, false};
  attempt.cancelled = cancel.stop_requested();
  if (!attempt.cloned) {
    attempt.cut = limits.cut();
    // With no cut at all, the progress reports ended a clone from a folder
    // here: at the program's stop that is the stop's doing too.
    attempt.stopping = environment::stopped_by(limits, program) || (!attempt.cut && program.stop_requested());
  }
  return attempt;
}

// The failure of a clone the limits or the stop cut, in words.
AppError cut_clone_error(const CloneAttempt& attempt) {
  if (attempt.stopping) return environment::closing_error("Clone", "Clone again");
  return AppError::user_message(
      fmt::format("Clone failed: {}. Check the network connection, then clone again.", *attempt.cut));
}

}  // namespace

Result<void> check_same_clone_url(const fs::path& folder, const std::optional<std::string>& held,
                                  std::string_view wanted, std::string_view refused) {
  // Another URL can map to the same folder (another host, another local
  // folder with the same last two names): its repository is not this one.
  if (!held || same_repository_url(*held, wanted)) return {};
  const std::string held_shown = url_without_userinfo(*held);
  const std::string wanted_shown = url_without_userinfo(wanted);
  const std::string start = std::string(refused) + ": the folder " + folder.string() +
                            " already holds the repository of " + held_shown;
  const auto held_parts = parse_clone_url(*held);
  const auto wanted_parts = parse_clone_url(wanted);
  if (held_parts && wanted_parts && !held_parts->host.empty() && !wanted_parts->host.empty() &&
      host_name(held_parts->host) != host_name(wanted_parts->host)) {
    // The folders name no host: one owner and name on two hosts is one folder.
    return fail(AppError::user_message(start + " on " + host_name(held_parts->host) + ", and " + wanted_shown +
                                       " on " + host_name(wanted_parts->host) +
                                       " would take the same folder: a repository of the same owner and name on "
                                       "another host cannot be a second project; delete that project first"));
  }
  return fail(AppError::user_message(start + ", not of " + wanted_shown +
                                     ": delete that project first, or use its URL"));
}

Result<void> check_local_origin_is_bare(std::string_view clone_url, std::string_view refused,
                                        std::string_view then) {
  const auto local = local_clone_folder(clone_url);
  if (!local) return {};
  auto repo = environment::open_repository(*local);
  // What does not open is the transfer's to report.
  if (!repo || git_repository_is_bare(repo->get())) return {};
  // The library takes no push into a repository with a work tree, and
  // every publish, tag and configuration sync pushes to origin.
  const char* workdir = git_repository_workdir(repo->get());
  fs::path top = workdir != nullptr ? fs::path(workdir) : *local;
  if (top.filename().empty()) top = top.parent_path();
  const std::string bare = top.string() + ".git";
  return fail(AppError::user_message(
      std::string(refused) + ": " + local->string() + " is a working folder (a checkout with its files), and " +
      "no push into one is taken, so it cannot be a project's origin: origin must be a bare repository. Make one " +
      "with `git clone --bare " + top.string() + " " + bare + "`" + std::string(then)));
}

Result<void> check_folder_name(std::string_view what, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail(AppError::invalid_operation(std::string(what) + " must be a plain folder name, not '" +
                                            std::string(name) + "'"));
  }
  return {};
}

CloneCancels::Running::Running(CloneCancels& all, std::optional<std::string> id) : all_(all), id_(std::move(id)) {
  std::lock_guard held(all_.mutex_);
  if (id_) {
    auto& early = all_.cancelled_early_;
    if (const auto found = std::find(early.begin(), early.end(), *id_); found != early.end()) {
      early.erase(found);
      stop_.request_stop();
    }
  }
  all_.running_.push_back(this);
}

CloneCancels::Running::~Running() {
  std::lock_guard held(all_.mutex_);
  std::erase(all_.running_, this);
}

void CloneCancels::request(const std::optional<std::string>& id) {
  // A client names its clones with ids it makes up: a few remembered for
  // clones not begun yet is plenty.
  constexpr std::size_t kEarlyCancelsKept = 16;
  std::lock_guard held(mutex_);
  bool found = false;
  for (auto* running : running_) {
    if (id && running->id_ != id) continue;
    running->stop_.request_stop();
    found = true;
  }
  if (!id || found) return;
  if (cancelled_early_.size() >= kEarlyCancelsKept) cancelled_early_.erase(cancelled_early_.begin());
  cancelled_early_.push_back(*id);
}

CloneCancels& clone_cancels() {
  static CloneCancels cancels;
  return cancels;
}

fs::path project_repository_root(app::AppState& state) {
  return settings::clone_directory_path(state.settings()->current().repositories.clone_directory);
}

Result<fs::path> project_repository_folder(app::AppState& state, std::string_view clone_url) {
  auto folder = resolve_project_repo_path(project_repository_root(state), clone_url);
  if (!folder) {
    return fail(AppError::user_message(
        "Cannot use the clone URL " + url_without_userinfo(std::string(clone_url)) +
        ": it must name an owner and a repository (https://host/owner/repo, git@host:owner/repo, "
        "file:///folder/owner/repo or /folder/owner/repo)"));
  }
  return *folder;
}

Result<CreatedFolders> create_parent_folders(const fs::path& target) {
  CreatedFolders created;
  for (fs::path folder = target.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder, ec))) break;
    created.folders.push_back(folder);
    if (folder == folder.parent_path()) break;
  }
  std::error_code ec;
  if (fs::create_directories(target.parent_path(), ec); ec) {
    created.remove_empty();
    return fail(AppError::internal("Failed to create directory " + target.parent_path().string() + ": " + ec.message()));
  }
  return created;
}

void CreatedFolders::remove_empty() const {
  // Deepest first; remove() leaves a folder that is not empty.
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::remove(folder, ec);
  }
}

Result<db::Project> clone_repository(app::AppState& state, const CloneRequest& asked) {
  // Cancellable from here on: the steps before the transfer may take long
  // (an account's renewal goes over the network).
  const CloneCancels::Running running(clone_cancels(), asked.clone_id);
  const std::stop_token cancel = running.token();
  // A repository that needs sign-in is cloned with the host's account when
  // the user connected exactly one for it and named none.
  CloneRequest request = asked;
  if (!request.token_id) {
    auto sole = sole_account_for_url(state, request.clone_url);
    if (!sole) return fail(sole.error());
    request.token_id = std::move(*sole);
  }
  // An address that names no repository is what the user hears about first.
  auto resolved = project_repository_folder(state, request.clone_url);
  if (!resolved) return fail(resolved.error());
  if (auto ok = check_folder_name("Owner", request.owner); !ok) return fail(ok.error());
  if (auto ok = check_folder_name("Repository name", request.repo_name); !ok) return fail(ok.error());
  if (auto bare = check_local_origin_is_bare(request.clone_url, "Clone failed", " and clone that one"); !bare) {
    return fail(bare.error());
  }
  const fs::path target = *resolved;
  // A project stored at the target is answered below; any other it would
  // share a folder with refuses it.
  if (auto free = check_folder_overlap(state, target, FolderOverlapOptions{std::nullopt, true}); !free) {
    if (free.error().code() != error::ErrorCode::invalid_operation) return fail(free.error());
    // Worded as every refused clone is ("Clone failed: the folder ...").
    std::string said = free.error().text();
    said.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(said.front())));
    return fail(AppError::user_message("Clone failed: " + said));
  }

  // From the look at the folder to the row's insert no other clone or
  // import registers it; the Cancel and the program's stop end the wait.
  std::stop_source either;
  const std::stop_callback on_program(state.runtime().stop_token(), [&either] { either.request_stop(); });
  const std::stop_callback on_cancel(cancel, [&either] { either.request_stop(); });
  const auto turn = wait_for_folder_registration(target, either.get_token());
  if (!turn) {
    if (cancel.stop_requested()) return fail(AppError::internal("Clone cancelled"));
    return fail(environment::closing_error("Clone", "Clone again"));
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    if (!environment::open_repository(target)) {
      return fail(clone_folder_taken_error(target.string()));
    }
    return register_existing(state, request, target);
  }
  auto created = create_parent_folders(target);
  if (!created) return fail(created.error());
  emit_progress(state, "cloning", 0);
  auto account = clone_account(state, request.token_id);
  if (!account) {
    created->remove_empty();
    return fail(account.error());
  }

  if (cancel.stop_requested()) {
    created->remove_empty();
    log()->info("Clone of {} cancelled before its transfer", url_without_userinfo(request.clone_url));
    return fail(AppError::internal("Clone cancelled"));
  }
  CloneTransfer transfer{request.clone_url, target, account->tokens, account->forge_type, cancel,
                         [&state](std::uint32_t percent) { emit_progress(state, "downloading", percent); }};
  const CloneAttempt attempt = clone_within_limits(state, transfer);
  const Result<void>& cloned = attempt.cloned;
  if (!cloned) created->remove_empty();

  if (attempt.cancelled) {
    if (cloned) fs::remove_all(target, ec);
    created->remove_empty();
    log()->info("Clone cancelled, cleaned up {}", target.string());
    return fail(AppError::internal("Clone cancelled"));
  }
  if (!cloned && (attempt.cut || attempt.stopping)) {
    log()->warn("Clone of {} cut{}: {}", url_without_userinfo(request.clone_url),
                attempt.stopping ? " by the program's stop" : "", attempt.cut.value_or("stopped"));
    return fail(cut_clone_error(attempt));
  }
  if (!cloned) {
    const std::string error_text = cloned.error().library_text();
    // The library's text may quote the URL, user information included.
    log()->error("Clone of {} failed: {} (class {}, code {})", url_without_userinfo(request.clone_url),
                 environment::redact_url_credentials(error_text), cloned.error().git2_class(),
                 cloned.error().git2_code());
    return fail(clone_failure_error(cloned.error(), request.clone_url,
                                    CloneAccountKind{account->forge_type, account->bitbucket_oauth,
                                                     request.token_id.has_value() && account->forge_type.has_value(),
                                                     request.token_id ? 0 : accounts_for_url(state, request.clone_url)}));
  }
  if (auto repository = environment::open_repository(target)) {
    git_config* raw_config = nullptr;
    if (git_repository_config(&raw_config, repository->get()) == 0) {
      environment::GitPtr<git_config> config(raw_config);
      (void)git_config_set_bool(config.get(), "core.longpaths", 1);
    }
  }
  emit_progress(state, "complete", 100);
  ensure_repo_has_initial_commit(target, account->tokens, state.runtime().stop_token());
  return insert_cloned_row(state, request, target);
}

}  // namespace quaverlin::projects

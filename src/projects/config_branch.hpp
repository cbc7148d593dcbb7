#pragma once
// The project configuration on the configuration branch "quaverlin/config":
// reading it (with origin's copy when asked) and saving it as one commit.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <git2.h>

#include "environment/credentials.hpp"
#include "error/app_error.hpp"
#include "project_config/project_config.hpp"

namespace quaverlin::projects {

inline constexpr std::string_view kConfigBranch = "quaverlin/config";
inline constexpr std::string_view kConfigRef = "refs/heads/quaverlin/config";
inline constexpr std::string_view kOriginConfigRef = "refs/remotes/origin/quaverlin/config";
inline constexpr std::string_view kConfigFile = ".zorv/project.yaml";
// The largest configuration document read, from the branch or the folder:
// the reader of the document refuses a larger one anyway.
inline constexpr std::size_t kConfigDocumentLimit = project_config::kMaxProjectConfigBytes;

// How the local configuration branch stands against origin's.
enum class ConfigBranchState { no_origin_copy, same, local_ahead, local_behind, diverged, local_missing };

struct ConfigBranchRead {
  std::optional<std::string> bytes;
  ConfigBranchState state = ConfigBranchState::no_origin_copy;
  // The commit the bytes were read from (none without bytes).
  std::optional<git_oid> commit;
  // The read moved the local branch forward to origin's tip and the
  // document changed with it: another device's configuration came in. The
  // caller runs what follows from that (take_in_origin_config,
  // config_sync_job.hpp); nobody else learns of it, since the branches are
  // in step from now on.
  bool advanced = false;
};

// The file's bytes. Without `sync_with_origin` only the local branch is read.
// With it, a local branch that is behind origin's (or missing) is
// fast-forwarded to it first (`advanced` says whether that brought a new
// document); a local branch that is ahead or has diverged is kept as it is
// and read: local configuration commits are never discarded.
// Never fails: a read error counts as no file. The caller holds the
// configuration branch's turn (environment/branch_turn.hpp, kConfigBranch)
// when it syncs.
ConfigBranchRead read_config_branch_file(git_repository* repo, bool sync_with_origin);

// Why a save over a configuration branch that shares no commit with origin's
// (each began on its own) is refused: it would put its document in the
// place of origin's whole, a teammate's commands and settings lost.
inline constexpr std::string_view kUnrelatedConfigHistories =
    "The configuration branch has no history in common with origin's: a save here would replace origin's "
    "configuration with this one, so nothing is saved over it";

// The revision a configuration read answers when the branch held no
// document; a save that sends it back is read at the null id.
inline constexpr std::string_view kNoConfigRevision = "none";
// Why a save of a document read when there was none is refused once the
// branch holds one.
inline constexpr std::string_view kConfigCreatedMeanwhile =
    "The project configuration was created meanwhile, since this one was read: read it again, then save.";

// Why a save is refused when another device changed the configuration, since
// the saved one was read, in the same place as the save does: joined, one of
// the two edits would be lost unseen.
inline constexpr std::string_view kConfigChangedMeanwhile =
    "The project configuration was changed on another device meanwhile, in the same place as this save: nothing "
    "was saved. Read it again (close and open the form), then save.";

// Whether the local configuration branch and origin's copy both exist and
// share no commit.
bool config_histories_unrelated(git_repository* repo);

// Moves the local configuration branch from `from` (none: there is no local
// branch) to `to`, only while it still holds `from`: a commit made on it
// meanwhile is never dropped. False when it moved, or the write failed.
bool fast_forward_config_branch(git_repository* repo, const std::optional<git_oid>& from, const git_oid& to);

// The configuration of the project at `project_path`: the working folder's
// `.zorv/project.yaml` when anything stands there (a file that cannot be
// read, "Failed to read project config: {}", or parsed, "Failed to parse
// project config: {}", is a config error), else the file on the local
// configuration branch, else nothing (a branch copy that does not parse
// counts as none). Read through the kept copy (kept_project_config.hpp).
Result<std::optional<project_config::ProjectConfig>> load_project_config(const std::filesystem::path& project_path);
// As load_project_config, with the default configuration when there is none.
Result<project_config::ProjectConfig> load_project_config_or_default(const std::filesystem::path& project_path);

struct ConfigSaveResult {
  bool committed = false;  // false: the branch already held this document
  bool pushed = false;
  std::optional<std::string> push_error;  // a push origin refused, reported
  // Set when origin's edits were joined in: the configuration written, which
  // is no longer the one given.
  std::optional<project_config::ProjectConfig> joined;
};

// Writes `config` as `.zorv/project.yaml` in one commit on the configuration
// branch (nothing when the branch already holds the same text). With an
// origin, the branch is first fetched: a local branch behind origin's is
// fast-forwarded, a diverged one is joined by a commit with both tips as
// parents that keeps origin's edits to the document, so the push that follows
// is a fast-forward and never forced. The two documents are joined line by
// line, else record by record (config_join.hpp); where both changed the same
// value or entry differently the save is refused (invalid operation,
// kConfigChangedMeanwhile), nothing committed.
// One that shares no commit with origin's is refused (invalid operation,
// kUnrelatedConfigHistories), nothing committed.
// `read_at` is the commit `config` was read from, when the caller knows it:
// edits made on the branch since (another device's, taken in since) are kept
// the same way (and refused the same way where both changed one place).
// Without it the document is written as it is. The null id
// says it was read when the branch held no document: one found there now
// (a teammate's, come since) is never replaced by it, the save is refused
// (invalid operation, kConfigCreatedMeanwhile).
// `stop` (the program's) ends the fetch and the push early, like a silent
// origin: the commit stays here for the next save or sync to push. The save
// takes the configuration branch's turn for all of it.
// `local_only` (the account's credentials could not be had) neither fetches
// nor pushes: the save works on what this repository holds of origin's
// branch, and its commit waits here for the next save or sync to push.
enum class ConfigSaveRemote { fetch_and_push, local_only };
Result<ConfigSaveResult> save_config_to_branch(const std::filesystem::path& repository,
                                               const project_config::ProjectConfig& config, const std::string& message,
                                               const environment::ForgeTokenLookup& tokens, std::stop_token stop,
                                               const std::optional<git_oid>& read_at = std::nullopt,
                                               ConfigSaveRemote remote = ConfigSaveRemote::fetch_and_push);

}  // namespace quaverlin::projects

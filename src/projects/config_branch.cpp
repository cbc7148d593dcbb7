#include "projects/config_branch.hpp"

#include <expected>
#include <vector>

#include "environment/branch_turn.hpp"
#include "environment/fetch.hpp"
#include "environment/git_library.hpp"
#include "environment/push.hpp"
#include "environment/ref_updates.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "projects/config_join.hpp"
#include "projects/import_config.hpp"
#include "projects/initial_commit.hpp"
#include "projects/kept_project_config.hpp"
#include "projects/saved_config_text.hpp"

#include <fmt/format.h>

namespace quaverlin::projects {

namespace {

auto log() { return logging::logger(kProjectLogTarget); }

std::optional<std::string> blob_at(git_repository* repo, std::string_view ref) {
  auto read = environment::read_blob_at_revision(repo, std::string(ref), std::string(kConfigFile), kConfigDocumentLimit);
  if (!read) return std::nullopt;
  return std::move(*read);
}

struct Tips {
  std::optional<git_oid> local;
  std::optional<git_oid> remote;
  ConfigBranchState state = ConfigBranchState::no_origin_copy;
};

Tips compare_tips(git_repository* repo) {
  Tips tips{environment::resolve_ref_oid(repo, std::string(kConfigRef)),
            environment::resolve_ref_oid(repo, std::string(kOriginConfigRef))};
  if (!tips.remote) return tips;
  if (!tips.local) {
    tips.state = ConfigBranchState::local_missing;
  } else if (git_oid_equal(&*tips.local, &*tips.remote)) {
    tips.state = ConfigBranchState::same;
  } else {
    std::size_t ahead = 0, behind = 0;
    if (git_graph_ahead_behind(&ahead, &behind, repo, &*tips.local, &*tips.remote) != 0) {
      tips.state = ConfigBranchState::diverged;
    } else if (ahead > 0 && behind == 0) {
      tips.state = ConfigBranchState::local_ahead;
    } else if (ahead == 0) {
      tips.state = ConfigBranchState::local_behind;
    } else {
      tips.state = ConfigBranchState::diverged;
    }
  }
  return tips;
}

Result<environment::GitPtr<git_tree>> empty_tree(git_repository* repo) {
  git_treebuilder* raw_builder = nullptr;
  if (int rc = git_treebuilder_new(&raw_builder, repo, nullptr); rc != 0) return fail(environment::git2_error(rc));
  environment::GitPtr<git_treebuilder> builder(raw_builder);
  git_oid id;
  if (int rc = git_treebuilder_write(&id, builder.get()); rc != 0) return fail(environment::git2_error(rc));
  git_tree* tree = nullptr;
  if (int rc = git_tree_lookup(&tree, repo, &id); rc != 0) return fail(environment::git2_error(rc));
  return environment::GitPtr<git_tree>(tree);
}

Result<environment::GitPtr<git_commit>> lookup_commit(git_repository* repo, const git_oid& id) {
  git_commit* raw = nullptr;
  if (int rc = git_commit_lookup(&raw, repo, &id); rc != 0) return fail(environment::git2_error(rc));
  return environment::GitPtr<git_commit>(raw);
}

std::optional<std::string> blob_at_commit(git_repository* repo, const git_oid& commit) {
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, &commit);
  return blob_at(repo, hex);
}

// The two edits joined record by record (config_join.hpp), as the text
// written; none when a document does not read or both changed one place.
std::optional<std::string> joined_records(const std::string& base, const std::string& theirs,
                                          const std::string& ours) {
  auto base_config = project_config::decode_project_config(base);
  auto theirs_config = project_config::decode_project_config(theirs);
  auto ours_config = project_config::decode_project_config(ours);
  if (!base_config || !theirs_config || !ours_config) return std::nullopt;
  auto joined = join_project_configs(*base_config, *theirs_config, *ours_config);
  if (!joined) return std::nullopt;
  return project_config_text_for_saving(*joined);
}

// The document a save writes over edits made on the branch since `base`
// (those of `theirs`): they are kept, line by line, else (both touched the
// same lines: added a command each at the end of the list, say) record by
// record. Where both changed the same value or entry differently nothing
// tells which edit is meant: the save is refused (kConfigChangedMeanwhile)
// rather than dropping the other device's edit unseen.
Result<std::string> joined_document(git_repository* repo, const std::string& base, const git_oid& theirs_commit,
                                    const std::string& ours) {
  auto theirs = blob_at_commit(repo, theirs_commit);
  if (!theirs || *theirs == ours || base == *theirs) return ours;
  git_merge_file_input base_in = GIT_MERGE_FILE_INPUT_INIT, ours_in = GIT_MERGE_FILE_INPUT_INIT,
                       theirs_in = GIT_MERGE_FILE_INPUT_INIT;
  base_in.ptr = base.data();
  base_in.size = base.size();
  ours_in.ptr = ours.data();
  ours_in.size = ours.size();
  theirs_in.ptr = theirs->data();
  theirs_in.size = theirs->size();
  git_merge_file_options options = GIT_MERGE_FILE_OPTIONS_INIT;
  git_merge_file_result merged{};
  if (int rc = git_merge_file(&merged, &base_in, &ours_in, &theirs_in, &options); rc != 0) {
    log()->warn("Could not join origin's configuration edits: {}", environment::git2_error_text(rc));
    return fail(environment::git2_error(rc));
  }
  const bool clean = merged.automergeable != 0;
  std::string text(merged.ptr == nullptr ? "" : merged.ptr, merged.len);
  git_merge_file_result_free(&merged);
  if (clean && project_config::decode_project_config(text)) return text;
  if (auto joined = joined_records(base, *theirs, ours)) return std::move(*joined);
  log()->info("The configuration being saved and origin's edits since its read change the same place");
  return fail(AppError::invalid_operation(std::string(kConfigChangedMeanwhile)));
}

// Over a branch that diverged from origin's: origin's edits since the two
// last met. Without a common ancestor nothing tells origin's edits from what
// it began with, and the saved document would take the place of origin's
// whole: refused then (kUnrelatedConfigHistories).
Result<std::string> joined_with_origin(git_repository* repo, const git_oid& local, const git_oid& remote,
                                       const std::string& ours) {
  git_oid base_id;
  if (git_merge_base(&base_id, repo, &local, &remote) != 0) {
    return fail(AppError::invalid_operation(std::string(kUnrelatedConfigHistories)));
  }
  return joined_document(repo, blob_at_commit(repo, base_id).value_or(std::string()), remote, ours);
}

// Whether `commit` is what an import of earlier versions began the branch
// with when it asked nothing: a root commit of its own holding the default
// document, made by this program, never by a save of the user's.
bool unasked_import_root(git_repository* repo, const git_oid& commit) {
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &commit) != 0) {
    git_error_clear();
    return false;
  }
  const environment::GitPtr<git_commit> found(raw);
  if (git_commit_parentcount(found.get()) != 0) return false;
  std::string_view message = git_commit_message(found.get()) ? git_commit_message(found.get()) : "";
  while (message.ends_with('\n')) message.remove_suffix(1);
  if (message != kImportConfigMessage) return false;
  return blob_at_commit(repo, commit) == project_config_text_for_saving(project_config::make_default_project_config());
}

}  // namespace

bool fast_forward_config_branch(git_repository* repo, const std::optional<git_oid>& from, const git_oid& to) {
  const std::string ref(kConfigRef);
  const char* message = "quaverlin: fast-forward configuration branch";
  const int rc = from ? environment::move_reference(repo, ref, to, *from, message)
                      : environment::create_reference(repo, ref, to, message);
  if (rc != 0) log()->warn("Could not fast-forward {}: {}", kConfigRef, environment::git2_error_text(rc));
  return rc == 0;
}

bool config_histories_unrelated(git_repository* repo) {
  const auto local = environment::resolve_ref_oid(repo, std::string(kConfigRef));
  const auto remote = environment::resolve_ref_oid(repo, std::string(kOriginConfigRef));
  if (!local || !remote) return false;
  git_oid base_id;
  return git_merge_base(&base_id, repo, &*local, &*remote) == GIT_ENOTFOUND;
}

ConfigBranchRead read_config_branch_file(git_repository* repo, bool sync_with_origin) {
  // Read by commit id: the bytes are those of the commit answered.
  const auto read = [repo](const std::optional<git_oid>& commit, ConfigBranchState state) {
    ConfigBranchRead out{std::nullopt, state, std::nullopt};
    if (commit) out.bytes = blob_at_commit(repo, *commit);
    if (out.bytes) out.commit = commit;
    return out;
  };
  if (!sync_with_origin) {
    return read(environment::resolve_ref_oid(repo, std::string(kConfigRef)), ConfigBranchState::no_origin_copy);
  }
  const Tips tips = compare_tips(repo);
  switch (tips.state) {
    case ConfigBranchState::local_missing:
    case ConfigBranchState::local_behind: {
      // Origin's commit without the file would take the local file away:
      // the branch then stays where it is.
      auto remote = read(tips.remote, tips.state);
      if (!remote.bytes) return read(tips.local, tips.state);
      remote.advanced = fast_forward_config_branch(repo, tips.local, *tips.remote) &&
                        (!tips.local || blob_at_commit(repo, *tips.local) != remote.bytes);
      return remote;
    }
    case ConfigBranchState::local_ahead: {
      // Local edits origin lacks win; without a local file origin's copy is read.
      auto local = read(tips.local, tips.state);
      if (!local.bytes) return read(tips.remote, tips.state);
      return local;
    }
    case ConfigBranchState::diverged: {
      // Origin's configuration is taken over a branch an earlier import
      // began on its own with nothing the user asked or saved.
      if (tips.local && tips.remote && config_histories_unrelated(repo) && unasked_import_root(repo, *tips.local)) {
        auto remote = read(tips.remote, ConfigBranchState::local_behind);
        if (remote.bytes && fast_forward_config_branch(repo, tips.local, *tips.remote)) {
          log()->info("The configuration branch an import began on its own follows origin's now");
          remote.advanced = blob_at_commit(repo, *tips.local) != remote.bytes;
          return remote;
        }
      }
      log()->warn("The configuration branch has diverged from origin's; reading the local one");
      return read(tips.local, tips.state);
    }
    default:
      return read(tips.local, tips.state);
  }
}

Result<std::optional<project_config::ProjectConfig>> load_project_config(const std::filesystem::path& project_path) {
  auto kept = read_kept_project_config(project_path);
  if (!kept) return fail(kept.error());
  if (!*kept) return std::optional<project_config::ProjectConfig>{};
  return std::optional<project_config::ProjectConfig>(**kept);
}

Result<project_config::ProjectConfig> load_project_config_or_default(const std::filesystem::path& project_path) {
  auto loaded = load_project_config(project_path);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return project_config::make_default_project_config();
  return std::move(**loaded);
}

Result<ConfigSaveResult> save_config_to_branch(const std::filesystem::path& repository,
                                               const project_config::ProjectConfig& config, const std::string& message,
                                               const environment::ForgeTokenLookup& tokens, std::stop_token stop,
                                               const std::optional<git_oid>& read_at_given, ConfigSaveRemote remote) {
  auto opened = environment::open_repository(repository);
  if (!opened) return fail(opened.error());
  git_repository* repo = opened->get();
  // The background sync and the other writers of the branch move it too:
  // between this save's read of the tips and its push, nobody else does.
  const auto turn = environment::wait_for_branch_turn(repo, kConfigBranch, stop);
  if (!turn) return fail(environment::closing_error("Saving the project configuration", "Save it again"));
  const bool has_origin = remote == ConfigSaveRemote::fetch_and_push && environment::has_origin_remote(repo);
  // The configuration branch is a few small files: a minute for its fetch
  // and push is plenty.
  const environment::RemoteDeadline limits(std::chrono::seconds(60), stop);
  if (has_origin) {
    if (auto fetched = environment::fetch_branch_from_origin(repo, std::string(kConfigBranch), tokens); !fetched) {
      log()->debug("Configuration branch not fetched from origin: {}", fetched.error().display());
    }
  }
  Tips tips = compare_tips(repo);
  if (tips.state == ConfigBranchState::local_missing || tips.state == ConfigBranchState::local_behind) {
    if (!fast_forward_config_branch(repo, tips.local, *tips.remote)) {
      return fail(AppError::git("Could not update the configuration branch"));
    }
    tips.local = tips.remote;
    tips.state = ConfigBranchState::same;
  }
  std::optional<git_oid> read_at = read_at_given;
  if (read_at && git_oid_is_zero(&*read_at)) {
    // Read when there was no document: one come since is not replaced by
    // what the form showed in its absence.
    const auto holds_document = [repo](const std::optional<git_oid>& tip) {
      return tip && blob_at_commit(repo, *tip).has_value();
    };
    if (holds_document(tips.local) || holds_document(tips.remote)) {
      return fail(AppError::invalid_operation(std::string(kConfigCreatedMeanwhile)));
    }
    read_at.reset();
  }
  // A document read at a commit this repository does not hold was read of
  // another project (a form that answered after the user moved on): written
  // here, it would replace this project's configuration whole.
  if (read_at && !lookup_commit(repo, *read_at)) {
    return fail(AppError::invalid_operation(
        "The configuration being saved was not read from this project's configuration branch: read it again, "
        "then save."));
  }
  const std::string given = project_config_text_for_saving(config);
  std::string text = given;
  // The branch moved on since the document was read (a sync or this save's
  // fetch took another device's edit in, or a commit of this device): those
  // edits stay. A base that holds no document joins nothing.
  if (read_at && tips.local && !git_oid_equal(&*read_at, &*tips.local)) {
    if (auto base = blob_at_commit(repo, *read_at)) {
      auto joined = joined_document(repo, *base, *tips.local, text);
      if (!joined) return fail(joined.error());
      text = std::move(*joined);
    }
  }
  if (tips.state == ConfigBranchState::diverged) {
    auto joined = joined_with_origin(repo, *tips.local, *tips.remote, text);
    if (!joined) return fail(joined.error());
    text = std::move(*joined);
  }
  ConfigSaveResult result;
  if (text != given) {
    if (auto decoded = project_config::decode_project_config(text)) result.joined = std::move(*decoded);
  }

  std::vector<environment::GitPtr<git_commit>> parents;
  if (tips.local) {
    auto tip = lookup_commit(repo, *tips.local);
    if (!tip) return fail(tip.error());
    parents.push_back(std::move(*tip));
  }
  const bool diverged = tips.state == ConfigBranchState::diverged;
  if (diverged) {
    auto theirs = lookup_commit(repo, *tips.remote);
    if (!theirs) return fail(theirs.error());
    parents.push_back(std::move(*theirs));
  }
  const bool unchanged = tips.local && !diverged && blob_at(repo, kConfigRef) == text;
  if (!unchanged) {
    environment::GitPtr<git_tree> base;
    if (!parents.empty()) {
      git_tree* raw = nullptr;
      if (int rc = git_commit_tree(&raw, parents.front().get()); rc != 0) return fail(environment::git2_error(rc));
      base.reset(raw);
    } else {
      auto empty = empty_tree(repo);
      if (!empty) return fail(empty.error());
      base = std::move(*empty);
    }
    git_oid blob_id;
    if (int rc = git_blob_create_from_buffer(&blob_id, repo, text.data(), text.size()); rc != 0) {
      return fail(environment::git2_error(rc));
    }
    git_tree_update update{};
    update.action = GIT_TREE_UPDATE_UPSERT;
    update.id = blob_id;
    update.filemode = GIT_FILEMODE_BLOB;
    const std::string path(kConfigFile);
    update.path = path.c_str();
    git_oid tree_id;
    if (int rc = git_tree_create_updated(&tree_id, repo, base.get(), 1, &update); rc != 0) {
      return fail(environment::git2_error(rc));
    }
    git_tree* raw_tree = nullptr;
    if (int rc = git_tree_lookup(&raw_tree, repo, &tree_id); rc != 0) return fail(environment::git2_error(rc));
    environment::GitPtr<git_tree> tree(raw_tree);
    auto signature = environment::commit_signature(repo);
    if (!signature) return fail(signature.error());
    std::vector<const git_commit*> parent_list;
    for (const auto& p : parents) parent_list.push_back(p.get());
    git_oid commit_id;
    const std::string ref(kConfigRef);
    if (int rc = git_commit_create(&commit_id, repo, ref.c_str(), signature->get(), signature->get(), nullptr,
                                   message.c_str(), tree.get(), parent_list.size(), parent_list.data());
        rc != 0) {
      return fail(environment::git2_error(rc));
    }
    result.committed = true;
  }
  forget_kept_project_config(repository);
  if (has_origin) {
    Tips now = compare_tips(repo);
    if (now.state == ConfigBranchState::local_ahead || now.state == ConfigBranchState::no_origin_copy) {
      if (auto pushed = environment::push_branch(repo, std::string(kConfigBranch), tokens,
                                                 environment::PushMode::fast_forward);
          pushed) {
        result.pushed = true;
      } else {
        result.push_error = environment::stopped_by(limits, stop)
                                ? fmt::format("the push stopped: {}", environment::closing_reason())
                                : pushed.error().display();
        log()->warn("Configuration branch not pushed: {}", *result.push_error);
      }
    }
  }
  return result;
}

}  // namespace quaverlin::projects

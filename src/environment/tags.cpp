#include "environment/tags.hpp"

#include <fmt/format.h>

#include "environment/branch_turn.hpp"
#include "environment/fetch_turn.hpp"
#include "environment/remote_callbacks.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

std::string tag_short_name(std::string_view ref_name) {
  std::string name = text::lossy_utf8(ref_name);
  while (name.starts_with("refs/tags/")) name.erase(0, 10);
  return name;
}

// The commit a tag stands for; the tag's own target when it doesn't peel to one.
std::string tag_commit_hex(git_repository* repo, const git_oid& id) {
  git_object* object = nullptr;
  if (git_object_lookup(&object, repo, &id, GIT_OBJECT_ANY) < 0) {
    git_error_clear();
    return oid_hex(id);
  }
  git_object* peeled = nullptr;
  int rc = git_object_peel(&peeled, object, GIT_OBJECT_COMMIT);
  git_object_free(object);
  if (rc < 0) {
    git_error_clear();
    return oid_hex(id);
  }
  std::string hex = oid_hex(*git_object_id(peeled));
  git_object_free(peeled);
  return hex;
}

Result<GitPtr<git_object>> tag_target(git_repository* repo, const std::optional<std::string>& branch) {
  git_reference* raw = nullptr;
  if (branch) {
    if (int rc = git_reference_lookup(&raw, repo, ("refs/heads/" + *branch).c_str()); rc < 0) {
      return fail(AppError::git(fmt::format("Branch '{}' not found: {}", *branch, git2_error_text(rc))));
    }
  } else if (int rc = git_repository_head(&raw, repo); rc < 0) {
    return fail(git_step_error("Failed to get HEAD", rc));
  }
  GitPtr<git_reference> ref(raw);
  git_object* commit = nullptr;
  if (int rc = git_reference_peel(&commit, ref.get(), GIT_OBJECT_COMMIT); rc < 0) {
    return fail(git_step_error(branch ? "Failed to peel branch to commit" : "Failed to peel HEAD to commit", rc));
  }
  return GitPtr<git_object>(commit);
}

// Whether the tag `name` stands for the commit `commit`.
bool tags_commit(git_repository* repo, const std::string& name, const git_oid& commit) {
  git_oid id{};
  if (git_reference_name_to_id(&id, repo, ("refs/tags/" + name).c_str()) < 0) {
    git_error_clear();
    return false;
  }
  return tag_commit_hex(repo, id) == oid_hex(commit);
}

}  // namespace

Result<void> check_tag_name(const std::string& tag_name) {
  ensure_git_library();
  int valid = 0;
  const std::string ref = "refs/tags/" + tag_name;
  // A NUL would cut the name git is given short of the one checked.
  if (tag_name.empty() || tag_name.find('\0') != std::string::npos ||
      git_reference_name_is_valid(&valid, ref.c_str()) < 0 || !valid) {
    git_error_clear();
    return fail(AppError::git(
        fmt::format("'{}' is not a name git takes for a tag (no spaces, '..', '~', '^', ':', '?', '*', '[' or '\\')",
                    tag_name)));
  }
  return {};
}

Result<void> check_release_tag(git_repository* repo, const std::string& tag_name,
                               const std::optional<git_oid>& commit) {
  if (auto valid = check_tag_name(tag_name); !valid) return fail(valid.error());
  git_oid id{};
  if (git_reference_name_to_id(&id, repo, ("refs/tags/" + tag_name).c_str()) < 0) {
    git_error_clear();
    return {};
  }
  const std::string marked = tag_commit_hex(repo, id);
  if (commit && marked == oid_hex(*commit)) return {};
  return fail(AppError::git(
      fmt::format("The tag '{}' already marks commit {}: choose another name", tag_name, marked.substr(0, 12))));
}

void for_each_tag(git_repository* repo, const std::function<void(std::string_view, const git_oid&)>& visit) {
  auto trampoline = [](const char* name, git_oid* oid, void* payload) -> int {
    (*static_cast<const std::function<void(std::string_view, const git_oid&)>*>(payload))(git_text(name), *oid);
    return 0;
  };
  if (git_tag_foreach(repo, trampoline, const_cast<void*>(static_cast<const void*>(&visit))) < 0) git_error_clear();
}

void collect_tag_decoration(git_repository* repo, std::string_view ref_name, const git_oid& id, RefLabels& labels) {
  labels[tag_commit_hex(repo, id)].push_back("tag: " + tag_short_name(ref_name));
}

void collect_tag_ref(git_repository* repo, std::string_view ref_name, const git_oid& id, std::vector<RefInfo>& refs) {
  refs.push_back(RefInfo{tag_short_name(ref_name), RefType::tag, tag_commit_hex(repo, id), false});
}

Result<void> create_and_push_tag(const std::string& repo_path, const std::string& tag_name, const std::string& message,
                                 const std::optional<std::string>& branch, const ForgeTokenLookup& tokens,
                                 std::stop_token stop) {
  if (auto valid = check_tag_name(tag_name); !valid) return fail(valid.error());
  git_repository* repo_raw = nullptr;
  if (int rc = git_repository_open_ext(&repo_raw, repo_path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0) {
    return fail(git_step_error("Failed to open repo", rc));
  }
  Repository repo(repo_raw);
  // The branch's tip is read in its turn: a promotion putting it back
  // meanwhile would leave the tag on a commit origin's branch lacks.
  auto turn = branch ? wait_for_branch_turn(repo.get(), *branch, stop) : std::optional<BranchTurn>();
  if (branch && !turn) return fail(closing_error(fmt::format("Tagging '{}'", *branch), "Release again"));
  auto target = tag_target(repo.get(), branch);
  if (!target) return fail(target.error());
  // The identity the release commit has.
  auto tagger = commit_signature(repo.get());
  if (!tagger) return fail(tagger.error());
  git_oid tag_id;
  if (int rc = git_tag_create(&tag_id, repo.get(), tag_name.c_str(), target->get(), tagger->get(), message.c_str(), 0);
      rc < 0) {
    // A tag that a failed push left here, on this same commit, is pushed
    // again: a release is retried without a new name. Any other tag of the
    // name stays as it is.
    if (rc != GIT_EEXISTS || !tags_commit(repo.get(), tag_name, *git_object_id(target->get()))) {
      return fail(AppError::git(fmt::format("Failed to create tag '{}': {}", tag_name, git2_error_text(rc))));
    }
    git_error_clear();
  }
  // The tag holds its commit now; its push needs no turn.
  turn.reset();

  const auto no_account = [] {
    return AppError::git("No saved account is available, so the tag could not be pushed to the remote");
  };
  git_remote* remote_raw = nullptr;
  if (int rc = git_remote_lookup(&remote_raw, repo.get(), "origin"); rc < 0) {
    return fail(git_step_error("Failed to find remote 'origin'", rc));
  }
  GitPtr<git_remote> remote(remote_raw);
  // Without an account for origin's host the push is still tried, as the
  // branch pushes are: an origin that asks for none takes the tag.
  auto endpoint = parse_remote_endpoint(git_text(git_remote_url(remote.get())));
  const bool account = tokens && endpoint && tokens(endpoint->host);
  PushRejections rejections;
  RemoteCallbackState state(tokens);
  state.rejections = &rejections;
  git_push_options opts = GIT_PUSH_OPTIONS_INIT;
  opts.callbacks = remote_callbacks(state);
  std::string refspec = fmt::format("refs/tags/{}:refs/tags/{}", tag_name, tag_name);
  char* specs[] = {refspec.data()};
  git_strarray refspecs{specs, 1};
  if (int rc = push_in_turn(remote.get(), &refspecs, &opts); rc < 0) {
    if (!account) {
      git_error_clear();
      return fail(no_account());
    }
    return fail(git_step_error("Failed to push tag", rc));
  }
  if (auto refused = rejections.last()) return fail(AppError::git("Failed to push tag: " + *refused));
  return {};
}

}  // namespace quaverlin::environment

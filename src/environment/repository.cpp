/*
 * Wraps the git library for the rest of the program: it opens repositories and work trees,
 * resolves names to ids, reads blobs, walks branches and writes the tree for a commit. Library
 * handles go into GitPtr or Repository owners as soon as a call yields them, with a few
 * short-lived ones freed by hand. Where a function answers with an optional, a bool or a null
 * pointer, a failed library call counts as "not there" and its error is cleared, so that no later
 * message picks it up. Functions that return a Result report the failure instead. Opening a
 * session's work tree has a fixed order: its git folder is cleared, then opened, then checked for
 * belonging to that folder.
 */
#include "environment/repository.hpp"

#include <fmt/format.h>

#include "environment/copied_files.hpp"
#include "environment/git_folder_links.hpp"
#include "environment/worktree_objects.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

// The identity of last resort: commit_signature takes it when the configuration yields none,
// default_signature without looking at the configuration.
constexpr const char* kFallbackName = "Quaverlin User";
// A reserved top-level domain: never a real mailbox.
constexpr const char* kFallbackEmail = "user@quaverlin.invalid";

// Null stands for any failed lookup, not only for a missing ref. The name must be a full one, such
// as "refs/remotes/origin/main".
GitPtr<git_reference> lookup_reference(git_repository* repo, const std::string& name) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, repo, name.c_str()) < 0) {
    git_error_clear();
    return nullptr;
  }
  return GitPtr<git_reference>(ref);
}

// Takes the short name: "main" is looked up as "refs/heads/main".
GitPtr<git_reference> lookup_local_branch(git_repository* repo, const std::string& branch) {
  git_reference* ref = nullptr;
  if (git_branch_lookup(&ref, repo, branch.c_str(), GIT_BRANCH_LOCAL) < 0) {
    git_error_clear();
    return nullptr;
  }
  return GitPtr<git_reference>(ref);
}

// The id a reference points at itself; nothing for a missing or symbolic one.
std::optional<git_oid> direct_target(const GitPtr<git_reference>& ref) {
  if (!ref) return std::nullopt;
  const git_oid* target = git_reference_target(ref.get());
  if (!target) return std::nullopt;
  // Copied out because the pointer lies inside the reference, which callers pass as a temporary
  // that is freed once their statement ends.
  return *target;
}

// A name that is not valid UTF-8 is dropped without an error, while a ref that cannot be read
// fails the whole list, so a caller never takes a cut-off list for a full one.
Result<std::vector<std::string>> list_branches(git_repository* repo, git_branch_t kind,
                                               std::string_view start_failure) {
  std::vector<std::string> names;
  auto keep_name = [&](git_reference*, std::string_view name) {
    if (text::is_valid_utf8(name)) names.emplace_back(name);
  };
  auto walked = for_each_branch(repo, kind, start_failure, UnreadableBranch::stop, keep_name);
  if (!walked) return fail(walked.error());
  return names;
}

// A linked work tree's git folder is the one its repository keeps for it,
// "<common folder>/worktrees/<name>": the `commondir` file in that git folder
// lies where whoever works in the tree may write, and pointed at another
// repository it would hand that repository's refs to every operation here.
Result<void> check_listed_in_common_repository(git_repository* repo, const std::filesystem::path& folder) {
  // A main checkout has no separate common folder to be checked against.
  if (!git_repository_is_worktree(repo)) return {};
  std::filesystem::path git_folder = git_repository_path(repo);
  // The library ends its folder paths with a slash, and the parent of "/p/.git/worktrees/a/" is
  // then only the same path without it. Dropping the slash first makes the parent taken below
  // "/p/.git/worktrees".
  if (!git_folder.has_filename()) git_folder = git_folder.parent_path();
  const std::filesystem::path common = git_repository_commondir(repo);
  std::error_code ec;
  // Compares the folders themselves, not their spelling, so a path through a link still matches. A
  // folder that does not exist sets the error code and is refused like a mismatch.
  if (!std::filesystem::equivalent(git_folder.parent_path(), common / "worktrees", ec) || ec) {
    return fail(AppError::invalid_operation(
        fmt::format("The work tree at {} has its git folder at {}, which the repository {} does not keep: it is not opened",
                    folder.string(), git_folder.string(), common.string())));
  }
  return {};
}

// The work tree at `folder` opened, when its work tree is that folder and
// its git folder the one its repository keeps for it.
Result<Repository> open_own_work_tree(const std::filesystem::path& folder) {
  auto repo = open_repository(folder);
  if (!repo) return repo;
  // Null for a bare repository, which is refused below as well.
  const char* workdir = git_repository_workdir(repo->get());
  std::error_code ec;
  // The same folder, whatever links or separators lead to it.
  if (workdir == nullptr || !std::filesystem::equivalent(folder, workdir, ec) || ec) {
    return fail(AppError::invalid_operation(fmt::format("The work tree at {} is registered for {}: it is not opened",
                                                        folder.string(), workdir ? workdir : "no work tree")));
  }
  // The check above ties the repository to this folder; this one ties its git folder to the
  // repository whose refs it uses. Both must hold before the handle is given out.
  if (auto listed = check_listed_in_common_repository(repo->get(), folder); !listed) return fail(listed.error());
  return repo;
}

}  // namespace

// Opens only what lies at the path itself: without the no-search flag, a folder that is no
// repository would open the one around it. Neither the clearing nor the ownership checks of
// open_work_tree_at happen here.
Result<Repository> open_repository(const std::filesystem::path& path) {
  ensure_git_library();
  git_repository* repo = nullptr;
  if (int rc = git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0) {
    return fail(git_step_error("Failed to open repository", rc));
  }
  return Repository(repo);
}

Result<Repository> open_work_tree_at(const std::filesystem::path& folder) {
  // Told by the folder's path before the library reads the files an agent
  // may have rewritten: a main checkout's `.git` is the user's, links and
  // all, and only a session's git folder is cleared.
  if (auto cleared = clear_session_git_folder(folder); !cleared) return fail(cleared.error());
  return open_own_work_tree(folder);
}

// The clearing step of open_work_tree_at alone: nothing is opened, and whether the folder and its
// repository belong together is not checked.
Result<void> prepare_work_tree_for_git(const std::filesystem::path& folder) {
  return clear_session_git_folder(folder);
}

// Carries the current time, so a fresh one is needed for each use; null when the library cannot
// make it.
GitPtr<git_signature> default_signature() {
  git_signature* sig = nullptr;
  if (git_signature_now(&sig, kFallbackName, kFallbackEmail) < 0) {
    git_error_clear();
    return nullptr;
  }
  return GitPtr<git_signature>(sig);
}

// The user's configured name and email come first. Any failure to get them leads to the fallback
// identity, so a commit can still be made on a machine where git was never set up.
Result<GitPtr<git_signature>> commit_signature(git_repository* repo) {
  git_signature* sig = nullptr;
  if (git_signature_default(&sig, repo) == 0) return GitPtr<git_signature>(sig);
  git_error_clear();
  if (int rc = git_signature_now(&sig, kFallbackName, kFallbackEmail); rc < 0) {
    return fail(git_step_error("Failed to get signature", rc));
  }
  return GitPtr<git_signature>(sig);
}

// Gives the address after the configuration's insteadOf rewriting, the one a fetch would use;
// get_configured_origin_url gives the value as it is written.
std::optional<std::string> get_origin_url(git_repository* repo) {
  git_remote* raw = nullptr;
  if (git_remote_lookup(&raw, repo, "origin") < 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_remote> remote(raw);
  const char* url = git_remote_url(remote.get());
  if (!url || !text::is_valid_utf8(url)) return std::nullopt;
  return std::string(url);
}

Result<void> check_branch_name(std::string_view name) {
  ensure_git_library();
  std::string text(name);
  int valid = 0;
  // The library reads up to the first zero byte, so a name with one inside would be judged by its
  // front part alone. Such a name is refused before the library sees it.
  bool ok = text.find('\0') == std::string::npos && git_branch_name_is_valid(&valid, text.c_str()) == 0 && valid;
  git_error_clear();
  if (!ok) return fail(AppError::git(fmt::format("Invalid branch name: '{}'", text::lossy_utf8(name))));
  return {};
}

std::optional<std::string> get_configured_origin_url(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_config> config(raw);
  git_buf value = GIT_BUF_INIT;
  if (git_config_get_string_buf(&value, config.get(), "remote.origin.url") < 0) {
    git_error_clear();
    return std::nullopt;
  }
  // Copied and freed before the UTF-8 check, so the buffer is released on either way out.
  std::string url(value.ptr, value.size);
  git_buf_dispose(&value);
  if (!text::is_valid_utf8(url)) return std::nullopt;
  return url;
}

// Asks only for the remote's presence: an origin whose URL is not valid UTF-8 counts here, though
// get_origin_url returns nothing for it.
bool has_origin_remote(git_repository* repo) {
  git_remote* raw = nullptr;
  if (git_remote_lookup(&raw, repo, "origin") < 0) {
    git_error_clear();
    return false;
  }
  git_remote_free(raw);
  return true;
}

// Takes any revision expression, such as "main~2". The id is that of the object named, so an
// annotated tag gives the tag object's id and not its commit's.
std::optional<git_oid> rev_parse_oid(git_repository* repo, const std::string& revision) {
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, repo, revision.c_str()) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_object> obj(raw);
  return *git_object_id(obj.get());
}

// Follows symbolic refs to the id at their end, so "HEAD" gives the current branch's tip. In a
// repository without commits it gives nothing.
std::optional<git_oid> resolve_ref_oid(git_repository* repo, const std::string& full_name) {
  git_oid oid;
  if (git_reference_name_to_id(&oid, repo, full_name.c_str()) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  return oid;
}

std::optional<git_oid> local_branch_oid(git_repository* repo, const std::string& branch) {
  return direct_target(lookup_local_branch(repo, branch));
}

// A symbolic branch exists by this test, while local_branch_oid returns nothing for it; the remote
// pair below differs in the same way.
bool local_branch_exists(git_repository* repo, const std::string& branch) {
  return lookup_local_branch(repo, branch) != nullptr;
}

std::optional<git_oid> remote_branch_oid(git_repository* repo, const std::string& branch) {
  return direct_target(lookup_reference(repo, "refs/remotes/origin/" + branch));
}

bool remote_branch_exists(git_repository* repo, const std::string& branch) {
  return lookup_reference(repo, "refs/remotes/origin/" + branch) != nullptr;
}

std::optional<std::string> read_blob(git_repository* repo, const git_oid& id) {
  git_blob* raw = nullptr;
  if (git_blob_lookup(&raw, repo, &id) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_blob> blob(raw);
  // Built from pointer and length, so zero bytes in a binary file are kept, and the copy outlives
  // the blob.
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                     static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

// Takes the reference over and frees it on return. Peeling follows annotated tags down to their
// commit, and asking for a commit is what makes the cast below valid.
GitPtr<git_commit> peel_ref_to_commit(GitPtr<git_reference> ref) {
  if (!ref) return nullptr;
  git_object* raw = nullptr;
  if (git_reference_peel(&raw, ref.get(), GIT_OBJECT_COMMIT) < 0) {
    git_error_clear();
    return nullptr;
  }
  return GitPtr<git_commit>(reinterpret_cast<git_commit*>(raw));
}

bool branch_tip_contained_in(git_repository* repo, const std::string& branch, const std::string& target) {
  auto branch_tip = local_branch_oid(repo, branch);
  if (!branch_tip) return false;
  // Origin's copy of the target is the measure when there is one, and the local branch stands in
  // otherwise. So a branch merged only into the local target does not count as contained while
  // origin's copy lacks it.
  auto target_tip = resolve_ref_oid(repo, "refs/remotes/origin/" + target);
  if (!target_tip) target_tip = local_branch_oid(repo, target);
  if (!target_tip) return false;
  // The library does not count a commit as its own descendant, so equal tips need this case of
  // their own.
  if (git_oid_equal(&*branch_tip, &*target_tip)) return true;
  // Asks whether the target's tip descends from the branch's: 1 is yes, 0 no, negative an error.
  // An error reads as not contained, like a missing branch.
  int rc = git_graph_descendant_of(repo, &*target_tip, &*branch_tip);
  if (rc < 0) git_error_clear();
  return rc == 1;
}

// Fails on a branch without a commit yet, which resolve_ref_oid reports as nothing.
Result<git_oid> get_head_oid(git_repository* repo) {
  git_reference* raw = nullptr;
  if (int rc = git_repository_head(&raw, repo); rc < 0) {
    return fail(git_step_error("Failed to resolve HEAD OID", rc));
  }
  GitPtr<git_reference> head(raw);
  const git_oid* target = git_reference_target(head.get());
  if (!target) return fail(AppError::git("Failed to resolve HEAD OID: HEAD has no target"));
  return *target;
}

// On a branch the result is its short name, "feature/x" for "refs/heads/feature/x"; with a
// detached HEAD it is the abbreviated commit id. The string alone does not tell which of the two
// it is.
Result<std::string> get_head_info(git_repository* repo) {
  git_reference* raw = nullptr;
  if (int rc = git_repository_head(&raw, repo); rc < 0) return fail(git_step_error("Failed to get HEAD", rc));
  GitPtr<git_reference> head(raw);
  if (git_reference_is_branch(head.get())) {
    std::string_view name = git_reference_shorthand(head.get());
    if (!text::is_valid_utf8(name)) return fail(AppError::git("Invalid branch name"));
    return std::string(name);
  }
  git_object* commit = nullptr;
  if (int rc = git_reference_peel(&commit, head.get(), GIT_OBJECT_COMMIT); rc < 0) {
    return fail(git_step_error("Failed to get commit", rc));
  }
  // The id lies inside the object, so its text is made before the object is freed.
  std::string id = short_oid_hex(*git_object_id(commit));
  git_object_free(commit);
  return id;
}

// Asks the object database for the header, so a caller can judge the size before it loads the
// content. The type is not checked here; tree_blob_size looks at the entry's type first.
Result<std::size_t> blob_size(git_repository* repo, const git_oid& id) {
  git_odb* odb_raw = nullptr;
  if (int rc = git_repository_odb(&odb_raw, repo); rc < 0) return fail(git_step_error("Failed to open objects", rc));
  GitPtr<git_odb> odb(odb_raw);
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (int rc = git_odb_read_header(&size, &type, odb.get(), &id); rc < 0) {
    return fail(git_step_error("Failed to find blob", rc));
  }
  return size;
}

// Zero stands for no tree, no such path, and an entry that is a folder or a submodule, as well as
// for an empty file. Only an error other than "not found" fails.
Result<std::uint64_t> tree_blob_size(git_repository* repo, git_tree* tree, std::string_view exact) {
  if (tree == nullptr) return std::uint64_t{0};
  const std::string path(exact);
  git_tree_entry* raw = nullptr;
  if (int rc = git_tree_entry_bypath(&raw, tree, path.c_str()); rc != 0) {
    if (rc != GIT_ENOTFOUND) return fail(git_step_error(fmt::format("Failed to find {}", text::lossy_utf8(path)), rc));
    git_error_clear();
    return std::uint64_t{0};
  }
  GitPtr<git_tree_entry> entry(raw);
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::uint64_t{0};
  auto size = blob_size(repo, *git_tree_entry_id(entry.get()));
  if (!size) return fail(size.error());
  return std::uint64_t{*size};
}

// Has three outcomes: the bytes; nothing, when the revision does not lead to a commit or the path
// lookup fails; and a failure, when the file is over the limit or an object cannot be read.
Result<std::optional<std::string>> read_blob_at_revision(git_repository* repo, const std::string& revision,
                                                         const std::string& path, std::size_t max_bytes) {
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, repo, revision.c_str()) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_object> obj(raw);
  git_object* peeled = nullptr;
  if (git_object_peel(&peeled, obj.get(), GIT_OBJECT_COMMIT) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_commit> commit(reinterpret_cast<git_commit*>(peeled));
  git_tree* tree_raw = nullptr;
  if (int rc = git_commit_tree(&tree_raw, commit.get()); rc < 0) return fail(git_step_error("Failed to get tree", rc));
  GitPtr<git_tree> tree(tree_raw);
  git_tree_entry* entry_raw = nullptr;
  if (git_tree_entry_bypath(&entry_raw, tree.get(), path.c_str()) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_tree_entry> entry(entry_raw);
  // The largest possible value means no limit and saves the header lookup. Otherwise the size is
  // judged before the blob is loaded, and a file of exactly max_bytes passes.
  if (max_bytes != std::numeric_limits<std::size_t>::max()) {
    auto size = blob_size(repo, *git_tree_entry_id(entry.get()));
    if (!size) return fail(size.error());
    if (*size > max_bytes) {
      return fail(AppError::invalid_operation(
          fmt::format("The file {} at {} is larger than {} bytes", path, revision, max_bytes)));
    }
  }
  git_blob* blob_raw = nullptr;
  if (int rc = git_blob_lookup(&blob_raw, repo, git_tree_entry_id(entry.get())); rc < 0) {
    return fail(git_step_error("Failed to find blob", rc));
  }
  GitPtr<git_blob> blob(blob_raw);
  const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob.get()));
  return std::string(bytes, static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

// This is the repository's own index object, not a private copy: entries changed through it are
// seen by other users of the same repository handle. The owner returned releases only its
// reference.
Result<GitPtr<git_index>> open_index(git_repository* repo) {
  git_index* index = nullptr;
  if (int rc = git_repository_index(&index, repo); rc < 0) return fail(git_step_error("Failed to get index", rc));
  return GitPtr<git_index>(index);
}

// Writes the index as a tree, then, if that tree holds files that are not the project's, writes a
// second one without them. With "a.txt" and ".zorv/x" staged and no ".zorv" in HEAD, the result
// holds only "a.txt". The removals happen in a separate index, so the caller's keeps its entries.
Result<GitPtr<git_tree>> write_index_tree(git_repository* repo, git_index* index) {
  git_oid tree_id;
  if (int rc = write_worktree_index_tree(tree_id, repo, index); rc < 0) {
    return fail(git_step_error("Failed to write tree", rc));
  }
  git_tree* staged_raw = nullptr;
  if (int rc = git_tree_lookup(&staged_raw, repo, &tree_id); rc < 0) return fail(git_step_error("Failed to find tree", rc));
  GitPtr<git_tree> staged(staged_raw);
  git_object* head = nullptr;
  GitPtr<git_object> head_tree;
  // Before the first commit this fails and head_tree stays null, so a staged ".zorv" then counts
  // as never held by the project.
  if (git_revparse_single(&head, repo, "HEAD^{tree}") == 0) head_tree.reset(head);
  git_error_clear();
  // Only the copies staged: nothing else needs the second index below.
  auto leave_out = copies_the_tree_lacks(repo, reinterpret_cast<git_tree*>(head_tree.get()));
  std::erase_if(leave_out, [&](const std::string& path) { return !tree_holds(staged.get(), path); });
  // `.zorv` is the program's on a line that never held it (a session's);
  // a project that tracks files there keeps them.
  const bool zorv = git_tree_entry_byname(staged.get(), ".zorv") != nullptr &&
                    (!head_tree || git_tree_entry_byname(reinterpret_cast<git_tree*>(head_tree.get()), ".zorv") == nullptr);
  // The usual case: with nothing to leave out, the first tree is the result.
  if (leave_out.empty() && !zorv) return staged;
  // The staged tree read into an index of its own, changed in memory only.
  git_index* raw_own = nullptr;
  if (int rc = git_index_new(&raw_own); rc < 0) return fail(git_step_error("Failed to get index", rc));
  GitPtr<git_index> own(raw_own);
  if (int rc = git_index_read_tree(own.get(), staged.get()); rc < 0) return fail(git_step_error("Failed to write tree", rc));
  for (const auto& path : leave_out) (void)git_index_remove_bypath(own.get(), path.c_str());
  if (zorv) (void)git_index_remove_directory(own.get(), ".zorv", 0);
  git_error_clear();
  // An index made on its own belongs to no repository, so the one that receives the tree is named
  // in the call.
  if (int rc = git_index_write_tree_to(&tree_id, own.get(), repo); rc < 0) {
    return fail(git_step_error("Failed to write tree", rc));
  }
  git_tree* tree = nullptr;
  if (int rc = git_tree_lookup(&tree, repo, &tree_id); rc < 0) return fail(git_step_error("Failed to find tree", rc));
  return GitPtr<git_tree>(tree);
}

// The suffix peels HEAD to a commit, which the cast below relies on. A repository without commits
// gives a failure.
Result<GitPtr<git_commit>> head_commit(git_repository* repo) {
  git_object* head = nullptr;
  if (int rc = git_revparse_single(&head, repo, "HEAD^{commit}"); rc < 0) {
    return fail(git_step_error("Failed to get HEAD commit", rc));
  }
  return GitPtr<git_commit>(reinterpret_cast<git_commit*>(head));
}

// The reference and the name handed to `visit` live only for that call, so a visitor copies what
// it keeps. `start_failure` words the error of a walk that cannot start, and `unreadable` decides
// whether a ref that fails to read ends the walk or is skipped.
Result<void> for_each_branch(git_repository* repo, git_branch_t kind, std::string_view start_failure,
                             UnreadableBranch unreadable,
                             const std::function<void(git_reference*, std::string_view)>& visit) {
  // Each kind through a glob on its own folder: the library's branch
  // iterator reads every ref of the repository first, which in a project of
  // many sessions is many times the branches.
  std::vector<const char*> globs;
  // The kinds are bits, so asking for both walks local branches first, then remote ones. The star
  // matches slashes too, which brings in "refs/heads/feature/x".
  if ((kind & GIT_BRANCH_LOCAL) != 0) globs.push_back("refs/heads/*");
  if ((kind & GIT_BRANCH_REMOTE) != 0) globs.push_back("refs/remotes/*");
  for (const char* glob : globs) {
    git_reference_iterator* raw = nullptr;
    if (int rc = git_reference_iterator_glob_new(&raw, repo, glob); rc < 0) {
      return fail(git_step_error(start_failure, rc));
    }
    GitPtr<git_reference_iterator> it(raw);
    for (;;) {
      git_reference* ref_raw = nullptr;
      int rc = git_reference_next(&ref_raw, it.get());
      if (rc == GIT_ITEROVER) break;
      if (rc < 0) {
        if (unreadable == UnreadableBranch::stop) return fail(git_step_error("Failed to read branch", rc));
        git_error_clear();
        continue;
      }
      GitPtr<git_reference> ref(ref_raw);
      const char* name = nullptr;
      if (git_branch_name(&name, ref.get()) < 0) {
        git_error_clear();
        continue;
      }
      visit(ref.get(), git_text(name));
    }
  }
  return {};
}

Result<std::vector<std::string>> list_local_branches(git_repository* repo) {
  return list_branches(repo, GIT_BRANCH_LOCAL, "Failed to list local branches");
}

// Names keep their remote in front, as in "origin/main"; collect_origin_branch_names takes it off.
Result<std::vector<std::string>> list_remote_branches(git_repository* repo) {
  return list_branches(repo, GIT_BRANCH_REMOTE, "Failed to list remote branches");
}

std::set<std::string> collect_origin_branch_names(std::vector<std::string> remote_names) {
  std::set<std::string> names;
  for (auto& name : remote_names) {
    if (!name.starts_with("origin/")) continue;
    // Seven is the length of "origin/": "origin/feature/x" becomes "feature/x", while
    // "upstream/main" was skipped above. What is left of "origin/HEAD" is dropped, as it names no
    // branch of its own.
    name.erase(0, 7);
    if (name != "HEAD") names.insert(std::move(name));
  }
  return names;
}

}  // namespace quaverlin::environment

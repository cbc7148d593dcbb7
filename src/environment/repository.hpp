#pragma once
// The door to a git repository: opening one at a path, the commit identity,
// and the small lookups every other git operation builds on. None of these
// functions changes the repository, but for the links git would write
// through that opening a work tree removes from its git folder.

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

// Opens exactly `path` (a work tree, its .git folder or a bare repository):
// no search through parent folders, no environment overrides.
// Fails with "Failed to open repository: {}".
Result<Repository> open_repository(const std::filesystem::path& path);

// A work tree opened at `folder` whose work tree is that folder: a linked
// work tree's git folder names its work tree in a file, which whoever works
// in it (an agent) can point at another folder; a repository whose work tree
// (links resolved) lies elsewhere is refused with an invalid_operation error
// ("The work tree at {} is registered for {}: it is not opened"), and so is
// a linked work tree whose git folder is not the one its repository keeps
// for it under "worktrees/" (its `commondir` re-pointed: "The work tree at
// {} has its git folder at {}, which the repository {} does not keep: it is
// not opened"); a folder that does not open fails as `open_repository` does.
// For a session's worktree, what git would write through in its git folder
// (a link an agent left there) is removed first, told by paths before
// anything is opened (`clear_session_git_folder`, git_folder_links.hpp); a
// git folder that is not its repository's, or a link that cannot be
// removed, fails the opening. A main checkout's `.git` is the user's and
// stays as it is.
Result<Repository> open_work_tree_at(const std::filesystem::path& folder);

// Before git runs in `folder`: `clear_session_git_folder`. Fails when
// `folder` lies in a session's worktree whose git folder is not its
// repository's, or something there cannot be removed.
Result<void> prepare_work_tree_for_git(const std::filesystem::path& folder);

// "Quaverlin User" with a local-only address, at the current time; the
// identity of commits in a repository that has none configured.
GitPtr<git_signature> default_signature();

// The repository's configured identity (user.name, user.email) at the current
// time, else `default_signature`. Fails with "Failed to get signature: {}"
// only when neither can be built.
Result<GitPtr<git_signature>> commit_signature(git_repository* repo);

// Lookups that answer nothing (or false) on every failure.
std::optional<std::string> get_origin_url(git_repository* repo);
bool has_origin_remote(git_repository* repo);
// The URL of remote "origin" as its configuration writes it, before any
// "url.<base>.insteadOf" rewriting (which `get_origin_url` has applied).
std::optional<std::string> get_configured_origin_url(git_repository* repo);
// The object a revision expression names, unpeeled.
std::optional<git_oid> rev_parse_oid(git_repository* repo, const std::string& revision);
// The object a full reference name finally points at, symbolic refs followed.
std::optional<git_oid> resolve_ref_oid(git_repository* repo, const std::string& full_name);
std::optional<git_oid> local_branch_oid(git_repository* repo, const std::string& branch);
bool local_branch_exists(git_repository* repo, const std::string& branch);
// The id "refs/remotes/origin/<branch>" points at itself (not followed when
// symbolic), and whether it exists; other remotes don't count.
std::optional<git_oid> remote_branch_oid(git_repository* repo, const std::string& branch);
bool remote_branch_exists(git_repository* repo, const std::string& branch);
// The bytes of the blob `id`.
std::optional<std::string> read_blob(git_repository* repo, const git_oid& id);
// The size of the blob `id` from its object's header alone, before anything
// is inflated ("Failed to open objects: {}", "Failed to find blob: {}").
Result<std::size_t> blob_size(git_repository* repo, const git_oid& id);
// The size of the blob at `exact` (its bytes, the path as git records it) in
// `tree`, from the object's header alone; 0 where there is no blob (no tree,
// no entry, a folder or a submodule). Any other failure to look the path up
// is one ("Failed to find {path}: ...").
Result<std::uint64_t> tree_blob_size(git_repository* repo, git_tree* tree, std::string_view exact);
// The commit `ref` peels to; takes the reference over.
GitPtr<git_commit> peel_ref_to_commit(GitPtr<git_reference> ref);
// Whether the local branch's tip is the target's tip or an ancestor of it;
// the target is origin's copy when there is one, else the local branch.
bool branch_tip_contained_in(git_repository* repo, const std::string& branch, const std::string& target);

// A branch name from outside (configuration, the user, a peer) before it is
// used: git's rule for branch names (no leading '-', no "..", no spaces or
// ':' and the rest), so it can never be read as an option or a revision
// range. Fails with "Invalid branch name: '<name>'".
Result<void> check_branch_name(std::string_view name);

// Lookups that fail.
// "Failed to resolve HEAD OID: {}".
Result<git_oid> get_head_oid(git_repository* repo);
// The current branch's short name, or the 7-character id of HEAD's commit
// when HEAD is detached.
Result<std::string> get_head_info(git_repository* repo);
// The bytes of the file at `path` ('/' separators) in the commit `revision`
// names; nothing when the revision or the path doesn't resolve. A file of
// more than `max_bytes` is refused before it is read ("The file {} at {} is
// larger than {} bytes"): a blob that packs small can inflate to gigabytes.
Result<std::optional<std::string>> read_blob_at_revision(
    git_repository* repo, const std::string& revision, const std::string& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// What a branch walk does at an entry the library fails to read.
enum class UnreadableBranch { stop, skip };

// Walks the branches of `kind` in the library's order, handing `visit` each
// branch with its short name as the library gives it (bytes not yet checked
// as UTF-8); a branch whose name can't be read is passed over. Fails with
// "{start_failure}: {}" when the walk can't start and, under
// `UnreadableBranch::stop`, with "Failed to read branch: {}".
Result<void> for_each_branch(git_repository* repo, git_branch_t kind, std::string_view start_failure,
                             UnreadableBranch unreadable,
                             const std::function<void(git_reference*, std::string_view)>& visit);
// The repository's index. "Failed to get index: {}".
Result<GitPtr<git_index>> open_index(git_repository* repo);
// The index written out as a tree. "Failed to write tree: {}", "Failed to find tree: {}".
// The tree of the user's staging `index`, for a commit of their work on
// HEAD: what the program placed in the worktree (a stored .env) and its
// `.zorv` folder are left out, though an agent staged them, unless HEAD
// holds that path (then it is the project's own). `index` and the staging
// on disk stay as they are. What a sandboxed agent's git wrote into the
// worktree's own object folder for it is taken into the store
// (write_worktree_index_tree).
Result<GitPtr<git_tree>> write_index_tree(git_repository* repo, git_index* index);
// The commit HEAD points at. "Failed to get HEAD commit: {}".
Result<GitPtr<git_commit>> head_commit(git_repository* repo);
// Names of all local branches, in the library's order.
Result<std::vector<std::string>> list_local_branches(git_repository* repo);
// Names of all remote-tracking branches ("origin/main", "upstream/dev",
// "origin/HEAD"), in the library's order.
Result<std::vector<std::string>> list_remote_branches(git_repository* repo);
// The branches of "origin" among remote-tracking names ("origin/<branch>",
// origin's HEAD left out), each once; names of other remotes add nothing.
[[nodiscard]] std::set<std::string> collect_origin_branch_names(std::vector<std::string> remote_names);

}  // namespace quaverlin::environment

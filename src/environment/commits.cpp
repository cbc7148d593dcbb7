/*
 * Builds commits directly from blobs and trees in the object database, without touching files on
 * disk. A file's content becomes a blob, the blob is set into a chain of rewritten folder trees,
 * and the resulting root tree goes into a commit. For the commits made on a named branch the
 * reference moves last, and its expected old tip is passed along, so a failure on the way leaves
 * the branch where it was. The commit of the staged index takes its tree from the index instead
 * and lets the library update HEAD.
 */
#include "environment/commits.hpp"

#include <fmt/format.h>

#include "environment/git_operation.hpp"
#include "environment/ref_updates.hpp"
#include "environment/repository.hpp"

namespace quaverlin::environment {
namespace {

struct Split {
  std::string first;
  std::string rest;  // empty when `path` has no '/'
  // Decides whether to go down a level; an empty `rest` wouldn't do, since "src/" leaves it empty
  // too.
  bool nested;
};

// Cuts at the first slash only: "src/ui/a.txt" gives "src" and "ui/a.txt", and the callers recurse
// on the second part. "a.txt" comes back whole and not nested.
Split split_path(const std::string& path) {
  auto slash = path.find('/');
  if (slash == std::string::npos) return {path, {}, false};
  return {path.substr(0, slash), path.substr(slash + 1), true};
}

// With a `source` the builder starts with that tree's entries, with null it starts empty.
// `failure` is the caller's wording for the error.
Result<GitPtr<git_treebuilder>> new_builder(git_repository* repo, const git_tree* source, std::string_view failure) {
  git_treebuilder* builder = nullptr;
  if (int rc = git_treebuilder_new(&builder, repo, source); rc < 0) return fail(git_step_error(failure, rc));
  return GitPtr<git_treebuilder>(builder);
}

// Writes a new tree equal to `source` except for the entry `name`, which is added or replaced.
// `source` itself stays as it is, since git objects don't change once written.
Result<git_oid> write_with_entry(git_repository* repo, const git_tree* source, const std::string& name,
                                 const git_oid& id, git_filemode_t mode) {
  const bool folder = mode == GIT_FILEMODE_TREE;
  auto builder = new_builder(repo, source, "Failed to create tree builder");
  if (!builder) return fail(builder.error());
  if (int rc = git_treebuilder_insert(nullptr, builder->get(), name.c_str(), &id, mode); rc < 0) {
    return fail(AppError::git(
        fmt::format("Failed to insert {}'{}': {}", folder ? "subtree " : "", name, git2_error_text(rc))));
  }
  git_oid written;
  if (int rc = git_treebuilder_write(&written, builder->get()); rc < 0) {
    return fail(git_step_error("Failed to write tree", rc));
  }
  return written;
}

// The mode of a file written over `replaced` (null for a new file): an
// executable stays executable, anything else becomes a regular file.
git_filemode_t file_mode_replacing(const git_tree_entry* replaced) {
  if (replaced && git_tree_entry_filemode(replaced) == GIT_FILEMODE_BLOB_EXECUTABLE) {
    return GIT_FILEMODE_BLOB_EXECUTABLE;
  }
  return GIT_FILEMODE_BLOB;
}

// The tree is written before it is looked up, because the lookup needs an object that exists in
// the repository.
Result<GitPtr<git_tree>> empty_tree(git_repository* repo) {
  auto builder = new_builder(repo, nullptr, "Failed to create empty tree builder");
  if (!builder) return fail(builder.error());
  git_oid id;
  if (int rc = git_treebuilder_write(&id, builder->get()); rc < 0) {
    return fail(git_step_error("Failed to write empty tree", rc));
  }
  git_tree* tree = nullptr;
  if (int rc = git_tree_lookup(&tree, repo, &id); rc < 0) return fail(git_step_error("Failed to find empty tree", rc));
  return GitPtr<git_tree>(tree);
}

// With a null `update_ref` only the commit object is written and no branch moves. With a name, the
// library refuses the commit unless the reference's tip is `parent`. A null `parent` makes a root
// commit: the count passed is then 0 and the array's null entry isn't read.
Result<git_oid> create_commit(git_repository* repo, const char* update_ref, const std::string& message,
                              const git_oid& tree_id, const git_commit* parent, std::string_view tree_failure) {
  git_tree* tree_raw = nullptr;
  if (int rc = git_tree_lookup(&tree_raw, repo, &tree_id); rc < 0) return fail(git_step_error(tree_failure, rc));
  GitPtr<git_tree> tree(tree_raw);
  auto signature = commit_signature(repo);
  if (!signature) return fail(signature.error());
  const git_commit* parents[] = {parent};
  git_oid id;
  if (int rc = git_commit_create(&id, repo, update_ref, signature->get(), signature->get(), nullptr, message.c_str(),
                                 tree.get(), parent ? 1 : 0, parents);
      rc < 0) {
    return fail(git_step_error("Failed to create commit", rc));
  }
  return id;
}

// The tip of local `branch`: none when there is no such branch; an error
// when it exists but can't be read.
Result<std::optional<git_oid>> branch_tip(git_repository* repo, const std::string& full_name) {
  git_oid id;
  int rc = git_reference_name_to_id(&id, repo, full_name.c_str());
  // A missing branch is an ordinary answer here, so the library's message about it is cleared.
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return std::nullopt;
  }
  if (rc < 0) return fail(git_step_error(fmt::format("Failed to read branch '{}'", full_name), rc));
  return id;
}

Result<GitPtr<git_commit>> tip_commit(git_repository* repo, const git_oid& tip) {
  git_commit* commit = nullptr;
  if (int rc = git_commit_lookup(&commit, repo, &tip); rc < 0) {
    return fail(git_step_error("Failed to find branch tip commit", rc));
  }
  return GitPtr<git_commit>(commit);
}

Result<git_oid> tree_of(const git_commit* commit) {
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, commit); rc < 0) return fail(git_step_error("Failed to get base tree", rc));
  // The id is copied out before the tree that holds it is freed.
  git_oid id = *git_tree_id(tree);
  git_tree_free(tree);
  return id;
}

}  // namespace

// Works down the path and rewrites the trees on the way back up. For "src/a.txt" the outer call
// finds the tree of "src", the inner call writes it anew with "a.txt", and the outer call then
// writes a root whose "src" has the new id. A null `base` counts as an empty folder.
Result<git_oid> insert_blob_into_tree(git_repository* repo, const git_tree* base, const std::string& path,
                                      const git_oid& blob) {
  Split parts = split_path(path);
  if (!parts.nested) {
    const git_tree_entry* replaced = base ? git_tree_entry_byname(base, parts.first.c_str()) : nullptr;
    return write_with_entry(repo, base, parts.first, blob, file_mode_replacing(replaced));
  }
  GitPtr<git_tree> subtree;
  if (const git_tree_entry* entry = base ? git_tree_entry_byname(base, parts.first.c_str()) : nullptr) {
    git_tree* raw = nullptr;
    // Fails when the entry is a file and not a folder, so a file "src" is never replaced by a
    // folder to make room for "src/a.txt".
    if (int rc = git_tree_lookup(&raw, repo, git_tree_entry_id(entry)); rc < 0) {
      return fail(AppError::git(fmt::format("Failed to find subtree '{}': {}", parts.first, git2_error_text(rc))));
    }
    subtree.reset(raw);
  } else {
    auto empty = empty_tree(repo);
    if (!empty) return fail(empty.error());
    subtree = std::move(*empty);
  }
  auto inner = insert_blob_into_tree(repo, subtree.get(), parts.rest, blob);
  if (!inner) return fail(inner.error());
  return write_with_entry(repo, base, parts.first, *inner, GIT_FILEMODE_TREE);
}

// Nothing is replaced here, so there is no executable mode to keep and the file is a regular one.
// The folders are built from the innermost outwards, each holding a single entry.
Result<git_oid> build_tree_with_blob(git_repository* repo, const std::string& path, const git_oid& blob) {
  Split parts = split_path(path);
  if (!parts.nested) return write_with_entry(repo, nullptr, parts.first, blob, GIT_FILEMODE_BLOB);
  auto inner = build_tree_with_blob(repo, parts.rest, blob);
  if (!inner) return fail(inner.error());
  return write_with_entry(repo, nullptr, parts.first, *inner, GIT_FILEMODE_TREE);
}

Result<std::string> commit_file_to_branch(git_repository* repo, const std::string& path, std::string_view content,
                                          const std::string& message, const std::string& branch) {
  git_oid blob;
  if (int rc = git_blob_create_from_buffer(&blob, repo, content.data(), content.size()); rc < 0) {
    return fail(git_step_error("Failed to create blob", rc));
  }
  const std::string local_ref = "refs/heads/" + branch;
  auto local = branch_tip(repo, local_ref);
  if (!local) return fail(local.error());
  // `tip` may be filled from origin below, while `local` keeps telling whether the branch exists
  // here; the last step needs that to choose between moving and creating.
  std::optional<git_oid> tip = *local;
  if (!tip) {
    auto origin = branch_tip(repo, "refs/remotes/origin/" + branch);
    if (!origin) return fail(origin.error());
    tip = *origin;
  }

  // Stays null when neither reference exists, and the commit then has no parent.
  GitPtr<git_commit> parent;
  git_oid new_tree;
  if (tip) {
    auto commit = tip_commit(repo, *tip);
    if (!commit) return fail(commit.error());
    parent = std::move(*commit);
    git_tree* base_raw = nullptr;
    if (int rc = git_commit_tree(&base_raw, parent.get()); rc < 0) {
      return fail(git_step_error("Failed to get base tree", rc));
    }
    GitPtr<git_tree> base(base_raw);
    auto inserted = insert_blob_into_tree(repo, base.get(), path, blob);
    if (!inserted) return fail(inserted.error());
    if (git_oid_equal(&*inserted, git_tree_id(base.get()))) return oid_hex(*tip);
    new_tree = *inserted;
  } else {
    auto built = build_tree_with_blob(repo, path, blob);
    if (!built) return fail(built.error());
    new_tree = *built;
  }

  // Written without a reference name: the branch is moved or created in a separate step below,
  // which knows the tip it expects.
  auto created = create_commit(repo, nullptr, message, new_tree, parent.get(), "Failed to find new tree");
  if (!created) return fail(created.error());
  // `**local` is the tip read at the start, handed over as the value the branch must still have.
  int rc = *local ? move_reference(repo, local_ref, *created, **local, nullptr)
                  : create_reference(repo, local_ref, *created, nullptr);
  if (rc < 0) {
    return fail(AppError::git(fmt::format("Failed to create branch '{}': {}", branch, git2_error_text(rc))));
  }
  return oid_hex(*created);
}

Result<std::string> commit_files_to_branch(git_repository* repo, const std::string& branch,
                                           const std::vector<std::pair<std::string, std::string>>& files,
                                           const std::string& message, const std::optional<git_oid>& read_at) {
  const std::string ref = "refs/heads/" + branch;
  git_oid tip;
  if (int rc = git_reference_name_to_id(&tip, repo, ref.c_str()); rc < 0) {
    return fail(AppError::git(fmt::format("Branch '{}' not found: {}", branch, git2_error_text(rc))));
  }
  // Catches a move made before this call. One made after `tip` was read is caught at the end,
  // where `tip` is the expected old value.
  if (read_at && !git_oid_equal(&*read_at, &tip)) {
    return fail(AppError::git(fmt::format("Branch '{}' moved while its files were read; nothing was committed", branch)));
  }
  auto parent = tip_commit(repo, tip);
  if (!parent) return fail(parent.error());
  auto base_tree = tree_of(parent->get());
  if (!base_tree) return fail(base_tree.error());

  // Carries the tree from one file to the next: with "a.txt" and "b.txt", the second pass starts
  // from the tree that already has the new "a.txt". A path listed twice ends with its last
  // content.
  git_oid current_id = *base_tree;
  for (const auto& [path, content] : files) {
    git_oid blob;
    if (int rc = git_blob_create_from_buffer(&blob, repo, content.data(), content.size()); rc < 0) {
      return fail(AppError::git(fmt::format("Failed to create blob for '{}': {}", path, git2_error_text(rc))));
    }
    git_tree* current = nullptr;
    if (int rc = git_tree_lookup(&current, repo, &current_id); rc < 0) {
      return fail(git_step_error("Failed to find updated tree", rc));
    }
    GitPtr<git_tree> owned(current);
    auto next = insert_blob_into_tree(repo, owned.get(), path, blob);
    if (!next) return fail(next.error());
    current_id = *next;
  }
  // Tree ids derive from content, so files rewritten with the text they already had lead back to
  // the base id and no empty commit is made.
  if (git_oid_equal(&current_id, &*base_tree)) return oid_hex(tip);

  auto created = create_commit(repo, nullptr, message, current_id, parent->get(), "Failed to find updated tree");
  if (!created) return fail(created.error());
  std::string log = fmt::format("commit_files_to_branch: {}", message);
  // The commit exists by now but nothing refers to it; if the branch has left `tip`, this fails
  // and the branch keeps its newer commit.
  if (int rc = move_reference(repo, ref, *created, tip, log.c_str()); rc < 0) {
    return fail(git_step_error("Failed to update branch ref", rc));
  }
  return oid_hex(*created);
}

Result<std::string> commit_index_on_head(git_repository* repo, const std::string& message) {
  // In a merge or a stopped rebase a plain commit would drop the merge's
  // other parent (and take staged conflict markers along): those end with
  // their own steps.
  if (auto idle = refuse_step_during_git_operation(repo, "committing"); !idle) return fail(idle.error());
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  GitPtr<git_commit> parent;
  git_object* head = nullptr;
  // The suffix makes the library resolve HEAD down to a commit, which is what allows the cast
  // below. Without such a commit `parent` stays null, for a first commit.
  if (git_revparse_single(&head, repo, "HEAD^{commit}") == 0) {
    parent.reset(reinterpret_cast<git_commit*>(head));
  } else {
    git_error_clear();
  }
  auto tree = write_index_tree(repo, index->get());
  if (!tree) return fail(tree.error());
  // The commit step takes an id and looks the tree up itself, so the id is copied from the tree
  // just written.
  const git_oid tree_id = *git_tree_id(tree->get());
  // Updating "HEAD" moves the branch only if it is still at the parent.
  auto created = create_commit(repo, "HEAD", message, tree_id, parent.get(), "Failed to find tree");
  if (!created) return fail(created.error());
  return oid_hex(*created);
}

}  // namespace quaverlin::environment

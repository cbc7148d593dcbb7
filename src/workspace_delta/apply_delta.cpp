/*
 * Rebuilds a folder's files from a commit's tree and from a list of add, modify and delete
 * operations. Both routes split each path into plain parts, open the folders one by one from the
 * root and write through the same entry writer, so the refusal of links and files on the way holds
 * for both. Modify first reads what is there, because the patch needs the text and the result must
 * keep a link a link. Nothing is rolled back: the first failure is returned and earlier writes
 * stay.
 */
#include "workspace_delta/apply_delta.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "environment/git_library.hpp"
#include "environment/worktree_entry.hpp"
#include "json/utf8.hpp"
#include "logging/logger.hpp"
#include "text/utf8.hpp"
#include "workspace_delta/patch_recovery.hpp"
#include "workspace_delta/scratch_paths.hpp"

namespace quaverlin::workspace_delta {
namespace {

using environment::WorktreeEntryKind;
using platform::UniqueFd;

// Trees nest no deeper than a path can be long; this bounds the recursion
// on a repository made to go deeper.
constexpr int kMaxTreeDepth = 1024;

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

AppError io_error(std::string_view step, std::string_view path, int error) {
  return AppError::io(fmt::format("{} {}: {}", step, text::lossy_utf8(path), std::strerror(error)));
}

// A link or a file on the way is refused (internal kind) before anything is
// written; the write itself never follows a link either, and reports its
// failures as io errors.
Result<void> write_entry(const std::filesystem::path& root, const std::vector<std::string>& parts,
                         std::string_view bytes, WorktreeEntryKind kind) {
  // The path is rebuilt from the checked parts, not taken from the caller's text, so the folder
  // check and the write use the same path.
  const std::string relative = join(parts);
  // Run for its checks and to create missing folders. The opened folders are closed again after
  // this statement, and the write starts from the root by path.
  if (auto folders = open_folder_chain(root, parts, true, relative); !folders) return fail(folders.error());
  auto written = environment::replace_worktree_entry(root, relative, bytes, kind);
  if (!written) return fail(AppError::io(written.error().text()));
  return {};
}

Result<std::string> read_all(int fd, std::string_view path) {
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt a read before any byte arrives; that is no error, and the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error("read", path, errno));
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Where the bytes stop being UTF-8, worded as the decoder of the older
// writer worded it.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    // A length of 0 means no valid sequence starts here. For the bytes 61 62 FF the scan passes
    // two ASCII bytes and reports index 2.
    if (std::size_t n = json::utf8_sequence_length(bytes, i); n > 0) {
      i += n;
      continue;
    }
    return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
  }
  return std::nullopt;
}

// What a Modify starts from. The default value, empty bytes and no link, also stands for a missing
// entry, so a patch can create a file.
struct CurrentEntry {
  std::string bytes;
  bool is_link = false;
};

// The file's bytes or the link's target; empty when nothing is there.
Result<CurrentEntry> read_current(const std::filesystem::path& root, const std::vector<std::string>& parts,
                                  std::string_view path) {
  auto chain = open_folder_chain(root, parts, false, path);
  if (!chain) return fail(chain.error());
  if (!chain->complete) return CurrentEntry{};
  // In a complete chain the last folder is the direct parent of the entry, so only the final name
  // is looked up from here.
  const int folder = chain->folders.back().get();
  const std::string& name = parts.back();
  switch (entry_kind_at(folder, name)) {
    case EntryKind::missing: return CurrentEntry{};
    case EntryKind::link: {
      // The link is read, not followed: its target text serves as the content a patch is applied
      // to.
      auto target = read_link_target(folder, name.c_str(), 0, path);
      if (!target) return fail(target.error());
      return CurrentEntry{std::move(*target), true};
    }
    // A folder is no text to modify. It fails with the error code a read of it would give, and it
    // is left untouched.
    case EntryKind::folder: return fail(io_error("read", path, EISDIR));
    case EntryKind::other: return fail(io_error("read", path, EINVAL));
    case EntryKind::file: break;
  }
  // O_NOFOLLOW makes the open fail if the name is a link after all, and O_NONBLOCK keeps it from
  // waiting on a pipe. Neither changes how a regular file is read.
  UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return fail(io_error("open", path, errno));
  auto bytes = read_all(file.get(), path);
  if (!bytes) return fail(bytes.error());
  return CurrentEntry{std::move(*bytes), false};
}

Result<bool> folder_is_empty(int folder, std::string_view path) {
  // Opening "." gives the listing a descriptor of its own. The stream takes it over and closes it,
  // while the caller's `folder` stays open for the removals that follow.
  int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(io_error("list folder of", path, errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved first, because the close may overwrite errno. The descriptor is still ours to close
    // when no stream was made from it.
    int error = errno;
    ::close(fd);
    return fail(io_error("list folder of", path, error));
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  ::closedir(dir);
  return empty;
}

// Removes the entry, then climbs towards the root while the folders are empty. For "a/b/c.txt" the
// chain is root, a, b: after the file goes, b is removed from a, then a from the root. Index 0 is
// never removed, which keeps the root. A missing file is no error, and its empty parents are still
// pruned.
Result<void> apply_delete(const std::filesystem::path& root, const std::vector<std::string>& parts,
                          std::string_view path) {
  auto chain = open_folder_chain(root, parts, false, path);
  if (!chain) return fail(chain.error());
  // A folder on the way that is not there holds nothing to remove or prune.
  if (!chain->complete) return {};
  auto& folders = chain->folders;
  // Without flags unlinkat removes a file or the link itself, not its target, and refuses a
  // folder.
  if (entry_kind_at(folders.back().get(), parts.back()) != EntryKind::missing &&
      ::unlinkat(folders.back().get(), parts.back().c_str(), 0) != 0) {
    return fail(io_error("remove", path, errno));
  }
  // folders[i] (i >= 1) is parts[i - 1] inside folders[i - 1].
  for (std::size_t i = folders.size() - 1; i >= 1; --i) {
    auto empty = folder_is_empty(folders[i].get(), path);
    if (!empty) return fail(empty.error());
    // The first folder that still holds something ends the climb, since its parents then hold at
    // least that folder.
    if (!*empty) break;
    if (::unlinkat(folders[i - 1].get(), parts[i - 1].c_str(), AT_REMOVEDIR) != 0) {
      return fail(io_error("remove emptied folder of", path, errno));
    }
  }
  return {};
}

// Reads the present entry even when whole content is given, because only that shows whether a link
// must stay a link. A folder at the path therefore fails both forms of Modify.
Result<void> apply_modify(const std::filesystem::path& root, const std::vector<std::string>& parts,
                          const ModifyOperation& op) {
  auto current = read_current(root, parts, op.path);
  if (!current) return fail(current.error());
  // A link's target can be neither empty nor hold a NUL byte. New bytes like that are written as a
  // plain file even where a link stood.
  const auto kind = [&](std::string_view bytes) {
    return current->is_link && !bytes.empty() && bytes.find('\0') == std::string_view::npos
               ? WorktreeEntryKind::symlink
               : WorktreeEntryKind::file;
  };
  // Content wins over a patch when both are present. It also comes before the UTF-8 check, so
  // binary content can replace bytes that are not text.
  if (op.content) return write_entry(root, parts, *op.content, kind(*op.content));
  if (!op.patch) {
    return fail(AppError::internal(fmt::format("Modify operation for '{}' has neither patch nor content", op.path)));
  }
  if (auto fault = utf8_fault(current->bytes)) {
    return fail(AppError::internal(fmt::format(
        "apply_delta: cannot apply text patch to '{}' - on-disk content is not valid UTF-8 ({}). A previous "
        "capture step should have stored this file as binary `content` rather than a `patch`.",
        op.path, *fault)));
  }
  auto result = apply_patch_with_recovery(op.path, current->bytes, *op.patch, op.ast_ops);
  // The optional itself tells failure from success: an empty text is a valid result and writes an
  // empty file.
  if (!result.text) {
    return fail(AppError::internal(
        fmt::format("Modify operation for '{}' could not be applied ({}); no direct patch, ast_ops recovery, or "
                    "reference-backed three-way merge succeeded",
                    op.path, outcome_name(result.outcome))));
  }
  // A fallback still counts as success but is logged, because the text was not reached by the
  // patch alone.
  if (result.outcome != PatchApplyOutcome::Direct) {
    logging::logger(kWorkspaceLogTarget)
        ->info("apply_delta: '{}' applied via {} fallback", op.path, outcome_name(result.outcome));
  }
  return write_entry(root, parts, *result.text, kind(*result.text));
}

// Splits and checks the path before anything is touched. An Add always writes a plain file, even
// over a link. Whatever is neither Add nor Modify is handled as a delete.
Result<void> apply_operation(const std::filesystem::path& root, const FileOperation& operation) {
  auto parts = split_delta_path(operation.path());
  if (!parts) return fail(parts.error());
  if (const auto* add = std::get_if<AddOperation>(&operation.variant)) {
    return write_entry(root, *parts, add->content, WorktreeEntryKind::file);
  }
  if (const auto* modify = std::get_if<ModifyOperation>(&operation.variant)) return apply_modify(root, *parts, *modify);
  return apply_delete(root, *parts, operation.path());
}

Result<void> make_folder(const std::filesystem::path& root, const std::string& relative) {
  // The chain covers the folders before the last part, so a placeholder takes that last place. For
  // "src/lib" the parts are src, lib and "_": the two folders are made, and "_" itself is not.
  auto parts = split_delta_path(relative + "/_");
  if (!parts) return fail(parts.error());
  auto chain = open_folder_chain(root, *parts, true, relative);
  if (!chain) return fail(chain.error());
  return {};
}

std::string_view mode_label(git_filemode_t mode) { return mode == GIT_FILEMODE_COMMIT ? "submodule" : "unsupported"; }

// Walks one tree level and calls itself for each subtree, with `relative` growing by one name per
// level. The entries and their names belong to `tree`, which must stay alive for the whole loop.
Result<void> write_tree_at_depth(git_repository* repo, const git_tree* tree, const std::filesystem::path& root,
                                 const std::string& relative, int depth) {
  // The starting tree has depth 0, so subtrees down to depth 1024 are written and one at 1025
  // fails.
  if (depth > kMaxTreeDepth) return fail(AppError::internal("Tree nests too deep"));
  const std::size_t count = git_tree_entrycount(tree);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    const std::string_view name = environment::git_text(git_tree_entry_name(entry));
    // A tree object can hold names no file system would accept as one entry. A name with "/" or
    // ".." would reach outside the folder being filled, so it fails the whole seeding instead of
    // being skipped.
    if (!text::is_valid_utf8(name) || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos) {
      return fail(AppError::internal("Invalid tree entry name"));
    }
    // Never part of a snapshot, and not to be planted in a scratch folder.
    if (name == ".git") continue;
    const std::string path = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    if (mode == GIT_FILEMODE_TREE) {
      // Made before the subtree is read, so a tree without entries still leaves its folder.
      if (auto made = make_folder(root, path); !made) return made;
      git_tree* sub = nullptr;
      if (int rc = git_tree_lookup(&sub, repo, git_tree_entry_id(entry)); rc < 0) {
        return fail(environment::git2_error(rc));
      }
      environment::GitPtr<git_tree> owned(sub);
      if (auto written = write_tree_at_depth(repo, owned.get(), root, path, depth + 1); !written) return written;
      continue;
    }
    if (mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE || mode == GIT_FILEMODE_LINK) {
      git_blob* blob = nullptr;
      if (int rc = git_blob_lookup(&blob, repo, git_tree_entry_id(entry)); rc < 0) {
        return fail(environment::git2_error(rc));
      }
      environment::GitPtr<git_blob> owned(blob);
      // A view into the blob's own memory, valid while `owned` lives; the write below finishes
      // before that.
      const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob)),
                                   static_cast<std::size_t>(git_blob_rawsize(blob)));
      // As in a Modify, a target that no link could have is written as a plain file. The
      // executable mode falls to the plain file too.
      const bool link = mode == GIT_FILEMODE_LINK && !bytes.empty() && bytes.find('\0') == std::string_view::npos;
      auto parts = split_delta_path(path);
      if (!parts) return fail(parts.error());
      if (auto written = write_entry(root, *parts, bytes, link ? WorktreeEntryKind::symlink : WorktreeEntryKind::file);
          !written) {
        return written;
      }
      continue;
    }
    // A submodule entry names a commit of another repository, so there are no bytes to write. It
    // is logged, and the loop goes on with the next entry.
    logging::logger(kWorkspaceLogTarget)
        ->warn("seed tree: skipping {} entry '{}' (filemode {:o}, type {}) - this entry will not appear in the "
               "materialized workspace",
               mode_label(mode), path, static_cast<unsigned>(mode),
               environment::git_text(git_object_type2string(git_tree_entry_type(entry))));
  }
  return {};
}

}  // namespace

// The order matters, since each operation sees the files the earlier ones left. Deleting the file
// "a" and then adding "a/b" works; the other way round the Add meets a file where it needs a
// folder.
Result<void> apply_delta(const std::filesystem::path& root, const WorkspaceDelta& delta) {
  for (const auto& operation : delta.operations) {
    if (auto applied = apply_operation(root, operation); !applied) return applied;
  }
  return {};
}

// Starts the depth count at 0, whatever the depth of `relative` itself. That folder is made only
// when an entry needs it, so an empty tree leaves it out.
Result<void> write_tree_recursive(git_repository* repo, const git_tree* tree, const std::filesystem::path& root,
                                  const std::string& relative) {
  return write_tree_at_depth(repo, tree, root, relative, 0);
}

Result<void> seed_workspace_from_commit(const std::filesystem::path& destination,
                                        const std::filesystem::path& repository, std::string_view commit_hex) {
  // libgit2 must be initialised before any of its other functions is called.
  environment::ensure_git_library();
  git_repository* raw = nullptr;
  // NO_SEARCH takes exactly this path. Without it libgit2 would climb to the parent folders and
  // could open an enclosing repository.
  if (int rc = git_repository_open_ext(&raw, repository.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0) {
    return fail(environment::git2_error(rc));
  }
  environment::Repository repo(raw);
  const std::string id_text(commit_hex);
  git_oid id{};
  // The parser also accepts a shorter text and fills the rest with zeros, so the length is checked
  // too. "abc1234" parses but is refused here, with the second cause below.
  if (int rc = git_oid_fromstrn(&id, id_text.data(), id_text.size());
      rc < 0 || id_text.size() != GIT_OID_HEXSZ) {
    const std::string cause = rc < 0 ? environment::git2_error_text(rc) : "the id is not 40 hexadecimal digits";
    return fail(AppError::git(fmt::format("invalid oid {}: {}", text::lossy_utf8(id_text), cause)));
  }
  git_commit* commit = nullptr;
  if (int rc = git_commit_lookup(&commit, repo.get(), &id); rc < 0) {
    return fail(AppError::git(fmt::format("find commit {}: {}", id_text, environment::git2_error_text(rc))));
  }
  environment::GitPtr<git_commit> owned_commit(commit);
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, commit); rc < 0) {
    return fail(AppError::git(fmt::format("tree for {}: {}", id_text, environment::git2_error_text(rc))));
  }
  // The owners are destroyed in reverse order: the tree, the commit, then the repository both came
  // from.
  environment::GitPtr<git_tree> owned_tree(tree);
  return write_tree_recursive(repo.get(), tree, destination, "");
}

Result<std::filesystem::path> legacy_workspace_path(const std::filesystem::path& base, std::string_view name) {
  // The name comes from a stored row: one plain folder name, nothing that
  // climbs or reaches elsewhere.
  auto parts = split_delta_path(name);
  // The slash test stands beside the part count, so a name with a slash is refused even if
  // splitting it gives a single part.
  if (!parts || parts->size() != 1 || name.find('/') != std::string_view::npos) {
    return fail(AppError::internal(fmt::format("Invalid legacy workspace name '{}'", text::lossy_utf8(name))));
  }
  return base / "workspaces" / parts->front();
}

}  // namespace quaverlin::workspace_delta

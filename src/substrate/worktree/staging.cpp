/*
 * Keeps what the user had staged beside a capture and rebuilds an index from it later.
 * keep_user_staging turns the index into a tree, and keep_staging stores that tree as a commit
 * under a ref, with intent-to-add entries written in the commit message. kept_staging reads both
 * back, and write_user_index sets the index to them after a checkout. The same rebuild,
 * index_at_tree, also serves the capture index. The message writer and parser must change
 * together, since staging commits already stored are read by the parser.
 */
#include "substrate/worktree/staging.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "environment/head_index.hpp"
#include "environment/repository.hpp"
#include "environment/worktree_objects.hpp"
#include "logging/logger.hpp"
#include "substrate/refs.hpp"
#include "substrate/stage_worktree.hpp"
#include "substrate/workspace/workspace_status.hpp"

namespace quaverlin::substrate::worktree {

using environment::GitPtr;

namespace {

// One predicate serves both sides: it picks the entries to record in the message and, handed on by
// staging_tree, the ones to leave out of the tree.
bool is_intended(const git_index_entry& entry) { return (entry.flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) != 0; }

// The tree of the user's index as git writes it, what a sandboxed agent
// staged taken into the store: an entry marked intent-to-add has no content
// staged yet and stays out (the library would write it as an empty file,
// which a restore would then stage).
int staging_tree(git_oid& out, git_repository* repo, git_index* index, bool any_intended) {
  if (!any_intended) return environment::write_worktree_index_tree(out, repo, index);
  return environment::write_worktree_index_tree(out, repo, index, is_intended);
}

// The entries added with intent to add are named in the kept staging's
// message, one line each: the mode, then the path with '\\' and newlines
// escaped (a path holds any byte but NUL). A staging kept before they were
// recorded has no such line.
constexpr std::string_view kIntendedLine = "Quaverlin-Intent-To-Add: ";

// A blob with mode 0100644 at the path a\b becomes "Quaverlin-Intent-To-Add: 100644 a\\b".
// Escaping the newline keeps each entry on one line, and escaping the backslash keeps a real
// backslash followed by n distinct from it.
std::string staging_message(const std::vector<IntendedEntry>& intended) {
  std::string message = "index\n";
  if (!intended.empty()) message += '\n';
  for (const auto& entry : intended) {
    message += kIntendedLine;
    message += fmt::format("{:o} ", entry.mode);
    for (const char c : entry.path) {
      if (c == '\\') {
        message += "\\\\";
      } else if (c == '\n') {
        message += "\\n";
      } else {
        message += c;
      }
    }
    message += '\n';
  }
  return message;
}

// Reverses staging_message for one line with its prefix removed. Anything that function could not
// have written, such as an unknown escape or an empty path, yields nothing instead of a guessed
// entry.
std::optional<IntendedEntry> parse_intended(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  IntendedEntry entry;
  const char* mode_end = line.data() + space;
  // The digits are octal and must reach exactly to the space: "100644" gives 33188, while "1006x4"
  // stops early and is refused.
  if (auto [end, ec] = std::from_chars(line.data(), mode_end, entry.mode, 8); ec != std::errc() || end != mode_end) {
    return std::nullopt;
  }
  // Regular files, executables and links are accepted; a folder or submodule mode is refused.
  if (entry.mode != GIT_FILEMODE_BLOB && entry.mode != GIT_FILEMODE_BLOB_EXECUTABLE && entry.mode != GIT_FILEMODE_LINK) {
    return std::nullopt;
  }
  // Only the first space separates mode and path, so spaces within the path are kept.
  for (std::size_t i = space + 1; i < line.size(); ++i) {
    if (line[i] != '\\') {
      entry.path += line[i];
      continue;
    }
    // A backslash as the last character has nothing to escape, so the line is malformed.
    if (++i == line.size()) return std::nullopt;
    if (line[i] == 'n') {
      entry.path += '\n';
    } else if (line[i] == '\\') {
      entry.path += '\\';
    } else {
      return std::nullopt;
    }
  }
  if (entry.path.empty()) return std::nullopt;
  return entry;
}

std::vector<IntendedEntry> intended_in_message(std::string_view message) {
  std::vector<IntendedEntry> out;
  while (!message.empty()) {
    const auto end = message.find('\n');
    std::string_view line = message.substr(0, end);
    // A last line without a newline takes the whole remainder, which ends the loop. Otherwise the
    // newline is dropped too.
    message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
    if (!line.starts_with(kIntendedLine)) continue;
    line.remove_prefix(kIntendedLine.size());
    // A malformed line is skipped by itself; the other entries are still returned.
    if (auto entry = parse_intended(line)) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace

std::vector<IntendedEntry> intended_entries(git_index* index) {
  std::vector<IntendedEntry> out;
  for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (is_intended(*entry)) out.push_back({entry->path, entry->mode});
  }
  return out;
}

// Keeping the staging is best effort: failures are logged and the function returns nothing, so
// they do not stop the capture. `same_as` is the tree against which a staging counts as nothing
// extra to keep.
void keep_user_staging(git_repository* repo, const std::string& ref_name, const git_commit* parent,
                       const git_oid& same_as) {
  auto warn = [&](int rc) {
    logging::logger("quaverlin_lib::substrate::worktree")
        ->warn("substrate capture: could not keep the staging of {}: {}", ref_name, environment::git2_error_text(rc));
  };
  git_index* raw = nullptr;
  if (int rc = git_repository_index(&raw, repo); rc != 0) return warn(rc);
  GitPtr<git_index> index(raw);
  // Without force, the library reads the file again only if it changed since this handle loaded
  // it.
  git_index_read(index.get(), 0);
  // Nothing to keep: a staging kept by an earlier capture of the same work
  // (which is taken again as it was) must not come back with it.
  auto drop_earlier = [&] {
    if (git_reference_remove(repo, ref_name.c_str()) != 0) git_error_clear();
  };
  // An index with unresolved conflicts cannot be written as a tree, so no staging is kept for it.
  if (git_index_has_conflicts(index.get())) return drop_earlier();
  const std::vector<IntendedEntry> intended = intended_entries(index.get());
  git_oid tree_id{};
  if (int rc = staging_tree(tree_id, repo, index.get(), !intended.empty()); rc != 0) return warn(rc);
  // Both conditions are needed. After `git add -N new.txt` alone, the tree can equal `same_as`
  // because the entry is left out of it, yet the entry is still worth recording.
  if (git_oid_equal(&tree_id, &same_as) && intended.empty()) return drop_earlier();
  if (int rc = keep_staging(repo, ref_name, parent, KeptStaging{tree_id, intended}, "substrate capture: staging");
      rc != 0) {
    return warn(rc);
  }
}

// `parent` must be a real commit, as the parent count is fixed at one. The commit is created
// without touching a ref, then `ref_name` is forced onto it, so a failure while building it leaves
// an earlier staging in place.
int keep_staging(git_repository* repo, const std::string& ref_name, const git_commit* parent, const KeptStaging& staging,
                 const char* reason) {
  git_tree* tree_raw = nullptr;
  if (int rc = git_tree_lookup(&tree_raw, repo, &staging.tree); rc != 0) return rc;
  GitPtr<git_tree> tree(tree_raw);
  auto signature = repository_signature(repo);
  if (!signature) return GIT_ERROR;
  git_oid commit{};
  const git_commit* parents[] = {parent};
  const std::string message = staging_message(staging.intended);
  if (int rc = git_commit_create(&commit, repo, nullptr, signature.get(), signature.get(), nullptr, message.c_str(),
                                 tree.get(), 1, parents);
      rc != 0) {
    return rc;
  }
  git_reference* ref = nullptr;
  if (int rc = git_reference_create(&ref, repo, ref_name.c_str(), &commit, 1, reason); rc != 0) return rc;
  git_reference_free(ref);
  return 0;
}

// The ref may lead to a commit or directly to a tree, as peeling accepts both. A tree has no
// message, so `intended` stays empty. A missing ref is an ordinary "none", hence the cleared
// error.
std::optional<KeptStaging> kept_staging(git_repository* repo, const std::string& ref_name) {
  if (ref_name.empty()) return std::nullopt;
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, repo, ref_name.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_object> kept(raw);
  git_object* tree = nullptr;
  if (git_object_peel(&tree, kept.get(), GIT_OBJECT_TREE) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  // The id is copied into the result before the tree that holds it is freed.
  KeptStaging out{*git_object_id(tree), {}};
  git_object_free(tree);
  if (git_object_type(kept.get()) == GIT_OBJECT_COMMIT) {
    out.intended = intended_in_message(environment::git_text(git_commit_message(reinterpret_cast<git_commit*>(kept.get()))));
  }
  return out;
}

// Lists entries that cannot coexist with a file at `path`. For "a/b/c" it looks for files named
// "a" and "a/b", then for entries below "a/b/c/". An entry at `path` itself is not reported;
// path_taken adds that check.
std::vector<std::string> entries_in_the_way(git_index* index, const std::string& path) {
  std::vector<std::string> out;
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (const git_index_entry* file = git_index_get_bypath(index, path.substr(0, slash).c_str(), 0)) {
      out.emplace_back(file->path);
    }
  }
  // The closing slash keeps siblings apart: "a/bc" starts with "a/b" but not with "a/b/".
  const std::string folder = path + '/';
  std::size_t at = 0;
  if (git_index_find_prefix(&at, index, folder.c_str()) != 0) {
    git_error_clear();
    return out;
  }
  // Index entries are sorted by path, so those below the folder stand together and the first one
  // outside it ends the search.
  for (; at < git_index_entrycount(index); ++at) {
    const git_index_entry* below = git_index_get_byindex(index, at);
    if (!std::string_view(below->path).starts_with(folder)) break;
    out.emplace_back(below->path);
  }
  return out;
}

bool path_taken(git_index* index, const std::string& path) {
  return git_index_get_bypath(index, path.c_str(), 0) != nullptr || !entries_in_the_way(index, path).empty();
}

namespace {

// `repo`'s index set to `tree`, its `.zorv` entries and its marks of the
// entries kept out of the worktree kept; `reread` reads the index file
// first, which another handle may have written.
int index_at_tree(git_repository* repo, const git_oid& staged, git_index* on_disk, bool reread,
                  const std::vector<IntendedEntry>& intended) {
  git_tree* raw_tree = nullptr;
  if (int rc = git_tree_lookup(&raw_tree, repo, &staged); rc != 0) return rc;
  GitPtr<git_tree> tree(raw_tree);
  git_index* raw = nullptr;
  if (int rc = git_repository_index(&raw, repo); rc != 0) return rc;
  GitPtr<git_index> index(raw);
  if (int rc = git_index_read(index.get(), reread ? 1 : 0); rc != 0) return rc;
  // The copied entries still point at path strings owned by the index, and reading the tree below
  // discards its old entries. The paths are therefore copied as well.
  std::vector<git_index_entry> zorv;
  std::vector<std::string> zorv_paths;
  for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    if (workspace::is_zorv_path(entry->path)) {
      zorv.push_back(*entry);
      zorv_paths.emplace_back(entry->path);
    }
  }
  // Done after both lists are complete: a growing vector moves its strings, which could leave
  // pointers taken earlier dangling.
  for (std::size_t i = 0; i < zorv.size(); ++i) zorv[i].path = zorv_paths[i].c_str();
  // Collected now because reading the tree drops the skip-worktree marks.
  const auto kept_out = skip_worktree_paths(index.get());
  if (int rc = git_index_read_tree(index.get(), tree.get()); rc != 0) return rc;
  // File times let git treat an unchanged file as clean without reading it. They are taken only
  // when a file-backed index is given and the time it was written can be determined.
  if (on_disk != nullptr && git_index_path(on_disk) != nullptr) {
    if (auto written = environment::index_written_at(git_index_path(on_disk))) {
      if (int rc = environment::take_file_times(index.get(), on_disk, *written); rc != 0) return rc;
    }
  }
  // Added after the tree is read, so a saved entry replaces one the tree has at the same path.
  for (const auto& entry : zorv) {
    if (int rc = git_index_add(index.get(), &entry); rc != 0) return rc;
  }
  // The restore left the files of these paths as they were: their entries
  // go on saying that git keeps them out of the worktree.
  for (const auto& path : kept_out) {
    const git_index_entry* entry = git_index_get_bypath(index.get(), path.c_str(), 0);
    // A path the new tree lacks gets no entry just to carry the mark, and one already marked needs
    // no second write.
    if (entry == nullptr || (entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0) continue;
    // The library hands out read-only entries, so a copy is changed and added back over the
    // original.
    git_index_entry marked = *entry;
    marked.path = path.c_str();
    marked.flags_extended |= GIT_INDEX_ENTRY_SKIP_WORKTREE;
    if (int rc = git_index_add(index.get(), &marked); rc != 0) return rc;
  }
  // As `git add -N` leaves them: the empty blob (which it stores), no file
  // times.
  git_oid empty_blob{};
  if (!intended.empty()) {
    if (int rc = git_blob_create_from_buffer(&empty_blob, repo, "", 0); rc != 0) return rc;
  }
  for (const auto& intent : intended) {
    // Content in the tree wins over an intent-to-add mark. A mark for "a" is also skipped when the
    // tree has "a/b", since one path cannot be both file and folder.
    if (path_taken(index.get(), intent.path)) continue;
    git_index_entry entry{};
    entry.path = intent.path.c_str();
    entry.mode = intent.mode;
    entry.id = empty_blob;
    entry.flags_extended = GIT_INDEX_ENTRY_INTENT_TO_ADD;
    if (int rc = git_index_add(index.get(), &entry); rc != 0) return rc;
  }
  // The steps above change the index in memory, so an error among them returns before this write
  // replaces the file.
  return git_index_write(index.get());
}

}  // namespace

// The forced read drops whatever this handle has cached, so the `.zorv` entries and skip marks
// carried over come from the file on disk.
int write_user_index(git_repository* repo, const git_oid& staged, git_index* on_disk,
                     const std::vector<IntendedEntry>& intended) {
  return index_at_tree(repo, staged, on_disk, true, intended);
}

// The read is not forced, because the checkout ran through this same handle and a forced one could
// discard its cached entries. No index is given to take times from: this one already holds those
// the checkout left.
int keep_capture_index_at(git_repository* capture_repo, const git_oid& checked_out) {
  return index_at_tree(capture_repo, checked_out, nullptr, false, {});
}

}  // namespace quaverlin::substrate::worktree

/*
 * Answers read-only questions about files in a repository's history, going from a commit to its
 * tree and from there to a blob, a blame or a diff. Both patch functions obtain an old and a new
 * tree and hand them to render_path_or_move, which diffs the one path first and pairs moves over
 * the whole trees only when that path turns out to be new. libgit2 prints patches through
 * append_patch_line, which gathers them in a string passed as the payload. Objects libgit2 hands
 * out go into owning pointers, so that an early return frees them. No state is kept between calls.
 */
#include "environment/file_history.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "environment/commit_detail.hpp"
#include "environment/diff.hpp"
#include "environment/repository.hpp"
#include "files/read_regular_file.hpp"
#include "text/base64.hpp"
#include "text/lines.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

struct BlameFree {
  void operator()(git_blame* b) const noexcept { git_blame_free(b); }
};

// For messages already worded in full by the caller; git_step_error is used where a step's name
// and libgit2's code are enough.
AppError step_error(std::string message) { return AppError::git(std::move(message)); }

// Takes a full hexadecimal id only, no abbreviation, branch or tag; tree_of_revision is the one
// that resolves names.
Result<GitPtr<git_commit>> commit_by_id(git_repository* repo, const std::string& commit_id) {
  git_oid oid;
  // The parser reads just the first GIT_OID_HEXSZ characters, so an id with text after them parses
  // without error. The size check is what refuses it.
  if (int rc = git_oid_fromstr(&oid, commit_id.c_str()); rc < 0 || commit_id.size() != GIT_OID_HEXSZ) {
    // In that case libgit2 has set no error, so one is set here for git2_error_text to find, with
    // -1 standing in for the code that reported success.
    if (rc >= 0) git_error_set_str(GIT_ERROR_INVALID, "unable to parse OID - not a full id");
    return fail(step_error(fmt::format("Invalid OID '{}': {}", commit_id, git2_error_text(rc < 0 ? rc : -1))));
  }
  git_commit* raw = nullptr;
  if (int rc = git_commit_lookup(&raw, repo, &oid); rc < 0)
    return fail(step_error(fmt::format("Commit not found: {}", git2_error_text(rc))));
  return GitPtr<git_commit>(raw);
}

// `step` opens the error message, so that a failure on the parent's tree can be told from one on
// the commit's own.
Result<GitPtr<git_tree>> tree_of(git_commit* commit, std::string_view step = "Failed to get tree") {
  git_tree* raw = nullptr;
  if (int rc = git_commit_tree(&raw, commit); rc < 0) return fail(git_step_error(step, rc));
  return GitPtr<git_tree>(raw);
}

// The hunks as git prints them: each line with its origin and its newline,
// a last line without one followed by the notice the library hands over as
// a line of its own ("\n\\ No newline at end of file\n"); bytes that are not
// UTF-8 read with each bad sequence replaced. File headers are left out; a
// binary file's change is git's notice alone ("Binary files a/{} and b/{}
// differ\n"), so it never reads as no change.
int append_patch_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto& out = *static_cast<std::string*>(payload);
  // Returning 0 goes on to the next line; any other value would make libgit2 stop printing and
  // report a failure.
  if (line->origin == GIT_DIFF_LINE_FILE_HDR) return 0;
  // libgit2 keeps the origin apart from the text: an added line "x\n" arrives as '+' and "x\n" and
  // is stored as "+x\n". Hunk headers come whole and get no prefix.
  if (is_content_origin(line->origin)) out.push_back(line->origin);
  // The content is not NUL-terminated, so its length must come from content_len.
  out.append(text::lossy_utf8(std::string_view(line->content, line->content_len)));
  return 0;
}

// Diffs two trees limited to one path (taken literally, never as a pattern).
Result<GitPtr<git_diff>> path_diff(git_repository* repo, git_tree* old_tree, git_tree* new_tree,
                                   const std::string& file_path, std::uint32_t context_lines) {
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  opts.context_lines = context_lines;
  // Without this flag a file really named "a*.txt" would also select "ab.txt".
  opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  // git_strarray asks for non-const pointers, though the pathspec is only read. The string belongs
  // to the caller and outlives the call.
  char* paths[] = {const_cast<char*>(file_path.c_str())};
  opts.pathspec.strings = paths;
  opts.pathspec.count = 1;
  git_diff* raw = nullptr;
  // A null old_tree counts as an empty tree, so every file in new_tree then shows as added.
  if (int rc = git_diff_tree_to_tree(&raw, repo, old_tree, new_tree, &opts); rc < 0)
    return fail(git_step_error("Failed to diff", rc));
  return GitPtr<git_diff>(raw);
}

// A diff without deltas prints nothing, and the empty string is how callers see that the path did
// not change.
Result<std::string> render_hunks(git_diff* diff) {
  std::string out;
  if (int rc = git_diff_print(diff, GIT_DIFF_FORMAT_PATCH, &append_patch_line, &out); rc < 0)
    return fail(git_step_error("Failed to format diff", rc));
  return out;
}

// The hunks of the move to `file_path` between the trees against the old
// path, as diff_trees_pairing_moves pairs them; none when no file moved
// there.
Result<std::optional<std::string>> render_move_to(git_repository* repo, git_tree* old_tree, git_tree* new_tree,
                                                  const std::string& file_path, std::uint32_t context_lines) {
  // The diff cannot be limited to file_path here: the old path would be left out, and the pairing
  // would have nothing to match the new file with.
  auto diff = diff_trees_pairing_moves(repo, old_tree, new_tree, context_lines);
  if (!diff) return fail(diff.error());
  auto index = delta_moved_to(diff->get(), file_path);
  // Success holding an empty optional means no move; it is kept apart from the failures, which end
  // the whole request.
  if (!index) return std::optional<std::string>();
  git_patch* raw = nullptr;
  if (int rc = git_patch_from_diff(&raw, diff->get(), *index); rc < 0)
    return fail(git_step_error("Failed to format diff", rc));
  GitPtr<git_patch> patch(raw);
  std::string out;
  if (int rc = git_patch_print(patch.get(), &append_patch_line, &out); rc < 0)
    return fail(git_step_error("Failed to format diff", rc));
  return std::optional<std::string>(std::move(out));
}

// The path's hunks between the trees; a file new at its path that moved
// there against its old path. Only then are the whole trees diffed.
Result<std::string> render_path_or_move(git_repository* repo, git_tree* old_tree, git_tree* new_tree,
                                        const std::string& file_path, std::uint32_t context_lines) {
  auto diff = path_diff(repo, old_tree, new_tree, file_path, context_lines);
  if (!diff) return fail(diff.error());
  // Without an old tree nothing can have moved. A changed path has status modified and the old
  // path of a move has status deleted, so both skip the costly pairing. If a.txt became b.txt with
  // one line edited, asking for b.txt gets here and shows that edit instead of the whole file as
  // added.
  if (old_tree && git_diff_num_deltas(diff->get()) == 1 &&
      git_diff_get_delta(diff->get(), 0)->status == GIT_DELTA_ADDED) {
    auto moved = render_move_to(repo, old_tree, new_tree, file_path, context_lines);
    if (!moved) return fail(moved.error());
    if (*moved) return std::move(**moved);
  }
  return render_hunks(diff->get());
}

// Any kind of entry counts, a folder or submodule as well as a file.
bool tree_holds(git_tree* tree, const std::string& path) {
  git_tree_entry* entry = nullptr;
  if (tree == nullptr || git_tree_entry_bypath(&entry, tree, path.c_str()) != 0) {
    // A missing path is an answer here, not a failure, so libgit2's message about it is dropped
    // before a later error text could pick it up.
    git_error_clear();
    return false;
  }
  git_tree_entry_free(entry);
  return true;
}

}  // namespace

// `revision` may be any expression libgit2's revparse understands. An annotated tag is peeled to
// its commit, while something like "main:src" resolves to a tree, which cannot be peeled to one
// and fails as not a commit.
Result<GitPtr<git_tree>> tree_of_revision(git_repository* repo, const std::string& revision) {
  git_object* raw = nullptr;
  if (int rc = git_revparse_single(&raw, repo, revision.c_str()); rc < 0)
    return fail(step_error(fmt::format("Cannot resolve ref '{}': {}", revision, git2_error_text(rc))));
  GitPtr<git_object> obj(raw);
  git_object* peeled = nullptr;
  if (int rc = git_object_peel(&peeled, obj.get(), GIT_OBJECT_COMMIT); rc < 0)
    return fail(step_error(fmt::format("Not a commit ({}): {}", revision, git2_error_text(rc))));
  GitPtr<git_commit> commit(reinterpret_cast<git_commit*>(peeled));
  return tree_of(commit.get());
}

Result<std::vector<BlameLine>> blame_file_at_head(git_repository* repo, const std::string& file_path) {
  auto blame_error = [&](int rc) {
    return step_error(fmt::format("Failed to blame '{}': {}", file_path, git2_error_text(rc)));
  };
  // The file as committed at HEAD, looked up before the blame: libgit2 (1.5)
  // leaks the commit it blames from when the path holds no file there. The
  // lookup is the one the blame makes, so a failure reads the same.
  git_object* commit_raw = nullptr;
  // Fails in a repository whose HEAD has no commit yet.
  if (int rc = git_revparse_single(&commit_raw, repo, "HEAD^{commit}"); rc < 0) return fail(blame_error(rc));
  GitPtr<git_object> commit(commit_raw);
  git_object* blob_raw = nullptr;
  if (int rc = git_object_lookup_bypath(&blob_raw, commit.get(), file_path.c_str(), GIT_OBJECT_BLOB); rc < 0)
    return fail(blame_error(rc));
  GitPtr<git_object> blob(blob_raw);

  git_blame_options opts;
  git_blame_options_init(&opts, GIT_BLAME_OPTIONS_VERSION);
  // Pins the blame to the commit the blob was taken from. Left unset, the blame would start from
  // HEAD as it is by then, and if HEAD had moved its hunks would not fit the lines split below.
  git_oid_cpy(&opts.newest_commit, git_object_id(commit.get()));
  git_blame* raw_blame = nullptr;
  if (int rc = git_blame_file(&raw_blame, repo, file_path.c_str(), &opts); rc < 0) return fail(blame_error(rc));
  std::unique_ptr<git_blame, BlameFree> blame(raw_blame);

  // The cast holds because the lookup above asked for GIT_OBJECT_BLOB; `content` points into the
  // blob, which must stay alive until the lines are copied.
  const auto* file = reinterpret_cast<const git_blob*>(blob.get());
  std::string_view content(static_cast<const char*>(git_blob_rawcontent(file)),
                           static_cast<std::size_t>(git_blob_rawsize(file)));
  if (!text::is_valid_utf8(content)) return fail(step_error("File is not valid UTF-8"));

  std::vector<BlameLine> out;
  auto lines = text::split_lines_dropping_cr(content);
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Blame hunks count lines from 1, the vector from 0.
    auto line_no = static_cast<std::uint32_t>(i + 1);
    const git_blame_hunk* hunk = git_blame_get_hunk_byline(blame.get(), line_no);
    // A line no hunk covers is left out, so line_no, not the position in the result, tells which
    // line an entry is for.
    if (!hunk) continue;
    BlameLine line;
    line.line_no = line_no;
    line.content = std::string(lines[i]);
    line.oid = oid_hex(hunk->final_commit_id);
    // Always the first 7 digits; nothing checks that they are unique in the repository.
    line.short_oid = line.oid.substr(0, 7);
    // Without a signature the author fields keep their defaults: empty strings and time 0.
    if (const git_signature* sig = hunk->final_signature) {
      line.author_name = text::utf8_or_empty(git_text(sig->name));
      line.author_email = std::string(git_text(sig->email));
      line.author_time = sig->when.time;
    }
    line.original_line_no =
        static_cast<std::uint32_t>(hunk->orig_start_line_number + (line_no - hunk->final_start_line_number));
    out.push_back(std::move(line));
  }
  return out;
}

Result<FileContentAtRev> read_file_at_revision(git_repository* repo, const std::string& revision,
                                               const std::string& file_path) {
  git_object* raw = nullptr;
  if (int rc = git_revparse_single(&raw, repo, revision.c_str()); rc < 0)
    return fail(step_error(fmt::format("Cannot resolve rev '{}': {}", revision, git2_error_text(rc))));
  GitPtr<git_object> obj(raw);
  git_object* peeled = nullptr;
  if (int rc = git_object_peel(&peeled, obj.get(), GIT_OBJECT_COMMIT); rc < 0)
    return fail(git_step_error("Not a commit", rc));
  GitPtr<git_commit> commit(reinterpret_cast<git_commit*>(peeled));
  auto tree = tree_of(commit.get());
  if (!tree) return fail(tree.error());
  git_tree_entry* entry_raw = nullptr;
  if (int rc = git_tree_entry_bypath(&entry_raw, tree->get(), file_path.c_str()); rc < 0)
    return fail(step_error(
        fmt::format("File '{}' not found at rev '{}': {}", file_path, revision, git2_error_text(rc))));
  GitPtr<git_tree_entry> entry(entry_raw);
  // Measured before it is read: a blob that packs small can inflate to
  // gigabytes, and is sent as Base64 on top.
  if (git_tree_entry_type(entry.get()) == GIT_OBJECT_BLOB) {
    auto size = blob_size(repo, *git_tree_entry_id(entry.get()));
    if (!size) return fail(size.error());
    // A file of exactly kLargestFileSent bytes still passes.
    if (*size > files::kLargestFileSent) {
      return fail(AppError::invalid_operation(
          fmt::format("The file {} at {} is larger than {} bytes", file_path, revision, files::kLargestFileSent)));
    }
  }
  // A folder or submodule skipped the size check above and ends here, since its id names no blob
  // to read.
  git_blob* blob_raw = nullptr;
  if (int rc = git_blob_lookup(&blob_raw, repo, git_tree_entry_id(entry.get())); rc < 0)
    return fail(git_step_error("Failed to read blob", rc));
  GitPtr<git_blob> blob(blob_raw);
  std::string_view content(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                           static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  FileContentAtRev out;
  // The raw byte count, also for binary content, whose Base64 text is longer.
  out.size = content.size();
  // libgit2 guesses from the start of the content, looking for NUL bytes and the share of
  // unprintable characters.
  if (git_blob_is_binary(blob.get())) {
    out.is_binary = true;
    out.base64 = text::encode_base64(content);
    return out;
  }
  // Passing as text does not make it UTF-8: a Latin-1 file with a lone byte 0xE9 is refused here,
  // not sent with characters replaced.
  if (!text::is_valid_utf8(content)) return fail(step_error("File is not valid UTF-8"));
  out.text = std::string(content);
  return out;
}

Result<std::vector<std::string>> list_files_at_commit(git_repository* repo, const std::string& commit_id) {
  auto commit = commit_by_id(repo, commit_id);
  if (!commit) return fail(commit.error());
  auto tree = tree_of(commit->get());
  if (!tree) return fail(tree.error());
  std::vector<std::string> files;
  // Captures nothing, so that it converts to the C callback libgit2 takes; the list travels
  // through the payload.
  auto visit = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
    // A folder is not listed itself, but 0 lets the walk go down into it; in this pre-order walk a
    // positive value would skip its content.
    if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
    auto& out = *static_cast<std::vector<std::string>*>(payload);
    // `root` is empty at the top and otherwise ends in a slash: "src/" and "a.cpp" give
    // "src/a.cpp".
    out.push_back(std::string(git_text(root)) + text::utf8_or_empty(git_text(git_tree_entry_name(entry))));
    return 0;
  };
  if (int rc = git_tree_walk(tree->get(), GIT_TREEWALK_PRE, visit, &files); rc < 0)
    return fail(git_step_error("Failed to walk tree", rc));
  std::sort(files.begin(), files.end());
  return files;
}

Result<std::string> get_commit_file_diff(git_repository* repo, const std::string& commit_id,
                                         const std::string& file_path) {
  auto commit = commit_by_id(repo, commit_id);
  if (!commit) return fail(commit.error());
  auto tree = tree_of(commit->get());
  if (!tree) return fail(tree.error());
  // Stays null for a root commit, whose files then all show as added.
  GitPtr<git_tree> parent_tree;
  if (git_commit_parentcount(commit->get()) > 0) {
    git_commit* parent_raw = nullptr;
    // Only the first parent is compared, so a merge shows what it brought into the branch it was
    // made on.
    if (int rc = git_commit_parent(&parent_raw, commit->get(), 0); rc < 0)
      return fail(git_step_error("Failed to get parent", rc));
    GitPtr<git_commit> parent(parent_raw);
    auto pt = tree_of(parent.get(), "Failed to get parent tree");
    if (!pt) return fail(pt.error());
    parent_tree = std::move(*pt);
  }
  return render_path_or_move(repo, parent_tree.get(), tree->get(), file_path, 3);
}

Result<std::string> diff_file_between_refs(git_repository* repo, const std::string& base, const std::string& head,
                                           const std::string& file_path, std::uint32_t context_lines) {
  auto base_tree = tree_of_revision(repo, base);
  if (!base_tree) return fail(base_tree.error());
  auto head_tree = tree_of_revision(repo, head);
  if (!head_tree) return fail(head_tree.error());
  // Compares the two trees directly, without looking for a merge base: changes made only on `base`
  // show up reversed.
  auto hunks = render_path_or_move(repo, base_tree->get(), head_tree->get(), file_path, context_lines);
  // No change of a path that is in neither is a name mistyped, not a file
  // that stayed the same.
  if (hunks && hunks->empty() && !tree_holds(base_tree->get(), file_path) && !tree_holds(head_tree->get(), file_path)) {
    return fail(AppError::not_found(fmt::format("File '{}' is neither in '{}' nor in '{}'", file_path, base, head)));
  }
  // Also passes on a failed rendering, and the empty text for a file that is the same in both.
  return hunks;
}

}  // namespace quaverlin::environment

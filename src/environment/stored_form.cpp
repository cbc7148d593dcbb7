/*
 * Turns a work tree file's bytes into the form a blob holds, and reads an entry from disk straight
 * into that form. read_stored_worktree_entry opens and reads the entry, then passes a regular
 * file's bytes through stored_form, which hands them back untouched unless the built-in line
 * ending and ident filters are all that applies to the path.
 */
#include "environment/stored_form.hpp"

#include <memory>

#include <git2/sys/filter.h>

#include <fmt/format.h>

#include "environment/worktree_entry.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

struct FilterListFree {
  void operator()(git_filter_list* list) const noexcept { git_filter_list_free(list); }
};

}  // namespace

Result<std::string> stored_form(git_repository* repo, const std::string& path, std::string bytes) {
  // Both conversions leave bytes without a carriage return or a "$Id" as
  // they are: most files are never looked up.
  if (bytes.find('\r') == std::string::npos && bytes.find("$Id") == std::string::npos) return bytes;
  git_filter_list* raw = nullptr;
  // A mix of line endings is stored as git stores it, not refused.
  if (int rc = git_filter_list_load(&raw, repo, nullptr, path.c_str(), GIT_FILTER_TO_ODB, GIT_FILTER_ALLOW_UNSAFE);
      rc < 0) {
    return fail(git_step_error(fmt::format("Failed to read the attributes of {}", text::lossy_utf8(path)), rc));
  }
  // Success with a null list means that no filter applies to this path.
  if (raw == nullptr) return bytes;
  std::unique_ptr<git_filter_list, FilterListFree> filters(raw);
  // How many of the two built-in filters the list holds, 0 to 2. With line ending conversion and a
  // driver the length is 2 but this is 1, so the bytes go back unconverted before any filter is
  // applied.
  const std::size_t built_in = static_cast<std::size_t>(git_filter_list_contains(raw, GIT_FILTER_CRLF) != 0) +
                               static_cast<std::size_t>(git_filter_list_contains(raw, GIT_FILTER_IDENT) != 0);
  if (git_filter_list_length(raw) != built_in) return bytes;
  git_buf out = GIT_BUF_INIT;
  if (int rc = git_filter_list_apply_to_buffer(&out, raw, bytes.data(), bytes.size()); rc < 0) {
    git_buf_dispose(&out);
    return fail(git_step_error(fmt::format("Failed to convert {}", text::lossy_utf8(path)), rc));
  }
  // The bytes are copied before the buffer that owns them is disposed of; a null pointer must not
  // reach the string's constructor, even with size 0.
  std::string stored(out.ptr != nullptr ? out.ptr : "", out.size);
  git_buf_dispose(&out);
  return stored;
}

Result<std::optional<std::string>> read_stored_worktree_entry(git_repository* repo,
                                                              const std::filesystem::path& workdir,
                                                              const std::string& path) {
  auto entry = open_worktree_entry(workdir, path);
  if (!entry) return fail(entry.error());
  if (!*entry) return std::optional<std::string>();
  auto bytes = read_open_worktree_entry(**entry, path);
  if (!bytes) return fail(bytes.error());
  // Nothing read, or a link's target text: neither is file content, so no filter is looked up.
  if (!*bytes || (*entry)->link_target) return bytes;
  auto stored = stored_form(repo, path, std::move(**bytes));
  if (!stored) return fail(stored.error());
  return std::optional(std::move(*stored));
}

}  // namespace quaverlin::environment

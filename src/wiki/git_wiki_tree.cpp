#include "wiki/git_wiki_tree.hpp"

#include <fmt/format.h>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"
#include "wiki/wiki_http.hpp"

namespace quaverlin::wiki {
namespace {

using environment::GitPtr;

struct WikiTip {
  environment::Repository repo;
  GitPtr<git_tree> tree;
};

Result<WikiTip> open_wiki_tip(const std::filesystem::path& mirror) {
  environment::ensure_git_library();
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_bare(&raw, mirror.c_str()); rc != 0) {
    return fail(AppError::git(fmt::format("Failed to open wiki repo: {}", environment::git2_error_text(rc))));
  }
  WikiTip tip{environment::Repository(raw), nullptr};
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, tip.repo.get(), "refs/heads/master") != 0) {
    if (int rc = git_reference_lookup(&ref, tip.repo.get(), "refs/heads/main"); rc != 0) {
      return fail(AppError::git(fmt::format("No HEAD ref in wiki repo: {}", environment::git2_error_text(rc))));
    }
  }
  GitPtr<git_reference> owned(ref);
  git_object* commit = nullptr;
  if (int rc = git_reference_peel(&commit, owned.get(), GIT_OBJECT_COMMIT); rc != 0) {
    return fail(AppError::git(fmt::format("Failed to peel to commit: {}", environment::git2_error_text(rc))));
  }
  GitPtr<git_object> commit_owned(commit);
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, reinterpret_cast<git_commit*>(commit)); rc != 0) {
    return fail(AppError::git(fmt::format("Failed to get tree: {}", environment::git2_error_text(rc))));
  }
  tip.tree.reset(tree);
  return tip;
}

// Byte offset of the character numbered `n` (0-based) of UTF-8 `text`; its
// length when it has fewer.
std::size_t byte_of_char(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return i;
    ++chars;
  }
  return text.size();
}

std::size_t chars_in(std::string_view text) {
  std::size_t chars = 0;
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return chars;
}

// The name the forge gives the page of a file at `path` in the tree, as a
// search row shows it: the file's own name, without its folder and ".md".
std::string_view page_slug(std::string_view path) {
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.ends_with(".md")) path.remove_suffix(3);
  return path;
}

struct SearchState {
  git_repository* repo;
  const std::string& query;
  const std::function<std::string(std::string_view)>& page_url;
  std::vector<WikiSearchResult> rows;
};

int visit_entry(const char* /*root*/, const git_tree_entry* entry, void* payload) {
  auto& state = *static_cast<SearchState*>(payload);
  if (state.rows.size() >= kMaxSearchRows) return GIT_EUSER;
  const std::string_view name = environment::git_text(git_tree_entry_name(entry));
  if (name.size() < 3 || !name.ends_with(".md") || !text::is_valid_utf8(name)) return 0;
  // The size from the object's header alone: a page above the cap is never
  // inflated, however large it is, and is found by its name only.
  const auto size = environment::blob_size(state.repo, *git_tree_entry_id(entry));
  if (!size) return 0;
  std::string text;
  if (*size <= kMaxPageBytes) {
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, state.repo, git_tree_entry_id(entry)) != 0) return 0;
    GitPtr<git_blob> blob(raw);
    text = text::lossy_utf8(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                             static_cast<std::size_t>(git_blob_rawsize(blob.get()))));
  }
  const std::string lowered_name = text::lowercase_unicode(name);
  const std::string lowered_text = text::lowercase_unicode(text);
  if (lowered_name.find(state.query) == std::string::npos && lowered_text.find(state.query) == std::string::npos) {
    return 0;
  }
  const std::string_view stem = page_slug(name);
  state.rows.push_back(
      {slug_title(stem), std::string(stem), wiki_snippet(text, lowered_text, state.query), state.page_url(stem)});
  return 0;
}

// The Markdown pages of one file name anywhere in the tree, in pre-order.
struct NameState {
  std::string file_name;
  std::vector<std::pair<std::string, git_oid>> found;  // path, blob
};

int collect_named(const char* root, const git_tree_entry* entry, void* payload) {
  auto& state = *static_cast<NameState*>(payload);
  if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
  if (environment::git_text(git_tree_entry_name(entry)) != state.file_name) return 0;
  state.found.emplace_back(std::string(environment::git_text(root)) + state.file_name, *git_tree_entry_id(entry));
  return 0;
}

struct PageFile {
  std::string path;  // in the tree
  git_oid blob;
};

// The file a slug reads: "<slug>.md", else the file named exactly the slug,
// else the one page of that name (spaces read as "-") in any folder, as the
// forge addresses pages and the search names them.
Result<PageFile> page_blob(git_tree* tree, const std::string& slug) {
  for (const auto& path : {slug + ".md", slug}) {
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, tree, path.c_str()) == 0) {
      GitPtr<git_tree_entry> entry(raw);
      return PageFile{path, *git_tree_entry_id(entry.get())};
    }
  }
  const auto not_found = [&] { return fail(AppError::not_found(fmt::format("Wiki page '{}' not found.", slug))); };
  if (slug.empty() || slug.find('/') != std::string::npos) return not_found();
  NameState state{slug + ".md", {}};
  std::replace(state.file_name.begin(), state.file_name.end(), ' ', '-');
  if (git_tree_walk(tree, GIT_TREEWALK_PRE, collect_named, &state) != 0 || state.found.empty()) return not_found();
  if (state.found.size() > 1) {
    std::string paths;
    for (const auto& [path, id] : state.found) paths += (paths.empty() ? "" : ", ") + path;
    return fail(AppError::invalid_operation(
        fmt::format("Wiki page '{}' is ambiguous: {}. Read one of them by its path without \".md\".", slug, paths)));
  }
  return PageFile{std::move(state.found.front().first), state.found.front().second};
}

}  // namespace

std::string wiki_snippet(std::string_view text, std::string_view lowered_text, std::string_view lowered_query) {
  const auto at = lowered_text.find(lowered_query);
  if (at == std::string_view::npos) return std::string(text.substr(0, byte_of_char(text, 120)));
  const std::size_t s = chars_in(lowered_text.substr(0, at));
  const std::size_t e = chars_in(lowered_text.substr(0, at + lowered_query.size()));
  const std::size_t start = byte_of_char(text, s > 60 ? s - 60 : 0);
  const std::size_t end = byte_of_char(text, e + 60);
  std::string out(text::trim_white_space(text.substr(start, end > start ? end - start : 0)));
  if (start > 0) out = "..." + out;
  if (end < text.size()) out += "...";
  return out;
}

Result<std::vector<WikiSearchResult>> search_git_wiki(const std::filesystem::path& mirror, const std::string& query,
                                                      const std::function<std::string(std::string_view)>& page_url) {
  auto tip = open_wiki_tip(mirror);
  if (!tip) return fail(tip.error());
  const std::string lowered = text::lowercase_unicode(query);
  SearchState state{tip->repo.get(), lowered, page_url, {}};
  // The walk's own outcome (a stop after the last row included) is not a
  // failure: the rows found so far are the answer.
  (void)git_tree_walk(tip->tree.get(), GIT_TREEWALK_PRE, visit_entry, &state);
  return std::move(state.rows);
}

Result<WikiPageText> read_git_wiki_page(const std::filesystem::path& mirror, const std::string& slug) {
  auto tip = open_wiki_tip(mirror);
  if (!tip) return fail(tip.error());
  auto file = page_blob(tip->tree.get(), slug);
  if (!file) return fail(file.error());
  // Reading a blob inflates all of it, even to show its start: a page far
  // above the cap is refused before that.
  auto whole = environment::blob_size(tip->repo.get(), file->blob);
  if (!whole) return fail(whole.error());
  if (*whole > kMaxReadablePageBytes) {
    return fail(AppError::invalid_operation(fmt::format(
        "Wiki page '{}' is too large to read: {} bytes, more than {}.", slug, *whole, kMaxReadablePageBytes)));
  }
  git_blob* blob_raw = nullptr;
  if (int rc = git_blob_lookup(&blob_raw, tip->repo.get(), &file->blob); rc != 0) {
    return fail(AppError::git(fmt::format("Failed to read blob: {}", environment::git2_error_text(rc))));
  }
  GitPtr<git_blob> blob(blob_raw);
  const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                               static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  return WikiPageText{slug_title(slug), cut_page_text(bytes), std::string(page_slug(file->path))};
}

}  // namespace quaverlin::wiki

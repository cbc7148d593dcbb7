#include "substrate/gitattributes.hpp"

#include <algorithm>
#include <vector>

#include <git2.h>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "files/read_regular_file.hpp"
#include "logging/logger.hpp"
#include "substrate/file_bytes.hpp"
#include "substrate/guard_hook.hpp"

namespace quaverlin::substrate {

namespace fs = std::filesystem;

const std::string_view kManagedGitattributesBlock =
    "# === Quaverlin: do not edit ===\n"
    ".zorv/* -diff\n"
    ".zorv/* linguist-vendored=true\n"
    ".zorv/* merge=ours\n"
    "# === end Quaverlin ===\n";

namespace {

constexpr std::string_view kBegin = "# === Quaverlin: do not edit ===";
constexpr std::string_view kEnd = "# === end Quaverlin ===";

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

constexpr std::string_view kLogTarget = "quaverlin_lib::substrate::gitattributes";

std::string with_line_endings(std::string_view text, std::string_view eol) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out.append(eol);
    else out.push_back(c);
  }
  return out;
}

}  // namespace

namespace {

// The file's lines outside managed blocks, each with its line ending, without
// blank lines at the end, and the file's line ending.
struct ProjectLines {
  std::vector<std::string_view> kept;
  std::string_view eol;
  bool had_block = false;
};

ProjectLines project_lines(std::string_view text) {
  // The file is taken as bytes: lines outside managed blocks keep their
  // bytes and their line endings, whatever the encoding.
  std::vector<std::string_view> lines;  // each with its line ending
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::size_t size = nl == std::string_view::npos ? rest.size() : nl + 1;
    lines.push_back(rest.substr(0, size));
    rest.remove_prefix(size);
  }
  const bool crlf = !lines.empty() && lines.front().ends_with("\r\n");
  ProjectLines out{{}, crlf ? "\r\n" : "\n"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trimmed(lines[i]) == kBegin) {
      std::size_t end = i + 1;
      // A begin marker pairs with the next end marker unless another begin
      // comes first: a lone marker is the project's line, and the block
      // after it stays the one block.
      while (end < lines.size() && trimmed(lines[end]) != kEnd && trimmed(lines[end]) != kBegin) ++end;
      if (end < lines.size() && trimmed(lines[end]) == kEnd) {
        i = end;
        out.had_block = true;
        continue;
      }
    }
    out.kept.push_back(lines[i]);
  }
  // Blank lines at the end go: the block always follows exactly one.
  while (!out.kept.empty() && out.kept.back().find_first_not_of("\r\n") == std::string_view::npos) {
    out.kept.pop_back();
  }
  return out;
}

std::string joined(const ProjectLines& lines) {
  std::string out;
  for (const auto line : lines.kept) out.append(line);
  if (!out.empty() && !out.ends_with('\n')) out.append(lines.eol);
  return out;
}

}  // namespace

std::string merge_gitattributes_block(const std::optional<std::string>& existing) {
  if (!existing) return std::string(kManagedGitattributesBlock);
  const ProjectLines lines = project_lines(*existing);
  if (lines.kept.empty()) {
    return lines.eol == "\r\n" ? with_line_endings(kManagedGitattributesBlock, lines.eol)
                                : std::string(kManagedGitattributesBlock);
  }
  std::string out = joined(lines);
  out.append(lines.eol);
  out.append(with_line_endings(kManagedGitattributesBlock, lines.eol));
  return out;
}

std::string without_managed_gitattributes_block(std::string_view text) { return joined(project_lines(text)); }

bool only_managed_gitattributes_differ(std::string_view before, std::string_view after) {
  return without_managed_gitattributes_block(before) == without_managed_gitattributes_block(after);
}

std::expected<bool, std::string> ensure_repository_attributes(const fs::path& common_dir) {
  const fs::path file = common_dir / "info" / "attributes";
  std::optional<std::string> existing;
  if (auto bytes = read_file_bytes(file)) {
    existing = std::move(*bytes);
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(file.string() + ": " + bytes.error().message());
  }
  const std::string merged = merge_gitattributes_block(existing);
  if (existing && *existing == merged) return false;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(file.parent_path().string() + ": " + ec.message());
  if (auto write_ec = replace_file_bytes(file, file.parent_path() / "attributes.zorv-tmp", merged)) {
    return std::unexpected(file.string() + ": " + write_ec.message());
  }
  return true;
}

namespace {

// The project's text without a managed block, when it holds one.
std::optional<std::string> without_block_if_any(std::string_view text) {
  const ProjectLines lines = project_lines(text);
  if (!lines.had_block) return std::nullopt;
  return joined(lines);
}

}  // namespace

std::expected<bool, std::string> ensure_worktree_gitattributes(const fs::path& worktree) {
  auto repo = environment::open_repository(worktree);
  if (!repo) return std::unexpected(repo.error().text());
  if (auto r = ensure_repository_attributes(environment::git_text(git_repository_commondir(repo->get()))); !r) {
    return std::unexpected(r.error());
  }
  fs::path file = worktree / ".gitattributes";
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (fs::is_symlink(status)) {
    // A link is kept a link: an older block is taken out through it only
    // when it leads to a file inside the worktree; else the file is left
    // alone.
    std::error_code target_ec;
    std::error_code root_ec;
    const fs::path target = fs::weakly_canonical(file, target_ec);
    const fs::path root = fs::weakly_canonical(worktree, root_ec);
    const auto [root_end, target_at] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    const bool inside = !target_ec && !root_ec && root_end == root.end() && target_at != target.end();
    const bool git_folder = inside && *target_at == ".git";
    std::error_code kind_ec;
    const auto target_status = fs::symlink_status(target, kind_ec);
    if (!inside || git_folder || !fs::is_regular_file(target_status)) return false;
    file = target;
  }
  // Anything but a regular file (a named pipe an agent left there) holds no
  // block and is left alone; the read neither waits on what took the file's
  // place since nor follows a link planted meanwhile.
  if (!fs::is_symlink(status) && !fs::is_regular_file(status)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(file.string() + ": " + ec.message());
    return false;
  }
  auto bytes = files::read_regular_file(file, file.string(), kProviderBlobLimit);
  if (!bytes) {
    std::error_code now_ec;
    if (!fs::is_regular_file(fs::symlink_status(file, now_ec))) return false;
    return std::unexpected(bytes.error().text());
  }
  const auto stripped = without_block_if_any(*bytes);
  if (!stripped) return false;
  // Only the block was there: the file was the program's own.
  if (stripped->empty()) {
    fs::remove(file, ec);
    if (ec) return std::unexpected(file.string() + ": " + ec.message());
    return true;
  }
  const fs::path temporary = file.parent_path() / ".gitattributes.gitattributes.zorv-tmp";
  const auto permissions = fs::status(file, ec).permissions();
  if (auto write_ec = replace_file_bytes(file, temporary, *stripped)) return std::unexpected(file.string() + ": " + write_ec.message());
  fs::permissions(file, permissions, fs::perm_options::replace | fs::perm_options::nofollow, ec);
  return true;
}

std::expected<bool, int> ensure_index_gitattributes(git_repository* repo, git_index* index) {
  if (auto r = ensure_repository_attributes(environment::git_text(git_repository_commondir(repo))); !r) {
    logging::logger(kLogTarget)->warn("the repository's attributes could not be written: {}", r.error());
  }
  const git_index_entry* found = git_index_get_bypath(index, ".gitattributes", 0);
  if (found == nullptr) return false;
  git_blob* blob = nullptr;
  if (int rc = git_blob_lookup(&blob, repo, &found->id); rc != 0) return std::unexpected(rc);
  const std::string text(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<std::size_t>(git_blob_rawsize(blob)));
  git_blob_free(blob);
  const auto stripped = without_block_if_any(text);
  if (!stripped) return false;
  if (stripped->empty()) {
    if (int rc = git_index_remove_bypath(index, ".gitattributes"); rc != 0) return std::unexpected(rc);
    return true;
  }
  git_index_entry entry{};
  entry.mode = found->mode;
  entry.path = ".gitattributes";
  entry.file_size = static_cast<std::uint32_t>(stripped->size());
  if (int rc = git_blob_create_from_buffer(&entry.id, repo, stripped->data(), stripped->size()); rc != 0) {
    return std::unexpected(rc);
  }
  if (int rc = git_index_add(index, &entry); rc != 0) return std::unexpected(rc);
  return true;
}

}  // namespace quaverlin::substrate

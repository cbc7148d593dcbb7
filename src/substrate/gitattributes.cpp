#include "substrate/gitattributes.hpp"

#include <vector>

#include <git2.h>

#include "environment/git_library.hpp"
#include "substrate/file_bytes.hpp"
#include "text/utf8.hpp"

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

}  // namespace

std::string merge_gitattributes_block(const std::optional<std::string>& existing) {
  if (!existing) return std::string(kManagedGitattributesBlock);
  std::vector<std::string_view> lines;
  std::string_view rest = *existing;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trimmed(lines[i]) == kBegin) {
      std::size_t end = i + 1;
      while (end < lines.size() && trimmed(lines[end]) != kEnd) ++end;
      if (end < lines.size()) {
        i = end;
        continue;
      }
    }
    joined.append(lines[i]);
    joined.push_back('\n');
  }
  while (!joined.empty() && joined.back() == '\n') joined.pop_back();
  if (joined.empty()) return std::string(kManagedGitattributesBlock);
  return joined + "\n\n" + std::string(kManagedGitattributesBlock);
}

std::expected<bool, std::string> ensure_worktree_gitattributes(const fs::path& worktree) {
  const fs::path file = worktree / ".gitattributes";
  std::optional<std::string> existing;
  auto bytes = read_file_bytes(file);
  if (bytes) {
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(file.string() + ": stream did not contain valid UTF-8");
    existing = std::move(*bytes);
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(file.string() + ": " + bytes.error().message());
  }
  const std::string merged = merge_gitattributes_block(existing);
  if (existing && *existing == merged) return false;
  const fs::path temporary = worktree / ".gitattributes.gitattributes.zorv-tmp";
  if (auto ec = replace_file_bytes(file, temporary, merged)) return std::unexpected(file.string() + ": " + ec.message());
  return true;
}

std::expected<bool, int> ensure_index_gitattributes(git_repository* repo, git_index* index) {
  std::optional<std::string> existing;
  if (const git_index_entry* entry = git_index_get_bypath(index, ".gitattributes", 0)) {
    git_blob* blob = nullptr;
    if (int rc = git_blob_lookup(&blob, repo, &entry->id); rc != 0) return std::unexpected(rc);
    std::string text(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<std::size_t>(git_blob_rawsize(blob)));
    git_blob_free(blob);
    if (!text.empty()) existing = std::move(text);
  }
  const std::string merged = merge_gitattributes_block(existing);
  if (existing && *existing == merged) return false;
  git_index_entry entry{};
  entry.mode = GIT_FILEMODE_BLOB;
  entry.path = ".gitattributes";
  entry.file_size = static_cast<std::uint32_t>(merged.size());
  if (int rc = git_blob_create_from_buffer(&entry.id, repo, merged.data(), merged.size()); rc != 0) {
    return std::unexpected(rc);
  }
  if (int rc = git_index_add(index, &entry); rc != 0) return std::unexpected(rc);
  return true;
}

}  // namespace quaverlin::substrate

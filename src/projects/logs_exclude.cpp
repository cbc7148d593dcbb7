#include "projects/logs_exclude.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include "environment/repository.hpp"
#include "files/atomic_write.hpp"
#include "files/read_file.hpp"
#include "logging/logger.hpp"
#include "projects/initial_commit.hpp"

namespace quaverlin::projects {
namespace {

constexpr std::string_view kEntry = ".zorv/logs/";
// An exclude file is a few lines; a larger one is not ours to rewrite.
constexpr std::size_t kMaxExcludeBytes = 1024 * 1024;

std::string_view trimmed(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

bool has_entry(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (trimmed(text.substr(0, end)) == kEntry) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

void ensure_zorv_logs_excluded(const std::filesystem::path& repository) {
  auto log = logging::logger(kProjectLogTarget);
  auto repo = environment::open_repository(repository);
  if (!repo) return;
  // Git reads info/exclude from the shared git folder only: for a linked
  // worktree that is the repository's, not the worktree's own folder.
  const std::filesystem::path git_dir = git_repository_commondir(repo->get());
  repo->reset();
  const auto info = git_dir / "info";
  const auto exclude = info / "exclude";
  std::error_code ec;
  if (std::filesystem::create_directories(info, ec); ec) {
    log->warn("Failed to create .git/info/: {}", ec.message());
    return;
  }
  if (std::filesystem::is_symlink(exclude, ec) || std::filesystem::is_symlink(info, ec)) {
    log->warn("Failed to write .git/info/exclude: {} is a link", exclude.string());
    return;
  }
  std::string text;
  if (std::filesystem::exists(exclude, ec)) {
    auto read = files::read_file(exclude, kMaxExcludeBytes);
    if (!read) {
      log->warn("Failed to write .git/info/exclude: {}", read.error().display());
      return;
    }
    text = std::move(*read);
  }
  if (has_entry(text)) return;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += kEntry;
  text += '\n';
  // Replaced whole, never written through a link planted at its place.
  if (auto written = files::write_file_atomic(exclude, text); !written) {
    log->warn("Failed to write .git/info/exclude: {}", written.error().display());
  }
}

}  // namespace quaverlin::projects

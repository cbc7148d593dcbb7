#include "projects/logs_exclude.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "projects/initial_commit.hpp"

namespace quaverlin::projects {

void ensure_zorv_logs_excluded(const std::filesystem::path& repository) {
  auto repo = environment::open_repository(repository);
  if (!repo) return;
  const std::filesystem::path git_dir = git_repository_path(repo->get());
  const auto info = git_dir / "info";
  const auto exclude = info / "exclude";
  std::error_code ec;
  if (std::filesystem::is_symlink(exclude, ec)) return;
  std::string text;
  if (std::ifstream in(exclude); in) {
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line == ".zorv/logs/" || line == ".zorv/logs") return;
  }
  std::filesystem::create_directories(info, ec);
  std::ofstream out(exclude, std::ios::app);
  if (!text.empty() && text.back() != '\n') out << '\n';
  out << ".zorv/logs/\n";
  if (!out) logging::logger(kProjectLogTarget)->warn("Could not add .zorv/logs/ to {}", exclude.string());
}

}  // namespace quaverlin::projects

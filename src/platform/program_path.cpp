/*
 * Looks the running program's path up once per process and hands out copies of that first result,
 * an empty one included.
 */
#include "platform/program_path.hpp"

#include <mutex>

#include "platform/executables.hpp"

namespace quaverlin::platform {
namespace {

namespace fs = std::filesystem;

bool names_replaced_file(const fs::path& path) { return path.native().ends_with(kReplacedProgramSuffix); }

struct RecordedPath {
  std::once_flag once;
  std::optional<fs::path> path;
};

RecordedPath& recorded() {
  static RecordedPath path;
  return path;
}

}  // namespace

std::optional<fs::path> find_program_path(const char* argv0) {
  std::error_code error;
  const auto running = fs::read_symlink("/proc/self/exe", error);
  // "/opt/app (deleted)" is absolute too, so only the suffix test sends a replaced program on to
  // argv0.
  if (!error && running.is_absolute() && !names_replaced_file(running)) return running;
  if (argv0 == nullptr || *argv0 == '\0') return std::nullopt;
  const auto started = find_executable(argv0);
  if (!started) return std::nullopt;
  auto file = fs::canonical(*started, error);
  if (error || names_replaced_file(file) || !fs::is_regular_file(file, error)) return std::nullopt;
  return file;
}

void record_program_path(const char* argv0) {
  auto& path = recorded();
  std::call_once(path.once, [&path, argv0] { path.path = find_program_path(argv0); });
}

std::optional<fs::path> program_path() {
  // Without an earlier record this settles the result for good, and a later argv0 is ignored.
  // call_once returns only after the lookup has finished, so the read below needs no lock.
  record_program_path(nullptr);
  return recorded().path;
}

}  // namespace quaverlin::platform

#include "platform/executables.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace quaverlin::platform {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows symbolic links: a link to a program counts as the program.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_executable_in(std::string_view name,
                                                        std::string_view path_list) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path path{name};
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  while (true) {
    const auto colon = path_list.find(':');
    const std::string_view folder = path_list.substr(0, colon);
    std::filesystem::path candidate = folder.empty() ? std::filesystem::path{"."} : std::filesystem::path{folder};
    candidate /= name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> find_executable(std::string_view name) {
  const char* path_list = std::getenv("PATH");
  // Without PATH, fall back to the folders the C library's exec functions use.
  return find_executable_in(name, path_list != nullptr ? path_list : "/bin:/usr/bin");
}

}  // namespace quaverlin::platform

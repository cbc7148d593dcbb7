/*
 * Picks the user's shell by trying $SHELL, then the account's entry, and putting both through the
 * same check, so a relative, missing or non-executable choice falls through to the next.
 */
#include "platform/login_shell.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/executables.hpp"

namespace quaverlin::platform {
namespace {

std::optional<std::filesystem::path> usable(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::filesystem::path path(text);
  if (!path.is_absolute() || !is_executable_file(path)) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> account_shell() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  // The check runs while `buffer` is alive, because pw_shell points into it; the returned path is
  // a copy.
  return usable(found->pw_shell);
}

}  // namespace

std::filesystem::path login_shell() {
  if (auto chosen = usable(std::getenv("SHELL"))) return *chosen;
  if (auto own = account_shell()) return *own;
  return "/bin/sh";
}

}  // namespace quaverlin::platform

/*
 * Decides whether a path or a host is built in, by a linear search through a fixed list: the paths
 * below, or the hosts in the header.
 */
#include "config_records/sandbox.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace quaverlin::config_records {

namespace {

// The size must match the entries: with fewer than 21, the rest would be empty views and an empty
// path would count as built in.
constexpr std::array<std::string_view, 21> kBuiltinPaths = {
    "~/go",           "~/.nvm",           "~/.bun",
    "~/.rvm",         "~/.ssh",           "~/.asdf",
    "~/.npmrc",       "~/.cargo",         "~/.pyenv",
    "~/.rbenv",       "~/.nuget",         "~/.rustup",
    "~/.dotnet",      "~/.gitconfig",     "~/.config/mise",
    "~/.local/share/fnm",  "~/.local/share/gem",  "~/.local/share/rtx",
    "~/.local/share/pnpm", "~/.local/share/mise", "~/.local/share/pyenv",
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Sizes are compared first because `std::equal` takes no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

// The "~" is never expanded and no slash is trimmed, so "~/go/" does not match "~/go".
bool is_builtin_sandbox_path(std::string_view path) {
  return std::ranges::find(kBuiltinPaths, path) != kBuiltinPaths.end();
}

bool is_builtin_sandbox_domain(std::string_view host) {
  return std::ranges::any_of(kBuiltinSandboxDomains,
                             [&](std::string_view d) { return equals_ignoring_ascii_case(d, host); });
}

}  // namespace quaverlin::config_records

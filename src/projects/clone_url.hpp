#pragma once
// The owner and repository name a project's clone URL names. A project is
// shown (listed, or found by id) only when its clone URL gives both: the
// project's bare repository in the home folder is derived from them.

#include <optional>
#include <string>
#include <string_view>

#include "db/projects.hpp"

namespace quaverlin::projects {

struct CloneUrlParts {
  std::string host;
  std::string owner;  // may hold "/" (GitLab subgroups)
  std::string repo;
  friend bool operator==(const CloneUrlParts&, const CloneUrlParts&) = default;
};

// Accepts "git@host:owner/repo" and "https://", "http://" or "ssh://git@"
// followed by host "/" owner "/" repo, surrounding white space ignored; a
// trailing "/" and ".git" are dropped. Anything else (a local folder, a URL
// without owner or name) gives nothing.
[[nodiscard]] std::optional<CloneUrlParts> parse_clone_url(std::string_view url);

// Whether the project's clone URL is set, not empty and parses.
[[nodiscard]] bool has_remote_clone_url(const db::Project& project);

}  // namespace quaverlin::projects

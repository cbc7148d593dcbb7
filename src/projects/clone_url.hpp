#pragma once
// The one mapping from a project's clone URL to its bare repository folder.
// Clone, import, the project list and every other reader derive the folder
// here, so a URL that one of them accepts is one that all of them accept.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/projects.hpp"

namespace quaverlin::projects {

struct CloneUrlParts {
  std::string host;   // empty for a repository on this machine
  std::string owner;  // may hold "/" (GitLab subgroups)
  std::string repo;
  friend bool operator==(const CloneUrlParts&, const CloneUrlParts&) = default;
};

// Accepts, surrounding white space ignored:
// - "https://", "http://" and "ssh://[user@]" URLs: host "/" owner "/" repo;
// - the scp-like form "[user@]host:owner/repo";
// - "file://" followed by an absolute path, and an absolute local path: the
//   folder's parent names the owner, the folder the repository.
// A trailing "/" and ".git" are dropped. Anything else (a relative path, a
// URL without owner or name, a level that is "." or "..") gives nothing.
[[nodiscard]] std::optional<CloneUrlParts> parse_clone_url(std::string_view url);

// The project's bare repository: `<repository_root>/<owner>/<repo>`. At each
// level an existing folder whose name differs only in letter case is reused,
// so URLs that differ in case name one repository. Nothing when the URL does
// not parse. Creates nothing.
[[nodiscard]] std::optional<std::filesystem::path> resolve_project_repo_path(
    const std::filesystem::path& repository_root, std::string_view clone_url);

// Whether the project's clone URL is set, not empty and maps to a folder.
[[nodiscard]] bool has_remote_clone_url(const db::Project& project);

}  // namespace quaverlin::projects

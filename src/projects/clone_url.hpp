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

// The host part of a parsed URL as it names a machine: lower-cased, without
// its port ("Git.Example.com:2222" and "git.example.com" are one host, as
// one forge serves https and ssh on two ports).
[[nodiscard]] std::string host_name(std::string_view host);

// Whether two clone URLs name one repository. URLs of a host are compared by
// what `parse_clone_url` reads of them: the host (`host_name`), then the
// owner and the repository with letter case ignored, as the folder mapping
// above takes them; so the form (https, ssh, scp-like), the user
// information, a trailing "/" and ".git" do not count. A repository on this
// machine, or a URL that does not parse, is the same only by the same text
// (without its user information): two folders of one owner and name may be
// two repositories.
[[nodiscard]] bool same_repository_url(std::string_view a, std::string_view b);

// The folder on this machine a clone URL names: "file://" and an absolute
// path (percent escapes read back, as the transfer reads them), or an
// absolute path; surrounding white space ignored. Nothing for a URL of a
// host.
[[nodiscard]] std::optional<std::filesystem::path> local_clone_folder(std::string_view url);

// Whether the project's clone URL is set, not empty and maps to a folder.
[[nodiscard]] bool has_remote_clone_url(const db::Project& project);

}  // namespace quaverlin::projects

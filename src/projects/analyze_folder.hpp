#pragma once
// What can be told about a folder before it is imported as a project: is it
// a repository, where does its origin point, which forge is that, and which
// connected account serves that forge's host. Reads only.

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "environment/git_library.hpp"
#include "error/app_error.hpp"
#include "forge/remote_url.hpp"
#include "records/record.hpp"

namespace quaverlin::projects {

struct FolderAnalysis {
  bool is_git_repo = false;
  bool has_remote = false;
  std::optional<std::string> remote_url;
  std::optional<forge::ForgeInfo> forge_info;
  std::optional<std::string> matching_token_id;
  std::string folder_name;
  // Where an import would put the project's copy of the history (the origin's
  // repository folder), or nothing when the origin maps to none.
  std::optional<std::string> project_folder;
};

constexpr auto describe(records::tag<FolderAnalysis>) {
  using R = FolderAnalysis;
  return records::record<R>(
      "FolderAnalysis", records::field("is_git_repo", &R::is_git_repo), records::field("has_remote", &R::has_remote),
      records::field("remote_url", &R::remote_url), records::field("forge_info", &R::forge_info),
      records::field("matching_token_id", &R::matching_token_id), records::field("folder_name", &R::folder_name),
      records::field("project_folder", &R::project_folder));
}

// The folder's last name ("/a/b/" and "/a/b/." name "b"), invalid UTF-8
// replaced; nothing for "/" or a path ending in "..".
[[nodiscard]] std::optional<std::string> folder_last_name(const std::filesystem::path& folder);
// The same, or "Untitled".
[[nodiscard]] std::string folder_display_name(const std::filesystem::path& folder);

// The folder's origin as its project keeps it: a relative path (git reads
// it from the folder) made absolute, since the project lives elsewhere.
// Nothing when there is no origin or it is empty.
[[nodiscard]] std::optional<std::string> folder_origin_url(git_repository* repo, const std::filesystem::path& folder);

// The database is read only when the origin names a forge (then an unopened
// database fails with "Database not initialized").
Result<FolderAnalysis> analyze_folder(app::AppState& state, const std::filesystem::path& folder);

}  // namespace quaverlin::projects

#pragma once
// Creating a new, empty repository on a connected account's forge (GitHub or
// GitHub Enterprise, GitLab, Bitbucket Cloud): one or two HTTPS requests;
// nothing is stored and no event is sent. A repository the forge created
// stays there whatever fails afterwards.

#include <optional>
#include <string>

#include "config_records/forge_type.hpp"
#include "error/app_error.hpp"

namespace quaverlin::forge {

struct CreateForgeRepoRequest {
  std::string repo_name;
  std::optional<std::string> description;
  // The GitHub organisation, GitLab group's full path or Bitbucket workspace.
  std::optional<std::string> organization;
  std::optional<std::string> project_key;  // Bitbucket
  bool is_private = true;
  bool is_personal = true;
};

struct CreatedForgeRepo {
  std::string clone_url;
  std::string full_name;       // "owner/name" as the forge writes it
  std::string default_branch;  // "main" when the forge names none
};

struct ForgeAccountAccess {
  config_records::ForgeType type = config_records::ForgeType::github;
  std::string host;
  std::string token;
  std::optional<std::string> username;  // Bitbucket's Basic credentials
  bool oauth = false;                   // GitLab: Bearer rather than PRIVATE-TOKEN
};

Result<CreatedForgeRepo> forge_create_repository(const ForgeAccountAccess& account,
                                                 const CreateForgeRepoRequest& request);

}  // namespace quaverlin::forge

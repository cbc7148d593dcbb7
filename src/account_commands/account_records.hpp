#pragma once
// The records in which accounts and what they reach cross to the front end
// and the web remote. None carries a secret: tokens only in their mask.

#include <optional>
#include <string>
#include <vector>

#include "forge/forge_repo.hpp"
#include "records/describe.hpp"

namespace quaverlin::account_commands {

// A connected account as shown.
struct ForgeTokenInfo {
  std::string id;
  std::string hostname;
  std::string forge_type;
  std::string token_masked;
  std::optional<std::string> label;
  std::optional<std::string> username;
  std::optional<std::string> storage_provider_id;
  bool is_oauth = false;  // holds a refresh token
};
constexpr auto describe(records::tag<ForgeTokenInfo>) {
  using R = ForgeTokenInfo;
  return records::record<R>("ForgeTokenInfo", records::field("id", &R::id), records::field("hostname", &R::hostname),
                            records::field("forge_type", &R::forge_type),
                            records::field("token_masked", &R::token_masked), records::field("label", &R::label),
                            records::field("username", &R::username),
                            records::field("storage_provider_id", &R::storage_provider_id),
                            records::field("is_oauth", &R::is_oauth));
}

// What a stored token may do on its forge; `can_create_repos` is null when
// the forge's answer does not tell.
struct ForgeTokenCapabilities {
  std::optional<bool> can_create_repos;
  std::vector<std::string> scopes;
};
constexpr auto describe(records::tag<ForgeTokenCapabilities>) {
  using R = ForgeTokenCapabilities;
  return records::record<R>("ForgeTokenCapabilities", records::field("can_create_repos", &R::can_create_repos),
                            records::field("scopes", &R::scopes));
}

// One repository an account can reach.
using forge::ForgeRepo;

// A namespace of an account: its own user, an organisation, a group or a
// Bitbucket workspace.
struct ForgeWorkspace {
  std::string slug;
  std::string name;
  bool is_personal = false;
};
constexpr auto describe(records::tag<ForgeWorkspace>) {
  using R = ForgeWorkspace;
  return records::record<R>("ForgeWorkspace", records::field("slug", &R::slug), records::field("name", &R::name),
                            records::field("is_personal", &R::is_personal));
}

// A project of a Bitbucket workspace.
struct ForgeProject {
  std::string key;
  std::string name;
};
constexpr auto describe(records::tag<ForgeProject>) {
  using R = ForgeProject;
  return records::record<R>("ForgeProject", records::field("key", &R::key), records::field("name", &R::name));
}

// A Taiga project the account's user belongs to; `id` in decimal.
struct TaigaProject {
  std::string id;
  std::string name;
};
constexpr auto describe(records::tag<TaigaProject>) {
  using R = TaigaProject;
  return records::record<R>("TaigaProject", records::field("id", &R::id), records::field("name", &R::name));
}

}  // namespace quaverlin::account_commands

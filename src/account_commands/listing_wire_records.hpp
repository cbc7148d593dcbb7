#pragma once
// The members of the forges' and Taiga's listing answers that the account
// listings read; other members are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/describe.hpp"

namespace quaverlin::account_commands {

struct GitLabNamespaceRef {
  std::optional<std::string> path;
};
constexpr auto describe(records::tag<GitLabNamespaceRef>) {
  using R = GitLabNamespaceRef;
  return records::record<R>("GitLabNamespaceRef", records::field("path", &R::path));
}

struct GitLabListedProject {
  std::string path_with_namespace;
  std::string name;
  std::string http_url_to_repo;
  std::optional<std::string> description;
  std::optional<std::string> default_branch;
  std::optional<std::string> visibility;
  std::optional<std::string> last_activity_at;
  std::optional<GitLabNamespaceRef> namespace_ref;
};
constexpr auto describe(records::tag<GitLabListedProject>) {
  using R = GitLabListedProject;
  return records::record<R>("GitLabProject", records::field("path_with_namespace", &R::path_with_namespace),
                            records::field("name", &R::name), records::field("http_url_to_repo", &R::http_url_to_repo),
                            records::field("description", &R::description),
                            records::field("default_branch", &R::default_branch),
                            records::field("visibility", &R::visibility),
                            records::field("last_activity_at", &R::last_activity_at),
                            records::field("namespace", &R::namespace_ref));
}

struct GitHubLogin {
  std::string login;
};
constexpr auto describe(records::tag<GitHubLogin>) {
  using R = GitHubLogin;
  return records::record<R>("GitHubUser", records::field("login", &R::login));
}

struct GitHubOwnedRepo {
  std::optional<GitHubLogin> owner;
};
constexpr auto describe(records::tag<GitHubOwnedRepo>) {
  using R = GitHubOwnedRepo;
  return records::record<R>("GitHubRepo", records::field("owner", &R::owner));
}

struct GitLabUserName {
  std::string username;
};
constexpr auto describe(records::tag<GitLabUserName>) {
  using R = GitLabUserName;
  return records::record<R>("GitLabUser", records::field("username", &R::username));
}

struct GitLabGroup {
  std::string path;
  std::string name;
};
constexpr auto describe(records::tag<GitLabGroup>) {
  using R = GitLabGroup;
  return records::record<R>("GitLabGroup", records::field("path", &R::path), records::field("name", &R::name));
}

struct BitbucketNamed {
  std::optional<std::string> name;
  std::optional<std::string> slug;
};
constexpr auto describe(records::tag<BitbucketNamed>) {
  using R = BitbucketNamed;
  return records::record<R>("BitbucketNamed", records::field("name", &R::name), records::field("slug", &R::slug));
}

struct BitbucketWorkspaceSummary {
  std::string slug;
  std::optional<std::string> name;
};
constexpr auto describe(records::tag<BitbucketWorkspaceSummary>) {
  using R = BitbucketWorkspaceSummary;
  return records::record<R>("BitbucketWorkspaceSummary", records::field("slug", &R::slug),
                            records::field("name", &R::name));
}

// An entry of "/2.0/user/workspaces": the workspace under `workspace`.
struct BitbucketWorkspaceAccess {
  BitbucketWorkspaceSummary workspace;
};
constexpr auto describe(records::tag<BitbucketWorkspaceAccess>) {
  using R = BitbucketWorkspaceAccess;
  return records::record<R>("BitbucketWorkspaceAccess", records::field("workspace", &R::workspace));
}

struct BitbucketWorkspacePage {
  std::vector<BitbucketWorkspaceAccess> values;
  std::optional<std::string> next;
};
constexpr auto describe(records::tag<BitbucketWorkspacePage>) {
  using R = BitbucketWorkspacePage;
  return records::record<R>("BitbucketPage", records::field("values", &R::values).defaulted(),
                            records::field("next", &R::next));
}

struct BitbucketProjectItem {
  std::string key;
  std::string name;
};
constexpr auto describe(records::tag<BitbucketProjectItem>) {
  using R = BitbucketProjectItem;
  return records::record<R>("ProjectItem", records::field("key", &R::key), records::field("name", &R::name));
}

struct BitbucketProjectList {
  std::vector<BitbucketProjectItem> values;
};
constexpr auto describe(records::tag<BitbucketProjectList>) {
  using R = BitbucketProjectList;
  return records::record<R>("ProjectList", records::field("values", &R::values));
}

}  // namespace quaverlin::account_commands

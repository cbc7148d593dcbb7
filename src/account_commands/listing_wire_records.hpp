/*
 * Plain structs for the JSON answers, each paired with a describe overload that ties JSON member
 * names to fields. The Bitbucket listings read a page record, walk its `values` and copy what they
 * need into the records shown to the user, so these types stay internal to the requests. The
 * record name passed to describe is separate from the C++ type name and sometimes differs from it.
 */
#pragma once
// The members of the forges' and Taiga's listing answers that the account
// listings read; other members are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/describe.hpp"

namespace quaverlin::account_commands {

struct GitHubLogin {
  std::string login;
};
constexpr auto describe(records::tag<GitHubLogin>) {
  using R = GitHubLogin;
  return records::record<R>("GitHubUser", records::field("login", &R::login));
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

// Answer of the single-workspace lookup. bitbucket_list_workspaces reads only `name` and falls
// back to the slug it already holds when that is absent.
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
  // May be absent; the listing then starts from the slug as the name.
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

// One page of workspaces. An absent `next` ends the walk in bitbucket_list_workspaces; a present
// one is followed only under the API base.
struct BitbucketWorkspacePage {
  std::vector<BitbucketWorkspaceAccess> values;
  std::optional<std::string> next;
};
constexpr auto describe(records::tag<BitbucketWorkspacePage>) {
  using R = BitbucketWorkspacePage;
  // `values` is marked defaulted here, unlike in BitbucketProjectList.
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

// Has no `next` field, so the project listing cannot tell from this record whether more projects
// follow the page it asked for.
struct BitbucketProjectList {
  std::vector<BitbucketProjectItem> values;
};
constexpr auto describe(records::tag<BitbucketProjectList>) {
  using R = BitbucketProjectList;
  return records::record<R>("ProjectList", records::field("values", &R::values));
}

}  // namespace quaverlin::account_commands

#pragma once
// The repository records of the forges' listings and creation answers. Only
// the members read here are declared; the others are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "forge/bitbucket_records.hpp"
#include "records/describe.hpp"

namespace quaverlin::forge {

struct GitHubOwner {
  std::string login;
};
constexpr auto describe(records::tag<GitHubOwner>) {
  using R = GitHubOwner;
  return records::record<R>("GitHubOwner", records::field("login", &R::login));
}

// A repository as GitHub lists it, finds it and answers its creation. An
// organisation's list may leave out the clone address and the time of the
// last update, that time may be null in any list, and a search result's
// owner may be null: one such entry never fails its list (repo_mapping.hpp
// says what stands in for them).
struct GitHubRepo {
  std::string full_name;
  std::string name;
  std::optional<std::string> clone_url;
  std::optional<std::string> html_url;
  std::optional<std::string> description;
  std::optional<std::string> default_branch;
  bool is_private = false;
  std::optional<std::string> updated_at;
  std::optional<GitHubOwner> owner;
};
constexpr auto describe(records::tag<GitHubRepo>) {
  using R = GitHubRepo;
  return records::record<R>("GitHubRepo", records::field("full_name", &R::full_name), records::field("name", &R::name),
                            records::field("clone_url", &R::clone_url), records::field("html_url", &R::html_url),
                            records::field("description", &R::description),
                            records::field("default_branch", &R::default_branch),
                            records::field("private", &R::is_private), records::field("updated_at", &R::updated_at),
                            records::field("owner", &R::owner));
}

struct GitLabNs {
  std::int64_t id = 0;
  std::string full_path;  // "team-a/backend": a group's path alone is not unique
};
constexpr auto describe(records::tag<GitLabNs>) {
  using R = GitLabNs;
  return records::record<R>("GitLabNs", records::field("id", &R::id), records::field("full_path", &R::full_path));
}

struct GitLabNamespace {
  std::string path;
};
constexpr auto describe(records::tag<GitLabNamespace>) {
  using R = GitLabNamespace;
  return records::record<R>("GitLabNamespace", records::field("path", &R::path));
}

struct GitLabProject {
  std::string path_with_namespace;
  std::string name;
  std::string http_url_to_repo;
  std::optional<std::string> description;
  std::optional<std::string> default_branch;
  std::string visibility;
  std::string last_activity_at;
  GitLabNamespace namespace_ref;
};
constexpr auto describe(records::tag<GitLabProject>) {
  using R = GitLabProject;
  return records::record<R>("GitLabProject", records::field("path_with_namespace", &R::path_with_namespace),
                            records::field("name", &R::name), records::field("http_url_to_repo", &R::http_url_to_repo),
                            records::field("description", &R::description),
                            records::field("default_branch", &R::default_branch),
                            records::field("visibility", &R::visibility),
                            records::field("last_activity_at", &R::last_activity_at),
                            records::field("namespace", &R::namespace_ref));
}

// One clone address: its protocol ("https", "ssh") and the address.
struct BitbucketCloneLink {
  std::string name;
  std::string href;
};
constexpr auto describe(records::tag<BitbucketCloneLink>) {
  using R = BitbucketCloneLink;
  return records::record<R>("BitbucketCloneLink", records::field("name", &R::name), records::field("href", &R::href));
}

struct BitbucketRepoLinks {
  bitbucket::Link html;
  std::vector<BitbucketCloneLink> clone;
};
constexpr auto describe(records::tag<BitbucketRepoLinks>) {
  using R = BitbucketRepoLinks;
  return records::record<R>("BitbucketRepoLinks", records::field("html", &R::html), records::field("clone", &R::clone));
}

struct BitbucketMainBranch {
  std::string name;
};
constexpr auto describe(records::tag<BitbucketMainBranch>) {
  using R = BitbucketMainBranch;
  return records::record<R>("BitbucketMainBranch", records::field("name", &R::name));
}

// Read so that a malformed owner fails the answer; not used further.
struct BitbucketOwner {
  std::optional<std::string> nickname;
  std::optional<std::string> username;
  std::string display_name;
};
constexpr auto describe(records::tag<BitbucketOwner>) {
  using R = BitbucketOwner;
  return records::record<R>("BitbucketOwner", records::field("nickname", &R::nickname),
                            records::field("username", &R::username), records::field("display_name", &R::display_name));
}

struct BitbucketRepoWorkspace {
  std::optional<std::string> slug;
};
constexpr auto describe(records::tag<BitbucketRepoWorkspace>) {
  using R = BitbucketRepoWorkspace;
  return records::record<R>("BitbucketRepoWorkspace", records::field("slug", &R::slug));
}

// A repository as Bitbucket lists it, and as it answers its creation.
struct BitbucketRepoItem {
  std::string full_name;
  std::string name;
  std::optional<std::string> description;
  bool is_private = false;
  std::string updated_on;
  std::optional<BitbucketMainBranch> mainbranch;
  BitbucketRepoLinks links;
  std::optional<BitbucketOwner> owner;
  std::optional<BitbucketRepoWorkspace> workspace;
};
constexpr auto describe(records::tag<BitbucketRepoItem>) {
  using R = BitbucketRepoItem;
  return records::record<R>("BitbucketRepoItem", records::field("full_name", &R::full_name),
                            records::field("name", &R::name), records::field("description", &R::description),
                            records::field("is_private", &R::is_private), records::field("updated_on", &R::updated_on),
                            records::field("mainbranch", &R::mainbranch), records::field("links", &R::links),
                            records::field("owner", &R::owner), records::field("workspace", &R::workspace));
}

}  // namespace quaverlin::forge

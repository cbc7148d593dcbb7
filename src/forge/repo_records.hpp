#pragma once
// The repository records the forges answer a repository creation with. Only
// the members read here are declared; the others are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/describe.hpp"

namespace quaverlin::forge {

struct GitHubOwner {
  std::string login;
};
constexpr auto describe(records::tag<GitHubOwner>) {
  using R = GitHubOwner;
  return records::record<R>("GitHubOwner", records::field("login", &R::login));
}

struct GitHubRepo {
  std::string full_name;
  std::string name;
  std::string clone_url;
  std::optional<std::string> description;
  std::optional<std::string> default_branch;
  bool is_private = false;
  std::optional<std::string> updated_at;
  GitHubOwner owner;
};
constexpr auto describe(records::tag<GitHubRepo>) {
  using R = GitHubRepo;
  return records::record<R>("GitHubRepo", records::field("full_name", &R::full_name), records::field("name", &R::name),
                            records::field("clone_url", &R::clone_url),
                            records::field("description", &R::description),
                            records::field("default_branch", &R::default_branch),
                            records::field("private", &R::is_private).defaulted(), records::field("updated_at", &R::updated_at),
                            records::field("owner", &R::owner));
}

struct GitLabNs {
  std::int64_t id = 0;
  std::string path;
};
constexpr auto describe(records::tag<GitLabNs>) {
  using R = GitLabNs;
  return records::record<R>("GitLabNs", records::field("id", &R::id), records::field("path", &R::path));
}

struct GitLabProject {
  std::string path_with_namespace;
  std::string name;
  std::string http_url_to_repo;
  std::optional<std::string> description;
  std::optional<std::string> default_branch;
};
constexpr auto describe(records::tag<GitLabProject>) {
  using R = GitLabProject;
  return records::record<R>("GitLabProject", records::field("path_with_namespace", &R::path_with_namespace),
                            records::field("name", &R::name), records::field("http_url_to_repo", &R::http_url_to_repo),
                            records::field("description", &R::description),
                            records::field("default_branch", &R::default_branch));
}

struct BitbucketLink {
  std::optional<std::string> name;
  std::string href;
};
constexpr auto describe(records::tag<BitbucketLink>) {
  using R = BitbucketLink;
  return records::record<R>("BitbucketLink", records::field("name", &R::name), records::field("href", &R::href));
}

struct BitbucketRepoLinks {
  std::vector<BitbucketLink> clone;
  std::optional<BitbucketLink> html;
};
constexpr auto describe(records::tag<BitbucketRepoLinks>) {
  using R = BitbucketRepoLinks;
  return records::record<R>("BitbucketRepoLinks", records::field("clone", &R::clone).defaulted(),
                            records::field("html", &R::html));
}

struct BitbucketBranchRef {
  std::string name;
};
constexpr auto describe(records::tag<BitbucketBranchRef>) {
  using R = BitbucketBranchRef;
  return records::record<R>("BitbucketBranchRef", records::field("name", &R::name));
}

struct BitbucketRepoItem {
  std::string full_name;
  std::string name;
  std::optional<BitbucketBranchRef> mainbranch;
  BitbucketRepoLinks links;
};
constexpr auto describe(records::tag<BitbucketRepoItem>) {
  using R = BitbucketRepoItem;
  return records::record<R>("BitbucketRepoItem", records::field("full_name", &R::full_name),
                            records::field("name", &R::name), records::field("mainbranch", &R::mainbranch),
                            records::field("links", &R::links).defaulted());
}

}  // namespace quaverlin::forge

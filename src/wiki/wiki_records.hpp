#pragma once
// What the wiki providers answer: search rows and pages, and where a git
// wiki lives.

#include <optional>
#include <string>
#include <variant>

#include "config_records/forge_type.hpp"

namespace quaverlin::wiki {

struct WikiSearchResult {
  std::string title;
  std::string slug;
  std::string snippet;
  std::string url;
};

struct WikiPage {
  std::string title;
  std::string content;
  std::string url;
};

// The wiki a GitHub or Bitbucket repository keeps as a git repository of its
// own, read through a local mirror.
struct GitWikiSource {
  std::string host;
  std::string owner;
  std::string repo;
  // The connected account's token, only when the account belongs to `host`.
  std::optional<std::string> token;
  bool bitbucket_oauth = false;
  config_records::ForgeType forge = config_records::ForgeType::github;
};

// A GitLab project's wiki, read through GitLab's REST API.
struct GitLabWikiClient {
  std::string host;
  std::string owner;
  std::string repo;
  // The connected account's token, only when the account belongs to `host`.
  std::optional<std::string> token;
  bool is_oauth = false;  // the token goes as a bearer token, else as PRIVATE-TOKEN
};

// Where a project's wiki is read.
using WikiSource = std::variant<GitWikiSource, GitLabWikiClient>;

}  // namespace quaverlin::wiki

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
  std::string host;  // the site: "corp.example", or "corp.example/gitlab" for a GitLab under a path
  std::string owner;
  std::string repo;
  // The connected account's token, only when the account belongs to `host`.
  std::optional<std::string> token;
  bool is_oauth = false;  // the token goes as a bearer token, else as PRIVATE-TOKEN
};

// A Confluence space, through its site or, for an OAuth account, through the
// Atlassian API's gateway.
struct ConfluenceClient {
  std::string base;  // the API root: "https://<site>/wiki" or "<gateway>/ex/confluence/<cloud id>"
  std::string site;  // the site's host, for browser links
  std::string email;  // basic authentication's user; empty for OAuth
  std::string token;
  std::string space_key;
  bool bearer = false;
};

// A Taiga project's wiki.
struct TaigaWikiClient {
  std::string base_url;  // the API root, ending "/api/v1"
  std::string auth_token;
  std::string project_id;
};

// Where a project's wiki is read.
using WikiSource = std::variant<GitWikiSource, GitLabWikiClient, ConfluenceClient, TaigaWikiClient>;

}  // namespace quaverlin::wiki

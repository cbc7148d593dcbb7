#pragma once
// The connected issue tracker of a project: one client record per tracker,
// holding where its API is, the account's credentials and the key that
// scopes the project's issues, with request builders that start a request
// with the tracker's authentication attached. Clients are plain values, made
// for one operation and never changed.

#include <string>
#include <string_view>
#include <variant>

#include "trackers/issue_inputs.hpp"
#include "trackers/tracker_http.hpp"

namespace quaverlin::trackers {

struct JiraClient {
  std::string base_url;
  std::string email;  // empty in the OAuth form
  std::string api_token;
  std::string project_key;
  bool is_oauth = false;
  // The site's host ("acme.atlassian.net"), where people open issues: in the
  // OAuth form the API lies on the gateway instead.
  std::string site;
};

struct GitHubIssuesClient {
  std::string base_url;
  std::string owner;
  std::string repo;
  std::string token;
};

struct GitLabIssuesClient {
  std::string base_url;
  // "owner/repo" with every "/" as "%2F": one path segment of the API.
  std::string project_path;
  std::string token;
  bool use_board_statuses = false;
  bool is_oauth = false;
};

struct TaigaClient {
  std::string base_url;  // ends in "/api/v1"
  std::string auth_token;
  std::string project_id;
};

struct LinearClient {
  std::string api_token;
  std::string team_key;
};

struct TrelloClient {
  std::string api_key;
  std::string token;
  std::string board_id;
};

// One alternative per IssueTrackerKind, in the same order.
using IssueTrackerClient =
    std::variant<GitHubIssuesClient, GitLabIssuesClient, JiraClient, LinearClient, TrelloClient, TaigaClient>;

[[nodiscard]] IssueTrackerKind kind_of(const IssueTrackerClient& client);

// A site host with any "https://" and then "http://" prefixes and trailing
// "/" removed, always reached over https.
[[nodiscard]] JiraClient new_jira_client(std::string_view site_host, std::string_view email,
                                         std::string_view api_token, std::string_view project_key);
// Through the Atlassian cloud gateway: "<gateway>/ex/jira/<cloud id>", for
// the site of the account's host (prefixes and trailing "/" removed as
// above; without one, issue links point at the gateway).
[[nodiscard]] JiraClient new_jira_cloud_client(std::string_view access_token, std::string_view project_key,
                                               std::string_view cloud_id, std::string_view site_host = {});
// The API the forge's own calls use for the account's host, a site's path
// included (forge::github_api_base, forge::gitlab_api_base).
[[nodiscard]] GitHubIssuesClient new_github_issues_client(std::string_view host, std::string_view owner,
                                                          std::string_view repo, std::string_view token);
[[nodiscard]] GitLabIssuesClient new_gitlab_issues_client(std::string_view host, std::string_view owner,
                                                          std::string_view repo, std::string_view token,
                                                          bool use_board_statuses, bool is_oauth);
// A host starting with "http" keeps its scheme, loses trailing "/"; any other
// host is "https://<host>". Both end in "/api/v1".
[[nodiscard]] TaigaClient new_taiga_client(std::string_view host, std::string_view auth_token,
                                           std::string_view project_id);
[[nodiscard]] LinearClient new_linear_client(std::string_view api_token, std::string_view team_key);
[[nodiscard]] TrelloClient new_trello_client(std::string_view api_key, std::string_view token,
                                             std::string_view board_id);

// Request builders: the method and the authentication headers, in order.
[[nodiscard]] TrackerRequest jira_client_get(const JiraClient& client, std::string url);
[[nodiscard]] TrackerRequest jira_client_post(const JiraClient& client, std::string url);
[[nodiscard]] TrackerRequest jira_client_put(const JiraClient& client, std::string url);
[[nodiscard]] TrackerRequest jira_client_delete(const JiraClient& client, std::string url);
[[nodiscard]] TrackerRequest github_issues_client_get(const GitHubIssuesClient& client, std::string url);
[[nodiscard]] TrackerRequest github_issues_client_post(const GitHubIssuesClient& client, std::string url);
[[nodiscard]] TrackerRequest github_issues_client_patch(const GitHubIssuesClient& client, std::string url);
[[nodiscard]] TrackerRequest gitlab_issues_client_get(const GitLabIssuesClient& client, std::string url);
[[nodiscard]] TrackerRequest gitlab_issues_client_post(const GitLabIssuesClient& client, std::string url);
[[nodiscard]] TrackerRequest gitlab_issues_client_put(const GitLabIssuesClient& client, std::string url);
[[nodiscard]] TrackerRequest taiga_client_get(const TaigaClient& client, std::string url);
[[nodiscard]] TrackerRequest taiga_client_post(const TaigaClient& client, std::string url);
[[nodiscard]] TrackerRequest taiga_client_patch(const TaigaClient& client, std::string url);
// A POST of a GraphQL body to the Linear endpoint.
[[nodiscard]] TrackerRequest linear_client_post(const LinearClient& client);
// "<Trello API>/1/<path>?<query>&key=..&token=.." (query may be empty).
[[nodiscard]] TrackerRequest trello_client_request(const TrelloClient& client, std::string method,
                                                   std::string_view path, std::string_view query);

// "<repository base>" = "<API base>/repos/<owner>/<repo>".
[[nodiscard]] std::string github_repo_base(const GitHubIssuesClient& client);
// "<API base>/projects/<project path>".
[[nodiscard]] std::string gitlab_project_base(const GitLabIssuesClient& client);

}  // namespace quaverlin::trackers

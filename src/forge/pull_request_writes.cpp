#include "forge/pull_request_writes.hpp"

#include <fmt/format.h>

#include "forge/api_base.hpp"
#include "forge/bitbucket_head.hpp"
#include "forge/bitbucket_records.hpp"
#include "forge/error_messages.hpp"
#include "forge/github_records.hpp"
#include "forge/gitlab_records.hpp"
#include "forge/overloaded.hpp"
#include "forge/pull_requests.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "records/record.hpp"

namespace quaverlin::forge {
namespace {

// A request of `client` with its authentication, another method and a JSON body (or none).
template <class Client>
HttpRequest with_body(const Client& client, std::string method, std::string url, std::optional<json::Value> body) {
  return as_write(client.get(std::move(url)), std::move(method),
                  body ? std::optional<std::string>(json::to_string(*body)) : std::nullopt);
}

json::Value object(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object out;
  for (const auto& [key, value] : members) out.insert_or_assign(key, value);
  return json::Value(std::move(out));
}

// The refusal of a merge in the forge's own words (an unreadable body counts as empty).
AppError merge_refusal(std::string_view forge, const HttpResponse& answer) {
  if (forge == "GitHub") return AppError::forge(extract_graphql_error_messages(answer.body));
  if (forge == "GitLab") return AppError::forge(format_forge_api_error(forge, answer.status, answer.body));
  return AppError::forge(extract_bitbucket_error_message(answer.body));
}

// A merge is done only when the forge's answer says it merged: a success
// status alone may be a merge still running (Bitbucket's 202) or a merge
// request GitLab left open.
Result<void> merged(std::string_view forge, std::int64_t number, HttpResult answer) {
  if (!answer) return std::unexpected(AppError::forge(fmt::format("{} API request failed: {}", forge, answer.error())));
  if (!answer->ok()) return std::unexpected(merge_refusal(forge, *answer));
  if (forge == "GitHub") {
    const auto said = records::from_json<github::MergeResult>(answer->body);
    if (said && said->merged == true) return {};
    const std::string why = said && said->message ? ": " + *said->message : std::string();
    return std::unexpected(AppError::forge(fmt::format("GitHub did not merge pull request #{}{}", number, why)));
  }
  if (forge == "GitLab") {
    const auto said = records::from_json<gitlab::MergeAnswer>(answer->body);
    if (said && said->state == "merged") return {};
    if (said && said->merge_error && !said->merge_error->empty()) {
      return std::unexpected(AppError::forge(*said->merge_error));
    }
    const std::string state = said && said->state ? fmt::format(" (its state is '{}')", *said->state) : std::string();
    return std::unexpected(AppError::forge(
        fmt::format("GitLab has not merged merge request !{}{}; refresh to see the result", number, state)));
  }
  // Bitbucket answers a merge it runs in the background with 202 and a task to poll.
  if (answer->status == 202) {
    return std::unexpected(AppError::forge(
        fmt::format("Bitbucket is still merging pull request #{}; refresh to see the result", number)));
  }
  const auto said = records::from_json<bitbucket::MergeAnswer>(answer->body);
  if (said && said->state == "MERGED") return {};
  const std::string state = said && said->state ? fmt::format(" (its state is '{}')", *said->state) : std::string();
  return std::unexpected(AppError::forge(
      fmt::format("Bitbucket has not merged pull request #{}{}; refresh to see the result", number, state)));
}

// The refusal of a merge pinned to `expected` whose head moved on.
AppError moved_head(std::int64_t number, std::string_view expected) {
  return AppError::invalid_operation(fmt::format("The branch of pull request #{} no longer holds commit {}: it moved since.",
                                                 number, expected.substr(0, 12)));
}

// Whether the answer to a merge pinned to a head is GitHub's or GitLab's
// 409, which each answers only when the head is not the pin.
bool pin_refused(const MergeChoices& choices, const HttpResult& answer) {
  return choices.expected_head && answer && answer->status == 409;
}

// Whether Bitbucket's pull request still has `expected` as its head, by
// the commit hash it names (the 12-hex short form); a read that fails
// fails the merge before it is asked for.
Result<bool> bitbucket_head_is(const BitbucketClient& client, std::int64_t number, std::string_view expected) {
  auto head = bitbucket_pull_request_head(client, number);
  if (!head) return std::unexpected(std::move(head.error()));
  return bitbucket_head_names(*head, expected);
}

// After a GitHub merge: the head branch goes through the refs API. Every
// failure is a warning; the merge stands. A fork's branch is not the base
// repository's: the same name there is someone else's branch, never deleted.
std::optional<std::string> delete_github_head(const GitHubClient& client, std::int64_t number) {
  auto pr = forge_get_pull_request(client, number);
  if (!pr) return "The pull request was merged, but its branch was not deleted: " + pr.error().text();
  if (pr->from_fork) {
    return "The pull request was merged; its branch '" + pr->head_branch +
           "' lies in another repository and was left there";
  }
  const auto ref = github_branch_ref_path(pr->head_branch);
  if (!ref) return "The pull request was merged, but its branch '" + pr->head_branch + "' is no branch name to delete";
  auto answer = client.send(with_body(client, "DELETE", client.repo_url() + "/git/refs/" + *ref, std::nullopt));
  if (!answer) return "The pull request was merged, but its branch was not deleted: " + answer.error();
  // Gone already (deleted by the forge's own setting) is what was asked.
  if (answer->ok() || answer->status == 404 || answer->status == 422) return std::nullopt;
  return "The pull request was merged, but its branch was not deleted: " +
         format_forge_api_error("GitHub", answer->status, answer->body);
}

}  // namespace

std::optional<std::string> github_branch_ref_path(std::string_view branch) {
  std::string out = "heads";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = branch.find('/', start);
    const std::string_view segment = branch.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    out += "/" + path_segment(segment);
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

Result<PullRequestInfo> forge_create_pull_request(const ForgeClient& client, const NewPullRequest& request) {
  auto created = std::visit(
      Overloaded{
          [&](const GitHubClient& c) -> Result<PullRequestInfo> {
            auto body = object({{"title", json::Value(request.title)},
                                {"body", json::Value(request.description)},
                                {"head", json::Value(request.head)},
                                {"base", json::Value(request.base)},
                                {"draft", json::Value(request.draft)}});
            auto pr = decode_answer<github::PullRequest>(
                "GitHub", c.send(with_body(c, "POST", c.repo_url() + "/pulls", std::move(body))));
            if (!pr) return std::unexpected(std::move(pr.error()));
            return pull_request_info(std::move(*pr));
          },
          [&](const GitLabClient& c) -> Result<PullRequestInfo> {
            auto body = object({{"title", json::Value(request.draft ? "Draft: " + request.title : request.title)},
                                {"description", json::Value(request.description)},
                                {"source_branch", json::Value(request.head)},
                                {"target_branch", json::Value(request.base)}});
            auto mr = decode_answer<gitlab::MergeRequest>(
                "GitLab", c.http->send(with_body(c, "POST", c.project_url() + "/merge_requests", std::move(body))));
            if (!mr) return std::unexpected(std::move(mr.error()));
            return pull_request_info(std::move(*mr));
          },
          [&](const BitbucketClient& c) -> Result<PullRequestInfo> {
            auto body = object({{"title", json::Value(request.title)},
                                {"description", json::Value(request.description)},
                                {"source", object({{"branch", object({{"name", json::Value(request.head)}})}})},
                                {"destination", object({{"branch", object({{"name", json::Value(request.base)}})}})},
                                {"draft", json::Value(request.draft)}});
            auto pr = decode_answer<bitbucket::PullRequest>(
                "Bitbucket", c.http->send(with_body(c, "POST", c.repo_url() + "/pullrequests", std::move(body))));
            if (!pr) return std::unexpected(std::move(pr.error()));
            return pull_request_info(std::move(*pr));
          },
      },
      client);
  // The forge's answer says what it opened: a draft asked for and not made
  // is told, never passed over as done.
  if (created && request.draft && !created->draft) {
    created->warnings.push_back(fmt::format("{} opened it ready for review, not as a draft.", forge_name(client)));
  }
  return created;
}

Result<std::vector<std::string>> forge_merge_pull_request(const ForgeClient& client, std::int64_t number,
                                                          const MergeChoices& choices) {
  return std::visit(
      Overloaded{
          [&](const GitHubClient& c) -> Result<std::vector<std::string>> {
            std::optional<json::Value> body;
            if (choices.squash || choices.expected_head) {
              json::Object members;
              if (choices.squash) members.insert_or_assign("merge_method", json::Value(*choices.squash ? "squash" : "merge"));
              if (choices.expected_head) members.insert_or_assign("sha", json::Value(*choices.expected_head));
              body = json::Value(std::move(members));
            }
            const std::string url = fmt::format("{}/pulls/{}/merge", c.repo_url(), number);
            auto answer = c.send(with_body(c, "PUT", url, std::move(body)));
            if (pin_refused(choices, answer)) return std::unexpected(moved_head(number, *choices.expected_head));
            if (auto done = merged("GitHub", number, std::move(answer)); !done) {
              return std::unexpected(std::move(done.error()));
            }
            std::vector<std::string> warnings;
            if (choices.delete_branch == true) {
              if (auto warning = delete_github_head(c, number)) warnings.push_back(std::move(*warning));
            }
            return warnings;
          },
          [&](const GitLabClient& c) -> Result<std::vector<std::string>> {
            std::string query;
            auto add = [&](std::string_view key, const std::optional<bool>& value) {
              if (!value) return;
              query += query.empty() ? "?" : "&";
              query += fmt::format("{}={}", key, *value ? "true" : "false");
            };
            add("should_remove_source_branch", choices.delete_branch);
            add("squash", choices.squash);
            if (choices.expected_head) {
              query += query.empty() ? "?" : "&";
              query += "sha=" + percent_encode(*choices.expected_head);
            }
            const std::string url = fmt::format("{}/merge_requests/{}/merge{}", c.project_url(), number, query);
            auto answer = c.http->send(with_body(c, "PUT", url, std::nullopt));
            if (pin_refused(choices, answer)) return std::unexpected(moved_head(number, *choices.expected_head));
            if (auto done = merged("GitLab", number, std::move(answer)); !done) {
              return std::unexpected(std::move(done.error()));
            }
            return std::vector<std::string>{};
          },
          [&](const BitbucketClient& c) -> Result<std::vector<std::string>> {
            // No pin to send: the head is read first, and a merge of another
            // head is not asked for (one pushed in between still goes).
            if (choices.expected_head) {
              auto same = bitbucket_head_is(c, number, *choices.expected_head);
              if (!same) return std::unexpected(std::move(same.error()));
              if (!*same) return std::unexpected(moved_head(number, *choices.expected_head));
            }
            std::optional<json::Value> body;
            if (choices.delete_branch || choices.squash) {
              json::Object members;
              if (choices.delete_branch) members.insert_or_assign("close_source_branch", json::Value(*choices.delete_branch));
              if (choices.squash) {
                members.insert_or_assign("merge_strategy", json::Value(*choices.squash ? "squash" : "merge_commit"));
              }
              body = json::Value(std::move(members));
            }
            const std::string url = fmt::format("{}/pullrequests/{}/merge", c.repo_url(), number);
            auto answer = c.http->send(with_body(c, "POST", url, std::move(body)));
            if (auto done = merged("Bitbucket", number, std::move(answer)); !done) {
              return std::unexpected(std::move(done.error()));
            }
            return std::vector<std::string>{};
          },
      },
      client);
}

}  // namespace quaverlin::forge

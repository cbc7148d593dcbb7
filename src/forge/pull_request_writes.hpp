#pragma once
// Opening and merging a pull request (a merge request on GitLab) through a
// connected forge client. Each is one request, never retried; the branch
// deletion that may follow a GitHub merge is a second one whose failure is
// told to the caller as a warning, the merge itself standing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "forge/forge_client.hpp"
#include "forge/forge_records.hpp"

namespace quaverlin::forge {

struct NewPullRequest {
  std::string title;
  std::string description;  // sent as it is, "" included
  std::string head;
  std::string base;
  bool draft = false;  // GitLab: a "Draft: " title; GitHub and Bitbucket: "draft"
};

// The new pull request as the forge answered it; a draft asked for that the
// answer does not call a draft comes with the warning "<Forge> opened it
// ready for review, not as a draft.". Fails with "<Forge> API request
// failed: …", the forge's refusal (`format_forge_api_error`) or "Failed to
// parse <Forge> response: …".
Result<PullRequestInfo> forge_create_pull_request(const ForgeClient& client, const NewPullRequest& request);

// A choice left out is not sent, so the forge's own default applies.
struct MergeChoices {
  std::optional<bool> delete_branch;
  std::optional<bool> squash;
  // The id of the commit the pull request's head must be for the merge to go
  // ahead: a full one as GitHub's and GitLab's `sha`; checked against
  // Bitbucket's head before its merge (it takes no such pin) by prefix, so
  // its own short hash pins as well. Nothing pins nothing.
  std::optional<std::string> expected_head;
};

// Merges pull request `number`. The answer holds the warnings of work after
// the merge that did not succeed (GitHub's head-branch deletion, never tried
// for a fork's branch). A refused merge fails with the forge's own words:
// GitHub's error messages, GitLab's `format_forge_api_error`, Bitbucket's
// `error.message`; so does an accepted one whose answer does not say it
// merged (GitHub's `merged`, GitLab's state or `merge_error`, Bitbucket's
// state, or its 202 for a merge still running). A head that is not
// `expected_head` fails as `invalid_operation` with "The branch of pull
// request #<n> no longer holds commit <12 hex>: it moved since." and nothing
// is merged (GitHub's and GitLab's 409 to the pin, Bitbucket's head read).
Result<std::vector<std::string>> forge_merge_pull_request(const ForgeClient& client, std::int64_t number,
                                                          const MergeChoices& choices);

// "heads/<branch>" for GitHub's refs API with each segment percent-encoded,
// or nothing for a name that is no branch (empty segments, "." or "..").
[[nodiscard]] std::optional<std::string> github_branch_ref_path(std::string_view branch);

}  // namespace quaverlin::forge

/*
 * Reads the head hash of a pull request and compares two hashes over the length of the shorter
 * one.
 */
#include "forge/bitbucket_head.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "forge/bitbucket_records.hpp"

namespace quaverlin::forge {

Result<std::string> bitbucket_pull_request_head(const BitbucketClient& client, std::int64_t number) {
  auto pr = decode_answer<bitbucket::PullRequest>(
      "Bitbucket", client.http->send(client.get(fmt::format("{}/pullrequests/{}", client.repo_url(), number))));
  if (!pr) return std::unexpected(std::move(pr.error()));
  return pr->source.commit ? std::move(pr->source.commit->hash) : std::string();
}

bool bitbucket_head_names(std::string_view head, std::string_view commit) {
  const std::size_t shorter = std::min(head.size(), commit.size());
  // The floor of 7 also refuses the "" that bitbucket_pull_request_head gives for a missing
  // commit, which would otherwise begin every hash.
  return shorter >= 7 && head.substr(0, shorter) == commit.substr(0, shorter);
}

}  // namespace quaverlin::forge

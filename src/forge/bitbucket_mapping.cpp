/*
 * Turns decoded Bitbucket answers into the records shared by the forges, and builds the address of
 * a repository listing. The mappings take their argument by value and move its strings out, so a
 * member has to be read before the step that moves it. Optional parts that are missing get a
 * fallback on the way.
 */
#include "forge/bitbucket_mapping.hpp"

#include "forge/api_base.hpp"
#include "forge/pull_requests.hpp"

namespace quaverlin::forge {

std::string bitbucket_pull_request_state(std::string state) {
  if (state == "OPEN") return "open";
  if (state == "MERGED") return "merged";
  if (state == "DECLINED" || state == "SUPERSEDED") return "closed";
  return state;
}

PullRequestInfo map_bitbucket_pull_request(bitbucket::PullRequest pr) {
  const bool from_fork = head_in_other_repository(pr.source.repository, pr.destination.repository);
  // Braced initialisers run from left to right, and each one here moves a different member, so
  // none reads a string already emptied.
  return {pr.id,
          std::move(pr.links.html.href),
          std::move(pr.title),
          bitbucket_pull_request_state(std::move(pr.state)),
          pr.draft.value_or(false),
          std::move(pr.source.branch.name),
          std::move(pr.destination.branch.name),
          from_fork};
}

ForgeRepo bitbucket_repo_to_forge_repo(BitbucketRepoItem repo) {
  std::string owner;
  if (repo.workspace && repo.workspace->slug) {
    owner = std::move(*repo.workspace->slug);
  } else {
    // "acme/app" gives "acme"; without a "/" find returns npos and the whole name becomes the
    // owner. This has to come before full_name is moved into the result.
    owner = repo.full_name.substr(0, repo.full_name.find('/'));
  }
  std::string clone_url;
  // A flag, not a test for an empty clone_url: an "https" link with an empty address still counts
  // as found and keeps the web page from being used.
  bool cloned = false;
  for (auto& link : repo.links.clone) {
    if (link.name == "https") {
      clone_url = std::move(link.href);
      cloned = true;
      break;
    }
  }
  if (!cloned) clone_url = std::move(repo.links.html.href);
  return ForgeRepo{std::move(repo.full_name),
                   std::move(owner),
                   std::move(repo.name),
                   std::move(clone_url),
                   std::move(repo.description),
                   repo.mainbranch ? std::move(repo.mainbranch->name) : std::string("main"),
                   repo.is_private,
                   std::move(repo.updated_on)};
}

std::string bitbucket_repository_search_url(std::string_view workspace, std::uint32_t page,
                                            const std::optional<std::string>& search) {
  std::string url = bitbucket_cloud_api_base() + "/2.0/repositories/" + path_segment(workspace) +
                    "?sort=-updated_on&pagelen=50&page=" + std::to_string(page);
  // The search is a string of Bitbucket's query language, where a quote or
  // a backslash is escaped by a backslash; the whole is then percent-encoded,
  // the enclosing quotes too (a bare one is not allowed in a URL, and
  // Bitbucket reads %22 as the quote).
  if (search && !search->empty()) {
    // Escaping has to come before percent_encode: the search say "hi" first becomes say \"hi\",
    // and the added backslashes are then encoded with the rest.
    std::string literal;
    for (const char c : *search) {
      if (c == '"' || c == '\\') literal.push_back('\\');
      literal.push_back(c);
    }
    url += "&q=name~%22" + percent_encode(literal) + "%22";
  }
  return url;
}

}  // namespace quaverlin::forge

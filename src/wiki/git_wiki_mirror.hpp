#pragma once
// The local bare mirror of a git wiki, in the cache folder: cloned on first
// use (for GitHub after checking that the repository has its wiki switched
// on), fetched before every later use. Blocking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "forge/remote_url.hpp"
#include "wiki/wiki_records.hpp"

namespace quaverlin::wiki {

// A connected account as the wiki reads it. `host`: the host it is saved
// for, its site ("corp.example", "corp.example:8443", "corp.example/ghe").
struct GitWikiAccount {
  std::string host;
  std::string token;
  bool bitbucket_oauth = false;
};

// A source's `host` is the wiki's site: the forge's host, with the port and
// the path of the account's site when it has them. Its mirror is kept under
// the host (port kept, path left out), the owner and the name.
// "https://<host>/<owner>/<repo>.wiki.git" (GitHub), "https://<host>/<owner>/<repo>.git/wiki" (Bitbucket).
[[nodiscard]] std::string wiki_clone_url(const GitWikiSource& source);
// "https://<host>/<owner>/<repo>/wiki/<page>", the page as given.
[[nodiscard]] std::string wiki_page_url(const GitWikiSource& source, std::string_view page);

// The most a wiki's clone, or one fetch of it, may receive: a wiki grown
// larger (or filled by vandals) is not copied onto this machine's disk.
inline constexpr std::uint64_t kMaxWikiBytes = 256ULL * 1024 * 1024;

// The mirror's folder, brought up to date. A mirror that cannot be fetched
// fails ("Failed to fetch wiki repo: ..."): it is not read stale. A clone
// that fails leaves no folder behind ("Failed to clone wiki repo: ..."); for
// GitHub the repository is looked up first ("Wiki is not enabled for this
// repository.", "GitHub API returned ..."). Either fails once it receives
// more than kMaxWikiBytes ("... The wiki is larger than 256 MiB ..."),
// keeping the mirror as it was.
Result<std::filesystem::path> ensure_wiki_clone(const GitWikiSource& source);


// The background worker's refresh: fetches the mirror when one exists (true),
// never creating one (false when there is none).
Result<bool> fetch_wiki_mirror_if_present(const GitWikiSource& source);

// Where a wiki of the origin's forge is read with an account: the account's
// site (its host with its port and path; the host as the origin writes it
// when the same), as its pull requests and issues are.
[[nodiscard]] std::string wiki_site(std::string_view origin_host, std::string_view account_host);

// The git wiki of a GitHub or Bitbucket repository (nothing for GitLab):
// `repository` as read from the origin under the path of the account's site,
// `origin_host` the origin's account host (forge::remote_account_host).
// `account`, one that serves the origin (forge::account_may_serve_origin),
// gives the wiki its site, the account's host with its port and path (the
// host as the origin writes it when the same), and its token; without one
// the wiki is on the origin's host, with no token.
[[nodiscard]] std::optional<GitWikiSource> git_wiki_of_repository(const forge::ForgeInfo& repository,
                                                                  std::string_view origin_host,
                                                                  const std::optional<GitWikiAccount>& account);

// The git wiki of a project's origin, for GitHub and Bitbucket origins only:
// with an account that serves the origin, read under the path of its site
// and on that site with its token (git_wiki_of_repository); an account of
// another host or site gives nothing to it.
// `type`: the origin's forge as the project's resolution decided it, which
// the host's name does not overrule; without it the host's name decides.
[[nodiscard]] std::optional<GitWikiSource> git_wiki_of_origin(
    std::string_view origin_url, const std::optional<GitWikiAccount>& account,
    std::optional<config_records::ForgeType> type = std::nullopt);

// Tests serve wikis from a git server on loopback ("http://127.0.0.1:<port>",
// nothing else is accepted): clone URLs keep their paths on that origin.
// Empty clears it.
bool set_wiki_git_origin_for_testing(std::string_view origin);

// Sets the most a clone or fetch of a wiki may receive (kMaxWikiBytes
// unless set); nullopt restores it.
void set_wiki_size_limit_for_testing(std::optional<std::uint64_t> bytes);

}  // namespace quaverlin::wiki

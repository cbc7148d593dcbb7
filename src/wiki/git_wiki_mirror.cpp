#include "wiki/git_wiki_mirror.hpp"

#include <atomic>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "environment/credentials.hpp"
#include "environment/fetch_turn.hpp"
#include "environment/git_library.hpp"
#include "environment/remote_callbacks.hpp"
#include "forge/account_site.hpp"
#include "forge/api_base.hpp"
#include "forge/origin_account.hpp"
#include "forge/remote_url.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "paths/wiki_cache.hpp"
#include "projects/clone_transfer.hpp"
#include "wiki/wiki_http.hpp"

namespace quaverlin::wiki {
namespace {

namespace fs = std::filesystem;

std::mutex test_origin_mutex;
std::string test_git_origin;
std::atomic<std::uint64_t> wiki_size_limit{kMaxWikiBytes};

projects::TransferLimit wiki_transfer_limit() {
  const std::uint64_t bytes = wiki_size_limit.load();
  constexpr std::uint64_t kMiB = 1024 * 1024;
  return {bytes, fmt::format("The wiki is larger than {} MiB, the most this program copies of one wiki.",
                             (bytes + kMiB - 1) / kMiB)};
}

// A fetch's progress reports, against the same limit as the clone's.
int stop_past_wiki_limit(const git_indexer_progress* stats, void* /*payload*/) {
  const std::uint64_t bytes = wiki_size_limit.load();
  if (stats->received_bytes <= bytes) return 0;
  return projects::answer_past_limit(stats->received_bytes, wiki_transfer_limit());
}

// The mirror's folder: under the wiki's host and port, without the site's path.
Result<fs::path> mirror_dir(const GitWikiSource& source) {
  return paths::wiki_cache_dir(forge::site_of(source.host).host, source.owner, source.repo);
}

// The account's token for the wiki's own host (and port), and nothing for any other.
environment::ForgeTokenLookup wiki_tokens(const GitWikiSource& source) {
  if (!source.token) return {};
  return environment::account_token(environment::GitCredentials{source.host, *source.token, source.bitbucket_oauth});
}

// The wiki is switched on for the repository: a GitHub lookup of it.
Result<void> check_github_wiki(const GitWikiSource& source) {
  auto options = wiki_request_options();
  options.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "quaverlin"}};
  if (source.token) options.headers.emplace_back("Authorization", "Bearer " + *source.token);
  const std::string url = fmt::format("{}/repos/{}/{}", forge::github_api_base(source.host),
                                      forge::path_segment(source.owner), forge::path_segment(source.repo));
  auto response = wiki_get(url, options);
  if (!response) return fail(AppError::forge(fmt::format("GitHub API request failed: {}", response.error().text())));
  if (!response->ok()) return fail(AppError::forge(fmt::format("GitHub API returned {}", response->status_text())));
  auto body = json::parse(response->body);
  if (!body) return fail(AppError::forge(fmt::format("Failed to parse GitHub response: {}", body.error().to_string())));
  const auto* has_wiki = body->is_object() ? body->find("has_wiki") : nullptr;
  if (has_wiki == nullptr || !has_wiki->is_bool() || !has_wiki->as_bool()) {
    return fail(AppError::forge("Wiki is not enabled for this repository."));
  }
  return {};
}

// What a failed clone or fetch says: a wiki that has no page yet is no git
// repository on the forge (GitHub and Bitbucket answer its address with
// 404), which the git library reports as a bare status code.
std::string wiki_transfer_failure(const GitWikiSource& source, std::string_view step, const std::string& git_text) {
  if (git_text.find("status code: 404") != std::string::npos) {
    std::string wiki_home = wiki_page_url(source, "");
    wiki_home.pop_back();
    return fmt::format("{}: This repository has no wiki yet: create its first page at {}, then ask again.", step,
                       wiki_home);
  }
  return fmt::format("{}: {}", step, environment::redact_url_credentials(git_text));
}

// Every branch of the wiki as the forge has it now; a rewritten history is
// taken as it is, since the mirror only ever follows the forge.
Result<void> fetch_wiki_repo(const fs::path& mirror, const GitWikiSource& source) {
  environment::ensure_git_library();
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_bare(&raw, mirror.c_str()); rc != 0) {
    return fail(AppError::git(fmt::format("Failed to open wiki repo: {}", environment::git2_error_text(rc))));
  }
  environment::Repository repo(raw);
  git_remote* remote_raw = nullptr;
  if (int rc = git_remote_lookup(&remote_raw, repo.get(), "origin"); rc != 0) {
    return fail(AppError::git(fmt::format("No origin remote in wiki repo: {}", environment::git2_error_text(rc))));
  }
  environment::GitPtr<git_remote> remote(remote_raw);
  const auto tokens = wiki_tokens(source);
  environment::RemoteCallbackState state(tokens);
  git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
  options.callbacks = environment::remote_callbacks(state);
  options.callbacks.transfer_progress = stop_past_wiki_limit;
  char spec[] = "+refs/heads/*:refs/heads/*";
  char* specs[] = {spec};
  git_strarray refspecs{specs, 1};
  if (int rc = environment::fetch_in_turn(remote.get(), &refspecs, &options); rc != 0) {
    const auto error = environment::git2_error(rc);
    // Only the size limit stops a fetch with GIT_EUSER: its text is said
    // as it is, as a clone says it.
    const std::string said = rc == GIT_EUSER ? error.text() : error.library_text();
    return fail(AppError::git(wiki_transfer_failure(source, "Failed to fetch wiki repo", said)));
  }
  return {};
}

}  // namespace

std::string wiki_clone_url(const GitWikiSource& source) {
  std::string origin;
  {
    std::lock_guard lock(test_origin_mutex);
    origin = test_git_origin;
  }
  // The stand-in serves the site's path as the forge does.
  if (origin.empty()) {
    origin = "https://" + source.host;
  } else {
    origin += forge::site_of(source.host).prefix;
  }
  // The owner and name come from the project's origin URL: each stays one
  // segment of the address, as in every other request made for them.
  const std::string owner = forge::path_segment(source.owner);
  const std::string repo = forge::path_segment(source.repo);
  if (source.forge == config_records::ForgeType::bitbucket) return fmt::format("{}/{}/{}.git/wiki", origin, owner, repo);
  return fmt::format("{}/{}/{}.wiki.git", origin, owner, repo);
}

std::string wiki_page_url(const GitWikiSource& source, std::string_view page) {
  return fmt::format("https://{}/{}/{}/wiki/{}", source.host, forge::path_segment(source.owner),
                     forge::path_segment(source.repo), page.empty() ? std::string() : forge::path_segment(page));
}

bool set_wiki_git_origin_for_testing(std::string_view origin) {
  if (!origin.empty() && !origin.starts_with("http://127.0.0.1:")) return false;
  std::lock_guard lock(test_origin_mutex);
  test_git_origin = std::string(origin);
  return true;
}

void set_wiki_size_limit_for_testing(std::optional<std::uint64_t> bytes) {
  wiki_size_limit.store(bytes.value_or(kMaxWikiBytes));
}

Result<bool> fetch_wiki_mirror_if_present(const GitWikiSource& source) {
  auto mirror = mirror_dir(source);
  if (!mirror) return fail(mirror.error());
  std::error_code ec;
  if (fs::symlink_status(*mirror, ec).type() == fs::file_type::not_found) return false;
  if (auto fetched = fetch_wiki_repo(*mirror, source); !fetched) return fail(fetched.error());
  return true;
}

std::string wiki_site(std::string_view origin_host, std::string_view account_host) {
  // The account's site, as pull requests and issues reach it: its web port
  // (an SSH origin carries none) and the path its forge is served under.
  const forge::AccountSite site = forge::site_of(account_host);
  std::string out(forge::same_host(site.host, origin_host) ? origin_host : site.host);
  out += site.prefix;
  return out;
}

std::optional<GitWikiSource> git_wiki_of_repository(const forge::ForgeInfo& repository,
                                                    std::string_view origin_host,
                                                    const std::optional<GitWikiAccount>& account) {
  if (repository.forge_type == config_records::ForgeType::gitlab) return std::nullopt;
  // The wiki is cloned over HTTPS: never on an ssh:// URL's SSH port.
  GitWikiSource source{std::string(origin_host), repository.owner, repository.repo, std::nullopt, false,
                       repository.forge_type};
  if (!account) return source;
  source.host = wiki_site(origin_host, account->host);
  source.token = account->token;
  source.bitbucket_oauth = repository.forge_type == config_records::ForgeType::bitbucket && account->bitbucket_oauth;
  return source;
}

std::optional<GitWikiSource> git_wiki_of_origin(std::string_view origin_url,
                                                const std::optional<GitWikiAccount>& account,
                                                std::optional<config_records::ForgeType> type) {
  const auto host = forge::remote_account_host(origin_url);
  if (!host) return std::nullopt;
  // Only an account that serves the origin, as it serves its pull requests.
  std::optional<GitWikiAccount> serving;
  if (account && forge::account_may_serve_origin(account->host, *host, origin_url)) serving = account;
  // The owner and name follow the path the account's forge is served under.
  const std::string_view prefix = serving ? forge::site_of(serving->host).prefix : std::string_view();
  // A forge decided otherwise (the project's configuration) is taken over
  // the host's name, as pull requests take it.
  auto info = type ? forge::parse_remote_url_as(origin_url, *type) : forge::parse_forge_remote_url(origin_url);
  if (info && !prefix.empty()) info = forge::parse_remote_url_as(origin_url, info->forge_type, prefix);
  if (!info) return std::nullopt;
  return git_wiki_of_repository(*info, *host, serving);
}

Result<fs::path> ensure_wiki_clone(const GitWikiSource& source) {
  auto mirror = mirror_dir(source);
  if (!mirror) return fail(mirror.error());
  std::error_code ec;
  if (fs::symlink_status(*mirror, ec).type() != fs::file_type::not_found) {
    if (auto fetched = fetch_wiki_repo(*mirror, source); !fetched) return fail(fetched.error());
    return *mirror;
  }
  if (source.forge == config_records::ForgeType::github) {
    if (auto enabled = check_github_wiki(source); !enabled) return fail(enabled.error());
  }
  fs::create_directories(mirror->parent_path(), ec);
  if (ec) return fail(AppError::internal(fmt::format("Failed to create wiki cache dir: {}", ec.message())));
  projects::CloneTransfer transfer;
  transfer.url = wiki_clone_url(source);
  transfer.target = *mirror;
  transfer.tokens = wiki_tokens(source);
  transfer.byte_limit = wiki_transfer_limit();
  // Cloned beside the mirror's place and renamed once complete: a failed or
  // interrupted clone never leaves a half mirror that later fetches would use.
  if (auto cloned = projects::clone_bare_into_place(transfer); !cloned) {
    // Another first read of the same wiki renamed its complete clone into
    // place first: that mirror serves this read too.
    if (fs::symlink_status(*mirror, ec).type() == fs::file_type::directory) {
      if (auto fetched = fetch_wiki_repo(*mirror, source); !fetched) return fail(fetched.error());
      return *mirror;
    }
    return fail(AppError::git(wiki_transfer_failure(source, "Failed to clone wiki repo", cloned.error().text())));
  }
  return *mirror;
}

}  // namespace quaverlin::wiki

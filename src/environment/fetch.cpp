#include "environment/fetch.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "environment/fetch_turn.hpp"
#include "environment/remote_callbacks.hpp"
#include "text/utf8.hpp"
#include "logging/logger.hpp"

namespace quaverlin::environment {
namespace {

int run_fetch(git_remote* remote, const git_strarray* refspecs, const ForgeTokenLookup& tokens) {
  RemoteCallbackState state(tokens);
  git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
  opts.callbacks = remote_callbacks(state);
  return fetch_in_turn(remote, refspecs, &opts);
}

}  // namespace

Result<void> fetch_all_remotes(git_repository* repo, const ForgeTokenLookup& tokens) {
  git_strarray names{};
  if (int rc = git_remote_list(&names, repo); rc < 0) return fail(git_step_error("Failed to list remotes", rc));
  auto log = logging::logger(kGitLogTarget);
  std::size_t fetched = 0;
  std::optional<std::string> origin_failed;
  std::vector<std::string> failures;
  auto failed = [&](std::string_view name, int rc, std::string_view what) {
    std::string cause = redact_url_credentials(git2_error_text(rc));
    log->warn("Failed to {} remote '{}': {}", what, name, cause);
    if (name == "origin") origin_failed = cause;
    failures.push_back(fmt::format("'{}': {}", name, cause));
  };
  for (std::size_t i = 0; i < names.count; ++i) {
    std::string_view name = git_text(names.strings[i]);
    if (!text::is_valid_utf8(name)) continue;
    git_remote* raw = nullptr;
    if (int rc = git_remote_lookup(&raw, repo, names.strings[i]); rc < 0) {
      failed(name, rc, "find");
      continue;
    }
    GitPtr<git_remote> remote(raw);
    if (int rc = run_fetch(remote.get(), nullptr, tokens); rc < 0) {
      failed(name, rc, "fetch");
    } else {
      ++fetched;
    }
  }
  git_strarray_dispose(&names);
  // Origin is what the base branches and sessions follow: without a fresh
  // view of it nothing was fetched that counts. The other remotes (a fork's
  // upstream) are best effort, unless none of them answered either.
  if (origin_failed) return fail(AppError::git("Failed to fetch remote 'origin': " + *origin_failed));
  if (fetched == 0 && !failures.empty()) {
    return fail(AppError::git(fmt::format("Failed to fetch any remote: {}", fmt::join(failures, "; "))));
  }
  return {};
}

Result<void> fetch_branches_from_origin(git_repository* repo, const std::vector<std::string>& branches,
                                        const ForgeTokenLookup& tokens, bool forced) {
  if (branches.empty()) return {};
  git_remote* raw = nullptr;
  if (int rc = git_remote_lookup(&raw, repo, "origin"); rc < 0) {
    return fail(git_step_error("Failed to find remote 'origin'", rc));
  }
  GitPtr<git_remote> remote(raw);
  std::vector<std::string> specs;
  for (const auto& b : branches) {
    specs.push_back(fmt::format("{}refs/heads/{}:refs/remotes/origin/{}", forced ? "+" : "", b, b));
  }
  std::vector<char*> pointers;
  for (auto& s : specs) pointers.push_back(s.data());
  git_strarray refspecs{pointers.data(), pointers.size()};
  if (int rc = run_fetch(remote.get(), &refspecs, tokens); rc < 0) {
    std::vector<std::string> quoted;
    for (const auto& b : branches) quoted.push_back(fmt::format("\"{}\"", b));
    return fail(AppError::git(
        fmt::format("Failed to fetch branches [{}]: {}", fmt::join(quoted, ", "), git2_error_text(rc))));
  }
  return {};
}

Result<void> fetch_branch_from_origin(git_repository* repo, const std::string& branch, const ForgeTokenLookup& tokens) {
  return fetch_branches_from_origin(repo, {branch}, tokens);
}

}  // namespace quaverlin::environment

#include "environment/fetch.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "environment/fetch_turn.hpp"
#include "environment/remote_callbacks.hpp"
#include "text/utf8.hpp"
#include "logging/logger.hpp"

namespace quaverlin::environment {
namespace {

constexpr std::string_view kOriginTracking = "refs/remotes/origin/";
constexpr std::string_view kOriginHead = "refs/remotes/origin/HEAD";
constexpr std::string_view kHeads = "refs/heads/";

struct RefspecFree {
  void operator()(git_refspec* p) const noexcept { git_refspec_free(p); }
};
using OwnedRefspec = std::unique_ptr<git_refspec, RefspecFree>;

// The refspecs a fetch went by: those it was given, else the remote's own
// fetch refspecs.
struct FetchRefspecs {
  std::vector<OwnedRefspec> parsed;
  std::vector<const git_refspec*> specs;
};

FetchRefspecs fetch_refspecs(git_remote* remote, const git_strarray* given) {
  FetchRefspecs out;
  if (given != nullptr && given->count > 0) {
    for (std::size_t i = 0; i < given->count; ++i) {
      git_refspec* raw = nullptr;
      if (git_refspec_parse(&raw, given->strings[i], 1) != 0) {
        git_error_clear();
        continue;
      }
      out.parsed.emplace_back(raw);
      out.specs.push_back(raw);
    }
    return out;
  }
  const std::size_t count = git_remote_refspec_count(remote);
  for (std::size_t i = 0; i < count; ++i) {
    const git_refspec* refspec = git_remote_get_refspec(remote, i);
    if (refspec != nullptr && git_refspec_direction(refspec) == GIT_DIRECTION_FETCH) out.specs.push_back(refspec);
  }
  return out;
}

// `name` through `refspec`, forwards (source to destination) or back; none
// when the refspec does not match it.
std::optional<std::string> map_through(const git_refspec* refspec, const std::string& name, bool back) {
  if (back ? git_refspec_dst_matches(refspec, name.c_str()) == 0 : git_refspec_src_matches(refspec, name.c_str()) == 0) {
    return std::nullopt;
  }
  git_buf out = GIT_BUF_INIT;
  const int rc =
      back ? git_refspec_rtransform(&out, refspec, name.c_str()) : git_refspec_transform(&out, refspec, name.c_str());
  std::optional<std::string> mapped;
  if (rc == 0 && out.ptr != nullptr) mapped = std::string(out.ptr, out.size);
  git_buf_dispose(&out);
  if (rc != 0) git_error_clear();
  return mapped;
}

// Origin's remote-tracking branches as they are now, each at its commit.
// origin/HEAD is left out: it names origin's default branch and is not one.
std::map<std::string, git_oid> origin_tracking_branches(git_repository* repo) {
  std::map<std::string, git_oid> out;
  git_reference_iterator* raw = nullptr;
  if (git_reference_iterator_glob_new(&raw, repo, (std::string(kOriginTracking) + "*").c_str()) != 0) {
    git_error_clear();
    return out;
  }
  GitPtr<git_reference_iterator> it(raw);
  git_reference* ref = nullptr;
  int rc = 0;
  while ((rc = git_reference_next(&ref, it.get())) != GIT_ITEROVER) {
    if (rc != 0) {
      git_error_clear();
      continue;
    }
    GitPtr<git_reference> owned(ref);
    const std::string_view name = git_text(git_reference_name(ref));
    const git_oid* target = git_reference_target(ref);
    if (target == nullptr || name == kOriginHead || !name.starts_with(kOriginTracking)) continue;
    out.emplace(name, *target);
  }
  return out;
}

// The tracking branches among `before` whose branch origin no longer has,
// judged on what origin listed to the fetch that just went by `refspecs`:
// a ref that fetch maps from refs/heads/<b>, where origin listed no such
// branch and nothing else the fetch maps onto the ref. What the fetch does
// not map from origin's branches (an explicit fetch of other branches, a
// refspec of the user's own) is no concern of it. A list that names no
// branch at all prunes nothing: taken at its word it would end every
// session's branch at once, and an origin that really lost every branch is
// rarer than one that answered strangely.
std::vector<std::string> stale_tracking_branches(git_remote* remote, const git_strarray* refspecs,
                                                 const std::map<std::string, git_oid>& before) {
  if (before.empty()) return {};
  const git_remote_head** heads = nullptr;
  std::size_t count = 0;
  if (git_remote_ls(&heads, &count, remote) != 0) {
    git_error_clear();
    return {};
  }
  std::set<std::string, std::less<>> listed;
  bool lists_a_branch = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view name = git_text(heads[i]->name);
    lists_a_branch = lists_a_branch || name.starts_with(kHeads);
    listed.emplace(name);
  }
  if (!lists_a_branch) return {};
  const FetchRefspecs used = fetch_refspecs(remote, refspecs);
  std::vector<std::string> stale;
  for (const auto& [name, id] : before) {
    const std::string branch = std::string(kHeads) + name.substr(kOriginTracking.size());
    if (listed.contains(branch)) continue;
    bool from_branch = false;
    bool fed = false;
    for (const git_refspec* refspec : used.specs) {
      from_branch = from_branch || map_through(refspec, branch, false) == name;
      const auto source = map_through(refspec, name, true);
      fed = fed || (source && listed.contains(*source));
    }
    if (from_branch && !fed) stale.push_back(name);
  }
  return stale;
}

// Deletes `name` while it still points where it did before the fetch: one
// that moved since was written by someone who saw origin later.
void delete_unmoved(git_repository* repo, const std::string& name, const git_oid& seen) {
  auto log = logging::logger(kGitLogTarget);
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, name.c_str()) != 0) {
    git_error_clear();
    return;
  }
  GitPtr<git_reference> ref(raw);
  const git_oid* at = git_reference_target(raw);
  if (at == nullptr || !git_oid_equal(at, &seen)) return;
  if (int rc = git_reference_delete(raw); rc != 0) {
    log->warn("Failed to prune {}, a branch origin no longer has: {}", name, git2_error_text(rc));
    git_error_clear();
    return;
  }
  log->info("Pruned {}: origin no longer has the branch (was {})", name, oid_hex(seen));
}

// Every fetch of this file goes through here. The git library's own
// pruning is off whatever the repository's configuration says: it prunes
// along every refspec of the remote, and one like a mirror's
// "+refs/*:refs/*" would take local branches, tags and the system's own
// refs that exist only here. After a fetch of origin that succeeded, the
// tracking branches of branches origin no longer has are removed, and
// nothing else: a branch renamed or deleted upstream is then seen as gone
// (the sessions' reconciliation reads only these refs).
int run_fetch(git_remote* remote, const git_strarray* refspecs, const ForgeTokenLookup& tokens) {
  RemoteCallbackState state(tokens);
  git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
  opts.callbacks = remote_callbacks(state);
  opts.prune = GIT_FETCH_NO_PRUNE;
  const bool origin = git_text(git_remote_name(remote)) == "origin";
  git_repository* repo = git_remote_owner(remote);
  std::map<std::string, git_oid> before;
  if (origin) before = origin_tracking_branches(repo);
  const int rc = fetch_in_turn(remote, refspecs, &opts);
  if (rc < 0 || !origin) return rc;
  const auto stale = stale_tracking_branches(remote, refspecs, before);
  if (stale.empty()) return rc;
  write_tracking_in_turn(repo, [&] {
    for (const auto& name : stale) delete_unmoved(repo, name, before.at(name));
  });
  return rc;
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

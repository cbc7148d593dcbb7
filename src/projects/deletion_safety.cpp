/*
 * Adds up what would be lost with a project and reduces it to one yes or no. check_deletion_safety
 * asks origin for its refs once and passes that answer to both the branch and the substrate ref
 * check, then counts changed files in the worktrees. The helpers append to one shared
 * ProjectDeletionSafety instead of returning early with an error, so the caller gets the findings
 * together. The verdict is computed last, from the filled lists. The time stamp functions at the
 * end stand apart from this and serve the naming of archives.
 */
#include "projects/deletion_safety.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string_view>

#include "environment/remote_deadline.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"
#include "environment/status.hpp"
#include "substrate/publish/origin.hpp"
#include "substrate/refs.hpp"
#include "text/utf8.hpp"

namespace quaverlin::projects {

namespace fs = std::filesystem;
using environment::GitPtr;

namespace {

// The closing slash matters in these prefixes: they are matched as plain text, so without it
// "refs/quaverlin/wip" would also take in a sibling such as "refs/quaverlin/wiper/x".
constexpr std::string_view kSubstrateRoot = "refs/quaverlin/";
constexpr std::string_view kWipRoot = "refs/quaverlin/wip/";
constexpr std::string_view kOutboxRoot = "refs/quaverlin/outbox/";
constexpr std::string_view kHeadsRoot = "refs/heads/";

// What origin answered, or why it could not be asked.
struct OriginRefs {
  bool has_origin = false;
  // Empty means origin's refs are unknown, or that there is no origin. A map that is set but holds
  // nothing is a real answer: origin has no refs, so whatever is looked up counts as missing
  // there.
  std::optional<substrate::publish::RemoteRefMap> refs;
  std::string failure;
};

OriginRefs list_origin(git_repository* repo, const environment::ForgeTokenLookup& tokens, const std::stop_token& stop) {
  OriginRefs out;
  out.has_origin = environment::has_origin_remote(repo);
  if (!out.has_origin) return out;
  // Only origin's list of refs comes back: a minute is plenty.
  const environment::RemoteDeadline limits(std::chrono::seconds(60), stop);
  // `limits` is not passed in, so it has to be declared before this call and stay in scope until
  // the call returns.
  auto listed = substrate::publish::list_origin_refs(repo, tokens);
  if (listed) {
    out.refs = std::move(*listed);
  } else if (environment::stopped_by(limits, stop)) {
    out.failure = environment::closing_reason();
  } else {
    // This text ends up in `unchecked`, which goes to the caller, and a remote's error may quote
    // its URL with a user name or token in it.
    out.failure = environment::redact_url_credentials(listed.error().message);
  }
  return out;
}

// Expects a full id: libgit2 also accepts a shorter string and fills the rest with zeros, so "abc"
// would parse as abc000... and not fail.
std::optional<git_oid> oid_from_hex(const std::string& hex) {
  git_oid id{};
  if (git_oid_fromstrn(&id, hex.c_str(), hex.size()) != 0) return std::nullopt;
  return id;
}

// Whether origin's ref `name` holds `local`: the same commit, or one that
// has it in its history (known only when origin's commit is here too).
bool origin_holds(git_repository* repo, const substrate::publish::RemoteRefMap& origin, const std::string& name,
                  const git_oid& local) {
  auto it = origin.find(name);
  if (it == origin.end()) return false;
  auto remote = oid_from_hex(it->second);
  if (!remote) return false;
  // Needed besides the graph question below, since libgit2 does not count a commit as its own
  // descendant.
  if (git_oid_equal(&*remote, &local)) return true;
  // Answers 1, 0 or a negative error. With local B and origin at C on top of B, it is 1 once C has
  // been fetched; if C is not here, the lookup fails and B counts as not held, which errs towards
  // keeping the project.
  const int contained = git_graph_descendant_of(repo, &*remote, &local);
  if (contained < 0) git_error_clear();
  return contained == 1;
}

// Every ref under `prefix` with the object it points at (unpeeled).
bool each_ref_under(git_repository* repo, std::string_view prefix,
                    std::vector<std::pair<std::string, git_oid>>& out) {
  git_reference_iterator* raw = nullptr;
  const std::string glob = std::string(prefix) + "*";
  if (git_reference_iterator_glob_new(&raw, repo, glob.c_str()) != 0) {
    git_error_clear();
    return false;
  }
  GitPtr<git_reference_iterator> iterator(raw);
  git_reference* ref = nullptr;
  int rc = 0;
  while ((rc = git_reference_next(&ref, iterator.get())) == 0) {
    GitPtr<git_reference> owned(ref);
    const char* name = git_reference_name(ref);
    git_reference* resolved_raw = nullptr;
    // A symbolic ref is followed to the direct one, but listed under its own name. One that points
    // nowhere has no object to compare and is passed over without ending the walk.
    if (git_reference_resolve(&resolved_raw, ref) != 0) {
      git_error_clear();
      continue;
    }
    GitPtr<git_reference> resolved(resolved_raw);
    if (const git_oid* target = git_reference_target(resolved.get())) out.emplace_back(name, *target);
  }
  // Any non-zero code ends the loop, but only GIT_ITEROVER means the list is complete. On false,
  // `out` may hold part of the refs, so the caller must not judge by it.
  if (rc != GIT_ITEROVER) {
    git_error_clear();
    return false;
  }
  return true;
}

void check_substrate_refs(git_repository* repo, const OriginRefs& origin, ProjectDeletionSafety& out) {
  std::vector<std::pair<std::string, git_oid>> refs;
  if (!each_ref_under(repo, kSubstrateRoot, refs)) {
    out.unchecked.push_back("The substrate refs could not be read");
    return;
  }
  // Collected as a flag so that an unreachable origin gives one message however many session refs
  // there are, and none when no session ref had to be compared.
  bool origin_needed = false;
  for (const auto& [name, target] : refs) {
    // WIP captures and queued lifecycle changes never reached origin by
    // design: they are this machine's alone.
    if (name.starts_with(kWipRoot) || name.starts_with(kOutboxRoot)) {
      out.unpublished_substrate_refs.push_back(name);
      continue;
    }
    // A drop's record of the tip it took a line back from holds no work the
    // user keeps: the checkpoints it names were dropped.
    if (!name.starts_with(substrate::kSessionsPrefix) || substrate::is_wip_update_line_ref(name) ||
        substrate::is_dropped_tip_ref(name)) {
      continue;
    }
    // Without an origin the ref is known to exist nowhere else, so it is listed as unpublished;
    // with an origin that did not answer, it is merely unknown.
    if (!origin.has_origin) {
      out.unpublished_substrate_refs.push_back(name);
      continue;
    }
    if (!origin.refs) {
      origin_needed = true;
      continue;
    }
    if (!origin_holds(repo, *origin.refs, name, target)) out.unpublished_substrate_refs.push_back(name);
  }
  if (origin_needed) {
    out.unchecked.push_back("Origin's session refs could not be listed: " + origin.failure);
  }
}

// The local branches the usual rule lists (no upstream, or ahead of it),
// less those origin is seen to hold under the same name.
void check_branches(git_repository* repo, const OriginRefs& origin, ProjectDeletionSafety& out) {
  auto listed = environment::list_unpushed_branches(repo);
  if (!listed) {
    out.unchecked.push_back("The branches could not be read: " + listed.error().text());
    return;
  }
  for (auto& branch : *listed) {
    // This can only shorten the list. A branch pushed without an upstream is listed at first, then
    // dropped when origin's refs/heads/<branch> has its commit; if origin was not listed or the
    // local tip cannot be read, the branch stays.
    if (origin.refs) {
      const auto local = environment::local_branch_oid(repo, branch);
      if (local && origin_holds(repo, *origin.refs, std::string(kHeadsRoot) + branch, *local)) continue;
    }
    out.unpushed_branches.push_back(std::move(branch));
  }
}

// The linked worktrees the repository itself knows of.
std::vector<fs::path> linked_worktrees(git_repository* repo) {
  std::vector<fs::path> out;
  git_strarray names{};
  if (git_worktree_list(&names, repo) != 0) {
    git_error_clear();
    return out;
  }
  for (std::size_t i = 0; i < names.count; ++i) {
    git_worktree* raw = nullptr;
    // Skips the one entry rather than returning, because `names` is released only after the loop.
    if (git_worktree_lookup(&raw, repo, names.strings[i]) != 0) {
      git_error_clear();
      continue;
    }
    GitPtr<git_worktree> worktree(raw);
    if (const char* path = git_worktree_path(worktree.get())) out.emplace_back(path);
  }
  git_strarray_dispose(&names);
  return out;
}

// Gives two spellings of one folder the same key: with /a/link pointing to /a/real, both /a/link/w
// and /a/real/w become /a/real/w. The path need not exist.
fs::path same_place(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : canonical;
}

void check_worktree(const fs::path& worktree, ProjectDeletionSafety& out) {
  std::error_code ec;
  // The link itself is tested, not its target, so a dangling link still counts as present and is
  // reported below as one that could not be opened. A path that is gone holds nothing to lose.
  if (!fs::exists(fs::symlink_status(worktree, ec))) return;
  const std::string name = text::lossy_utf8(worktree.filename().string());
  auto repo = environment::open_repository(worktree);
  if (!repo) {
    out.unchecked.push_back("Session worktree " + name + " could not be opened");
    return;
  }
  auto count = environment::count_changed_files(repo->get());
  if (!count) {
    out.unchecked.push_back("Session worktree " + name + " could not be read: " + count.error().text());
    return;
  }
  if (*count == 0) return;
  out.uncommitted_file_count += *count;
  out.session_worktrees_with_changes.push_back(name);
}

}  // namespace

ProjectDeletionSafety check_deletion_safety(const DeletionSafetyInput& input) {
  ProjectDeletionSafety out;
  std::vector<fs::path> worktrees = input.session_worktrees;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(input.project_folder, ec))) {
    auto repo = environment::open_repository(input.project_folder);
    if (!repo) {
      out.unchecked.push_back("The project folder is not a repository that can be opened");
    } else {
      // A bare repository has no work tree whose status could be read.
      if (!git_repository_is_bare(repo->get())) {
        if (auto count = environment::count_changed_files(repo->get())) {
          out.uncommitted_file_count += *count;
        } else {
          out.unchecked.push_back("The project folder's changes could not be read: " + count.error().text());
        }
      }
      const OriginRefs origin = list_origin(repo->get(), input.tokens, input.stop);
      check_branches(repo->get(), origin, out);
      check_substrate_refs(repo->get(), origin, out);
      // Added to the worktrees from the session rows, which are checked even when the project
      // folder is missing or cannot be opened.
      for (auto& path : linked_worktrees(repo->get())) worktrees.push_back(std::move(path));
    }
  }
  std::set<fs::path> seen;
  for (const auto& worktree : worktrees) {
    // A worktree is often named by both a session row and the repository; counted twice, its 3
    // changed files would show as 6.
    if (!seen.insert(same_place(worktree)).second) continue;
    check_worktree(worktree, out);
  }
  // Makes the order independent of which source named a worktree first.
  std::sort(out.session_worktrees_with_changes.begin(), out.session_worktrees_with_changes.end());
  out.has_uncommitted_changes = out.uncommitted_file_count > 0;
  out.can_safely_delete = !out.has_uncommitted_changes && out.unpushed_branches.empty() &&
                          out.unpublished_substrate_refs.empty() && out.unchecked.empty();
  return out;
}

std::string format_archive_timestamp(const std::tm& local_time) {
  char text[64];
  // The result takes 17 characters, as in 2025-02-03_090507, and has no colon or space, so it fits
  // in a file name. strftime answers 0 when the text does not fit, which gives an empty string
  // here.
  const std::size_t written = std::strftime(text, sizeof text, "%Y-%m-%d_%H%M%S", &local_time);
  return std::string(text, written);
}

// Resolves to whole seconds, so two calls within one second give the same text.
std::string current_archive_timestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return format_archive_timestamp(local);
}

}  // namespace quaverlin::projects

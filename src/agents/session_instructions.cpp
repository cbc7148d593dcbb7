/*
 * Holds the two fixed texts for agents and reads, through libgit2, what a folder's HEAD names.
 * Both readers share one helper that gives HEAD's target as text without resolving it, and then
 * compare or cut that text. A folder that can't be opened, a detached HEAD and a HEAD on some
 * other ref all end as none or false, with no error to tell them apart.
 */
#include "agents/session_instructions.hpp"

#include <git2.h>

#include "substrate/worktree/materialize.hpp"

namespace quaverlin::agents {
namespace {

// The tool, variable and ref names are spelled out by hand, and nothing here ties them to the code
// that defines them: a rename there has to be repeated in this text. The ref pattern is the one
// read_worktree_line_id takes apart.
constexpr std::string_view kSessionText =
    "You are working inside a Quaverlin session.\n"
    "\n"
    "This worktree IS a real git worktree - you CAN run read-only git commands directly: `git status`, `git log`, "
    "`git diff`, `git show`, `git blame`, `git ls-files`, `git ls-tree`, `git for-each-ref`, `git rev-parse`, `git "
    "cat-file`. The HEAD ref points at this session's substrate line ref "
    "(`refs/quaverlin/sessions/<sid>/lines/<line-id>`).\n"
    "\n"
    "Mutating git commands are BLOCKED by a PATH shim and would error anyway: `git commit`, `git push`, `git pull`, "
    "`git fetch`, `git rebase`, `git merge`, `git checkout` (to switch branches), `git branch`, `git tag`, `git "
    "reset` (non-path), `git clean`, `git stash`, `git config --add/--set`. Use the Quaverlin MCP tools instead - "
    "they do the equivalent operation with the substrate bookkeeping a raw git command would skip:\n"
    "\n"
    "- save state -> `create_checkpoint` (durable) or `save_wip_checkpoint` (local parallel attempts)\n"
    "- restore to a previous state -> `restore_checkpoint`\n"
    "- merge another session line -> `create_merge_checkpoint`\n"
    "- rebase onto moved base -> 'Update from base' UI (the user runs this)\n"
    "- push the session's branch to the forge -> `push` MCP tool or 'Publish' UI\n"
    "- inspect another line's history -> `repo_git` or `git` directly against the worktree\n"
    "\n"
    "Context env vars set for you at PTY launch:\n"
    "- QUAVERLIN_SESSION_ID (substrate short_sid)\n"
    "- QUAVERLIN_LINE_ID (current line ref's id suffix)\n"
    "- QUAVERLIN_AGENT_TYPE\n"
    "- QUAVERLIN_BRANCH (the session's feature branch)\n"
    "- QUAVERLIN_BASE_BRANCH (the upstream target)\n"
    "- QUAVERLIN_PR_NUMBER (when bound to a pull request)\n"
    "- QUAVERLIN_MODE = 'session'\n"
    "\n"
    "When the user asks you to commit or save, use `create_checkpoint`. When they ask to publish, use the MCP `push` "
    "tool or tell them to click Publish in the UI. Do not try to bypass the shim by calling git through a hardcoded "
    "path - the bare repo's reference-transaction hook will reject ref mutations as defense-in-depth.";

constexpr std::string_view kReviewText =
    "You are in a Quaverlin pull request review.\n"
    "\n"
    "This worktree IS a real git worktree but you are reviewing - not editing. Default to read-only inspection. The "
    "same git commands allowed in session mode work here (status, log, diff, show, blame, ls-files, ls-tree, "
    "for-each-ref, rev-parse, cat-file). Mutating git commands are blocked.\n"
    "\n"
    "For PR-aware operations, prefer the Quaverlin MCP tools:\n"
    "- see what reviewers said -> `get_review_threads`\n"
    "- comment on a line -> `create_pr_comment`\n"
    "- reply to an existing thread -> `reply_to_pr_thread` (status parameter optional: open -> ready, ready -> "
    "approved)\n"
    "- inspect the PR diff -> `pr_diff`\n"
    "- inspect issue context -> `get_issue_details`\n"
    "- read CI status -> `list_checks`\n"
    "\n"
    "If the user asks you to make edits, they're elevating from review to a working session. Confirm before mutating "
    "files; the review worktree is intended to stay read-only unless explicitly elevated.\n"
    "\n"
    "Context env vars set for you at PTY launch:\n"
    "- QUAVERLIN_SESSION_ID, QUAVERLIN_LINE_ID, QUAVERLIN_AGENT_TYPE\n"
    "- QUAVERLIN_BRANCH, QUAVERLIN_BASE_BRANCH\n"
    "- QUAVERLIN_PR_NUMBER (always set in review mode)\n"
    "- QUAVERLIN_MODE = 'review'";

// HEAD's symbolic target in the repository at exactly `folder`.
std::optional<std::string> symbolic_head(const std::filesystem::path& folder) {
  // libgit2 must be initialised before its other calls. A function-local static runs this once,
  // even when several threads arrive together.
  static const int initialised = git_libgit2_init();
  (void)initialised;
  git_repository* repo = nullptr;
  // With NO_SEARCH parent folders aren't tried, so a plain folder inside some repository isn't
  // mistaken for that repository.
  if (git_repository_open_ext(&repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return std::nullopt;
  std::optional<std::string> target;
  git_reference* head = nullptr;
  // The lookup gives HEAD itself, not the commit it leads to, so the name is found even when the
  // ref it points at doesn't exist yet.
  if (git_reference_lookup(&head, repo, "HEAD") == 0) {
    // The target text belongs to the reference, so it is copied into the string before the
    // reference is freed. A detached HEAD holds an object id and leaves target empty.
    if (git_reference_type(head) == GIT_REFERENCE_SYMBOLIC) target = git_reference_symbolic_target(head);
    git_reference_free(head);
  }
  git_repository_free(repo);
  return target;
}

}  // namespace

std::string session_instructions(bool session_mode) {
  return std::string{session_mode ? kSessionText : kReviewText};
}

std::optional<std::string> read_worktree_line_id(const std::filesystem::path& folder) {
  const auto target = symbolic_head(folder);
  constexpr std::string_view kPrefix = "refs/quaverlin/sessions/";
  if (!target || !target->starts_with(kPrefix)) return std::nullopt;
  // For refs/quaverlin/sessions/ab12/lines/main, rest is ab12/lines/main, the slash is at 4, after
  // is lines/main and the result is main.
  const std::string_view rest = std::string_view(*target).substr(kPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view after = rest.substr(slash + 1);
  // 6 is the length of "lines/": a ref that ends right there has no id and gives none. Further
  // slashes stay part of the id.
  if (!after.starts_with("lines/") || after.size() == 6) return std::nullopt;
  return std::string{after.substr(6)};
}

bool is_review_worktree(const std::filesystem::path& folder, std::string_view key) {
  const auto target = symbolic_head(folder);
  // The whole ref name must match, so a review under another key answers false.
  return target && *target == substrate::worktree::review_ref_name(key);
}

}  // namespace quaverlin::agents

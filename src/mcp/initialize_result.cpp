/*
 * Builds the reply to an MCP client's initialize request and holds the guidance text that can go
 * with it. The text is a compile-time constant, handed out as a view by one function, while the
 * other assembles the JSON result from constants and whatever text its caller passes in. The two
 * don't call each other: the caller decides whether a client gets this guidance, another text or
 * none. Nothing here keeps state between calls, so they can run in any order and from several
 * threads at once.
 */
#include "mcp/initialize_result.hpp"

namespace quaverlin::mcp {

namespace {

// Lines end with one space before their line feed (but the last): agents
// render the text as markdown and some join soft-wrapped lines.
constexpr std::string_view kInstructions = R"instructions(Quaverlin provides tools for repo inspection, web application management, PR review, and issue tracking. 

Your working directory IS a real git worktree. You can run read-only git commands directly in it: `git status`, `git log`, `git diff`, `git show`, `git blame`, `git ls-files`, `git ls-tree`, `git for-each-ref`, `git rev-parse`, `git cat-file`, `git name-rev`, `git describe`. HEAD points at the session's line ref (`refs/quaverlin/sessions/<sid>/lines/<line-id>`), and each checkpoint is a real git commit on that line. 

Writing / mutating git commands are BLOCKED by a PATH shim and would error out anyway: do not run `git commit`, `git push`, `git pull`, `git fetch`, `git rebase`, `git merge`, `git checkout` (to switch branches), `git branch`, `git tag`, `git reset` (non-path form), `git clean`, `git stash`, `git config --add`/`--set`, or `gh pr ...`. Use the matching Quaverlin tool instead - the substrate engines do the equivalent operation with the bookkeeping a raw git command would skip. 

Mapping from git ops to Quaverlin MCP tools (use the MCP version for substrate-aware behavior; use raw git for plain inspection): 
  - `git diff` / `git diff --name-only` of in-progress edits → `workspace_diff`, `workspace_status`, `workspace_semantic_summary` (adds AST-aware semantic structure) 
  - `git log` of the SESSION's checkpoints → `timeline_log`, `timeline_graph` (adds kind/title/WIP classification) 
  - `git show <commit>` / `git diff <commit>` of a session checkpoint → `checkpoint_diff` (adds semantic structure) 
  - `git diff origin/<base>...HEAD` of what reviewers see → `pr_diff` 
  - against the underlying bare repo (other lines, raw refs) → `repo_git` (read-only allowlist) OR run `git` directly in the worktree 
  - `git fetch` / `git pull` / `git rebase` → `pull` (and `prepare_merge` for merge-and-push); the substrate base-update flow handles rebase-equivalent semantics via the BaseUpdate modal 
  - `git push` → `push` (uses Quaverlin's authenticated credentials and the substrate publish ref) 
  - `git commit` → `create_checkpoint` (durable, user-confirmed) or `save_wip_checkpoint` (local-only, agent-driven parallel attempts). Direct `git commit` works but skips the Quaverlin metadata, kind classification, `.gitattributes` fence enforcement, and cross-device sync hook. 
  - creating a PR (`gh pr create`, `git push -u`) → `prepare_pull_request` 
The per-tool descriptions returned by `tools/list` repeat this mapping with more detail; consult them before reaching for the shell. 

When working on a web application, call get_app_url with your working directory to get the correct URL rather than guessing one (inside a sandbox it is a localhost address). When working on a pull request, call get_review_threads to see reviewer feedback and what needs to be addressed. You can also create_pr_comment to add inline comments on specific lines, reply_to_pr_thread to respond to existing threads (with an optional status parameter to transition threads: open → ready, ready → open, ready → approved), and edit_pr_comment to edit your own comments. When working on an issue or ticket, call get_issue_details to see the issue description and comments. When your branch is behind the remote, call pull to fetch and integrate changes using merge or rebase. When you need to check CI/CD build status or diagnose build failures, call list_checks. Call it without a name to see all checks, or with a specific check name to get its build log. 

IMPORTANT: Quaverlin automatically manages issue lifecycle (closing, reopening, status transitions, and assignment). Do NOT attempt to close, reopen, or change the status of issues yourself. These transitions happen automatically based on session and PR events. Use update_issue only for editing content like title, description, labels, priority, or custom fields. 
IMPORTANT: Do NOT assume 'main' or any other branch is the upstream target branch. The target branch is configured per-session in Quaverlin and may be 'develop', an epic branch, or something else entirely. If you need to know it, read it from session state (QUAVERLIN_BASE_BRANCH env var is set at PTY launch) - never hardcode it into a shell command.)instructions";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and nobody has to free
// it. Passing it on to build_initialize_result takes an explicit std::string, since a string_view
// doesn't convert to one implicitly.
std::string_view server_instructions() { return kInstructions; }

// Takes the text by value so that a caller can move a long string in and have it moved on into the
// result. With std::nullopt the result has three keys: protocolVersion, capabilities and
// serverInfo; with a text it has instructions as a fourth.
json::Value build_initialize_result(std::optional<std::string> instructions) {
  json::Object result;
  // The version is the same for every client: no requested version comes in as an argument, so any
  // comparison with one is up to the caller.
  result.insert_or_assign("protocolVersion", std::string(kProtocolVersion));
  json::Object capabilities;
  // In MCP the presence of this key is what announces tools, so the empty object matters: without
  // it a client may never ask for the tool list. Being empty, it promises no list-changed
  // notifications, and no other capability, such as prompts or resources, is announced.
  capabilities.insert_or_assign("tools", json::Object{});
  result.insert_or_assign("capabilities", std::move(capabilities));
  json::Object info;
  info.insert_or_assign("name", std::string(kServerName));
  info.insert_or_assign("version", std::string(kServerVersion));
  result.insert_or_assign("serverInfo", std::move(info));
  // Tests whether a text was given, not whether it has any characters: an empty string still
  // produces the key, with an empty value. Only std::nullopt leaves it out, which the protocol
  // allows because the field is optional.
  if (instructions) result.insert_or_assign("instructions", std::move(*instructions));
  return result;
}

}  // namespace quaverlin::mcp

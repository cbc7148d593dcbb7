#pragma once
// The review tools that write on the caller's pull request at its forge: a
// new line comment, a reply in a thread (optionally moving the thread
// through the review workflow), and an edit of a comment. Each success tells
// the front end that the pull request's review threads changed; a failure
// changes nothing locally and sends no event.

#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

// `create_pr_comment`: an actionable comment ("Issue"), or an informational
// one ("Comment") whose thread is resolved right after it is made on GitHub
// and GitLab. It is placed on the commit of the session's checkout, whose
// files the agent's line numbers come from; a checkout the forge cannot place
// a comment on (`forge_comment_can_anchor_at`) is refused, nothing posted.
JsonRpcResponse create_pr_comment(const ToolCall& call);

// `reply_to_pr_thread`: a plain reply, or with `status` one of the moves
// open -> ready (the author's "(t:ready)"), ready -> open (reopen and reply)
// and ready -> approved (the reviewer's "(t:done)", then resolve). The
// writes on one thread, the review commands' among them, run one at a time.
JsonRpcResponse reply_to_pr_thread(const ToolCall& call);

// `edit_pr_comment`: the comment's new text; the forge decides who may edit.
JsonRpcResponse edit_pr_comment(const ToolCall& call);

}  // namespace quaverlin::mcp

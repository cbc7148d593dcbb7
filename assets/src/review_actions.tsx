// Writing on a pull request's review from its review view: a comment on a
// diff line (an issue to answer, or a plain remark), a reply in a thread,
// the thread's ready mark, sign-off and rejection, an edit of one's own
// comment, and the verdicts approve and request changes. Each action calls
// its command and, once the forge took it, asks the view to read again.
import { useState } from "preact/hooks";
import { call } from "./client";
import { Button, ErrorLine } from "./ui";

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

interface Thread {
  id: string;
}

interface Comment {
  id: string;
  author: string;
  body: string;
}

// The line a new comment goes on: its file (and the file's path before a
// rename) and its number on the new side.
export interface LineTarget {
  path: string;
  line: number;
  old_path: string | null;
}

// A sign-off whose reply went up but whose thread was not resolved answers
// this (a full one answers null).
interface PartlyDone {
  replied: boolean;
  resolved: boolean;
  error: string;
}

function partlyDone(answer: unknown): answer is PartlyDone {
  const a = answer as Partial<PartlyDone> | null;
  return a != null && typeof a === "object" && a.replied === true && a.resolved === false;
}

// One command at a time per box: the busy flag, the error, and a runner.
// What the forge took counts as done (the text goes, the view reads again)
// even when a later step failed: sent again, it would post twice.
function useAction(onDone: () => void) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = (name: string, args: Record<string, unknown>, after?: () => void) => {
    setBusy(true);
    setError(null);
    call(name, args)
      .then((answer) => {
        after?.();
        onDone();
        if (partlyDone(answer)) setError(`The reply was posted, but the thread could not be resolved: ${answer.error}`);
      })
      .catch((e) => setError(message(e)))
      .finally(() => setBusy(false));
  };
  return { busy, error, run };
}

// Enter with the platform's command key posts an issue, with Shift as well a remark.
export function LineCommentBox(props: {
  projectId: string;
  number: number;
  headSha: string;
  target: LineTarget;
  onDone: () => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState("");
  const { busy, error, run } = useAction(props.onDone);
  const body = text.trim();
  const post = (isIssue: boolean) => {
    if (!body || busy) return;
    run(
      "create_review_comment",
      {
        projectId: props.projectId,
        prNumber: props.number,
        headSha: props.headSha,
        comment: { path: props.target.path, line: props.target.line, side: "RIGHT", body, is_issue: isIssue, old_path: props.target.old_path },
      },
      () => setText(""),
    );
  };
  return (
    <div class="line-comment" data-testid="line-comment">
      <div class="small muted">
        Comment on <span class="mono">{props.target.path}</span> line {props.target.line}
      </div>
      <textarea
        aria-label={`Comment on line ${props.target.line}`}
        rows={3}
        value={text}
        autoFocus
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            post(!e.shiftKey);
          }
        }}
      />
      <ErrorLine message={error} />
      <div class="review-buttons">
        <Button kind="primary" disabled={!body || busy} onClick={() => post(true)} title="An issue stays open for the author to answer">
          Add Issue
        </Button>
        <Button disabled={!body || busy} onClick={() => post(false)} title="A remark that needs no answer">
          Add Comment
        </Button>
        <Button kind="ghost" onClick={props.onCancel}>
          Cancel
        </Button>
      </div>
    </div>
  );
}

// The author marks a thread ready for another look; the others sign it off
// or send it back. Anyone may simply reply.
export function ThreadActions(props: {
  projectId: string;
  number: number;
  thread: Thread;
  me: string | null;
  author: string;
  onDone: () => void;
}) {
  const [text, setText] = useState("");
  const { busy, error, run } = useAction(props.onDone);
  const blank = text.trim() === "";
  const base = { projectId: props.projectId, prNumber: props.number };
  const marked = (name: string) => run(name, { ...base, threadId: props.thread.id, body: text }, () => setText(""));
  const isAuthor = props.me != null && props.me === props.author;
  const isReviewer = props.me != null && props.me !== props.author;
  return (
    <div class="thread-actions" data-testid="thread-actions">
      <textarea
        aria-label="Reply"
        rows={2}
        placeholder="Reply…"
        value={text}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
      />
      <ErrorLine message={error} />
      <div class="review-buttons">
        <Button disabled={blank || busy} onClick={() => run("reply_to_thread", { ...base, reply: { thread_id: props.thread.id, body: text } }, () => setText(""))}>
          Reply
        </Button>
        {!isReviewer ? (
          <Button disabled={blank || busy} onClick={() => marked("mark_thread_ready")} title="Reply and ask for another look">
            Mark ready
          </Button>
        ) : null}
        {!isAuthor ? (
          <Button kind="primary" disabled={blank || busy} onClick={() => marked("sign_off_thread")} title="Reply, mark done and resolve the thread">
            Sign off
          </Button>
        ) : null}
        {!isAuthor ? (
          <Button kind="danger" disabled={blank || busy} onClick={() => marked("reject_thread")} title="Reopen the thread and reply">
            Reject
          </Button>
        ) : null}
      </div>
    </div>
  );
}

// One's own comment can be rewritten.
export function CommentEdit(props: { projectId: string; number: number; threadId: string; comment: Comment; onDone: () => void }) {
  const [text, setText] = useState<string | null>(null);
  const { busy, error, run } = useAction(props.onDone);
  if (text == null) {
    return (
      <Button kind="ghost" onClick={() => setText(props.comment.body)} title="Edit this comment">
        Edit
      </Button>
    );
  }
  return (
    <div class="comment-edit" data-testid="comment-edit">
      <textarea aria-label="Edited comment" rows={3} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      <ErrorLine message={error} />
      <div class="review-buttons">
        <Button
          kind="primary"
          disabled={busy}
          onClick={() =>
            run(
              "edit_review_comment",
              { projectId: props.projectId, prNumber: props.number, edit: { thread_id: props.threadId, comment_id: props.comment.id, body: text } },
              () => setText(null),
            )
          }
        >
          Save
        </Button>
        <Button kind="ghost" onClick={() => setText(null)}>
          Cancel
        </Button>
      </div>
    </div>
  );
}

// The reviewer's verdict on the whole pull request.
export function ReviewVerdict(props: { projectId: string; number: number; onDone: () => void }) {
  const [text, setText] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const { busy, error, run } = useAction(props.onDone);
  const base = { projectId: props.projectId, prNumber: props.number };
  return (
    <div class="review-verdict" data-testid="review-verdict">
      <div class="review-buttons">
        <Button kind="primary" disabled={busy} onClick={() => run("approve_pull_request_review", base, () => setDone("Approved."))}>
          Approve
        </Button>
        {text == null ? (
          <Button disabled={busy} onClick={() => setText("")}>
            Request changes
          </Button>
        ) : null}
        {done ? <span class="small muted" role="status">{done}</span> : null}
      </div>
      {text != null ? (
        <div>
          <textarea aria-label="Requested changes" rows={3} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
          <div class="review-buttons">
            <Button
              kind="danger"
              disabled={busy}
              onClick={() =>
                run("request_changes_review", { ...base, body: text }, () => {
                  setText(null);
                  setDone("Changes requested.");
                })
              }
            >
              Send change request
            </Button>
            <Button kind="ghost" onClick={() => setText(null)}>
              Cancel
            </Button>
          </div>
        </div>
      ) : null}
      <ErrorLine message={error} />
    </div>
  );
}

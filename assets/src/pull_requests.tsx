// A project's pull requests on its forge: the list (state, checks as a
// mark), filterable by state, and a pull request's review view with three
// tabs: the conversation (review threads and their state), the files (each
// file's diff with its threads at their lines) and the checks (each check's
// state, its log's tail on demand).
import { useEffect, useState } from "preact/hooks";
import "./pull_requests.css";
import { call, resyncedEvent, subscribe } from "./client";
import { agentForNewSession, sandboxForNewSession } from "./new_session_agent";
import { DiffText } from "./panes";
import { diffRows } from "./diff_rows";
import { CommentEdit, LineCommentBox, ReviewVerdict, ThreadActions, type LineTarget } from "./review_actions";
import { messageOf, openSession, refreshSessions, type Session } from "./store";
import { Button, Dialog, ErrorLine, RelativeTime, safeUrl, Spinner } from "./ui";

export interface PullRequestInfo {
  number: number;
  url: string;
  title: string;
  state: string;
  draft: boolean;
  head_branch: string;
  base_branch: string;
  // What the forge did otherwise than asked (a draft opened ready for review).
  warnings?: string[];
}

interface Reviewer {
  username: string;
  state: string;
  avatar_url: string | null;
}

export interface PullRequestDetail {
  number: number;
  url: string;
  title: string;
  description: string | null;
  state: string;
  draft: boolean;
  head_branch: string;
  base_branch: string;
  head_sha: string;
  author: string;
  additions: number;
  deletions: number;
  changed_files: number;
  mergeable: boolean | null;
  labels: string[];
  reviewers: Reviewer[];
}

interface PullRequestFile {
  path: string;
  status: string;
  additions: number;
  deletions: number;
  patch: string | null;
  previous_path: string | null;
}

interface CheckStatus {
  id: string | null;
  name: string;
  status: string;
  url: string | null;
  description: string | null;
}

interface ReviewComment {
  id: string;
  author: string;
  body: string;
  created_at: string;
}

interface ReviewThread {
  id: string;
  resolved: boolean;
  path: string | null;
  line: number | null;
  original_line: number | null;
  // "LEFT": the line is the base file's (a removed line); null from forges that do not say.
  side: string | null;
  outdated: boolean;
  comments: ReviewComment[];
  derived_status: "open" | "ready_for_review" | "completed" | null;
}

interface PrReviewData {
  detail: PullRequestDetail;
  files: PullRequestFile[];
  threads: ReviewThread[];
  checks: CheckStatus[];
  // Why the checks could not be read (then `checks` is empty), or null.
  checks_error?: string | null;
  forge_username: string | null;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

// The words the core's checks fail with (as its own count of failed checks
// reads them), and those of a run not finished yet. Anything else (neutral,
// skipped) fails nothing.
const failedStatuses = ["failure", "error", "cancelled", "timed_out", "action_required", "startup_failure"];
const pendingStatuses = ["pending", "queued", "in_progress", "waiting"];

// The checks of a head as one mark: failing beats running beats passing.
export function checksSummary(checks: CheckStatus[]): "failure" | "pending" | "success" | "none" {
  if (checks.length === 0) return "none";
  if (checks.some((c) => failedStatuses.includes(c.status))) return "failure";
  if (checks.some((c) => pendingStatuses.includes(c.status))) return "pending";
  return "success";
}

// "unread": the checks could not be read, which says nothing of how they went.
const markText = { failure: "✕", pending: "●", success: "✓", none: "–", unread: "?" } as const;
const markLabel = {
  failure: "Checks failing",
  pending: "Checks running",
  success: "Checks passing",
  none: "No checks",
  unread: "Checks could not be read",
} as const;

function ChecksMark(props: { summary: keyof typeof markText; why?: string }) {
  const label = markLabel[props.summary];
  return (
    <span class={`check-mark check-${props.summary}`} title={props.why ? `${label}: ${props.why}` : label} aria-label={label} role="img">
      {markText[props.summary]}
    </span>
  );
}

function StateBadge(props: { state: string; draft?: boolean }) {
  const word = props.draft ? "draft" : props.state;
  return <span class={`pr-state pr-state-${word}`}>{word}</span>;
}

// The pull request a session is tied to, in its head: number and state.
export function SessionPullRequestChip(props: { number?: unknown; state?: unknown; url?: unknown }) {
  if (typeof props.number !== "number") return null;
  const state = typeof props.state === "string" ? props.state : "unknown";
  const label = `Pull request #${props.number}: ${state}`;
  return typeof props.url === "string" && props.url.startsWith("https://") ? (
    <a class={`chip pr-chip pr-state-${state}`} href={props.url} target="_blank" rel="noreferrer" title={label} data-testid="session-pr">
      #{props.number} {state}
    </a>
  ) : (
    <span class={`chip pr-chip pr-state-${state}`} title={label} data-testid="session-pr">
      #{props.number} {state}
    </span>
  );
}

// Checks of the rows shown first are read in the background, a few at a time.
const CHECKED_ROWS = 5;

function RowChecks(props: { projectId: string; number: number }) {
  const [summary, setSummary] = useState<keyof typeof markText | null>(null);
  const [why, setWhy] = useState<string | undefined>(undefined);
  useEffect(() => {
    let live = true;
    call<PullRequestDetail>("get_pull_request_detail", { projectId: props.projectId, prNumber: props.number })
      .then((d) => call<CheckStatus[]>("get_pull_request_checks", { projectId: props.projectId, sha: d.head_sha }))
      .then((checks) => live && setSummary(checksSummary(checks)))
      .catch((e) => {
        if (!live) return;
        setWhy(message(e));
        setSummary("unread");
      });
    return () => {
      live = false;
    };
  }, [props.projectId, props.number]);
  return summary ? <ChecksMark summary={summary} why={why} /> : <span class="check-mark muted">…</span>;
}

// The pull-request section of a project whose origin the core knows as a
// forge's: the core tells it as it reads the pull requests (the project's
// configuration, the host's name, the accounts saved for the host), so a
// company forge whose host name says nothing is one too.
export function ProjectPullRequests(props: { projectId: string; cloneUrl: string | null | undefined }) {
  const [onForge, setOnForge] = useState(false);
  const [changed, setChanged] = useState(0);
  useEffect(
    () =>
      subscribe((event, payload) => {
        const p = payload as { project_id?: string; id?: string } | null;
        if (
          event === "forge:tokens_changed" ||
          event === resyncedEvent ||
          (event === "project:config_updated" && p?.project_id === props.projectId) ||
          (event === "projects:updated" && p?.id === props.projectId)
        ) {
          setChanged((n) => n + 1);
        }
      }),
    [props.projectId],
  );
  // Asked again when the origin changes: the core reads it from the repository.
  useEffect(() => {
    let live = true;
    call<unknown>("detect_project_forge", { projectId: props.projectId })
      .then((forge) => live && setOnForge(forge != null))
      .catch(() => live && setOnForge(false));
    return () => {
      live = false;
    };
  }, [props.projectId, props.cloneUrl, changed]);
  return onForge ? <PullRequestSection projectId={props.projectId} /> : null;
}

export function PullRequestSection(props: { projectId: string }) {
  const [filter, setFilter] = useState("open");
  const [list, setList] = useState<PullRequestInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<number | null>(null);
  const [reload, setReload] = useState(0);
  useEffect(() => {
    let live = true;
    setList(null);
    setError(null);
    call<PullRequestInfo[]>("list_project_pull_requests", { projectId: props.projectId, prState: filter })
      .then((l) => live && setList(l))
      .catch((e) => live && setError(message(e)));
    return () => {
      live = false;
    };
  }, [props.projectId, filter, reload]);
  // Read again after this page may have missed events.
  useEffect(
    () =>
      subscribe((event) => {
        if (event === resyncedEvent) setReload((n) => n + 1);
      }),
    [],
  );
  return (
    <section class="pull-requests" data-testid="pull-requests">
      <header class="section-head">
        <h2>Pull requests</h2>
        <select aria-label="Pull request state" value={filter} onChange={(e) => setFilter((e.target as HTMLSelectElement).value)}>
          <option value="open">Open</option>
          <option value="closed">Closed</option>
          <option value="all">All</option>
        </select>
        <Button kind="ghost" onClick={() => setReload((n) => n + 1)} title="Read the list again">
          Refresh
        </Button>
      </header>
      <ErrorLine message={error} />
      {!list && !error ? <Spinner /> : null}
      {list && list.length === 0 ? <p class="muted">No {filter === "all" ? "" : filter + " "}pull requests.</p> : null}
      {list && list.length > 0 ? (
        <ul class="pr-list">
          {list.map((pr, i) => (
            <li key={pr.number}>
              <button class="pr-row" data-testid="pr-row" onClick={() => setOpen(pr.number)}>
                {i < CHECKED_ROWS ? <RowChecks projectId={props.projectId} number={pr.number} /> : <span class="check-mark muted">–</span>}
                <span class="pr-number mono">#{pr.number}</span>
                <span class="pr-title">{pr.title}</span>
                <StateBadge state={pr.state} draft={pr.draft} />
                <span class="pr-branches mono small muted">
                  {pr.head_branch} → {pr.base_branch}
                </span>
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {open != null ? <PullRequestReview projectId={props.projectId} number={open} onClose={() => setOpen(null)} /> : null}
    </section>
  );
}

const threadWords = { open: "Open", ready_for_review: "Ready for review", completed: "Completed" } as const;

// What the thread's actions need: who is signed in, whose pull request it is.
interface ReviewContext {
  projectId: string;
  number: number;
  me: string | null;
  author: string;
  onDone: () => void;
}

// A comment that moves its thread along ends with a marker (after two line
// feeds); the thread's state already says where it stands, so the marker is
// shown as words beside the text rather than in it. Editing keeps the body
// as written, marker included.
const threadMarkers: [string, string][] = [
  ["(t:ready)", "marked ready for review"],
  ["(t:done)", "marked done"],
];

function splitThreadMarker(body: string): { text: string; marker: string | null } {
  const trimmed = body.trimEnd();
  for (const [marker, words] of threadMarkers) {
    if (trimmed.endsWith(marker)) return { text: trimmed.slice(0, -marker.length).trimEnd(), marker: words };
  }
  return { text: body, marker: null };
}

function CommentBody(props: { body: string }) {
  const { text, marker } = splitThreadMarker(props.body);
  return (
    <div class="comment-body">
      {text}
      {marker ? <span class="chip small muted thread-marker" data-testid="thread-marker">{marker}</span> : null}
    </div>
  );
}

// Where a thread sits: a line of the new file ("RIGHT") or of the base file
// ("LEFT": a removed line). GitHub says the side, with `line` on it; GitLab
// and Bitbucket give a removed line as the old number alone.
interface ThreadPlace {
  side: "LEFT" | "RIGHT";
  line: number;
}

function threadPlace(t: Pick<ReviewThread, "line" | "original_line" | "side">): ThreadPlace | null {
  const line = t.line ?? t.original_line;
  if (line == null) return null;
  const side = t.side === "LEFT" || (t.side == null && t.line == null) ? "LEFT" : "RIGHT";
  return { side, line };
}

const placeWords = (p: ThreadPlace) => (p.side === "LEFT" ? `old line ${p.line}` : `line ${p.line}`);

interface PatchRow {
  text: string;
  old: number;
  new: number;
}

// A patch's lines with their numbers in the base file and in the new one. An
// added line carries the old number after it, a removed one the new number
// after it.
function patchRows(patch: string): PatchRow[] {
  return diffRows(patch).flatMap((r) => (r.at ? [{ text: r.text, old: r.at.old, new: r.at.new }] : []));
}

// Whether a row is a line of the place's side, and its number there.
const onSide = (r: PatchRow, side: ThreadPlace["side"]) => (side === "LEFT" ? !r.text.startsWith("+") : !r.text.startsWith("-"));
const numberOn = (r: PatchRow, side: ThreadPlace["side"]) => (side === "LEFT" ? r.old : r.new);

// The lines of a file's patch up to the place's line, `before` lines of them
// as numbered on its side, as a patch of its own: the code a review thread is
// about. On the new side a removed line counts as the new line after it, so
// it shows before it; on the base side added lines were never there.
export function patchContext(patch: string, place: ThreadPlace, before = 3): string | null {
  const picked = patchRows(patch).filter((r) => {
    if (place.side === "LEFT" && !onSide(r, "LEFT")) return false;
    const n = numberOn(r, place.side);
    return n <= place.line && n > place.line - before;
  });
  if (!picked.length) return null;
  const first = picked[0];
  const oldCount = picked.filter((r) => !r.text.startsWith("+")).length;
  const newCount = picked.filter((r) => !r.text.startsWith("-")).length;
  return [`@@ -${first.old},${oldCount} +${first.new},${newCount} @@`, ...picked.map((r) => r.text)].join("\n") + "\n";
}

// Threads in the order their lines come in the patch; one whose line is not
// in it after those, by number.
function byPatchOrder(patch: string | null, threads: ReviewThread[]): { thread: ReviewThread; place: ThreadPlace | null }[] {
  const rows = patch ? patchRows(patch) : [];
  const keyed = threads.map((thread) => {
    const place = threadPlace(thread);
    const at = place ? rows.findIndex((r) => onSide(r, place.side) && numberOn(r, place.side) === place.line) : -1;
    return { thread, place, key: at >= 0 ? at : rows.length + (place?.line ?? 0) };
  });
  return keyed.sort((a, b) => a.key - b.key);
}

function ThreadView(props: { thread: ReviewThread; showPlace?: boolean; review?: ReviewContext; patch?: string | null }) {
  const r = props.review;
  const t = props.thread;
  const status = t.derived_status ?? "open";
  const place = threadPlace(t);
  const context = props.patch && place ? patchContext(props.patch, place) : null;
  return (
    <article class={`thread thread-${status}`} data-testid="review-thread">
      <header class="thread-head">
        <span class={`thread-state thread-state-${status}`}>{threadWords[status]}</span>
        {props.showPlace && t.path ? (
          <span class="mono small">
            {t.path}
            {place ? (place.side === "LEFT" ? ` (${placeWords(place)})` : `:${place.line}`) : ""}
          </span>
        ) : null}
        {t.outdated ? <span class="small muted">outdated</span> : null}
      </header>
      {context && t.path ? (
        <div class="thread-code" data-testid="thread-code">
          <DiffText diff={context} path={t.path} />
        </div>
      ) : null}
      {t.comments.map((c) => (
        <div class="comment">
          <div class="comment-head small">
            <strong>{c.author}</strong> <RelativeTime at={c.created_at} class="muted" />
          </div>
          <CommentBody body={c.body} />
          {r && r.me != null && c.author === r.me ? <CommentEdit projectId={r.projectId} number={r.number} threadId={t.id} comment={c} onDone={r.onDone} /> : null}
        </div>
      ))}
      {r ? <ThreadActions projectId={r.projectId} number={r.number} thread={t} me={r.me} author={r.author} onDone={r.onDone} /> : null}
    </article>
  );
}

function CheckRow(props: { projectId: string; check: CheckStatus }) {
  const c = props.check;
  const [tail, setTail] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const summary = checksSummary([c]);
  const showLog = () => {
    if (!c.id) return;
    setBusy(true);
    setError(null);
    call<string>("get_check_log_tail", { projectId: props.projectId, checkId: c.id })
      .then((t) => setTail(t || "This check keeps no log."))
      .catch((e) => setError(message(e)))
      .finally(() => setBusy(false));
  };
  return (
    <li class="check-row" data-testid="check-row">
      <ChecksMark summary={summary} />
      <span class="check-name">{c.name}</span>
      <span class="small muted">{c.status}</span>
      {c.description ? <span class="small">{c.description}</span> : null}
      {safeUrl(c.url) ? (
        <a class="small" href={safeUrl(c.url)!} target="_blank" rel="noreferrer">
          Details
        </a>
      ) : null}
      {c.id && tail == null ? (
        <Button kind="ghost" onClick={showLog} disabled={busy}>
          Show log
        </Button>
      ) : null}
      <ErrorLine message={error} />
      {tail != null ? <pre class="log-tail" data-testid="log-tail">{tail}</pre> : null}
    </li>
  );
}

// A review session of the pull request (its head checked out in a worktree
// of its own), with the agent a new session starts with (in the sandbox when
// new sessions run there); the core reuses an open one it made before.
async function reviewInSession(projectId: string, number: number): Promise<Session> {
  const request = { project_id: projectId, pr_number: number, agent_config_id: await agentForNewSession(), ...(await sandboxForNewSession()) };
  const session = await call<Session>("create_session_for_pr", { request });
  await refreshSessions();
  return session;
}

function ReviewInSession(props: { projectId: string; number: number; onOpened: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const start = async () => {
    setBusy(true);
    setError(null);
    try {
      const session = await reviewInSession(props.projectId, props.number);
      props.onOpened();
      openSession(session.id);
    } catch (e) {
      setError(messageOf(e));
      setBusy(false);
    }
  };
  return (
    <div class="stack" data-testid="review-in-session">
      <div class="row">
        <Button onClick={() => void start()} disabled={busy} testid="review-in-session-start" title="Check out this pull request's head in a session of its own">
          {busy ? "Starting the review session…" : "Review in a session"}
        </Button>
      </div>
      <ErrorLine message={error} />
    </div>
  );
}

export function PullRequestReview(props: { projectId: string; number: number; onClose: () => void }) {
  const [data, setData] = useState<PrReviewData | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tab, setTab] = useState<"conversation" | "files" | "checks">("conversation");
  const [reload, setReload] = useState(0);
  const [target, setTarget] = useState<LineTarget | null>(null);
  const again = () => setReload((n) => n + 1);
  useEffect(() => {
    let live = true;
    call<PrReviewData>("load_pr_review_data", { projectId: props.projectId, prNumber: props.number })
      .then((loaded) => live && setData(loaded))
      .catch((e) => live && setError(message(e)));
    return () => {
      live = false;
    };
  }, [props.projectId, props.number, reload]);
  // Changes made elsewhere (another window, an agent) are read in too, and
  // so is all of it after this page may have missed their events.
  useEffect(
    () =>
      subscribe((event, payload) => {
        const p = payload as { projectId?: string; prNumber?: number } | null;
        if (event === resyncedEvent || (event === "pr:review_threads_changed" && p?.projectId === props.projectId && p?.prNumber === props.number)) again();
      }),
    [props.projectId, props.number],
  );
  const d = data?.detail;
  const review: ReviewContext | undefined = d ? { projectId: props.projectId, number: props.number, me: data.forge_username, author: d.author, onDone: again } : undefined;
  return (
    <Dialog title={d ? `#${d.number} ${d.title}` : `Pull request #${props.number}`} onClose={props.onClose} wide>
      <ErrorLine message={error} />
      {!data && !error ? <Spinner /> : null}
      {data && d ? (
        <div class="pr-review" data-testid="pr-review">
          <p class="pr-facts small">
            <StateBadge state={d.state} draft={d.draft} /> <strong>{d.author}</strong> wants to merge{" "}
            <span class="mono">{d.head_branch}</span> into <span class="mono">{d.base_branch}</span> ·{" "}
            <span class="add">+{d.additions}</span> <span class="del">−{d.deletions}</span> in {d.changed_files} file(s)
            {d.mergeable === false ? <span class="del"> · has conflicts</span> : null}
          </p>
          {d.reviewers.length > 0 ? (
            <p class="small">
              Reviewers:{" "}
              {d.reviewers.map((r) => (
                <span class={`reviewer reviewer-${r.state}`}>
                  {r.username} ({r.state.replace("_", " ")}){" "}
                </span>
              ))}
            </p>
          ) : null}
          <ReviewInSession projectId={props.projectId} number={props.number} onOpened={props.onClose} />
          <ReviewVerdict projectId={props.projectId} number={props.number} onDone={again} />
          <div class="tabs" role="tablist">
            {(["conversation", "files", "checks"] as const).map((t) => (
              <button role="tab" aria-selected={tab === t} class={`tab ${tab === t ? "active" : ""}`} onClick={() => setTab(t)}>
                {t === "conversation"
                  ? `Conversation (${data.threads.length})`
                  : t === "files"
                    ? `Files (${data.files.length})`
                    : `Checks (${data.checks_error ? "?" : data.checks.length})`}
              </button>
            ))}
          </div>
          {tab === "conversation" ? (
            <div class="pr-conversation">
              {d.description ? <div class="pr-description">{d.description}</div> : null}
              {data.threads.length === 0 ? <p class="muted">No review threads yet.</p> : null}
              {data.threads.map((t) => (
                <ThreadView thread={t} showPlace review={review} patch={data.files.find((f) => f.path === t.path)?.patch ?? null} />
              ))}
            </div>
          ) : null}
          {tab === "files" ? (
            <div class="pr-files">
              {data.files.map((f) => (
                <section class="pr-file" data-testid="pr-file">
                  <header class="pr-file-head">
                    <span class="mono">
                      {f.previous_path ? `${f.previous_path} → ` : ""}
                      {f.path}
                    </span>
                    <span class="small muted">{f.status}</span>
                    <span class="add small">+{f.additions}</span>
                    <span class="del small">−{f.deletions}</span>
                  </header>
                  {f.patch ? (
                    <DiffText diff={f.patch} path={f.path} onOpen={(line) => setTarget({ path: f.path, line, old_path: f.previous_path })} openLabel={(line) => `Comment on line ${line}`} />
                  ) : (
                    <p class="muted small">No diff to show for this file.</p>
                  )}
                  {target && target.path === f.path ? (
                    <LineCommentBox projectId={props.projectId} number={props.number} headSha={d.head_sha} target={target} onDone={() => { setTarget(null); again(); }} onCancel={() => setTarget(null)} />
                  ) : null}
                  {byPatchOrder(
                    f.patch,
                    data.threads.filter((t) => t.path === f.path),
                  ).map(({ thread, place }) => (
                    <div class="anchored" data-testid="anchored-thread">
                      <span class="mono small muted">{place ? placeWords(place) : "line ?"}</span>
                      <ThreadView thread={thread} review={review} />
                    </div>
                  ))}
                </section>
              ))}
            </div>
          ) : null}
          {tab === "checks" ? (
            <ul class="check-list">
              {data.checks_error ? (
                <li class="check-row" role="alert" data-testid="checks-error">
                  <ChecksMark summary="unread" />
                  <span>Checks could not be read: {data.checks_error}</span>
                </li>
              ) : data.checks.length === 0 ? (
                <li class="muted">No checks reported for {d.head_sha.slice(0, 10)}.</li>
              ) : null}
              {data.checks.map((c) => (
                <CheckRow projectId={props.projectId} check={c} />
              ))}
            </ul>
          ) : null}
        </div>
      ) : null}
    </Dialog>
  );
}

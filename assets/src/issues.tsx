// A project's issues: the tracker's list with its states, the status groups,
// sort, "assigned to me" and paging; one issue with its comments; a comment
// box; "Start a session for this issue" from the list and from the detail.
// The body and the comments are shown as Markdown.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, subscribe } from "./client";
import { messageOf, openSession, refreshSessions, type Project, type Session } from "./store";
import { IssueAttachments, type IssueAttachment } from "./issue_attachments";
import { AttachFiles, useTextAttachments } from "./text_attachments";
import { IssueForm } from "./issue_form";
import { Markdown } from "./markdown";
import { IssueStatusSettings } from "./issue_statuses";
import { agentForNewSession, sandboxForNewSession } from "./new_session_agent";
import { Button, ErrorLine, RelativeTime, safeUrl, Spinner } from "./ui";
import { useIssueTracker, withoutShown, type TrackerCapabilities as Capabilities } from "./issue_tracker";

interface IssueInfo {
  id: string;
  url: string;
  title: string;
  state: string;
  is_closed: boolean;
  assignees: string[];
  labels?: { name: string; color?: string | null }[];
  updated_at: string;
  comment_count: number | null;
}
interface IssueComment {
  id: string;
  author: string;
  body: string;
  created_at: string;
}
interface IssueDetail extends IssueInfo {
  description: string | null;
  author: string;
  labels: { name: string }[];
  comments: IssueComment[];
  attachments: IssueAttachment[];
}
interface IssueListPage {
  issues: IssueInfo[];
  next_cursor: string | null;
  supported_sorts: string[];
  supported_states: { id: string; label: string }[];
}
interface StatusGroup {
  name: string;
  statuses: string[];
  default?: boolean;
}
interface StatusGroups {
  groups: StatusGroup[];
  selected_group: string | null;
  has_selected_group_preference: boolean;
}

const sortLabels: Record<string, string> = {
  updated_desc: "Recently updated",
  updated_asc: "Least recently updated",
  created_desc: "Newest",
  created_asc: "Oldest",
};

// The group in effect: the chosen one, none when the user chose none, else the default.
function groupInEffect(g: StatusGroups | null): StatusGroup | null {
  if (!g) return null;
  const chosen = g.selected_group ? g.groups.find((x) => x.name === g.selected_group) : undefined;
  if (chosen) return chosen;
  if (g.has_selected_group_preference && g.selected_group === null) return null;
  return g.groups.find((x) => x.default) ?? null;
}

// Starts a session for the issue with the agent a new session starts with,
// in the sandbox when new sessions run there.
async function startSessionFor(projectId: string, issueId: string) {
  const request = { project_id: projectId, issue_id: issueId, agent_config_id: await agentForNewSession(), ...(await sandboxForNewSession()) };
  const session = await call<Session>("create_session_for_issue", { request });
  await refreshSessions();
  openSession(session.id);
}

export function IssuesSection(props: { project: Project }) {
  const projectId = props.project.id;
  const [stateFilter, setStateFilter] = useState("open");
  const [sort, setSort] = useState("updated_desc");
  const [mine, setMine] = useState(false);
  const [page, setPage] = useState<IssueListPage | null>(null);
  const [issues, setIssues] = useState<IssueInfo[]>([]);
  const [groups, setGroups] = useState<StatusGroups | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [issuesChanged, setIssuesChanged] = useState(0);
  const [starting, setStarting] = useState<string | null>(null);
  // The project's tracker: what it can do, or why it cannot be reached (none
  // set, account gone). Once it was read again after the project's
  // configuration changed, its statuses and issues are read again too.
  const { caps, unreachable, rereads, retry, asking } = useIssueTracker(projectId);
  // Both counts only grow: their sum changes whenever either does.
  const reload = issuesChanged + rereads;
  const [creating, setCreating] = useState(false);
  const [statusSettings, setStatusSettings] = useState(false);

  useEffect(() => {
    call<StatusGroups>("get_issue_status_groups", { projectId }).then(setGroups).catch(() => setGroups(null));
  }, [projectId, reload]);

  // The view is kept when another project is chosen: nothing of the last
  // project's issues stays on screen (nor is started) under this one.
  useEffect(() => {
    setPage(null);
    setIssues([]);
    setOpen(null);
  }, [projectId]);

  // Each list request is numbered; only the newest one's answer is shown,
  // since a tracker's answers can come back in any order.
  const listRequest = useRef(0);
  useEffect(() => {
    if (unreachable !== null) return;
    const asked = ++listRequest.current;
    const current = () => asked === listRequest.current;
    setLoading(true);
    setError(null);
    call<IssueListPage>("list_issues", { projectId, stateFilter, assignedToMe: mine, sort })
      .then((p) => {
        if (!current()) return;
        setPage(p);
        setIssues(p.issues);
      })
      .catch((e) => {
        if (!current()) return;
        setPage(null);
        setIssues([]);
        setError(messageOf(e));
      })
      .finally(() => current() && setLoading(false));
  }, [projectId, stateFilter, sort, mine, reload, unreachable]);
  // The page shown now: a further page continues only the one it was asked from.
  const shownPage = useRef(page);
  shownPage.current = page;

  useEffect(
    () =>
      subscribe((event, payload: any) => {
        if (payload?.projectId !== projectId) return;
        if (event === "issues:changed" || event === "issues:status_groups_changed") setIssuesChanged((n) => n + 1);
      }),
    [projectId],
  );

  const group = groupInEffect(groups);
  const known = page?.supported_states ?? [];
  const states = group ? known.filter((s) => group.statuses.includes(s.id)) : known;
  useEffect(() => {
    if (group && !group.statuses.includes(stateFilter)) setStateFilter(group.statuses[0] ?? "open");
  }, [group?.name]);

  const more = async () => {
    if (!page?.next_cursor) return;
    const asked = listRequest.current;
    const current = () => asked === listRequest.current && shownPage.current === page;
    try {
      const next = await call<IssueListPage>("list_issues", { projectId, stateFilter, assignedToMe: mine, sort, cursor: page.next_cursor });
      if (!current()) return;
      setPage(next);
      setIssues((old) => withoutShown(old, next.issues));
    } catch (e) {
      if (current()) setError(messageOf(e));
    }
  };
  const start = async (issueId: string) => {
    setStarting(issueId);
    setError(null);
    try {
      await startSessionFor(projectId, issueId);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setStarting(null);
    }
  };

  if (unreachable === undefined) return null;
  if (unreachable !== null) {
    return (
      <section class="issues" data-testid="issues">
        <h2>Issues</h2>
        <p class="muted" data-testid="issues-unreachable">
          {/No issue tracker configured/.test(unreachable)
            ? "No issue tracker is chosen for this project yet: choose one under Project configuration, below."
            : unreachable}
        </p>
        {retry ? (
          <Button onClick={retry} disabled={asking} testid="issues-retry">
            {asking ? "Trying…" : "Try again"}
          </Button>
        ) : null}
      </section>
    );
  }
  return (
    <section class="issues" data-testid="issues">
      <h2>Issues</h2>
      <div class="issue-filters">
        {caps?.can_create ? (
          <Button kind="primary" onClick={() => setCreating(true)} testid="issue-new">
            New issue
          </Button>
        ) : null}
        {groups && groups.groups.length ? (
          <select
            aria-label="Status group"
            data-testid="issue-group"
            value={group?.name ?? ""}
            onChange={(e) => {
              const name = (e.target as HTMLSelectElement).value;
              call("set_selected_status_group", { projectId, groupName: name || null }).catch((x) => setError(messageOf(x)));
            }}
          >
            <option value="">All statuses</option>
            {groups.groups.map((g) => (
              <option value={g.name}>{g.name}</option>
            ))}
          </select>
        ) : null}
        <select aria-label="State" data-testid="issue-state" value={stateFilter} onChange={(e) => setStateFilter((e.target as HTMLSelectElement).value)}>
          {(states.length ? states : [{ id: stateFilter, label: stateFilter }]).map((s) => (
            <option value={s.id}>{s.label}</option>
          ))}
        </select>
        <select aria-label="Sort" data-testid="issue-sort" value={sort} onChange={(e) => setSort((e.target as HTMLSelectElement).value)}>
          {(page?.supported_sorts ?? ["updated_desc"]).map((s) => (
            <option value={s}>{sortLabels[s] ?? s}</option>
          ))}
        </select>
        <label>
          <input type="checkbox" checked={mine} onChange={(e) => setMine((e.target as HTMLInputElement).checked)} /> Assigned to me
        </label>
        <Button kind="ghost" onClick={() => setStatusSettings(true)} testid="issue-statuses-open">
          Automatic statuses
        </Button>
      </div>
      {statusSettings ? <IssueStatusSettings projectId={projectId} onClose={() => setStatusSettings(false)} /> : null}
      <ErrorLine message={error} />
      {loading && !issues.length ? <Spinner /> : null}
      {!loading && !error && !issues.length ? <p class="muted">No issues in this view.</p> : null}
      <ul class="issue-list">
        {issues.map((i) => (
          <li key={i.id} data-testid="issue-row" class={i.is_closed ? "closed" : "open"}>
            <button type="button" class="link" onClick={() => setOpen(i.id)} data-testid="issue-open">
              <span class="mono muted">#{i.id}</span> {i.title}
            </button>
            {(i.labels ?? []).map((l) => (
              <span class="label-chip" data-testid="issue-label">
                {l.name}
              </span>
            ))}
            <span class="muted small">
              {i.state} · {i.assignees.join(", ") || "unassigned"} · <RelativeTime at={i.updated_at} />
            </span>
            <Button onClick={() => start(i.id)} disabled={starting !== null} testid="issue-start">
              {starting === i.id ? "Starting…" : "Start a session"}
            </Button>
          </li>
        ))}
      </ul>
      {page?.next_cursor ? (
        <Button onClick={more} testid="issue-more">
          Load more
        </Button>
      ) : null}
      {open ? (
        <IssueDetailView
          key={open}
          projectId={projectId}
          issueId={open}
          caps={caps}
          onClose={() => setOpen(null)}
          onStart={() => start(open)}
          starting={starting === open}
          reload={reload}
        />
      ) : null}
      {creating ? (
        <IssueForm
          projectId={projectId}
          onClose={() => setCreating(false)}
          onDone={(id) => {
            setCreating(false);
            setOpen(id);
          }}
        />
      ) : null}
    </section>
  );
}

function IssueDetailView(props: {
  projectId: string;
  issueId: string;
  caps: Capabilities | null;
  onClose: () => void;
  onStart: () => void;
  starting: boolean;
  reload: number;
}) {
  const [detail, setDetail] = useState<IssueDetail | null>(null);
  const [editing, setEditing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [comment, setComment] = useState("");
  const [busy, setBusy] = useState(false);
  const [reread, setReread] = useState(0);
  // Each issue has a view of its own (keyed by its id): what an answer for
  // an issue the user has left would set is dropped.
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  // Files linked from the comment being written.
  const commentFiles = useTextAttachments({ projectId: props.projectId, context: "issue", scope: props.issueId, setText: setComment, sending: busy });
  // Another issue shows nothing of the last one while it loads; a reload
  // keeps what is shown until the new answer comes.
  useEffect(() => setDetail(null), [props.projectId, props.issueId]);
  useEffect(() => {
    // Only the newest request's answer is shown: an earlier one that comes
    // late (another issue's, or a reload's) is dropped.
    let current = true;
    setError(null);
    call<IssueDetail>("get_issue_detail", { projectId: props.projectId, issueId: props.issueId })
      .then((d) => current && setDetail(d))
      .catch((e) => current && setError(messageOf(e)));
    return () => {
      current = false;
    };
  }, [props.projectId, props.issueId, props.reload, reread]);

  // Closing and reopening send the state alone, without the conflict check.
  const toggle = async () => {
    if (!detail) return;
    setBusy(true);
    setError(null);
    try {
      const outcome = await call<{ type: string; detail?: IssueDetail }>("update_issue", {
        projectId: props.projectId,
        issueId: props.issueId,
        issueState: detail.is_closed ? "open" : "closed",
      });
      if (live.current && outcome.detail) setDetail(outcome.detail);
    } catch (e) {
      if (live.current) setError(messageOf(e));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const send = async () => {
    const body = comment.trim();
    if (!body || commentFiles.running > 0) return;
    setBusy(true);
    setError(null);
    try {
      const added = await call<IssueComment>("add_issue_comment", { projectId: props.projectId, issueId: props.issueId, body });
      if (!live.current) return;
      setDetail((d) => (d ? { ...d, comments: [...d.comments, added] } : d));
      // Only the text sent goes: one typed since stays.
      setComment((c) => (c.trim() === body ? "" : c));
    } catch (e) {
      if (live.current) setError(messageOf(e));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  return (
    <article class="issue-detail" data-testid="issue-detail">
      <header>
        <h3>{detail ? `#${detail.id} ${detail.title}` : `#${props.issueId}`}</h3>
        <Button kind="primary" onClick={props.onStart} disabled={props.starting} testid="issue-detail-start">
          {props.starting ? "Starting…" : "Start a session for this issue"}
        </Button>
        {detail && props.caps?.can_edit ? (
          <Button onClick={() => setEditing(true)} testid="issue-edit">
            Edit
          </Button>
        ) : null}
        {detail && props.caps?.can_close_reopen ? (
          <Button onClick={toggle} disabled={busy} testid="issue-toggle">
            {detail.is_closed ? "Reopen" : "Close issue"}
          </Button>
        ) : null}
        <Button kind="ghost" onClick={props.onClose}>
          Close
        </Button>
      </header>
      {/* On a conflict, what the tracker holds now is what the view shows,
          and what the form edits when opened again. */}
      {editing && detail ? (
        <IssueForm
          projectId={props.projectId}
          issue={detail}
          onClose={() => setEditing(false)}
          onConflict={(latest) => live.current && setDetail(latest)}
          onDone={() => {
            setEditing(false);
            setReread((n) => n + 1);
          }}
        />
      ) : null}
      <ErrorLine message={error} />
      {!detail && !error ? <Spinner /> : null}
      {detail ? (
        <>
          <p class="muted small">
            {detail.state}
            {detail.author ? ` · opened by ${detail.author}` : ""}
            {detail.labels.length ? ` · ${detail.labels.map((l) => l.name).join(", ")}` : ""} ·{" "}
            {safeUrl(detail.url) ? (
              <a href={safeUrl(detail.url)!} target="_blank" rel="noreferrer noopener">
                on the tracker
              </a>
            ) : (
              "on the tracker"
            )}
          </p>
          {detail.description ? (
            <Markdown text={detail.description} class="issue-body" testid="issue-body" />
          ) : (
            <div class="issue-body" data-testid="issue-body">
              <span class="muted">No description.</span>
            </div>
          )}
          <IssueAttachments
            projectId={props.projectId}
            issueId={props.issueId}
            attachments={detail.attachments}
            canAttach={!!props.caps?.can_attach}
            onChange={(attachments) => setDetail((d) => (d ? { ...d, attachments } : d))}
          />
          <ol class="issue-comments">
            {detail.comments.map((c) => (
              <li data-testid="issue-comment">
                <strong>{c.author}</strong> <RelativeTime at={c.created_at} />
                <Markdown text={c.body} />
              </li>
            ))}
          </ol>
          <textarea
            {...commentFiles.areaProps}
            aria-label="Comment"
            name="issue-comment"
            value={comment}
            onInput={(e) => setComment((e.target as HTMLTextAreaElement).value)}
          />
          <Button onClick={send} disabled={busy || commentFiles.running > 0 || !comment.trim()} testid="issue-comment-send">
            {commentFiles.running > 0 ? "Uploading…" : "Comment"}
          </Button>
          <AttachFiles attach={commentFiles} name="comment-file" testid="comment-attach" />
        </>
      ) : null}
    </article>
  );
}

// Wherever the user is: the issues that a session's start could not claim
// on the tracker (not assigned, or not moved to the start status).
export function IssueClaimNotices() {
  const [messages, setMessages] = useState<string[]>([]);
  useEffect(
    () =>
      subscribe((event, payload: any) => {
        if (event === "issues:auto_update_failed") setMessages((m) => [...m, String(payload?.message ?? "")]);
      }),
    [],
  );
  if (!messages.length) return null;
  return (
    <div class="issue-claims" role="alert" data-testid="issue-claim-notices">
      {messages.map((m, i) => (
        <div class="error-line">
          <span class="error-text">{m}</span>
          <Button kind="ghost" onClick={() => setMessages((all) => all.filter((_, j) => j !== i))}>
            Dismiss
          </Button>
        </div>
      ))}
    </div>
  );
}

// Links a session that was started without an issue (or with another one) to
// an issue of its project's tracker: the project's open issues, newest
// change first, a page at a time; the pick is read from the tracker by the
// core and kept on the session, whose issue then moves with its pull request
// and merge as a session started for the issue does.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "./client";
import { messageOf, refreshSessions, type Session } from "./store";
import { Button, Dialog, ErrorLine, RelativeTime, Spinner } from "./ui";
import { withoutShown } from "./issue_tracker";
import "./link_issue.css";

interface IssueRow {
  id: string;
  title: string;
  state: string;
  assignees: string[];
  updated_at: string;
}
interface IssuePage {
  issues: IssueRow[];
  next_cursor: string | null;
}

export function LinkIssueDialog(props: { session: Session; onClose: () => void }) {
  const s = props.session;
  const linked = typeof s.issue_id === "string" ? s.issue_id : null;
  const [issues, setIssues] = useState<IssueRow[]>([]);
  const [cursor, setCursor] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [linking, setLinking] = useState<string | null>(null);
  // What an answer for a dialog the user has closed would set is dropped.
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const read = async (from: string | null) => {
    setLoading(true);
    setError(null);
    try {
      const page = await call<IssuePage>("list_issues", {
        projectId: s.project_id,
        stateFilter: "open",
        sort: "updated_desc",
        ...(from ? { cursor: from } : {}),
      });
      if (!live.current) return;
      setIssues((old) => (from ? withoutShown(old, page.issues) : page.issues));
      setCursor(page.next_cursor);
    } catch (e) {
      if (live.current) setError(messageOf(e));
    } finally {
      if (live.current) setLoading(false);
    }
  };
  useEffect(() => {
    void read(null);
  }, [s.id]);

  const link = async (issueId: string) => {
    setLinking(issueId);
    setError(null);
    try {
      await call("link_session_to_issue", { sessionId: s.id, projectId: s.project_id, issueId });
      void refreshSessions();
      if (live.current) props.onClose();
    } catch (e) {
      if (live.current) setError(messageOf(e));
    } finally {
      if (live.current) setLinking(null);
    }
  };

  return (
    <Dialog title="Link issue" onClose={props.onClose} wide>
      <div class="stack" data-testid="link-issue-dialog">
        <p class="field-hint">
          The issue the session works on: its status then follows the session's pull request and merge as the project's automatic statuses
          say.{linked ? ` The session is linked to #${linked} now; another pick replaces it.` : ""}
        </p>
        <ErrorLine message={error} next={<Button kind="ghost" onClick={() => void read(null)}>Read it again</Button>} />
        {loading && !issues.length ? <Spinner /> : null}
        {!loading && !error && !issues.length ? <p class="muted">The tracker has no open issue for this project.</p> : null}
        <ul class="link-issue-list">
          {issues.map((i) => (
            <li key={i.id} data-testid="link-issue-row">
              <span class="link-issue-title">
                <span class="mono muted">#{i.id}</span> {i.title}
              </span>
              <span class="muted small">
                {i.state} · {i.assignees.join(", ") || "unassigned"} · <RelativeTime at={i.updated_at} />
              </span>
              {i.id === linked ? (
                <span class="chip small">linked</span>
              ) : (
                <Button onClick={() => void link(i.id)} disabled={linking !== null} testid="link-issue-pick">
                  {linking === i.id ? "Linking…" : "Link"}
                </Button>
              )}
            </li>
          ))}
        </ul>
        {cursor ? (
          <Button onClick={() => void read(cursor)} disabled={loading} testid="link-issue-more">
            Load more
          </Button>
        ) : null}
      </div>
    </Dialog>
  );
}

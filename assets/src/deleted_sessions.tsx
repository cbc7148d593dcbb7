// A project's deleted sessions: a deleted session keeps its history and its
// branch until it is deleted for good, and from here it comes back, or goes
// for good after a second, explicit choice.
import { useEffect, useState } from "preact/hooks";
import { call } from "./client";
import { tellDeletionWarnings } from "./deletion_warnings";
import { isUnavailable, messageOf, openSession, refreshSessions, type Project } from "./store";
import { Button, Dialog, ErrorLine, RelativeTime, Spinner, Unavailable } from "./ui";

interface DeletedSession {
  id: string;
  title?: string | null;
  branch_name?: string | null;
  pr_number?: number | null;
  pr_state?: string | null;
  branch_status: "local" | "remote" | "gone" | string;
  has_history: boolean;
  has_recording: boolean;
  deleted_at: string;
}

const branchWords: Record<string, string> = {
  local: "its branch is kept in the repository",
  remote: "its branch is only on origin",
  gone: "no branch of it in the repository or on origin",
};

function label(s: DeletedSession) {
  return s.title || s.branch_name || s.id.slice(0, 8);
}

// What is left of a deleted session, in words.
function leftOf(s: DeletedSession): string {
  const parts = [branchWords[s.branch_status] ?? `branch: ${s.branch_status}`];
  if (s.has_history) parts.push("terminal history kept");
  if (s.has_recording) parts.push("recording kept");
  if (s.pr_number) parts.push(`pull request #${s.pr_number}${s.pr_state ? ` (${s.pr_state})` : ""}`);
  return parts.join(" · ");
}

function DeletedRow(props: { session: DeletedSession; onGone: (id: string) => void; onOpen: () => void }) {
  const s = props.session;
  const [restored, setRestored] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [deleteRemote, setDeleteRemote] = useState(false);
  const [busy, setBusy] = useState<"restore" | "delete" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const restore = async () => {
    setBusy("restore");
    setError(null);
    try {
      await call("restore_session", { sessionId: s.id });
      setRestored(true);
      await refreshSessions();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(null);
    }
  };
  const removeForGood = async () => {
    setBusy("delete");
    setError(null);
    try {
      const deleted = await call<{ warnings?: string[] } | null>("permanently_delete_session", { sessionId: s.id, deleteRemoteBranch: deleteRemote });
      props.onGone(s.id);
      // What origin kept (its branch) is told: nothing tries again.
      tellDeletionWarnings(deleted?.warnings);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(null);
    }
  };
  return (
    <li class="deleted-session stack" data-testid="deleted-session">
      <div class="row">
        <span class="deleted-session-text">
          <span class="session-name">{label(s)}</span>
          {s.title && s.branch_name ? <span class="session-branch">{s.branch_name}</span> : null}
          <span class="muted small">
            deleted <RelativeTime at={s.deleted_at} /> · {leftOf(s)}
          </span>
        </span>
        {restored ? (
          <span class="row end" data-testid="session-restored">
            <span class="muted small">Restored</span>
            <Button
              kind="primary"
              onClick={() => {
                openSession(s.id);
                props.onOpen();
              }}
              testid="open-restored-session"
            >
              Open
            </Button>
          </span>
        ) : null}
        {!confirming && !restored ? (
          <span class="row end">
            <Button onClick={() => void restore()} disabled={busy !== null} testid="restore-session">
              {busy === "restore" ? "Restoring…" : "Restore"}
            </Button>
            <Button kind="danger" onClick={() => setConfirming(true)} disabled={busy !== null} testid="delete-for-good">
              Delete for good
            </Button>
          </span>
        ) : null}
      </div>
      {confirming ? (
        <div class="stack" role="alertdialog" aria-label={`Delete ${label(s)} for good`}>
          <p class="losses">
            Its checkpoints, terminal history and recording go for good{s.branch_status === "local" ? ", and its branch in the repository" : ""}:
            it can no longer be restored.
          </p>
          {s.branch_status !== "gone" ? (
            <label class="check">
              <input type="checkbox" checked={deleteRemote} onChange={(e) => setDeleteRemote((e.target as HTMLInputElement).checked)} /> Also
              delete the branch on the remote
            </label>
          ) : null}
          <div class="row end">
            <Button onClick={() => setConfirming(false)} disabled={busy !== null}>
              Keep it
            </Button>
            <Button kind="danger" onClick={() => void removeForGood()} disabled={busy !== null} testid="confirm-delete-for-good">
              {busy === "delete" ? "Deleting…" : "Delete for good"}
            </Button>
          </div>
        </div>
      ) : null}
      <ErrorLine message={error} />
    </li>
  );
}

export function DeletedSessionsDialog(props: { project: Project; onClose: () => void }) {
  const [list, setList] = useState<DeletedSession[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  useEffect(() => {
    call<DeletedSession[]>("list_deleted_sessions", { projectId: props.project.id })
      .then((rows) => setList(rows ?? []))
      .catch((e) => (isUnavailable(e) ? setUnavailable(true) : setError(messageOf(e))));
  }, [props.project.id]);
  const gone = (id: string) => setList((rows) => (rows ?? []).filter((r) => r.id !== id));
  return (
    <Dialog title={`Deleted sessions of ${props.project.name}`} onClose={props.onClose} wide>
      <div class="stack" data-testid="deleted-sessions-dialog">
        {unavailable ? <Unavailable feature="Deleted sessions" /> : null}
        <ErrorLine message={error} />
        {!list && !error && !unavailable ? <Spinner /> : null}
        {list && list.length === 0 ? (
          <p class="muted" data-testid="no-deleted-sessions">
            No deleted sessions: a session you delete waits here, with its checkpoints and branch, until you restore it or delete it
            for good.
          </p>
        ) : null}
        {list && list.length > 0 ? (
          <ul class="deleted-sessions">
            {list.map((s) => (
              <DeletedRow key={s.id} session={s} onGone={gone} onOpen={props.onClose} />
            ))}
          </ul>
        ) : null}
      </div>
    </Dialog>
  );
}

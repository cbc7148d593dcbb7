// The session head's actions on the session as a whole, beside its deletion:
// the issue it works on (linked here when it was started from a branch), its
// worktree opened in the user's code editor or in a system terminal (the
// desktop window only: they start programs on the machine the core runs on),
// and closing it, which stops its agent and takes it off the list while its
// worktree, branch and refs stay as they are.
import { useEffect, useState } from "preact/hooks";
import { call, isDesktop } from "./client";
import { messageOf, openSession, refreshSessions, type Session } from "./store";
import { Button, Dialog, ErrorLine, safeUrl, Spinner } from "./ui";
import { LinkIssueDialog } from "./link_issue";
import { useIssueTracker } from "./issue_tracker";
import "./session_head_actions.css";

const nonEmpty = (v: unknown) => (typeof v === "string" && v.trim() ? v : null);

export function SessionHeadActions(props: { session: Session; readOnly: boolean }) {
  const s = props.session;
  const folder = nonEmpty(s.worktree_path) ?? nonEmpty(s.working_directory);
  const issueId = nonEmpty(s.issue_id);
  // A tracker to link to; one the project cannot reach counts as none.
  const hasTracker = useIssueTracker(s.project_id).unreachable === null;
  const [linking, setLinking] = useState(false);
  const [closing, setClosing] = useState(false);
  const [pickingEditor, setPickingEditor] = useState<{ id: string; name: string }[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setLinking(false);
    setClosing(false);
    setPickingEditor(null);
    setError(null);
  }, [s.id]);

  const openEditor = async (editorId?: string) => {
    if (!folder) return;
    setError(null);
    try {
      await call("open_editor", editorId ? { path: folder, editorId } : { path: folder });
    } catch (e) {
      setError(messageOf(e));
    }
  };
  // The user's editor preference opens the folder; without one, the editors
  // found on this machine are offered (the only one is opened at once).
  const editor = async () => {
    setError(null);
    try {
      const config = await call<{ editor?: { linux?: string | null } } | null>("get_portable_config");
      if (nonEmpty(config?.editor?.linux)) return void (await openEditor());
      const found = (await call<{ id: string; name: string }[]>("detect_editors")) ?? [];
      if (found.length === 1) return void (await openEditor(found[0].id));
      if (found.length === 0) {
        setError("No code editor was found on this machine: name yours under Settings → Editor.");
        return;
      }
      setPickingEditor(found);
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const terminal = async () => {
    if (!folder) return;
    setError(null);
    try {
      await call("open_terminal", { path: folder });
    } catch (e) {
      setError(messageOf(e));
    }
  };

  const issueUrl = safeUrl(s.issue_url);
  const issueTitle = nonEmpty(s.issue_title);
  return (
    <>
      {issueId ? (
        <span class="chip issue-chip" data-testid="session-issue" title={issueTitle ?? undefined}>
          {issueUrl ? (
            <a href={issueUrl} target="_blank" rel="noreferrer noopener">
              #{issueId}
            </a>
          ) : (
            `#${issueId}`
          )}
          {issueTitle ? <span class="issue-chip-title"> {issueTitle}</span> : null}
          {hasTracker && !props.readOnly ? (
            <button class="link small" onClick={() => setLinking(true)} title="Link the session to another issue" data-testid="change-issue">
              change
            </button>
          ) : null}
        </span>
      ) : hasTracker && !props.readOnly ? (
        <Button onClick={() => setLinking(true)} title="Link the session to an issue of the project's tracker" testid="link-issue">
          Link issue
        </Button>
      ) : null}
      {isDesktop() && folder ? (
        <>
          <button class="icon-btn" onClick={() => void editor()} title="Open the session's worktree in your code editor" aria-label="Open in editor" data-testid="open-editor">
            ✎
          </button>
          <button class="icon-btn" onClick={() => void terminal()} title="Open a terminal window of this machine in the session's worktree" aria-label="Open terminal here" data-testid="open-terminal">
            $_
          </button>
        </>
      ) : null}
      <Button onClick={() => setClosing(true)} title="Close the session: its agent stops and it leaves the list; its worktree and branch stay" testid="close-session">
        Close
      </Button>
      {error ? (
        <span class="head-action-error" data-testid="head-action-error">
          <ErrorLine message={error} next={<Button kind="ghost" onClick={() => setError(null)}>Dismiss</Button>} />
        </span>
      ) : null}
      {linking ? <LinkIssueDialog session={s} onClose={() => setLinking(false)} /> : null}
      {closing ? <CloseSessionDialog session={s} onClose={() => setClosing(false)} /> : null}
      {pickingEditor ? (
        <Dialog title="Open in editor" onClose={() => setPickingEditor(null)}>
          <p class="field-hint">No editor is chosen in the settings. Open the worktree in one of the editors found on this machine:</p>
          <div class="row wrap" data-testid="editor-choices">
            {pickingEditor.map((e) => (
              <Button
                onClick={() => {
                  setPickingEditor(null);
                  void openEditor(e.id);
                }}
              >
                {e.name}
              </Button>
            ))}
          </div>
        </Dialog>
      ) : null}
    </>
  );
}

// Closing asks first: the session leaves the list (and the agent stops),
// while nothing of its work is deleted.
function CloseSessionDialog(props: { session: Session; onClose: () => void }) {
  const s = props.session;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const close = async () => {
    setBusy(true);
    setError(null);
    try {
      await call("close_session", { sessionId: s.id });
      openSession(null);
      void refreshSessions();
      props.onClose();
    } catch (e) {
      setError(messageOf(e));
      setBusy(false);
    }
  };
  return (
    <Dialog title="Close the session" onClose={props.onClose}>
      <div class="stack" data-testid="close-session-confirm">
        <p>
          Closing stops the session's agent and takes the session off this list. Nothing of its work is deleted: its worktree (with its
          uncommitted and ignored files), its branch, its checkpoints and its published work stay as they are.
        </p>
        <ErrorLine message={error} />
        <div class="row end">
          {busy ? <Spinner /> : null}
          <Button onClick={props.onClose}>Cancel</Button>
          <Button kind="primary" onClick={() => void close()} disabled={busy} testid="confirm-close-session">
            {busy ? "Closing…" : "Close the session"}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

// The session: one line of what it is and what matters now, the agent's
// terminal filling the centre, and the session's work in panes on the right
// (tabs on a phone).
import { Fragment } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { IssuesSection } from "./issues";
import { call, subscribe } from "./client";
import { BaseUpdatePane } from "./base_update";
import { CodeConsentSection } from "./code_consent";
import { EnvironmentPane } from "./environment";
import { ExcavatorButton } from "./excavator";
import { themeColoursEvent } from "./extensions";
import { ExternalCommitsOffer } from "./external_commits";
import { AddAgentDialog, type GuestAgent, guestLabels, useGuestAgents } from "./guest_agents";
import { useTerminalModule } from "./lazy_terminal";
import { ChangesPane, checkpointNotes, type CheckpointSaved, GitPane, onRestoreNotes, proposeCheckpoint, restoreNotes, TimelinePane, UnsavedFiles } from "./panes";
import { HistoryViewer } from "./history";
import { LayoutStatusBar } from "./layout_status_bar";
import {
  dropAgentRequests,
  isUnavailable,
  loadMoreSessions,
  messageOf,
  openSession,
  refreshProjects,
  refreshSessions,
  sessionAgentKind,
  takeAgentRequest,
  useStore,
  type AgentRequests,
  type Project,
  type Session,
} from "./store";
import type { TerminalLooks } from "./terminal";
import { ShareButton } from "./sharing";
import { NewSessionDialog } from "./tree";
import { ProjectPullRequests, SessionPullRequestChip } from "./pull_requests";
import { SessionPullRequestActions } from "./pull_request_actions";
import { SessionHeadActions } from "./session_head_actions";
import { tellDeletionWarnings } from "./deletion_warnings";
import { DeletedSessionsDialog } from "./deleted_sessions";
import { BranchPickerDialog } from "./branch_picker";
import { ChangeBaseDialog } from "./change_base";
import { PromoteDialog } from "./promote";
import { ReleaseDialog } from "./release";
import { choosePane, layoutModes, nextMode, panes, slideBy, tiling, useSessionLayout, type Pane, type PhoneTab } from "./session_layout";
import { shellTerminalId } from "./terminal_ids";
import { StoredFilesSection } from "./stored_files";
import { ValueEditor } from "./settings";
import { type ConfigCommand, type CopyPattern, CommandsForm, CopyPatternsForm, type Tracker, TrackerForm } from "./project_config_forms";
import { readProjectConfig, saveProjectConfig } from "./project_config_io";
import { AgentBadge, Button, Dialog, ErrorLine, Spinner, StateDot, stateLabel, Unavailable, Warnings } from "./ui";


function RenameTitle(props: { session: Session }) {
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState("");
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  // Mounted on a click, when `autofocus` is no longer honoured: the field
  // takes the keyboard itself (before the browser paints), or the new name
  // would go to the agent.
  useLayoutEffect(() => {
    if (!editing) return;
    input.current?.focus();
    input.current?.select();
  }, [editing]);
  const title = props.session.title || props.session.branch_name || props.session.id.slice(0, 8);
  const save = async () => {
    setEditing(false);
    if (!value.trim() || value.trim() === title) return;
    try {
      await call("rename_session", { sessionId: props.session.id, title: value.trim() });
      await refreshSessions();
    } catch (e) {
      setError(isUnavailable(e) ? "Renaming sessions is not available in this build." : messageOf(e));
    }
  };
  return (
    <span class="title-edit">
      {editing ? (
        <input
          class="title-input"
          value={value}
          aria-label="Session name"
          ref={input}
          onInput={(e) => setValue((e.target as HTMLInputElement).value)}
          onBlur={() => void save()}
          onKeyDown={(e) => {
            if (e.key === "Enter") void save();
            if (e.key === "Escape") {
              e.stopPropagation();
              setEditing(false);
            }
          }}
        />
      ) : (
        <h1
          class="session-title"
          tabIndex={0}
          title="Rename (Enter)"
          onClick={() => {
            setValue(title);
            setEditing(true);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              setValue(title);
              setEditing(true);
            }
          }}
        >
          {title}
        </h1>
      )}
      <ErrorLine message={error} />
    </span>
  );
}

interface DeletionSafety {
  has_uncommitted_changes: boolean;
  uncommitted_file_count: number;
  is_merged: boolean;
  branch_name?: string | null;
  base_branch?: string | null;
  has_remote_branch: boolean;
  has_open_pr: boolean;
  pr_number?: number | null;
  other_devices_attached: boolean;
  is_protected_branch: boolean;
  // Left out of the report when false, empty or zero.
  has_unpublished_checkpoint?: boolean;
  other_sessions_on_branch?: string[];
  // Why the branch is not this session's to delete (a pull request it only
  // reviews); absent when it is.
  remote_branch_kept_reason?: string;
  // The user's ignored files in the worktree (a ".env.local", a local
  // database): no checkpoint holds them. The first few are named.
  ignored_file_count?: number;
  ignored_file_examples?: string[];
}

// "3 ignored files (e.g. .env.local, dev.sqlite) exist only in this worktree
// and will be removed".
function ignoredFilesLoss(count: number, examples: string[]): string {
  const named = examples.length ? ` (${count > examples.length ? "e.g. " : ""}${examples.join(", ")})` : "";
  return count === 1
    ? `1 ignored file${named} exists only in this worktree and will be removed`
    : `${count} ignored files${named} exist only in this worktree and will be removed`;
}

// What deleting the session loses, in the core's deletion-safety report,
// then an explicit second choice. With `keepBranch` it is the removal of a
// quarantined session: its branch stays as it is, here and on the remote,
// and the session goes for good.
function DeleteSessionDialog(props: { session: Session; keepBranch?: boolean; onClose: () => void }) {
  const [report, setReport] = useState<DeletionSafety | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [deleteRemote, setDeleteRemote] = useState(false);
  const [busy, setBusy] = useState(false);
  const sessions = useStore((st) => st.sessions);
  // The report and the choice are this session's: another one's never
  // stand for it, nor does an answer that comes after the user left it.
  useEffect(() => {
    let live = true;
    setReport(null);
    setError(null);
    setDeleteRemote(false);
    call<DeletionSafety>("check_session_deletion_safety", { sessionId: props.session.id })
      .then((r) => live && setReport(r))
      .catch((e) => live && setError(isUnavailable(e) ? "The deletion-safety report is not available in this build." : messageOf(e)));
    return () => {
      live = false;
    };
  }, [props.session.id]);
  const keepBranch = props.keepBranch === true;
  const ignored = report?.ignored_file_count ?? 0;
  const losses: string[] = [];
  if (report?.has_uncommitted_changes) losses.push(`${report.uncommitted_file_count} file(s) with uncommitted changes in the worktree`);
  if (ignored > 0) losses.push(ignoredFilesLoss(ignored, report?.ignored_file_examples ?? []));
  if (report?.has_unpublished_checkpoint) losses.push("the newest checkpoint, not published to the remote");
  // A branch the session only reviews stays, and so does its pull request.
  const notOwnBranch = keepBranch || !!report?.remote_branch_kept_reason;
  if (!notOwnBranch && report && !report.is_merged && report.branch_name) losses.push(`the branch ${report.branch_name}, not merged into ${report.base_branch ?? "its base"}`);
  if (!notOwnBranch && report?.has_open_pr) losses.push(`an open pull request${report.pr_number ? ` (#${report.pr_number})` : ""}`);
  if (report?.other_devices_attached) losses.push("the session is open on another device");
  // The core keeps such a branch on the remote whatever is asked: the choice
  // is not offered, and the reason is said instead.
  const others = report?.other_sessions_on_branch ?? [];
  const nameOf = (id: string) => {
    const other = sessions.find((x) => x.id === id);
    return other?.title || other?.branch_name || id.slice(0, 8);
  };
  const remoteKept = !report?.has_remote_branch
    ? null
    : report.remote_branch_kept_reason
      ? `The branch ${report.branch_name ?? ""} stays on the remote: ${report.remote_branch_kept_reason}.`
      : report.is_protected_branch
      ? `The branch ${report.branch_name ?? ""} stays on the remote: it is the project's development or production branch.`
      : isQuarantinedSession(props.session)
        ? `The branch ${report.branch_name ?? ""} stays on the remote: it is one no session may use.`
        : others.length
        ? `The branch ${report.branch_name ?? ""} stays on the remote: ${others.length === 1 ? "the session" : "the sessions"} ${others.map(nameOf).join(", ")} ${others.length === 1 ? "works" : "work"} on it too.`
        : null;
  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      if (keepBranch) {
        await call("safe_delete_quarantined_session", { sessionId: props.session.id });
      } else {
        const deleted = await call<{ warnings?: string[] } | null>("delete_session", { sessionId: props.session.id, deleteRemoteBranch: deleteRemote && !remoteKept });
        tellDeletionWarnings(deleted?.warnings);
      }
      openSession(null);
      await refreshSessions();
      props.onClose();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  const name = props.session.title || props.session.branch_name || "session";
  const verb = keepBranch ? "Removing" : "Deleting";
  return (
    <Dialog title={`${keepBranch ? "Remove" : "Delete"} ${name}`} onClose={props.onClose}>
      <div class="stack" data-testid="delete-session-dialog">
        {!report && !error ? <Spinner /> : null}
        {report ? (
          losses.length ? (
            <div class="stack">
              <p>{verb} this session stops its agent and removes its worktree. This would be lost:</p>
              <ul class="losses">
                {losses.map((l) => (
                  <li>{l}</li>
                ))}
              </ul>
              {report.has_uncommitted_changes ? <UnsavedFiles sessionId={props.session.id} lead="The uncommitted files:" /> : null}
            </div>
          ) : (
            <p>
              Nothing unsaved: the worktree is clean{!keepBranch && report.is_merged ? " and the branch is merged" : ""}. {verb} stops the agent and removes the worktree.
            </p>
          )
        ) : null}
        {report ? (
          keepBranch ? (
            <p class="muted small">
              The session goes for good; its branch {props.session.branch_name ?? ""} stays as it is, here and on the remote.
            </p>
          ) : (
            <p class="muted small">Its checkpoints stay, so the project's Deleted sessions can bring it back until it is deleted for good.</p>
          )
        ) : null}
        {!keepBranch && report?.has_remote_branch ? (
          remoteKept ? (
            <p class="muted small" data-testid="remote-branch-kept">
              {remoteKept}
            </p>
          ) : (
            <label class="check">
              <input type="checkbox" checked={deleteRemote} onChange={(e) => setDeleteRemote((e.target as HTMLInputElement).checked)} /> Also delete the
              branch on the remote
            </label>
          )
        ) : null}
        <ErrorLine message={error} />
        <div class="row end">
          <Button onClick={props.onClose}>Keep it</Button>
          <Button kind="danger" disabled={busy || (!report && !error)} onClick={() => void remove()} testid="confirm-delete-session">
            {busy ? `${verb}…` : keepBranch ? "Remove session (branch kept)" : losses.length ? "Delete and lose this" : "Delete session"}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

// The session's newest checkpoint, if it has one.
async function latestCheckpoint(sessionId: string): Promise<{ id: string; created_at: string } | undefined> {
  const list = await call<{ id: string; created_at: string }[]>("list_session_checkpoints", { sessionId, limit: 1 });
  return [...(list ?? [])].sort((a, b) => (a.created_at < b.created_at ? 1 : -1))[0];
}

// The checkpoint the session's worktree stands on, which is what a publish
// sends (after a restore or an import of outside commits it is not the
// newest one), else the newest.
async function currentCheckpointId(sessionId: string): Promise<string | undefined> {
  const state = await call<{ current_checkpoint_id?: string | null } | null>("get_session_transactional_state", { sessionId }).catch(() => null);
  return state?.current_checkpoint_id ?? (await latestCheckpoint(sessionId))?.id;
}

// A session is read-only when the core says it is closed: it had a pull
// request or a publish, and its branch is gone, here and on origin. Its
// agent does not start again. A merged or closed pull request alone does
// not make it so: while the branch stands, the agent works on and a next
// pull request can be opened. What the user can still do is said instead
// of an error with a retry that cannot help.
export const isReadOnlySession = (s: Session) => s.closed === true;

function ReadOnlySession(props: { session: Session; onDelete: () => void }) {
  const s = props.session;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The words come from the pull request's state, when it has one that ended.
  const merged = /^merged$/i.test(String(s.pr_state));
  const closedPr = /^closed$/i.test(String(s.pr_state));
  const number = s.pr_number ? ` #${s.pr_number}` : "";
  const branch = s.branch_name ? ` ${s.branch_name}` : "";
  const url = typeof s.pr_url === "string" && /^https?:\/\//.test(s.pr_url) ? s.pr_url : null;
  const fork = async () => {
    setBusy(true);
    setError(null);
    try {
      const latest = await latestCheckpoint(s.id);
      if (!latest) throw new Error("This session has no checkpoint to start a new session from.");
      const forked = await call<{ id?: string; sessionId?: string }>("fork_session_from_checkpoint", { sessionId: s.id, checkpointId: latest.id });
      await refreshSessions();
      const opened = forked?.id ?? forked?.sessionId;
      if (opened) openSession(opened);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="read-only-session" data-testid="read-only-session">
      <h2>{merged ? "Merged" : closedPr ? "Closed" : "Branch gone"}: this session is read-only</h2>
      <p class="muted">
        {merged || closedPr ? `Its pull request${number} was ${merged ? "merged" : "closed"} and its branch${branch} is gone` : `Its branch${branch} is gone`}, here and on
        origin, so its agent does not start again and its branch takes no more work. Its checkpoints and changes stay readable in the panes.
      </p>
      <div class="row">
        {url ? (
          <a class="btn" href={url} target="_blank" rel="noopener noreferrer" data-testid="read-only-open-pr">
            Open pull request{s.pr_number ? ` #${s.pr_number}` : ""}
          </a>
        ) : null}
        <Button kind="primary" onClick={() => void fork()} disabled={busy} testid="read-only-fork">
          {busy ? "Forking…" : "Continue in a new session"}
        </Button>
        <Button onClick={props.onDelete} testid="read-only-delete">
          Delete the session
        </Button>
      </div>
      <ErrorLine message={error} />
    </div>
  );
}

// What an agent prepared is named for the user, by session.
function preparedText(requests: AgentRequests): string {
  const what = [
    requests.pull_request ? "a pull request" : null,
    requests.merge ? "a merge" : null,
    requests.checkpoint ? "a checkpoint" : null,
  ].filter((w): w is string => !!w);
  return what.length > 1 ? `${what.slice(0, -1).join(", ")} and ${what[what.length - 1]}` : what[0] ?? "";
}

// The sessions (other than `except`, the one shown) whose agents prepared a
// pull request, a merge or a checkpoint for the user while they were not
// shown: opening one opens what its agent prepared.
function AgentRequestsNotice(props: { except?: string }) {
  const requests = useStore((st) => st.agentRequests);
  const sessions = useStore((st) => st.sessions);
  // A session that left the list (closed, deleted) has nothing to open.
  const waiting = Object.entries(requests).flatMap(([id, prepared]) => {
    const session = id === props.except ? undefined : sessions.find((x) => x.id === id);
    return session ? [{ id, prepared, name: session.title || session.branch_name || id.slice(0, 8) }] : [];
  });
  if (!waiting.length) return null;
  return (
    <div class="note" role="status" data-testid="agent-requests">
      {waiting.map(({ id, prepared, name }) => (
        <div class="row" data-testid="agent-request" key={id}>
          <span class="grow">
            The agent of <strong>{name}</strong> prepared {preparedText(prepared)} for you.
          </span>
          <Button kind="primary" onClick={() => openSession(id)} testid="open-agent-request">
            Open {name}
          </Button>
          <Button kind="ghost" onClick={() => dropAgentRequests(id)}>
            Dismiss
          </Button>
        </div>
      ))}
    </div>
  );
}

// A quarantined session works on a branch no session may use: its view
// says why instead of starting its agent (the core refuses that start too),
// and offers the removal that keeps the branch.
export const isQuarantinedSession = (s: Session) => s.quarantined === true;

function QuarantinedSession(props: { session: Session; onRemove: () => void }) {
  const branch = props.session.branch_name ?? "";
  return (
    <div class="read-only-session" role="alert" data-testid="quarantine-banner">
      <h2>Quarantined: this session's agent does not start</h2>
      <p class="muted">
        Its branch <span class="mono">{branch}</span> is one no session may work on: the project's configuration names it the development or production
        branch, or the program keeps its own records on it. Work done here could be neither published nor merged.
      </p>
      <p class="muted">Its checkpoints and changes stay readable in the panes. Removing the session leaves the branch as it is, here and on the remote.</p>
      <div class="row">
        <Button kind="danger" onClick={props.onRemove} testid="quarantine-remove">
          Remove session (branch kept)
        </Button>
      </div>
    </div>
  );
}

// How the settings have the session view look: the font of its agents'
// terminals (its own and those beside it), that of its shell, and whether
// the tiling and sliding layouts show their key hints.
export interface SessionLooks {
  agent: TerminalLooks;
  terminal: TerminalLooks;
  statusBar: boolean;
}

function LazyTerminal(props: { session: Session; theme: string; looks: TerminalLooks; shell?: boolean; guest?: GuestAgent }) {
  const [mod, error] = useTerminalModule();
  if (error) return <ErrorLine message={error} />;
  if (!mod) return <div class="terminal-wrap" />;
  return <mod.SessionTerminal {...props} />;
}

export function SessionView(props: { session: Session; looks: SessionLooks }) {
  const s = props.session;
  // No agent of a quarantined or read-only session starts: neither its own
  // (its terminal is not shown) nor one beside it, nor its shell.
  const quarantined = isQuarantinedSession(s);
  const noAgent = quarantined || isReadOnlySession(s);
  const state = useStore((st) => st.agentStates[s.id] ?? "unknown");
  const theme = useStore((st) => st.theme);
  // An installed theme shown over the built-in one of the same kind changes
  // the colours, not the kind: the terminals take them up as well.
  const [colours, setColours] = useState(0);
  useEffect(() => {
    const again = () => setColours((n) => n + 1);
    window.addEventListener(themeColoursEvent, again);
    return () => window.removeEventListener(themeColoursEvent, again);
  }, []);
  const terminalTheme = `${theme} ${colours}`;
  const kind = useStore((st) => sessionAgentKind(s, st.agentKinds));
  const display = useStore((st) => st.agentDisplay[kind ?? ""] ?? {});
  const [layout, changeLayout] = useSessionLayout(s.id);
  const { pane, tab: phoneTab } = layout;
  // One view at a time (a phone, or the tabs layout): the terminal, or the
  // pane shown, whichever way it was chosen.
  const phoneShown: PhoneTab = phoneTab === "terminal" ? "terminal" : pane;
  const panesHidden = layout.hidden;
  const setPane = (p: Pane) => changeLayout((l) => choosePane(l, "pane", p));
  const setPhoneTab = (t: PhoneTab) => changeLayout({ tab: t });
  const togglePanes = () => changeLayout((l) => ({ hidden: !l.hidden }));
  // Read by the window's shortcuts, which are set up once per session.
  const latestMode = useRef(layout.mode);
  latestMode.current = layout.mode;
  // The agents the session runs beside its own, each in a tab of the
  // centre; the one shown (by its terminal's key) stands over the agent and
  // the shell.
  const guestAgents = useGuestAgents(s.id);
  const [guestShown, setGuestShown] = useState<string | null>(null);
  const [addingAgent, setAddingAgent] = useState(false);
  const shownGuest = guestAgents.guests.find((g) => g.pty_key === guestShown) ?? null;
  // The session's own shell: opened beside the agent, shown in the centre
  // in its place, ended only when the user says so.
  const shellShown = layout.shell && layout.centre === "shell" && !shownGuest;
  const agentShown = !shellShown && !shownGuest;
  const [terminalError, setTerminalError] = useState<string | null>(null);
  const focusCentre = () =>
    requestAnimationFrame(() => document.querySelector<HTMLElement>(".session-centre .centre-terminal:not(.behind) .xterm-helper-textarea")?.focus());
  const showTerminal = (which: "agent" | "shell") => {
    setGuestShown(null);
    changeLayout({ centre: which, ...(which === "shell" ? { shell: true } : {}) });
    focusCentre();
  };
  const showGuest = (g: GuestAgent) => {
    setGuestShown(g.pty_key);
    focusCentre();
  };
  // A guest's tab closed: its agent stopped, then its row removed, so that
  // none runs on that the session no longer lists.
  const closeGuest = async (g: GuestAgent) => {
    setTerminalError(null);
    try {
      await call("pty_kill", { sessionId: g.pty_key });
      await call("delete_guest_agent", { id: g.id });
      guestAgents.forget(g.id);
      // The agent's tab stands in its place when it was the one shown.
      setGuestShown((shown) => (shown === g.pty_key ? null : shown));
      focusCentre();
    } catch (e) {
      setTerminalError(messageOf(e));
    }
  };
  const labels = guestLabels(guestAgents.guests);
  const latestShell = useRef(shellShown);
  latestShell.current = shellShown;
  // Opens the shell, else goes between it and the agent.
  const toggleShell = () => showTerminal(latestShell.current ? "agent" : "shell");
  const endShell = async () => {
    setTerminalError(null);
    try {
      await call("pty_kill", { sessionId: shellTerminalId(s.id) });
      changeLayout({ shell: false, centre: "agent" });
      focusCentre();
    } catch (e) {
      setTerminalError(messageOf(e));
    }
  };
  const [publishError, setPublishError] = useState<string | null>(null);
  const [publishing, setPublishing] = useState(false);
  const publishingNow = useRef(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  // The removal of a quarantined session, which keeps its branch.
  const [removing, setRemoving] = useState(false);
  const [changingBase, setChangingBase] = useState(false);
  const [pickingBranch, setPickingBranch] = useState(false);

  // What was said or opened for one session is not another's.
  useEffect(() => {
    setPublishError(null);
    setNotice(null);
    setDeleting(false);
    setRemoving(false);
    setGuestShown(null);
    setAddingAgent(false);
    setTerminalError(null);
    setChangingBase(false);
    setPickingBranch(false);
  }, [s.id]);

  // A restore may be asked from anywhere (the timeline, the agent's tools,
  // another window or the web remote): its failure is said here, whichever
  // pane is open. A newer restore's start or end takes it away. So are the
  // files it moved aside or kept torn: an agent's restore is answered before
  // it runs, so only its event can tell them.
  const [restoreError, setRestoreError] = useState<string | null>(null);
  const [restoreNoted, setRestoreNoted] = useState<string[]>([]);
  useEffect(() => {
    setRestoreError(null);
    setRestoreNoted([]);
    const unwatch = onRestoreNotes((id, notes) => id === s.id && setRestoreNoted(notes));
    const unsubscribe = subscribe((event, payload: any) => {
      if (payload?.session_id !== s.id) return;
      if (event === "session:restore_started" || event === "session:restore_complete") setRestoreError(null);
      else if (event === "session:restore_failed") setRestoreError(`The checkpoint could not be restored: ${payload.error ?? "unknown error"}`);
      if (event === "session:restore_started") setRestoreNoted([]);
      else if (event === "session:restore_complete") setRestoreNoted(restoreNotes(payload));
    });
    return () => {
      unwatch();
      unsubscribe();
    };
  }, [s.id]);

  // A checkpoint the agent proposed waits in the timeline's composer for the
  // user's word: the timeline is brought into view. One proposed while the
  // session was not shown waits in the store until it is.
  const preparedCheckpoint = useStore((st) => st.agentRequests[s.id]?.checkpoint);
  useEffect(() => {
    const proposal = takeAgentRequest(s.id, "checkpoint");
    if (!proposal) return;
    proposeCheckpoint(s.id, { title: proposal.title, description: proposal.description });
    changeLayout((l) => ({ ...choosePane(l, "pane", "timeline"), hidden: false, tab: "timeline" }));
  }, [s.id, preparedCheckpoint]);

  // The window's shortcuts for the open session.
  useEffect(() => {
    const checkpoint = () => void checkpointNow();
    const toggle = togglePanes;
    const cycle = () => changeLayout((l) => ({ mode: nextMode(l.mode) }));
    // The panes take the terminal's place and the terminal theirs; in the
    // layouts that show one over the other there is nothing to trade.
    const swap = () => changeLayout((l) => (tiling(l.mode) ? { swapped: !l.swapped, hidden: false } : {}));
    const slide = (e: Event) => {
      if (latestMode.current !== "slide") return;
      e.preventDefault();
      changeLayout((l) => slideBy(l, (e as CustomEvent<number>).detail));
    };
    // The keyboard goes from view to view of the session as they stand on
    // screen: the terminal, the panes, the split's second pane.
    const focusWindow = (e: Event) => {
      const root = document.querySelector<HTMLElement>('[data-testid="session-view"]');
      if (!root) return;
      const views = [
        root.querySelector<HTMLElement>(".session-centre"),
        root.querySelector<HTMLElement>('[data-testid="pane-tabs"]'),
        root.querySelector<HTMLElement>('[data-testid="second-pane-tabs"]'),
      ].filter((v): v is HTMLElement => !!v && v.getClientRects().length > 0 && getComputedStyle(v.closest(".session-panes") ?? v).visibility !== "hidden");
      if (views.length === 0) return;
      const at = views.findIndex((v) => v.contains(document.activeElement));
      const step = (e as CustomEvent<number>).detail;
      const next = views[at < 0 ? 0 : (at + step + views.length) % views.length];
      const target = next.classList.contains("session-centre")
        ? next.querySelector<HTMLElement>(".xterm-helper-textarea") ?? next.querySelector<HTMLElement>("button, [tabindex]")
        : next.querySelector<HTMLElement>('[aria-selected="true"]');
      target?.focus();
    };
    window.addEventListener("quaverlin:focus-window", focusWindow);
    const shell = () => toggleShell();
    window.addEventListener("quaverlin:shell", shell);
    // The update from the base starts in its pane, which shows what it
    // brings and asks before it runs.
    const updateBase = () => {
      changeLayout((l) => ({ ...choosePane(l, "pane", "base"), hidden: false, tab: "base" }));
    };
    window.addEventListener("quaverlin:update-base", updateBase);
    window.addEventListener("quaverlin:checkpoint", checkpoint);
    // The chord does what the Publish button does, once at a time.
    const publishNow = () => void (publishingNow.current || publish());
    window.addEventListener("quaverlin:publish", publishNow);
    window.addEventListener("quaverlin:toggle-panes", toggle);
    window.addEventListener("quaverlin:cycle-layout", cycle);
    window.addEventListener("quaverlin:slide", slide);
    window.addEventListener("quaverlin:swap-master", swap);
    return () => {
      window.removeEventListener("quaverlin:swap-master", swap);
      window.removeEventListener("quaverlin:focus-window", focusWindow);
      window.removeEventListener("quaverlin:shell", shell);
      window.removeEventListener("quaverlin:update-base", updateBase);
      window.removeEventListener("quaverlin:checkpoint", checkpoint);
      window.removeEventListener("quaverlin:publish", publishNow);
      window.removeEventListener("quaverlin:toggle-panes", toggle);
      window.removeEventListener("quaverlin:cycle-layout", cycle);
      window.removeEventListener("quaverlin:slide", slide);
    };
  }, [s.id]);

  const checkpointNow = async () => {
    setPublishError(null);
    try {
      const saved = await call<CheckpointSaved>("create_session_checkpoint", { sessionId: s.id, title: `Checkpoint ${new Date().toLocaleTimeString()}` });
      // What it saved only in part is said with it.
      setNotice(["Checkpoint saved.", ...checkpointNotes(saved).map((note) => `${note}.`)].join(" "));
    } catch (e) {
      setPublishError(messageOf(e));
    }
  };
  const publish = async () => {
    publishingNow.current = true;
    setPublishing(true);
    setPublishError(null);
    setNotice(null);
    try {
      const target = await currentCheckpointId(s.id);
      if (!target) throw new Error("Save a checkpoint first: publishing sends the session's latest checkpoint.");
      await call("publish_session_branch", { sessionId: s.id, targetCheckpointId: target, commitMessage: null, allowClobber: false });
      setNotice("Published.");
    } catch (e) {
      setPublishError(messageOf(e));
    } finally {
      publishingNow.current = false;
      setPublishing(false);
    }
  };

  // The row of tabs over a pane: the one pane of most layouts, or either
  // of the split's two.
  const paneTabs = (which: "pane" | "second") => (
    <div
      class={`tabs desktop-only ${which === "second" ? "second-tabs" : ""}`}
      role="tablist"
      aria-label={which === "second" ? "Second pane" : "Pane"}
      data-testid={which === "second" ? "second-pane-tabs" : "pane-tabs"}
    >
      {panes.map((p) => (
        <button
          role="tab"
          class={`tab ${layout[which] === p ? "active" : ""}`}
          aria-selected={layout[which] === p}
          onClick={() => changeLayout((l) => choosePane(l, which, p))}
        >
          {p[0].toUpperCase() + p.slice(1)}
        </button>
      ))}
    </div>
  );

  const paneView = (p: Pane) =>
    p === "changes" ? (
      <ChangesPane session={s} />
    ) : p === "timeline" ? (
      <TimelinePane session={s} />
    ) : p === "git" ? (
      <GitPane session={s} />
    ) : p === "base" ? (
      <BaseUpdatePane session={s} />
    ) : (
      <EnvironmentPane session={s} />
    );

  return (
    <div
      class={`session-view mode-${layout.mode} ${panesHidden && layout.mode !== "tabs" ? "panes-hidden" : ""} ${layout.swapped && tiling(layout.mode) ? "swapped" : ""}`}
      data-phone-tab={phoneTab}
      data-testid="session-view"
    >
      <header class="session-head">
        <StateDot state={state} />
        <RenameTitle session={s} />
        <span class="head-facts">
          {s.branch_name ? (
            <button class="chip mono chip-button" title="Branch: rename it, or switch to another" onClick={() => setPickingBranch(true)} data-testid="session-branch">
              ⎇ {s.branch_name}
            </button>
          ) : null}
          {s.base_branch ? (
            <button class="chip mono chip-button" title="Base: change it while the session has no commits of its own" onClick={() => setChangingBase(true)} data-testid="change-base">
              on {s.base_branch}
            </button>
          ) : null}
          <span class="chip">
            <AgentBadge type={kind} color={display.color} letter={display.display_letter} /> <span data-testid="session-agent-kind">{kind ?? "agent"}</span>
          </span>
          <span class="chip state-text">{stateLabel(state)}</span>
          <SessionPullRequestChip number={s.pr_number} state={s.pr_state} url={s.pr_url} />
        </span>
        <span class="head-actions">
          <Button onClick={() => void checkpointNow()} title="Save a checkpoint">
            Checkpoint
          </Button>
          <Button onClick={() => void publish()} disabled={publishing}>
            {publishing ? "Publishing…" : "Publish"}
          </Button>
          <SessionPullRequestActions session={s} />
          <ShareButton session={s} />
          {noAgent ? null : <ExcavatorButton session={s} />}
          {noAgent ? null : (
            <button class="icon-btn" onClick={toggleShell} title="A shell in the session's worktree" aria-label="Shell" aria-pressed={shellShown} data-testid="open-shell">
              ›_
            </button>
          )}
          {noAgent ? null : (
            <button class="icon-btn" onClick={() => setAddingAgent(true)} title="Another agent in a terminal of its own, beside the session's agent" aria-label="Add agent" data-testid="add-guest-agent">
              +
            </button>
          )}
          <SessionHeadActions session={s} readOnly={isReadOnlySession(s)} />
          <button class="icon-btn" onClick={() => setDeleting(true)} title="Delete the session" aria-label="Delete the session" data-testid="delete-session">
            ⌫
          </button>
          <span class="layout-modes desktop-only" role="radiogroup" aria-label="Layout">
            {layoutModes.map((m) => (
              <button
                class={`icon-btn ${layout.mode === m.mode ? "active" : ""}`}
                role="radio"
                aria-checked={layout.mode === m.mode}
                title={m.label}
                aria-label={m.label}
                data-testid={`layout-${m.mode}`}
                onClick={() => changeLayout({ mode: m.mode })}
              >
                {m.icon}
              </button>
            ))}
          </span>
          {layout.mode !== "tabs" ? (
            <button class="icon-btn desktop-only" onClick={togglePanes} title="Show or hide the panes" aria-label="Toggle panes">
              ◨
            </button>
          ) : null}
        </span>
      </header>
      <AgentRequestsNotice except={s.id} />
      <ErrorLine message={publishError} />
      <ErrorLine message={restoreError} />
      {restoreNoted.length ? (
        <div class="row" data-testid="restore-notes">
          <div class="grow">
            <Warnings warnings={restoreNoted} testid="restore-note" />
          </div>
          <Button kind="ghost" onClick={() => setRestoreNoted([])}>
            Dismiss
          </Button>
        </div>
      ) : null}
      <ExternalCommitsOffer sessionId={s.id} failed={publishError} retryLabel="publish" retry={publish} imported={setPublishError} />
      {notice ? <div class="ok-line">{notice}</div> : null}
      {deleting ? <DeleteSessionDialog session={s} onClose={() => setDeleting(false)} /> : null}
      {removing ? <DeleteSessionDialog session={s} keepBranch onClose={() => setRemoving(false)} /> : null}
      {changingBase ? <ChangeBaseDialog session={s} onClose={() => setChangingBase(false)} /> : null}
      {pickingBranch ? <BranchPickerDialog session={s} onClose={() => setPickingBranch(false)} /> : null}
      {addingAgent ? (
        <AddAgentDialog
          session={s}
          onClose={() => setAddingAgent(false)}
          onAdded={(row) => {
            guestAgents.heard(row);
            showGuest(row);
          }}
        />
      ) : null}
      <div class="phone-tabs tabs" role="tablist">
        {(["terminal", "changes", "timeline", "git", "base", "env"] as PhoneTab[]).map((t) => (
          <button role="tab" class={`tab ${phoneShown === t ? "active" : ""}`} aria-selected={phoneShown === t} onClick={() => {
              setPhoneTab(t);
              if (t !== "terminal") setPane(t);
            }}>
            {t[0].toUpperCase() + t.slice(1)}
          </button>
        ))}
      </div>
      <div class="session-body">
        <div class="session-centre">
          {quarantined ? (
            <QuarantinedSession session={s} onRemove={() => setRemoving(true)} />
          ) : isReadOnlySession(s) ? (
            <ReadOnlySession session={s} onDelete={() => setDeleting(true)} />
          ) : (
            <>
              {layout.shell || guestAgents.guests.length ? (
                <div class="tabs centre-tabs" role="tablist" aria-label="Terminals" data-testid="terminal-tabs">
                  <button role="tab" class={`tab ${agentShown ? "active" : ""}`} aria-selected={agentShown} onClick={() => showTerminal("agent")}>
                    Agent
                  </button>
                  {layout.shell ? (
                    <>
                      <button role="tab" class={`tab ${shellShown ? "active" : ""}`} aria-selected={shellShown} onClick={() => showTerminal("shell")}>
                        Shell
                      </button>
                      <button class="icon-btn small" onClick={() => void endShell()} title="End the shell" aria-label="End the shell" data-testid="end-shell">
                        ×
                      </button>
                    </>
                  ) : null}
                  {guestAgents.guests.map((g) => {
                    const label = labels.get(g.id) ?? g.agent_type;
                    const shown = shownGuest?.id === g.id;
                    return (
                      <Fragment key={g.id}>
                        <button role="tab" class={`tab ${shown ? "active" : ""}`} aria-selected={shown} onClick={() => showGuest(g)} data-testid="guest-agent-tab">
                          {label}
                        </button>
                        <button
                          class="icon-btn small"
                          onClick={() => void closeGuest(g)}
                          title={`Stop ${label} and remove it from the session`}
                          aria-label={`Close ${label}`}
                          data-testid="close-guest-agent"
                        >
                          ×
                        </button>
                      </Fragment>
                    );
                  })}
                </div>
              ) : null}
              <ErrorLine message={terminalError ?? guestAgents.error} />
              <div class={`centre-terminal ${agentShown ? "" : "behind"}`}>
                <LazyTerminal session={s} theme={terminalTheme} looks={props.looks.agent} />
              </div>
              {layout.shell ? (
                <div class={`centre-terminal ${shellShown ? "" : "behind"}`} data-testid="shell-terminal">
                  <LazyTerminal session={s} theme={terminalTheme} looks={props.looks.terminal} shell />
                </div>
              ) : null}
              {guestAgents.guests.map((g) => (
                <div key={g.id} class={`centre-terminal ${shownGuest?.id === g.id ? "" : "behind"}`} data-testid="guest-agent-terminal" data-terminal-id={g.pty_key}>
                  <LazyTerminal session={s} theme={terminalTheme} looks={props.looks.agent} guest={g} />
                </div>
              ))}
            </>
          )}
        </div>
        <aside class="session-panes">
          {paneTabs("pane")}
          <div class="pane-scroll">{paneView(pane)}</div>
          {layout.mode === "split" ? (
            <>
              {paneTabs("second")}
              <div class="pane-scroll second-pane" data-testid="second-pane">
                {paneView(layout.second)}
              </div>
            </>
          ) : null}
        </aside>
      </div>
      {props.looks.statusBar ? <LayoutStatusBar mode={layout.mode} /> : null}
    </div>
  );
}

export function ProjectView(props: { project: Project }) {
  const sessions = useStore((s) => s.sessions.filter((x) => x.project_id === props.project.id));
  const sessionsAvailable = useStore((s) => s.sessionsAvailable);
  const complete = useStore((s) => s.sessionsComplete);
  const [creating, setCreating] = useState(false);
  const [history, setHistory] = useState(false);
  const [deleted, setDeleted] = useState(false);
  const [promoting, setPromoting] = useState(false);
  const [releasing, setReleasing] = useState(false);
  return (
    <div class="project-view">
      <header class="project-head">
        <h1>{props.project.name}</h1>
        <span class="row">
          <Button onClick={() => setHistory(true)} testid="project-history">
            History
          </Button>
          <Button onClick={() => setDeleted(true)} testid="project-deleted-sessions">
            Deleted sessions
          </Button>
          {props.project.clone_url ? (
            <Button onClick={() => setPromoting(true)} testid="project-promote" title="Merge one of the project's branches into another and push it">
              Promote…
            </Button>
          ) : null}
          {props.project.clone_url ? (
            <Button onClick={() => setReleasing(true)} testid="project-release" title="Give a branch its new version, push it and tag it">
              Release…
            </Button>
          ) : null}
          <Button kind="primary" onClick={() => setCreating(true)} testid="new-session">
            New session
          </Button>
        </span>
      </header>
      <AgentRequestsNotice />
      {history ? (
        <Dialog title={`History of ${props.project.name}`} onClose={() => setHistory(false)} wide>
          <HistoryViewer repo={props.project.path} branch={null} />
        </Dialog>
      ) : null}
      <dl class="facts">
        <dt>Folder</dt>
        <dd class="mono">{props.project.path}</dd>
        {props.project.clone_url ? (
          <>
            <dt>Origin</dt>
            <dd class="mono">{props.project.clone_url}</dd>
          </>
        ) : null}
      </dl>
      {sessionsAvailable === false ? (
        <p class="muted">Sessions are not available in this build of the workspace.</p>
      ) : !complete ? (
        // Only part of the list is loaded: a count or "none" would be wrong.
        <p class="muted">
          {sessions.length} session(s) loaded so far; more are further down the list.{" "}
          <button class="link" onClick={() => void loadMoreSessions()} data-testid="project-more-sessions">
            Show more
          </button>
        </p>
      ) : sessions.length === 0 ? (
        <div class="empty">
          <p>No sessions yet. A session runs one agent in a worktree of its own, on a branch of its own.</p>
          <Button kind="primary" onClick={() => setCreating(true)}>
            Start the first session
          </Button>
        </div>
      ) : (
        <p class="muted">{sessions.length} session(s). Pick one on the left, or start another.</p>
      )}
      <CodeConsentSection projectId={props.project.id} />
      <ProjectPullRequests projectId={props.project.id} cloneUrl={props.project.clone_url} />
      <IssuesSection project={props.project} />
      <StoredFilesSection project={props.project} />
      <ProjectConfig project={props.project} />
      {creating ? <NewSessionDialog project={props.project} onClose={() => setCreating(false)} /> : null}
      {deleted ? <DeletedSessionsDialog project={props.project} onClose={() => setDeleted(false)} /> : null}
      {promoting ? <PromoteDialog project={props.project} onClose={() => setPromoting(false)} /> : null}
      {releasing ? <ReleaseDialog project={props.project} onClose={() => setReleasing(false)} /> : null}
    </div>
  );
}

type Json = Parameters<typeof ValueEditor>[0]["value"];
// Edited in forms of their own, not as raw values.
const formKeys = ["commands", "copy_patterns", "issue_tracker"];

// The project's shared configuration (.zorv/project.yaml), section by section.
function ProjectConfig(props: { project: Project }) {
  const [config, setConfig] = useState<Record<string, Json> | null>(null);
  // The configuration-branch commit the form's document was read at.
  const [revision, setRevision] = useState<string | null>(null);
  const [saved, setSaved] = useState("");
  const [open, setOpen] = useState(false);
  const [unavailable, setUnavailable] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const storedAccount = String(props.project.issue_tracker_token_id ?? "");
  const [account, setAccount] = useState(storedAccount);
  useEffect(() => setAccount(storedAccount), [storedAccount]);
  // The project the form shows now: an answer about another one never
  // lands in it (its document saved under this one would replace this
  // project's configuration).
  const shown = useRef(props.project.id);
  shown.current = props.project.id;
  useEffect(() => {
    if (!open) return;
    let live = true;
    setConfig(null);
    setError(null);
    setDone(false);
    readProjectConfig<Record<string, Json>>(props.project.id)
      .then((read) => {
        if (!live) return;
        const value = read.config ?? {};
        setConfig(value);
        setRevision(read.revision);
        setSaved(JSON.stringify(value));
      })
      .catch((e) => live && (isUnavailable(e) ? setUnavailable(true) : setError(messageOf(e))));
    return () => {
      live = false;
    };
  }, [open, props.project.id]);
  const save = async () => {
    const asked = props.project.id;
    setBusy(true);
    setError(null);
    setDone(false);
    try {
      await saveProjectConfig(asked, config, revision);
      if (account !== storedAccount) await call("set_issue_tracker_token", { projectId: asked, tokenId: account || null });
      void refreshProjects();
      if (shown.current !== asked) return;
      // The save can have joined edits someone else pushed: the form shows
      // what was written, so that the next save does not take them back.
      const written = await readProjectConfig<Record<string, Json>>(asked);
      if (shown.current !== asked) return;
      const value = written.config ?? config;
      setConfig(value);
      setRevision(written.revision);
      setSaved(JSON.stringify(value));
      setDone(true);
    } catch (e) {
      if (shown.current === asked) setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="project-config">
      <button class="link" onClick={() => setOpen((o) => !o)} aria-expanded={open}>
        {open ? "▾" : "▸"} Project configuration (.zorv/project.yaml)
      </button>
      {open ? (
        unavailable ? (
          <Unavailable feature="The project's configuration" />
        ) : config ? (
          <div class="stack">
            {Object.keys(config).length === 0 ? <p class="muted">The project has no shared configuration yet.</p> : null}
            {Object.entries(config)
              .filter(([k]) => !formKeys.includes(k))
              .map(([k, v]) => (
                <ValueEditor name={k} path={`project.${k}`} value={v} onChange={(nv) => setConfig({ ...config, [k]: nv })} />
              ))}
            <CommandsForm commands={(config.commands as unknown as ConfigCommand[]) ?? []} onChange={(c) => setConfig({ ...config, commands: c as unknown as Json })} />
            <CopyPatternsForm projectId={props.project.id} patterns={(config.copy_patterns as unknown as CopyPattern[]) ?? []} onChange={(p) => setConfig({ ...config, copy_patterns: p as unknown as Json })} />
            <TrackerForm
              project={props.project}
              tracker={(config.issue_tracker as unknown as Tracker) ?? null}
              onChange={(t) => {
                const next = { ...config };
                if (t) next.issue_tracker = t as unknown as Json;
                else delete next.issue_tracker;
                setConfig(next);
              }}
              account={account}
              onAccount={setAccount}
              saved={JSON.stringify(config) === saved && account === storedAccount && !!config.issue_tracker}
            />
            <ErrorLine message={error} />
            {done && JSON.stringify(config) === saved && account === storedAccount ? <p class="ok">Saved; committed to the project's configuration branch.</p> : null}
            <div class="row end">
              <Button kind="primary" disabled={busy || (JSON.stringify(config) === saved && account === storedAccount)} onClick={() => void save()}>
                {busy ? "Saving…" : "Save configuration"}
              </Button>
            </div>
          </div>
        ) : error ? (
          <ErrorLine message={error} />
        ) : (
          <Spinner />
        )
      ) : null}
    </section>
  );
}

// The session: one line of what it is and what matters now, the agent's
// terminal filling the centre, and the session's work in panes on the right
// (tabs on a phone).
import { useEffect, useState } from "preact/hooks";
import { call } from "./client";
import { ChangesPane, GitPane, TimelinePane } from "./panes";
import { isUnavailable, messageOf, refreshSessions, useStore, type Project, type Session } from "./store";
import type { TerminalLooks } from "./terminal";
import { NewSessionDialog } from "./tree";
import { AgentBadge, Button, ErrorLine, StateDot, stateLabel } from "./ui";

type Pane = "changes" | "timeline" | "git";
type PhoneTab = "terminal" | Pane;

function RenameTitle(props: { session: Session }) {
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState("");
  const [error, setError] = useState<string | null>(null);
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
          autoFocus
          onInput={(e) => setValue((e.target as HTMLInputElement).value)}
          onBlur={() => void save()}
          onKeyDown={(e) => {
            if (e.key === "Enter") void save();
            if (e.key === "Escape") setEditing(false);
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

type TerminalModule = typeof import("./terminal");
let terminalModule: Promise<TerminalModule> | null = null;

// The terminal's code arrives on first use and stays.
function LazyTerminal(props: { session: Session; theme: string; looks: TerminalLooks }) {
  const [mod, setMod] = useState<TerminalModule | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    terminalModule ??= import("./terminal");
    terminalModule.then(setMod).catch((e) => {
      terminalModule = null;
      setError(`The terminal could not be loaded: ${messageOf(e)}`);
    });
  }, []);
  if (error) return <ErrorLine message={error} />;
  if (!mod) return <div class="terminal-wrap" />;
  return <mod.SessionTerminal {...props} />;
}

export function SessionView(props: { session: Session; looks: TerminalLooks }) {
  const s = props.session;
  const state = useStore((st) => st.agentStates[s.id] ?? "unknown");
  const theme = useStore((st) => st.theme);
  const display = useStore((st) => st.agentDisplay[s.agent_type ?? ""] ?? {});
  const [pane, setPane] = useState<Pane>("changes");
  const [panesHidden, setPanesHidden] = useState(false);
  const [phoneTab, setPhoneTab] = useState<PhoneTab>("terminal");
  const [publishError, setPublishError] = useState<string | null>(null);
  const [publishing, setPublishing] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);

  useEffect(() => {
    setPublishError(null);
    setNotice(null);
  }, [s.id]);

  const checkpointNow = async () => {
    setPublishError(null);
    try {
      await call("create_session_checkpoint", { sessionId: s.id, title: `Checkpoint ${new Date().toLocaleTimeString()}` });
      setNotice("Checkpoint saved.");
    } catch (e) {
      setPublishError(messageOf(e));
    }
  };
  const publish = async () => {
    setPublishing(true);
    setPublishError(null);
    setNotice(null);
    try {
      const list = await call<{ id: string; created_at: string }[]>("list_session_checkpoints", { sessionId: s.id, limit: 1 });
      const latest = [...(list ?? [])].sort((a, b) => (a.created_at < b.created_at ? 1 : -1))[0];
      if (!latest) throw new Error("Save a checkpoint first: publishing sends the session's latest checkpoint.");
      await call("publish_session_branch", { sessionId: s.id, targetCheckpointId: latest.id, commitMessage: null, allowClobber: false });
      setNotice("Published.");
    } catch (e) {
      setPublishError(messageOf(e));
    } finally {
      setPublishing(false);
    }
  };

  const paneView = (p: Pane) =>
    p === "changes" ? <ChangesPane session={s} /> : p === "timeline" ? <TimelinePane session={s} /> : <GitPane session={s} />;

  return (
    <div class={`session-view ${panesHidden ? "panes-hidden" : ""}`} data-phone-tab={phoneTab}>
      <header class="session-head">
        <StateDot state={state} />
        <RenameTitle session={s} />
        <span class="head-facts">
          {s.branch_name ? <span class="chip mono" title="Branch">⎇ {s.branch_name}</span> : null}
          {s.base_branch ? <span class="chip mono" title="Base">on {s.base_branch}</span> : null}
          <span class="chip">
            <AgentBadge type={s.agent_type} color={display.color} letter={display.display_letter} /> {s.agent_type ?? "agent"}
          </span>
          <span class="chip state-text">{stateLabel(state)}</span>
        </span>
        <span class="head-actions">
          <Button onClick={() => void checkpointNow()} title="Save a checkpoint (Ctrl+S)">
            Checkpoint
          </Button>
          <Button onClick={() => void publish()} disabled={publishing}>
            {publishing ? "Publishing…" : "Publish"}
          </Button>
          <button class="icon-btn" onClick={() => setPanesHidden((h) => !h)} title="Show or hide the panes (Ctrl+\)" aria-label="Toggle panes">
            ◨
          </button>
        </span>
      </header>
      <ErrorLine message={publishError} />
      {notice ? <div class="ok-line">{notice}</div> : null}
      <div class="phone-tabs tabs" role="tablist">
        {(["terminal", "changes", "timeline", "git"] as PhoneTab[]).map((t) => (
          <button role="tab" class={`tab ${phoneTab === t ? "active" : ""}`} aria-selected={phoneTab === t} onClick={() => setPhoneTab(t)}>
            {t[0].toUpperCase() + t.slice(1)}
          </button>
        ))}
      </div>
      <div class="session-body">
        <div class="session-centre">
          <LazyTerminal session={s} theme={theme} looks={props.looks} />
        </div>
        <aside class="session-panes">
          <div class="tabs desktop-only" role="tablist">
            {(["changes", "timeline", "git"] as Pane[]).map((p) => (
              <button role="tab" class={`tab ${pane === p ? "active" : ""}`} aria-selected={pane === p} onClick={() => setPane(p)}>
                {p[0].toUpperCase() + p.slice(1)}
              </button>
            ))}
          </div>
          <div class="pane-scroll">{paneView(phoneTab !== "terminal" ? phoneTab : pane)}</div>
        </aside>
      </div>
    </div>
  );
}

export function ProjectView(props: { project: Project }) {
  const sessions = useStore((s) => s.sessions.filter((x) => x.project_id === props.project.id));
  const sessionsAvailable = useStore((s) => s.sessionsAvailable);
  const [creating, setCreating] = useState(false);
  return (
    <div class="project-view">
      <header class="project-head">
        <h1>{props.project.name}</h1>
        <Button kind="primary" onClick={() => setCreating(true)} testid="new-session">
          New session
        </Button>
      </header>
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
      {creating ? <NewSessionDialog project={props.project} onClose={() => setCreating(false)} /> : null}
    </div>
  );
}

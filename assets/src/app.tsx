// The window: top bar, workspace tree on the left, the open session (or
// project, or settings) in the centre. Banners tell when the connection is
// lost or another client took over.
import { FolderFacts, MigrationFacts } from "./first_start";
import { useEffect, useMemo, useState } from "preact/hooks";
import { onConnectionState, reconnect, resyncedEvent, type ConnectionState } from "./client";
import { AddProjectDialog } from "./add_project";
import { ReconnectBanner } from "./accounts";
import { DeletionWarnings } from "./deletion_warnings";
import { NetworkStatus } from "./network_status";
import { AboutDialog, FeedbackDialog, UpdateNotice } from "./app_notices";
import { SignInLinkNotice } from "./sign_in_link_notice";
import { McpServerNotice } from "./mcp_server_notice";
import { FileSyncKeptNotices } from "./file_sync_notices";
import { ConfigSyncNotices } from "./config_sync_notices";
import { IssueClaimNotices } from "./issues";
import { Palette, type PaletteAction } from "./palette";
import { ProjectView, SessionView, type SessionLooks } from "./session";
import { maxWindowGap, SettingsView } from "./settings";
import { getState, loadMoreSessions, messageOf, newestOnly, openSession, refreshAll, setState, setTheme, startEventFeed, useStore, type Session } from "./store";
import { Button, ErrorLine } from "./ui";
import type { TerminalLooks } from "./terminal";
import { GuestSessionView, JoinDialog, type JoinedSession, useShareLinks } from "./sharing";
import { NewSessionDialog } from "./tree";
import { WorkspaceTree } from "./tree";
import { call, subscribe } from "./client";
import { startSignIn } from "./auth_session";
import { chordShortcut, focusTreeKey, isChord, leaveTerminalKey, nextWaitingKey, shortcutLabel, zoomInKey, zoomOutKey, zoomResetKey } from "./keys";
import { resetZoom, restoreZoom, stepZoom, zoomAvailable } from "./ui_zoom";
import { jumpToChange } from "./change_jumps";
import { followSavedTheme } from "./extensions";
import { OpenRecordingDialog } from "./recording_files";

function useConnection() {
  const [state, setConn] = useState<ConnectionState>("connecting");
  useEffect(() => onConnectionState(setConn), []);
  return state;
}

// The diff views' font from the settings, as the page's CSS variables; a
// font that names no family keeps the code font.
function applyDiffFont(font: unknown) {
  const f = typeof font === "object" && font ? (font as Record<string, unknown>) : {};
  const root = document.documentElement.style;
  const set = (name: string, value: string | null) => (value ? root.setProperty(name, value) : root.removeProperty(name));
  const size = Number(f.font_size);
  const weight = Number(f.font_weight);
  const line = Number(f.line_height);
  const family = typeof f.font === "string" ? f.font.trim() : "";
  set("--diff-font", family ? `${JSON.stringify(family)}, var(--mono)` : null);
  set("--diff-font-size", size > 0 && size <= 72 ? `${size}px` : null);
  set("--diff-font-weight", weight >= 100 && weight <= 900 ? String(Math.round(weight / 100) * 100) : null);
  set("--diff-line-height", line > 0 && line <= 4 ? String(line) : null);
}

// The gap between the panes of a session's tiling and sliding layouts, as
// the page's CSS variable: the styles' own 2 px while the settings set none,
// at most what Settings offer, so that a slip of the finger leaves the
// panes their room.
function applyWindowGap(gap: unknown) {
  const root = document.documentElement.style;
  const n = Number(gap);
  if (gap == null || gap === "" || !Number.isFinite(n) || n < 0) root.removeProperty("--window-gap");
  else root.setProperty("--window-gap", `${Math.min(Math.round(n), maxWindowGap)}px`);
}

// The session view's looks from the settings, read again when they are
// saved (and after the page may have missed that); the diff views' font and
// the layouts' gap go with them.
function useSessionLooks(): SessionLooks {
  const [looks, setLooks] = useState<SessionLooks>({ agent: {}, terminal: {}, statusBar: true });
  useEffect(() => {
    // Only the newest read is shown: answers may come back out of order.
    const answer = newestOnly();
    const read = (current = answer()) =>
      call<Record<string, any>>("get_portable_config")
        .then((c) => {
          if (!current()) return;
          const a = c?.appearance ?? {};
          const text = (v: unknown) => (typeof v === "string" && v.trim() ? v : undefined);
          // Each kind of terminal has a font group of its own; the plain
          // monospace font stands in where the group names none.
          const fontOf = (group: unknown): TerminalLooks => {
            const t = typeof group === "object" && group ? (group as Record<string, unknown>) : {};
            return {
              fontFamily: text(t.font) ?? text(a.mono_font),
              fontSize: Number(t.font_size) || Number(a.code_font_size) || undefined,
              lineHeight: Number(t.line_height) || undefined,
              fontWeight: Number(t.font_weight) || undefined,
            };
          };
          applyDiffFont(a.diff_font);
          applyWindowGap(a.window_gap);
          setLooks({ agent: fontOf(a.agent_font), terminal: fontOf(a.terminal_font), statusBar: a.wm_status_bar !== false });
        })
        .catch(() => {});
    void read();
    return subscribe((event) => {
      if (event === "settings:portable_config_updated" || event === resyncedEvent) void read();
    });
  }, []);
  return looks;
}

interface AgentPreset {
  id: string;
  name: string;
  command: string;
  available: boolean;
}

// How each known agent CLI is installed, for a machine that lacks it.
const installHints: Record<string, string> = {
  "claude-code": "npm install -g @anthropic-ai/claude-code",
  codex: "npm install -g @openai/codex",
  opencode: "npm install -g opencode-ai",
  "gemini-cli": "npm install -g @google/gemini-cli",
};

// An agent CLI this machine lacks on its PATH: how to install it, or the
// program the user points at, which becomes the agent's configuration.
function MissingAgent(props: { agent: AgentPreset; onAdded: () => void }) {
  const a = props.agent;
  const [pointing, setPointing] = useState(false);
  const [program, setProgram] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const use = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const found = await call<{ found: boolean }>("check_agent_program", { program: program.trim() });
      if (!found?.found) throw new Error(`${program.trim()} is not a program on this machine.`);
      await call("create_agent_config", { config: { name: a.name, agent_type: a.id, executable_path: program.trim() } });
      props.onAdded();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <span class="small agent-missing" data-testid="agent-missing">
      <span class="muted">not on the PATH. </span>
      {installHints[a.id] ? (
        <>
          Install it with <code>{installHints[a.id]}</code>, or{" "}
        </>
      ) : null}
      <button class="link small" onClick={() => setPointing(true)} data-testid="point-at-agent">
        point at the program
      </button>
      {pointing ? (
        <form class="row" onSubmit={use}>
          <input name={`agent-program-${a.id}`} class="mono" placeholder={`/path/to/${a.command}`} value={program} onInput={(e) => setProgram((e.target as HTMLInputElement).value)} />
          <Button type="submit" disabled={busy || !program.trim()} testid="use-agent-program">
            Use it
          </Button>
        </form>
      ) : null}
      <ErrorLine message={error} />
    </span>
  );
}

// What the first start needs to know: which agent CLIs this machine has.
function MachineFacts() {
  const [agents, setAgents] = useState<AgentPreset[] | null>(null);
  const [configured, setConfigured] = useState<string[]>([]);
  const load = () => {
    call<AgentPreset[]>("get_available_agents").then(setAgents).catch(() => setAgents(null));
    call<{ agent_type: string }[]>("list_agent_configs")
      .then((list) => setConfigured((list ?? []).map((c) => c.agent_type)))
      .catch(() => {});
  };
  useEffect(load, []);
  if (!agents) return null;
  return (
    <section class="machine">
      <h2>Agent CLIs on the workspace's machine</h2>
      <ul class="machine-list">
        {agents.map((a) => {
          const ready = a.available || configured.includes(a.id);
          return (
            <li class={ready ? "found" : "missing"}>
              <span class="mark" aria-hidden="true">{ready ? "✓" : "–"}</span>
              <span>{a.name}</span>
              {a.available ? (
                <span class="mono small muted">{a.command}</span>
              ) : configured.includes(a.id) ? (
                <span class="small muted">configured under Settings → Agents</span>
              ) : (
                <MissingAgent agent={a} onAdded={load} />
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

// The sessions waiting for the user, in the tree's order; the one after the
// open session comes first, so the chord walks through all of them.
function nextWaitingSession(): string | null {
  const { projects, sessions, agentStates, selectedSession } = getState();
  const ordered = projects.flatMap((p) => sessions.filter((s) => s.project_id === p.id));
  const waiting = ordered.filter((s) => agentStates[s.id] === "waiting").map((s) => s.id);
  if (waiting.length === 0) return null;
  const at = ordered.findIndex((s) => s.id === selectedSession);
  const after = ordered.slice(at + 1).find((s) => waiting.includes(s.id));
  return after?.id ?? waiting[0];
}

// The keyboard to the workspace tree: the open row, else the first one.
function focusTree() {
  const rows = document.querySelectorAll<HTMLElement>(".sidebar [data-row]");
  const open = document.querySelector<HTMLElement>(".sidebar [data-row].selected");
  (open ?? rows[0])?.focus();
}

// The palette's row that opens a session.
function openSessionAction(s: Session): PaletteAction {
  const p = getState().projects.find((x) => x.id === s.project_id);
  return { id: `open-${s.id}`, label: `Open ${s.title || s.branch_name || s.id.slice(0, 8)}`, hint: p?.name, run: () => openSession(s.id) };
}

// The most sessions a search in the palette shows from the core.
const searchLimit = 50;

export function App() {
  const connection = useConnection();
  const view = useStore((s) => s.view);
  const sessions = useStore((s) => s.sessions);
  const sessionsComplete = useStore((s) => s.sessionsComplete);
  const projects = useStore((s) => s.projects);
  const selectedSession = useStore((s) => s.selectedSession);
  const selectedProject = useStore((s) => s.selectedProject);
  const states = useStore((s) => s.agentStates);
  const theme = useStore((s) => s.theme);
  const keys = useStore((s) => s.keys);
  const [adding, setAdding] = useState<false | "clone" | "import" | "create">(false);
  const [palette, setPalette] = useState(false);
  const [joining, setJoining] = useState(false);
  const [joined, setJoined] = useState<JoinedSession | null>(null);
  // Why the join shown before the current one could not be left.
  const [joinError, setJoinError] = useState<string | null>(null);
  const [joinLink, setJoinLink] = useState("");
  useShareLinks((link) => {
    setJoinLink(link);
    setJoining(true);
  });
  const [newSession, setNewSession] = useState(false);
  const [treeOpen, setTreeOpen] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  // The core let the page through its start-up gate: its servers have started.
  const [startedUp, setStartedUp] = useState(false);
  const [about, setAbout] = useState(false);
  const [feedback, setFeedback] = useState(false);
  const [recording, setRecording] = useState(false);
  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(null), 3000);
    return () => clearTimeout(t);
  }, [notice]);
  const goToWaiting = () => {
    const next = nextWaitingSession();
    if (!next) {
      setNotice("No session is waiting for you.");
      return;
    }
    setNotice(null);
    openSession(next);
  };
  const toTree = () => {
    setState({ view: "workspace" });
    // On a phone the tree is a drawer: it opens first.
    if (window.matchMedia("(max-width: 720px)").matches) setTreeOpen(true);
    // After the tree is drawn (it may just have opened, on a phone).
    requestAnimationFrame(focusTree);
  };
  const looks = useSessionLooks();
  // A zoom the shell refused is told for a moment; the factor stays.
  const zoom = (run: () => Promise<number>) => void run().catch((e: unknown) => setNotice(`The zoom was not changed: ${messageOf(e)}`));

  useEffect(() => {
    startEventFeed();
    refreshAll();
    // A page drawn while the core still starts (its database, its sessions)
    // loads again once start-up has finished, however long that takes: each
    // wait ends after a while, and one that ran out is waited again.
    const waitForStartup = (): void => {
      call("wait_for_startup_ready").then(() => {
        refreshAll();
        setStartedUp(true);
      }, (e: unknown) => {
        if (e instanceof Error && e.message.includes("did not finish in time")) waitForStartup();
      });
    };
    waitForStartup();
    startSignIn();
    // The zoom kept from the last time; a shell that cannot apply it leaves
    // the normal size.
    restoreZoom().catch(() => {});
    return followSavedTheme();
  }, []);
  useEffect(() => {
    if (connection === "open") refreshAll();
  }, [connection]);
  // The desktop's own menu bar.
  useEffect(
    () =>
      subscribe((event) => {
        if (event === "menu:settings") setState({ view: "settings" });
        else if (event === "menu:import-folder") setAdding("import");
        else if (event === "menu:clone-repository") setAdding("clone");
        else if (event === "menu:about") setAbout(true);
        else if (event === "menu:feedback") setFeedback(true);
        else if (event === "menu:open-recording") setRecording(true);
      }),
    [],
  );

  const waiting = sessions.filter((s) => states[s.id] === "waiting").length;
  useEffect(() => {
    document.title = waiting > 0 ? `(${waiting}) Quaverlin` : "Quaverlin";
  }, [waiting]);

  const session = sessions.find((s) => s.id === selectedSession) ?? null;
  const project = projects.find((p) => p.id === selectedProject) ?? null;

  const actions = useMemo<PaletteAction[]>(() => {
    const list: PaletteAction[] = [
      { id: "add", label: "Add a project", hint: "clone, import or create", run: () => setAdding("clone") },
      { id: "settings", label: "Open settings", shortcut: chordShortcut("settings", keys), run: () => setState({ view: "settings" }) },
      { id: "workspace", label: "Show the workspace", run: () => setState({ view: "workspace" }) },
      { id: "theme", label: `Switch to ${theme === "dark" ? "light" : "dark"} theme`, run: () => setTheme(theme === "dark" ? "light" : "dark") },
      { id: "refresh", label: "Reload projects and sessions", run: refreshAll },
    ];
    if (project) list.push({ id: "new-session", label: `New session in ${project.name}`, shortcut: chordShortcut("new_session", keys), run: () => setNewSession(true) });
    for (const s of sessions) list.push(openSessionAction(s));
    if (!sessionsComplete) list.push({ id: "more-sessions", label: "Load more sessions", hint: "the list's next page", run: () => void loadMoreSessions() });
    for (const p of projects) list.push({ id: `project-${p.id}`, label: `Go to project ${p.name}`, run: () => setState({ selectedProject: p.id, selectedSession: null, view: "workspace" }) });
    list.push({ id: "next-waiting", label: "Go to the next session waiting for you", shortcut: chordShortcut("next_waiting", keys), run: () => goToWaiting() });
    list.push({ id: "focus-tree", label: "Focus the workspace tree", shortcut: chordShortcut("focus_tree", keys), run: () => toTree() });
    if (zoomAvailable()) {
      list.push({ id: "zoom-in", label: "Zoom in", shortcut: chordShortcut("zoom_in", keys), run: () => zoom(() => stepZoom(1)) });
      list.push({ id: "zoom-out", label: "Zoom out", shortcut: chordShortcut("zoom_out", keys), run: () => zoom(() => stepZoom(-1)) });
      list.push({ id: "zoom-reset", label: "Reset the zoom", hint: "the normal size", shortcut: chordShortcut("zoom_reset", keys), run: () => zoom(resetZoom) });
    }
    if (session) {
      list.push({ id: "checkpoint", label: "Save a checkpoint", hint: session.title ?? undefined, shortcut: chordShortcut("new_checkpoint", keys), run: () => window.dispatchEvent(new CustomEvent("quaverlin:checkpoint")) });
      list.push({ id: "leave-terminal", label: "Leave the terminal", hint: "to the session's head", shortcut: leaveTerminalKey, run: () => document.querySelector<HTMLElement>(".session-title")?.focus() });
      list.push({ id: "layout", label: "Switch the session to its next layout", shortcut: chordShortcut("wm_cycle_layout", keys), run: () => window.dispatchEvent(new CustomEvent("quaverlin:cycle-layout")) });
      list.push({ id: "panes", label: "Show or hide the session's panes", run: () => window.dispatchEvent(new CustomEvent("quaverlin:toggle-panes")) });
      list.push({ id: "swap", label: "Trade the places of the terminal and the panes", hint: "side by side, stacked, split", shortcut: chordShortcut("wm_swap_master", keys), run: () => window.dispatchEvent(new CustomEvent("quaverlin:swap-master")) });
      list.push({ id: "integrate", label: "Merge or open a pull request, as the session stands", hint: "asks first", shortcut: chordShortcut("git_integrate", keys), run: () => window.dispatchEvent(new CustomEvent("quaverlin:integrate")) });
      list.push({ id: "publish", label: "Publish the session's latest checkpoint", hint: "push its branch", shortcut: chordShortcut("git_push", keys), run: () => window.dispatchEvent(new CustomEvent("quaverlin:publish")) });
      list.push({ id: "update-base", label: "Update the session from its base", hint: "the Base pane", shortcut: chordShortcut("git_update", keys), run: () => window.dispatchEvent(new CustomEvent("quaverlin:update-base")) });
      list.push({ id: "shell", label: "Open a shell in the session's worktree", hint: "or go between it and the agent", shortcut: chordShortcut("wm_new_shell", keys), run: () => window.dispatchEvent(new CustomEvent("quaverlin:shell")) });
      list.push({ id: "focus-next", label: "Move the keyboard to the session's next view", hint: "the terminal, a pane", shortcut: chordShortcut("wm_focus_next", keys), run: () => window.dispatchEvent(new CustomEvent("quaverlin:focus-window", { detail: 1 })) });
      list.push({ id: "next-change", label: "Go to the next change of the diff", shortcut: keys.next_change, run: () => void jumpToChange(1) });
      list.push({ id: "previous-change", label: "Go to the previous change of the diff", shortcut: keys.prev_change, run: () => void jumpToChange(-1) });
    }
    return list;
  }, [sessions, sessionsComplete, projects, project, session, theme, keys]);
  // While pages of the list are not loaded, the palette asks the core for the
  // sessions whose title, branch or id holds what the user typed.
  const searchSessions = useMemo(
    () => (sessionsComplete ? undefined : async (query: string) => ((await call<Session[]>("list_sessions", { query, limit: searchLimit })) ?? []).map(openSessionAction)),
    [sessionsComplete, projects],
  );

  // Whether a key goes into a field the user types in.
  const editing = (target: EventTarget | null) => {
    const el = target as HTMLElement | null;
    return !!el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName ?? ""));
  };
  // Window-wide shortcuts, from the keybinding settings where they name one.
  // They are heard before the terminal (capture phase) and kept from it, in
  // the order of the chords in keys.ts (an earlier one takes a key shared).
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const keys = getState().keys;
      const inTerminal = !!(e.target as Element | null)?.closest?.(".xterm");
      // Outside the terminal the modifier alone works too (Ctrl+P would
      // otherwise print the page).
      const plainMod = !inTerminal && (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey;
      const take = (run: () => void) => {
        e.preventDefault();
        e.stopPropagation();
        run();
      };
      // Keys that act on the open session.
      const inSession = () => !!getState().selectedSession && getState().view === "workspace";
      const sessionEvent = (name: string, detail?: number) => take(() => window.dispatchEvent(new CustomEvent(name, { detail })));
      const hit = (key: string | undefined) => !!key && (isChord(e, key, keys) || (plainMod && e.key.toLowerCase() === key.toLowerCase()));
      if (hit("p")) take(() => setPalette(true));
      else if (hit(",")) take(() => setState({ view: "settings" }));
      else if (hit(keys.new_session)) take(() => getState().selectedProject && setNewSession(true));
      else if (hit(keys.new_checkpoint) && getState().selectedSession && getState().view === "workspace") {
        take(() => window.dispatchEvent(new CustomEvent("quaverlin:checkpoint")));
      } else if (hit(keys.wm_cycle_layout)) take(() => window.dispatchEvent(new CustomEvent("quaverlin:cycle-layout")));
      else if (hit(keys.wm_new_shell) && inSession()) sessionEvent("quaverlin:shell");
      else if (isChord(e, keys.wm_swap_master, keys) && inSession()) sessionEvent("quaverlin:swap-master");
      else if (isChord(e, keys.git_integrate, keys) && inSession()) sessionEvent("quaverlin:integrate");
      else if (isChord(e, keys.git_update, keys) && inSession()) sessionEvent("quaverlin:update-base");
      else if (isChord(e, keys.git_push, keys) && inSession()) sessionEvent("quaverlin:publish");
      else if (hit(keys.wm_focus_prev) || hit(keys.wm_focus_next)) sessionEvent("quaverlin:focus-window", hit(keys.wm_focus_next) ? 1 : -1);
      else if (isChord(e, keys.wm_scroll_left, keys) || isChord(e, keys.wm_scroll_right, keys)) {
        // Only the sliding layout moves between its views: elsewhere the
        // keys stay the page's.
        const step = isChord(e, keys.wm_scroll_right, keys) ? 1 : -1;
        if (!window.dispatchEvent(new CustomEvent("quaverlin:slide", { cancelable: true, detail: step }))) {
          e.preventDefault();
          e.stopPropagation();
        }
      }
      else if (hit(nextWaitingKey)) take(() => goToWaiting());
      else if (!inTerminal && !editing(e.target) && !e.ctrlKey && !e.metaKey && !e.altKey && (e.key === keys.prev_change || e.key === keys.next_change)) {
        // Pressed alone, outside the terminal and any field: a diff on
        // screen goes to its next or previous change.
        if (jumpToChange(e.key === keys.next_change ? 1 : -1)) take(() => {});
      }
      else if (hit(focusTreeKey)) take(() => toTree());
      // The desktop's zoom; a browser keeps these keys for its own.
      else if (zoomAvailable() && (hit(zoomInKey) || (plainMod && e.key === "+"))) take(() => zoom(() => stepZoom(1)));
      else if (zoomAvailable() && hit(zoomOutKey)) take(() => zoom(() => stepZoom(-1)));
      else if (zoomAvailable() && hit(zoomResetKey)) take(() => zoom(resetZoom));
      else if (inTerminal && e.key === leaveTerminalKey && !e.ctrlKey && !e.altKey && !e.metaKey) {
        // Out of the terminal to the session's head, from where Tab goes on.
        take(() => document.querySelector<HTMLElement>(".session-title")?.focus());
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  return (
    <div class={`app ${treeOpen ? "tree-open" : ""}`}>
      <header class="topbar">
        <button class="icon-btn phone-only" aria-label="Workspace" onClick={() => setTreeOpen((o) => !o)}>
          ☰
        </button>
        <span class="brand" onClick={() => setState({ view: "workspace" })}>
          <img src="favicon.svg" alt="" width={18} height={18} /> Quaverlin
        </span>
        <button class="search" onClick={() => setPalette(true)} data-testid="palette-open" aria-label="Search or run a command">
          <span class="search-text">Search or run a command</span>
          <kbd class="desktop-only">{shortcutLabel("p", keys)}</kbd>
          <span class="phone-only" aria-hidden="true">⌕</span>
        </button>
        <NetworkStatus />
        <ConfigSyncNotices />
        <span class={`conn conn-${connection}`} title="Connection to the workspace">
          <span class="conn-dot" /> {connection === "open"
            ? "Connected"
            : connection === "connecting"
              ? "Connecting…"
              : connection === "displaced"
                ? "Taken over"
                : connection === "refused"
                  ? "Reload needed"
                  : "Offline"}
        </span>
        <button class="icon-btn" aria-label={`Switch to ${theme === "dark" ? "light" : "dark"} theme`} title="Theme" onClick={() => setTheme(theme === "dark" ? "light" : "dark")}>
          {theme === "dark" ? "☾" : "☀"}
        </button>
        <button class="icon-btn" aria-label="Join a shared session" title="Join a shared session" onClick={() => setJoining(true)} data-testid="join-open">
          ⇆
        </button>
        <button class={`icon-btn ${view === "settings" ? "active" : ""}`} aria-label="Settings" title={`Settings (${shortcutLabel(",", keys)})`} onClick={() => setState({ view: view === "settings" ? "workspace" : "settings" })} data-testid="open-settings">
          ⚙
        </button>
      </header>
      <IssueClaimNotices />
      <FileSyncKeptNotices />
      <UpdateNotice />
      <SignInLinkNotice />
      <McpServerNotice startedUp={startedUp} />
      <DeletionWarnings />
      {notice ? (
        <div class="notice" role="status" data-testid="notice">
          {notice}
        </div>
      ) : null}
      {connection === "displaced" ? (
        <div class="banner warn" role="alert">
          Another client has taken over this workspace. This page no longer follows it.{" "}
          <button class="link" onClick={reconnect}>
            Take it back
          </button>
        </div>
      ) : connection === "refused" ? (
        <div class="banner warn" role="alert">
          The workspace restarted since this page was loaded.{" "}
          <button class="link" onClick={() => location.reload()}>
            Reload the page
          </button>
        </div>
      ) : connection === "closed" ? (
        <div class="banner" role="status">
          The connection to the workspace was lost; reconnecting…
        </div>
      ) : null}
      <ReconnectBanner />
      <div class="main">
        <div class="sidebar" onClick={(e) => (e.target as HTMLElement).closest(".tree-row") && setTreeOpen(false)}>
          <WorkspaceTree onAddProject={(tab) => setAdding(tab ?? "clone")} />
        </div>
        <main class="centre">
          {joined ? (
            <GuestSessionView key={joined.local_id} joined={joined} error={joinError} onLeave={() => setJoined(null)} />
          ) : view === "settings" ? (
            <SettingsView />
          ) : session ? (
            // Each session's and each project's view is its own: a dialog,
            // an armed confirmation or a form of the one left never shows
            // under the next (the terminal starts anew for each id anyway).
            <SessionView key={session.id} session={session} looks={looks} />
          ) : project ? (
            <ProjectView key={project.id} project={project} />
          ) : (
            <div class="welcome">
              <h1>Welcome</h1>
              {projects.length === 0 ? (
                <>
                  <p class="muted">Add a project to begin. Each session of a project runs one agent in a worktree of its own.</p>
                  <div class="ways">
                    <button class="way" onClick={() => setAdding("clone")}>
                      <strong>Clone</strong>
                      <span>a repository by its URL, with progress</span>
                    </button>
                    <button class="way" onClick={() => setAdding("import")}>
                      <strong>Import</strong>
                      <span>a folder that already holds a git repository</span>
                    </button>
                    <button class="way" onClick={() => setAdding("create")}>
                      <strong>Create</strong>
                      <span>a new repository on a connected forge account</span>
                    </button>
                  </div>
                </>
              ) : (
                <p>Pick a project or a session on the left. Sessions waiting for you show a hollow amber dot and a count on their project.</p>
              )}
              <MachineFacts />
              {projects.length === 0 ? <FolderFacts /> : null}
              <MigrationFacts />
            </div>
          )}
        </main>
      </div>
      {adding ? <AddProjectDialog initial={adding} onClose={() => setAdding(false)} /> : null}
      {about ? <AboutDialog onClose={() => setAbout(false)} /> : null}
      {feedback ? <FeedbackDialog onClose={() => setFeedback(false)} /> : null}
      {recording ? <OpenRecordingDialog onClose={() => setRecording(false)} /> : null}
      {palette ? <Palette actions={actions} search={searchSessions} onClose={() => setPalette(false)} /> : null}
      {joining ? (
        <JoinDialog
          link={joinLink}
          onJoined={async (j) => {
            setJoining(false);
            setJoinLink("");
            // One join at a time: the one shown is left first, or its host
            // keeps this guest, with any write permission, until the program exits.
            let failed: string | null = null;
            if (joined && joined.local_id !== j.local_id) {
              failed = await call("leave_shared_session", { localId: joined.local_id }).then(
                () => null,
                (e) => `Leaving ${joined.host_display_name}'s session failed: ${messageOf(e)}`,
              );
            }
            setJoinError(failed);
            setJoined(j);
          }}
          onClose={() => {
            setJoining(false);
            setJoinLink("");
          }}
        />
      ) : null}
      {newSession && project ? <NewSessionDialog project={project} onClose={() => setNewSession(false)} /> : null}
    </div>
  );
}

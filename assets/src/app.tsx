// The window: top bar, workspace tree on the left, the open session (or
// project, or settings) in the centre. Banners tell when the connection is
// lost or another client took over.
import { useEffect, useMemo, useState } from "preact/hooks";
import { onConnectionState, reconnect, type ConnectionState } from "./client";
import { AddProjectDialog } from "./add_project";
import { Palette, type PaletteAction } from "./palette";
import { ProjectView, SessionView } from "./session";
import { SettingsView } from "./settings";
import { getState, openSession, refreshAll, setState, setTheme, startEventFeed, useStore } from "./store";
import type { TerminalLooks } from "./terminal";
import { NewSessionDialog } from "./tree";
import { WorkspaceTree } from "./tree";
import { call } from "./client";

function useConnection() {
  const [state, setConn] = useState<ConnectionState>("connecting");
  useEffect(() => onConnectionState(setConn), []);
  return state;
}

function useTerminalLooks(): TerminalLooks {
  const [looks, setLooks] = useState<TerminalLooks>({});
  useEffect(() => {
    call<Record<string, any>>("get_portable_config")
      .then((c) => {
        const a = c?.appearance ?? {};
        const t = c?.terminal ?? {};
        setLooks({
          fontFamily: a.terminal_font || a.mono_font || undefined,
          fontSize: Number(a.font_size) || Number(t.font_size) || undefined,
          lineHeight: Number(a.line_height) || undefined,
        });
      })
      .catch(() => {});
  }, []);
  return looks;
}

export function App() {
  const connection = useConnection();
  const view = useStore((s) => s.view);
  const sessions = useStore((s) => s.sessions);
  const projects = useStore((s) => s.projects);
  const selectedSession = useStore((s) => s.selectedSession);
  const selectedProject = useStore((s) => s.selectedProject);
  const states = useStore((s) => s.agentStates);
  const theme = useStore((s) => s.theme);
  const [adding, setAdding] = useState<false | "clone" | "import" | "create">(false);
  const [palette, setPalette] = useState(false);
  const [newSession, setNewSession] = useState(false);
  const [treeOpen, setTreeOpen] = useState(false);
  const looks = useTerminalLooks();

  useEffect(() => {
    startEventFeed();
    refreshAll();
  }, []);
  useEffect(() => {
    if (connection === "open") refreshAll();
  }, [connection]);

  const waiting = sessions.filter((s) => states[s.id] === "waiting").length;
  useEffect(() => {
    document.title = waiting > 0 ? `(${waiting}) Quaverlin` : "Quaverlin";
  }, [waiting]);

  const session = sessions.find((s) => s.id === selectedSession) ?? null;
  const project = projects.find((p) => p.id === selectedProject) ?? null;

  const actions = useMemo<PaletteAction[]>(() => {
    const list: PaletteAction[] = [
      { id: "add", label: "Add a project", hint: "clone, import or create", run: () => setAdding("clone") },
      { id: "settings", label: "Open settings", shortcut: "Ctrl+,", run: () => setState({ view: "settings" }) },
      { id: "workspace", label: "Show the workspace", run: () => setState({ view: "workspace" }) },
      { id: "theme", label: `Switch to ${theme === "dark" ? "light" : "dark"} theme`, run: () => setTheme(theme === "dark" ? "light" : "dark") },
      { id: "refresh", label: "Reload projects and sessions", run: refreshAll },
    ];
    if (project) list.push({ id: "new-session", label: `New session in ${project.name}`, shortcut: "Ctrl+Shift+N", run: () => setNewSession(true) });
    for (const s of sessions) {
      const p = projects.find((x) => x.id === s.project_id);
      list.push({ id: `open-${s.id}`, label: `Open ${s.title || s.branch_name || s.id.slice(0, 8)}`, hint: p?.name, run: () => openSession(s.id) });
    }
    for (const p of projects) list.push({ id: `project-${p.id}`, label: `Go to project ${p.name}`, run: () => setState({ selectedProject: p.id, selectedSession: null, view: "workspace" }) });
    return list;
  }, [sessions, projects, project, theme]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      if (mod && e.key.toLowerCase() === "k") {
        e.preventDefault();
        setPalette(true);
      } else if (mod && e.key === ",") {
        e.preventDefault();
        setState({ view: "settings" });
      } else if (mod && e.shiftKey && e.key.toLowerCase() === "n") {
        e.preventDefault();
        if (getState().selectedProject) setNewSession(true);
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
          <kbd class="desktop-only">Ctrl K</kbd>
          <span class="phone-only" aria-hidden="true">⌕</span>
        </button>
        <span class={`conn conn-${connection}`} title="Connection to the workspace">
          <span class="conn-dot" /> {connection === "open" ? "Connected" : connection === "connecting" ? "Connecting…" : connection === "displaced" ? "Taken over" : "Offline"}
        </span>
        <button class="icon-btn" aria-label={`Switch to ${theme === "dark" ? "light" : "dark"} theme`} title="Theme" onClick={() => setTheme(theme === "dark" ? "light" : "dark")}>
          {theme === "dark" ? "☾" : "☀"}
        </button>
        <button class={`icon-btn ${view === "settings" ? "active" : ""}`} aria-label="Settings" title="Settings (Ctrl+,)" onClick={() => setState({ view: view === "settings" ? "workspace" : "settings" })} data-testid="open-settings">
          ⚙
        </button>
      </header>
      {connection === "displaced" ? (
        <div class="banner warn" role="alert">
          Another client has taken over this workspace. This page no longer follows it.{" "}
          <button class="link" onClick={reconnect}>
            Take it back
          </button>
        </div>
      ) : connection === "closed" ? (
        <div class="banner" role="status">
          The connection to the workspace was lost; reconnecting…
        </div>
      ) : null}
      <div class="main">
        <div class="sidebar" onClick={(e) => (e.target as HTMLElement).closest(".tree-row") && setTreeOpen(false)}>
          <WorkspaceTree onAddProject={(tab) => setAdding(tab ?? "clone")} />
        </div>
        <main class="centre">
          {view === "settings" ? (
            <SettingsView />
          ) : session ? (
            <SessionView session={session} looks={looks} />
          ) : project ? (
            <ProjectView project={project} />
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
            </div>
          )}
        </main>
      </div>
      {adding ? <AddProjectDialog initial={adding} onClose={() => setAdding(false)} /> : null}
      {palette ? <Palette actions={actions} onClose={() => setPalette(false)} /> : null}
      {newSession && project ? <NewSessionDialog project={project} onClose={() => setNewSession(false)} /> : null}
    </div>
  );
}

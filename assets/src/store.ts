// The front end's shared state: what the core last said about projects and
// sessions, kept live by events. Views read it through `useStore` and never
// write it except through the actions here.
import { useEffect, useState } from "preact/hooks";
import { announced, announcementOf, announcementTitle, attentionAfter, trayStateOf, type Announcement, type Attention } from "./attention";
import { call, CommandError, isDesktop, subscribe } from "./client";
import { defaultKeybindings, keybindingsOf, type Keybindings } from "./keys";
import { isAgentTerminal } from "./terminal_ids";

export interface Project {
  id: string;
  name: string;
  path: string;
  clone_url?: string | null;
  group_id?: string | null;
  [key: string]: unknown;
}

// A named group of projects in the tree; a project is in one group at most.
export interface ProjectGroup {
  id: string;
  name: string;
  sort_order: number;
  created_at: string;
}

export interface Session {
  id: string;
  project_id: string;
  title?: string | null;
  branch_name?: string | null;
  base_branch?: string | null;
  agent_type?: string | null;
  agent_config_id?: string | null;
  status?: string | null;
  pty_state?: string | null;
  worktree_path?: string | null;
  working_directory?: string | null;
  created_at?: string | null;
  closed?: boolean;
  // The core will not let the session work on its branch (the project's
  // development or production branch, or one no session may use): its agent
  // does not start, and the safe delete, which keeps the branch, removes it.
  quarantined?: boolean;
  domain_url?: string | null;
  assigned_port?: number | null;
  [key: string]: unknown;
}

export type AgentState = "working" | "waiting" | "idle" | "exited" | "error" | "unknown";

// What a session's agent prepared for the user through its tools, to be
// completed in that session's view: a pull request with its texts, a merge
// into the parent branch, a checkpoint with its title and description.
export type AgentRequestKind = "pull_request" | "merge" | "checkpoint";
export interface AgentRequest {
  title: string;
  description: string;
  draft: boolean;
}
export type AgentRequests = Partial<Record<AgentRequestKind, AgentRequest>>;

export interface State {
  projects: Project[];
  // In the tree's order: by position, then by name.
  projectGroups: ProjectGroup[];
  // The sessions known here: the list's pages loaded so far, in the list's
  // order, then those reached by id (opened, or told of by an event) that lie
  // on a page not loaded yet.
  sessions: Session[];
  // Whether the pages loaded reach the end of the list, and whether the next
  // one is being read.
  sessionsComplete: boolean;
  sessionsLoadingMore: boolean;
  // Which lists could be read: a command absent from this build leaves its
  // feature shown as not available.
  sessionsAvailable: boolean | null;
  loadError: string | null;
  agentStates: Record<string, AgentState>;
  // Per agent session, what its agent asks of the user: an answer while it
  // asks for permission, a look once it finished a task (until the session
  // is opened with the window visible, or the agent works again).
  agentAttention: Record<string, Attention>;
  selectedProject: string | null;
  selectedSession: string | null;
  view: "workspace" | "settings";
  theme: "dark" | "light";
  agentDisplay: Record<string, { color?: string; display_letter?: string }>;
  // The agent configurations by id: a session shows its configuration's
  // kind as it is now, not the one it was created with.
  agentKinds: Record<string, string>;
  keys: Keybindings;
  // The switches of the desktop notifications, from the settings.
  notifications: NotificationSwitches;
  // Per session, the last request of each kind its agent prepared that its
  // view has not taken yet: one for a session not shown waits here until
  // the session is opened.
  agentRequests: Record<string, AgentRequests>;
}

export interface NotificationSwitches {
  enabled: boolean;
  on_task_complete: boolean;
  on_permission_needed: boolean;
}

const notificationsOn: NotificationSwitches = { enabled: true, on_task_complete: true, on_permission_needed: true };

// The settings' switches; one the settings leave out is on, as its default.
function notificationsOf(stored: Record<string, unknown> | null | undefined): NotificationSwitches {
  const on = (name: keyof NotificationSwitches) => (typeof stored?.[name] === "boolean" ? (stored[name] as boolean) : notificationsOn[name]);
  return { enabled: on("enabled"), on_task_complete: on("on_task_complete"), on_permission_needed: on("on_permission_needed") };
}

let state: State = {
  projects: [],
  projectGroups: [],
  sessions: [],
  sessionsComplete: false,
  sessionsLoadingMore: false,
  sessionsAvailable: null,
  loadError: null,
  agentStates: {},
  agentAttention: {},
  selectedProject: null,
  selectedSession: null,
  view: "workspace",
  theme: (document.documentElement.dataset.theme as "dark" | "light") ?? "dark",
  agentDisplay: {},
  agentKinds: {},
  keys: defaultKeybindings,
  notifications: notificationsOn,
  agentRequests: {},
};

const listeners = new Set<() => void>();

export function getState(): State {
  return state;
}

export function setState(patch: Partial<State> | ((s: State) => Partial<State>)) {
  const next = typeof patch === "function" ? patch(state) : patch;
  const before = state;
  state = attentionNow({ ...state, ...next });
  for (const l of [...listeners]) l();
  if (state.agentAttention !== before.agentAttention || state.sessions !== before.sessions) showTrayState();
}

// The attention that still holds: a request for permission only while its
// agent waits (a terminal's own news of its agent, such as its end, comes
// without one), a finished task only until the user looks at its session.
function attentionNow(st: State): State {
  const seen = st.view === "workspace" && !document.hidden ? st.selectedSession : null;
  let attention = st.agentAttention;
  for (const [id, kind] of Object.entries(attention)) {
    const holds = kind === "permission" ? st.agentStates[id] === "waiting" : id !== seen;
    if (holds) continue;
    if (attention === st.agentAttention) attention = { ...attention };
    delete attention[id];
  }
  return attention === st.agentAttention ? st : { ...st, agentAttention: attention };
}

// The desktop's tray carries a dot while a session's agent asks for
// permission or has a finished task to look at; the window sets it, as its
// own sessions' state changes.
let trayState: string | null = null;
function showTrayState() {
  if (!isDesktop()) return;
  const next = trayStateOf(state.sessions, state.agentAttention);
  if (next === trayState) return;
  trayState = next;
  call("update_tray_state", { state: next }).catch(() => {
    // A build without a tray has nothing to show it on.
  });
}

export function useStore<T>(select: (s: State) => T): T {
  const [value, setValue] = useState(() => select(state));
  useEffect(() => {
    const update = () => setValue(() => select(state));
    listeners.add(update);
    update();
    return () => {
      listeners.delete(update);
    };
  }, []);
  return value;
}

// Whether an error says the command is not in this build's table, or not
// offered over this route: the feature is then shown as not available.
export function isUnavailable(error: unknown): boolean {
  const message = error instanceof Error ? error.message : String(error);
  return (
    message.startsWith("Unknown command") ||
    message === "Not available in web remote mode" ||
    /^Command \S+ not found$/.test(message)
  );
}

export function messageOf(error: unknown): string {
  if (error instanceof CommandError) return error.message;
  if (error instanceof Error) return error.message;
  return String(error);
}

// The terminal's agent state in the words the tree shows.
export function agentStateOf(raw: string | null | undefined): AgentState {
  switch (raw) {
    case "working":
    case "busy":
      return "working";
    case "permission":
    case "waiting":
    case "waiting_for_input":
    case "input":
      return "waiting";
    case "idle":
    case "ready":
      return "idle";
    case "exited":
    case "stopped":
      return "exited";
    case "error":
      return "error";
    default:
      return raw ? "idle" : "unknown";
  }
}

// Answers can come back in another order than they were asked (the core
// runs commands side by side): a list older than the one shown is dropped,
// or a project just cloned could vanish again under a late, stale list.
// A status an event carries takes its ticket as it comes: it is newer than
// every answer asked before it.
export function newestOnly() {
  let asked = 0;
  let shown = 0;
  return () => {
    const mine = ++asked;
    return () => {
      if (mine < shown) return false;
      shown = mine;
      return true;
    };
  };
}
const projectsAnswer = newestOnly();
const sessionsAnswer = newestOnly();
const displayAnswer = newestOnly();

export async function refreshProjects() {
  const current = projectsAnswer();
  try {
    // A build without groups shows the projects ungrouped.
    const [projects, groups] = await Promise.all([
      call<Project[]>("list_projects"),
      call<ProjectGroup[]>("list_project_groups").catch((e) => (isUnavailable(e) ? [] : Promise.reject(e))),
    ]);
    if (!current()) return;
    setState({ projects: projects ?? [], projectGroups: groups ?? [], loadError: null });
  } catch (e) {
    if (current()) setState({ loadError: messageOf(e) });
  }
}

// The session list comes in pages: a workspace may hold tens of thousands of
// sessions, and the list is read again on every session event.
export const SESSION_PAGE = 100;

// The list's rows loaded so far (from its start, without gaps) and the
// sessions fetched by id beyond them.
let listed: Session[] = [];
let extra: Session[] = [];

function publishSessions(patch: Partial<State> = {}) {
  const ids = new Set(listed.map((s) => s.id));
  extra = extra.filter((s) => !ids.has(s.id));
  setState({ sessions: [...listed, ...extra], ...patch });
}

// Each read of the list is numbered as it is asked. An agent's state told by
// an event notes the number of the last read asked before it: that read's
// rows, and those of earlier ones, do not take the event's state back.
let listReads = 0;
const stateToldAfter = new Map<string, number>();

function noteStateTold(id: string) {
  stateToldAfter.set(id, listReads);
}

// The agents' states the rows of read `read` carry, and what their agents ask
// of the user. A row says where its agent is now: one without a terminal's
// state (its terminal ended and let go of, say by a kill or a restore the
// page did not hear of) is an agent in no known state.
function noteAgentStates(rows: Session[], read: number): Pick<State, "agentStates" | "agentAttention"> {
  const agentStates: Record<string, AgentState> = { ...state.agentStates };
  const agentAttention: Record<string, Attention> = { ...state.agentAttention };
  for (const s of rows) {
    if ((stateToldAfter.get(s.id) ?? 0) >= read) continue;
    const next = agentStateOf(s.pty_state ?? null);
    setAttention(agentAttention, s.id, attentionAfter(agentAttention[s.id], agentStates[s.id], s.pty_state, next, false));
    agentStates[s.id] = next;
  }
  return { agentStates, agentAttention };
}

function setAttention(attention: Record<string, Attention>, id: string, kind: Attention | undefined) {
  if (kind) attention[id] = kind;
  else delete attention[id];
}

// Rows from `offset` on, one more than `limit` asked to tell whether the list
// goes on past them, and the read's number.
async function readRows(offset: number, limit: number): Promise<{ rows: Session[]; more: boolean; read: number }> {
  const read = ++listReads;
  const rows = (await call<Session[]>("list_sessions", { offset, limit: limit + 1 })) ?? [];
  return { rows: rows.slice(0, limit), more: rows.length > limit, read };
}

function listFailed(e: unknown) {
  if (isUnavailable(e)) setState({ sessionsAvailable: false });
  else setState({ loadError: messageOf(e) });
}

// Reads again the pages loaded so far (at least the first), and a page more
// when they reached the end, so that sessions created since come in.
export async function refreshSessions() {
  const current = sessionsAnswer();
  const want = Math.max(listed.length, SESSION_PAGE) + (state.sessionsComplete ? SESSION_PAGE : 0);
  try {
    const { rows, more, read } = await readRows(0, want);
    if (!current()) return;
    if (!more) {
      // The whole list is read: a session fetched by id that is not in it is gone.
      listed = rows;
      extra = [];
    } else {
      // A page loaded while this was asked stays after the rows read.
      const ids = new Set(rows.map((s) => s.id));
      listed = [...rows, ...listed.slice(want).filter((s) => !ids.has(s.id))];
    }
    const complete = more ? listed.length > want && state.sessionsComplete : true;
    publishSessions({ sessionsComplete: complete, sessionsAvailable: true, ...noteAgentStates(rows, read) });
    if (more) for (const s of extra) checkExtra(s.id);
  } catch (e) {
    if (current()) listFailed(e);
  }
}

// Whether an error says the core has no such record.
const isNotFound = (error: unknown) => messageOf(error).startsWith("Not found");

// The sessions fetched by id whose check is under way, each with whether a
// refresh asked for it again meanwhile.
const checking = new Map<string, boolean>();

// Asks the core again for a session fetched by id, which no list read
// covers: one deleted while the page did not hear of it leaves. Any other
// failure keeps it.
function checkExtra(id: string) {
  if (checking.has(id)) {
    checking.set(id, true);
    return;
  }
  checking.set(id, false);
  const gone = () => {
    if (state.sessions.some((s) => s.id === id)) dropSession(id);
  };
  call<Session | null>("get_session", { sessionId: id })
    .then(
      (session) => {
        if (!session || typeof session.id !== "string") gone();
      },
      (e) => {
        if (isNotFound(e)) gone();
      },
    )
    .finally(() => {
      const again = checking.get(id);
      checking.delete(id);
      if (again && extra.some((s) => s.id === id)) checkExtra(id);
    });
}

// Loads the next page of the list. A page asked while the rows before it
// changed in number (a refresh came between) is asked again from there.
export async function loadMoreSessions(tries = 3): Promise<void> {
  if (state.sessionsComplete || (state.sessionsLoadingMore && tries === 3)) return;
  setState({ sessionsLoadingMore: true });
  const offset = listed.length;
  try {
    const { rows, more, read } = await readRows(offset, SESSION_PAGE);
    if (listed.length !== offset && tries > 1) return loadMoreSessions(tries - 1);
    const ids = new Set(listed.map((s) => s.id));
    listed = [...listed, ...rows.filter((s) => !ids.has(s.id))];
    publishSessions({ sessionsComplete: !more, sessionsAvailable: true, sessionsLoadingMore: false, ...noteAgentStates(rows, read) });
  } catch (e) {
    setState({ sessionsLoadingMore: false });
    listFailed(e);
  }
}

// A session by id, wherever it lies in the list: from the pages loaded, else
// from the core.
export async function ensureSession(id: string): Promise<Session | null> {
  const known = state.sessions.find((s) => s.id === id);
  if (known) return known;
  try {
    const session = await call<Session | null>("get_session", { sessionId: id });
    if (!session || typeof session.id !== "string") return null;
    upsertSession(session);
    return state.sessions.find((s) => s.id === id) ?? null;
  } catch {
    return null;
  }
}

export async function refreshAgentDisplay() {
  const current = displayAnswer();
  try {
    const config = await call<Record<string, any>>("get_portable_config");
    if (!current()) return;
    setState({
      agentDisplay: (config?.agents as State["agentDisplay"]) ?? {},
      keys: keybindingsOf(config?.keybindings as Record<string, unknown> | undefined),
      notifications: notificationsOf(config?.notifications as Record<string, unknown> | undefined),
    });
  } catch {
    // Colours are a nicety; the letters fall back to the agent type.
  }
}

const kindsAnswer = newestOnly();

export async function refreshAgentKinds() {
  const current = kindsAnswer();
  try {
    const configs = await call<{ id: string; agent_type: string }[]>("list_agent_configs");
    if (!current()) return;
    setState({ agentKinds: Object.fromEntries((configs ?? []).map((c) => [c.id, c.agent_type])) });
  } catch {
    // Without the list a session shows the kind it was created with.
  }
}

// A session's agent kind: its configuration's, else the one it was made with.
export function sessionAgentKind(s: Session, kinds: Record<string, string>): string | null {
  return (s.agent_config_id ? kinds[s.agent_config_id] : undefined) ?? s.agent_type ?? null;
}

export function refreshAll() {
  void refreshProjects();
  void refreshSessions();
  void refreshAgentDisplay();
  void refreshAgentKinds();
}

export function setTheme(theme: "dark" | "light") {
  document.documentElement.dataset.theme = theme;
  try {
    localStorage.setItem("quaverlin.theme", theme);
  } catch {
    // A page without storage keeps the choice until it is closed.
  }
  setState({ theme });
}

export function selectProject(id: string) {
  setState({ selectedProject: id, selectedSession: null, view: "workspace" });
}

// Opens a session by id; one on a page not loaded yet is fetched first.
export function openSession(id: string | null) {
  const session = state.sessions.find((s) => s.id === id);
  setState({ selectedSession: id, selectedProject: session?.project_id ?? state.selectedProject, view: "workspace" });
  if (id && !session) {
    void ensureSession(id).then((found) => {
      if (found && state.selectedSession === id) setState({ selectedProject: found.project_id });
    });
  }
}

// A session an event carries takes its row's place, or stands beside the
// pages loaded when its own page is not loaded.
function upsertSession(s: Session) {
  const at = listed.findIndex((x) => x.id === s.id);
  if (at >= 0) listed = listed.map((x, i) => (i === at ? s : x));
  else extra = [...extra.filter((x) => x.id !== s.id), s];
  publishSessions();
}

// "sessions:updated" carries the session's id and the keys that changed,
// under the record's own names.
function patchSession(id: string, change: Record<string, unknown>) {
  const { session_id: _, ...keys } = change;
  const apply = (x: Session) => (x.id === id ? { ...x, ...keys } : x);
  listed = listed.map(apply);
  extra = extra.map(apply);
  publishSessions();
}

function dropSession(id: string) {
  listed = listed.filter((x) => x.id !== id);
  extra = extra.filter((x) => x.id !== id);
  publishSessions();
}

// Every event that changes the lists refreshes them from the core; payloads
// that carry a whole session are applied at once.
export function startEventFeed() {
  // The window shown again over the session open is a look at it.
  document.addEventListener("visibilitychange", () => setState({}));
  subscribe((event, payload: any) => {
    if (event === "web_remote:events_missed") {
      refreshAll();
      return;
    }
    if (event.startsWith("projects:") || event.startsWith("project_groups:") || event === "startup:ready") {
      void refreshProjects();
      return;
    }
    if (event === "session:state_changed" && payload && typeof payload.sessionId === "string") {
      // A shell's or guest's prompt is not its session's agent waiting.
      if (!isAgentTerminal(payload.sessionId)) return;
      const id: string = payload.sessionId;
      const next = agentStateOf(payload.state);
      const previous = state.agentAttention[id];
      const kind = attentionAfter(previous, state.agentStates[id], payload.state, next, true);
      const agentAttention = { ...state.agentAttention };
      setAttention(agentAttention, id, kind);
      noteStateTold(id);
      setState({ agentStates: { ...state.agentStates, [id]: next }, agentAttention });
      // News the user is not looking at already shows even when its
      // session's page is not loaded yet, and is announced.
      if (kind && kind !== previous && state.agentAttention[id] === kind) {
        if (!state.sessions.some((s) => s.id === id)) void ensureSession(id);
        announce(id, announcementOf(kind, payload.state));
      }
      return;
    }
    const prepared = preparedKinds[event];
    if (prepared) {
      if (payload && typeof payload.session_id === "string") keepAgentRequest(payload.session_id, prepared, payload);
      return;
    }
    if (event.startsWith("pty:exit:")) {
      const id = event.slice("pty:exit:".length);
      // A session's other terminals (its shell) say nothing of its agent.
      if (!isAgentTerminal(id)) return;
      noteStateTold(id);
      setState((st) => ({ agentStates: { ...st.agentStates, [id]: "exited" } }));
      return;
    }
    // A layout saved changes no list.
    if (event === "session:log" || event === "session:logs_cleared" || event === "session:base_update_state" || event === "sessions:wm_layout_updated") return;
    if (event.startsWith("sessions:") || event.startsWith("session:")) {
      if (event === "sessions:deleted" && payload && typeof payload.session_id === "string") {
        dropSession(payload.session_id);
        dropAgentRequests(payload.session_id);
      } else if (event === "sessions:updated" && payload && typeof payload.session_id === "string") {
        patchSession(payload.session_id, payload);
      } else if (payload && typeof payload === "object" && typeof payload.id === "string" && typeof payload.project_id === "string") {
        upsertSession(payload as Session);
      }
      void refreshSessions();
    }
    if (event.startsWith("settings:")) void refreshAgentDisplay();
    if (event.startsWith("agent_configs:")) void refreshAgentKinds();
  });
}

// The agent's tools' events, by the request each one prepares.
const preparedKinds: Record<string, AgentRequestKind> = {
  "mcp:prepare_pr": "pull_request",
  "mcp:prepare_merge": "merge",
  "mcp:prepare_checkpoint": "checkpoint",
};

// Keeps what the agent prepared until its session's view takes it (at once
// when it is shown); a newer request of the same kind takes its place. A
// session on a page not loaded yet is fetched, to be listed with it.
function keepAgentRequest(sessionId: string, kind: AgentRequestKind, payload: Record<string, unknown>) {
  const request: AgentRequest = {
    title: typeof payload.title === "string" ? payload.title : "",
    description: typeof payload.description === "string" ? payload.description : "",
    draft: payload.draft === true,
  };
  setState((st) => ({ agentRequests: { ...st.agentRequests, [sessionId]: { ...st.agentRequests[sessionId], [kind]: request } } }));
  if (!state.sessions.some((s) => s.id === sessionId)) void ensureSession(sessionId);
}

// The session's waiting request of that kind, which is then no longer kept:
// the view that takes it opens it.
export function takeAgentRequest(sessionId: string, kind: AgentRequestKind): AgentRequest | null {
  const request = state.agentRequests[sessionId]?.[kind];
  if (!request) return null;
  setState((st) => {
    const { [kind]: _, ...rest } = st.agentRequests[sessionId] ?? {};
    const agentRequests = { ...st.agentRequests };
    if (Object.keys(rest).length) agentRequests[sessionId] = rest;
    else delete agentRequests[sessionId];
    return { agentRequests };
  });
  return request;
}

// Drops what the session's agent prepared, unopened.
export function dropAgentRequests(sessionId: string) {
  if (!state.agentRequests[sessionId]) return;
  setState((st) => {
    const agentRequests = { ...st.agentRequests };
    delete agentRequests[sessionId];
    return { agentRequests };
  });
}

// A session whose agent asks for permission or finished its task while the
// window is in the background is announced, when the user allowed
// notifications and the settings let it.
function announce(sessionId: string, what: Announcement) {
  if (!document.hidden || typeof Notification === "undefined" || Notification.permission !== "granted") return;
  if (!announced(what, state.notifications)) return;
  const session = state.sessions.find((s) => s.id === sessionId);
  const name = session?.title || session?.branch_name || "A session";
  const note = new Notification(announcementTitle(what, name), { tag: `waiting-${sessionId}` });
  note.onclick = () => {
    window.focus();
    openSession(sessionId);
  };
}

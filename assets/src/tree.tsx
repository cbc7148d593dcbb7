// The workspace tree: projects with their sessions beneath, state dots, a
// badge for sessions waiting for the user. Up/down moves, Enter opens,
// "n" starts a session in the selected project, F2 on a project renames it.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { call, isOutcomeUnknown } from "./client";
import {
  getState,
  isUnavailable,
  loadMoreSessions,
  messageOf,
  openSession,
  refreshProjects,
  refreshSessions,
  sessionAgentKind,
  setState,
  useStore,
  type Project,
  type Session,
} from "./store";
import { DeletedSessionsDialog } from "./deleted_sessions";
import { SubstratePicker } from "./substrate_picker";
import { AgentField, type AgentConfigChoice } from "./agent_field";
import { defaultAgent, defaultSandboxed, sandboxUnavailableText, type SandboxStatus } from "./new_session_agent";
import { GroupHeader, groupSections, MoveToGroupDialog, NewGroupButton } from "./project_groups";
import { matches } from "./keys";
import { AgentBadge, Button, Dialog, ErrorLine, Field, StateDot, Unavailable } from "./ui";
import { CutOffNote } from "./cut_off";
import { readProjectConfig } from "./project_config_io";

interface RefInfo {
  name: string;
  ref_type: string;
}

// The branches a session can start on: the project's own and origin's, each
// name once, without the development and production branches, which no
// session may stand on. As the launch reads those two: the configuration's
// where it names them, else the ones the repository's branches suggest.
function sessionStartBranches(
  refs: RefInfo[],
  detected: [string, string | null] | null,
  git: { development_branch?: unknown; production_branch?: unknown } | null | undefined,
): string[] {
  const named = (value: unknown) => (typeof value === "string" && value ? value : null);
  const development = named(git?.development_branch) ?? detected?.[0] ?? null;
  const production = named(git?.production_branch) ?? detected?.[1] ?? null;
  const names = new Set<string>();
  for (const ref of refs) {
    if (ref.ref_type === "local_branch") names.add(ref.name);
    else if (ref.ref_type === "remote_branch" && ref.name.startsWith("origin/")) names.add(ref.name.slice("origin/".length));
  }
  if (development) names.delete(development);
  if (production) names.delete(production);
  return [...names].sort();
}


export function NewSessionDialog(props: { project: Project; onClose: () => void }) {
  const [configs, setConfigs] = useState<AgentConfigChoice[] | null>(null);
  const [unavailable, setUnavailable] = useState<string | null>(null);
  const [agent, setAgent] = useState("");
  const [strategy, setStrategy] = useState("");
  const [start, setStart] = useState<"new" | "branch" | "substrate">("new");
  const [branches, setBranches] = useState<{ name: string }[] | null>(null);
  const [branch, setBranch] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The making of the session was cut off: it may have been made.
  const [cutOff, setCutOff] = useState<string | null>(null);
  // Ticked as the newest session ran; offered once the core says this
  // machine can sandbox (null while asked).
  const [sandboxed, setSandboxed] = useState(defaultSandboxed);
  const [sandbox, setSandbox] = useState<SandboxStatus | null>(null);
  useEffect(() => {
    let live = true;
    call<SandboxStatus>("get_sandbox_status")
      .then((status) => live && setSandbox(status))
      .catch(
        (e) =>
          live &&
          setSandbox({
            available: false,
            mechanism: "",
            reason: isUnavailable(e) ? "this build of the workspace has none" : `its state could not be read (${messageOf(e)})`,
          }),
      );
    return () => {
      live = false;
    };
  }, []);
  const inSandbox = sandboxed && sandbox?.available === true;
  useEffect(() => {
    if (start !== "branch" || branches) return;
    const path = props.project.path;
    Promise.all([
      call<RefInfo[]>("git_list_refs", { path }),
      call<[string, string | null]>("git_detect_branches", { path }),
      // Without the configuration, the branches the repository suggests.
      readProjectConfig<{ git?: { development_branch?: unknown; production_branch?: unknown } }>(props.project.id).catch(() => null),
    ])
      .then(([refs, detected, read]) => {
        const list = sessionStartBranches(refs ?? [], detected ?? null, read?.config?.git);
        setBranches(list.map((name) => ({ name })));
        if (list[0]) setBranch(list[0]);
      })
      .catch((e) => setError(messageOf(e)));
  }, [start]);
  useEffect(() => {
    call<AgentConfigChoice[]>("list_agent_configs")
      .then(async (list) => {
        setConfigs(list ?? []);
        const chosen = await defaultAgent(list ?? []);
        if (chosen) setAgent((picked) => picked || chosen);
      })
      .catch((e) => (isUnavailable(e) ? setUnavailable("Agent configurations") : setError(messageOf(e))));
  }, []);
  if (unavailable) {
    return (
      <Dialog title={`New session in ${props.project.name}`} onClose={props.onClose}>
        <Unavailable feature={unavailable} />
      </Dialog>
    );
  }
  const submit = async (e: Event) => {
    e.preventDefault();
    // A session from another device is opened from its row, not made here.
    if (start === "substrate") return;
    setBusy(true);
    setError(null);
    try {
      let session: Session;
      if (start === "branch") {
        const request: Record<string, unknown> = { project_id: props.project.id, branch_name: branch, agent_config_id: agent };
        if (strategy.trim()) request.branch_strategy = strategy.trim();
        if (inSandbox) request.sandboxed = true;
        session = await call<Session>("create_session_for_branch", { request });
      } else {
        const environment = await call<{ id: string }>("create_environment", {
          environment: { project_id: props.project.id, name: `Session ${Date.now()}` },
        });
        const request: Record<string, unknown> = {
          agent_config_id: agent,
          environment_id: environment.id,
          working_directory: props.project.path,
        };
        if (strategy.trim()) request.branch_strategy = strategy.trim();
        if (inSandbox) request.sandboxed = true;
        session = await call<Session>("create_session", { request });
      }
      await refreshSessions();
      openSession(session.id);
      props.onClose();
    } catch (err) {
      if (isUnavailable(err)) setUnavailable("Creating sessions");
      else if (isOutcomeUnknown(err)) setCutOff(messageOf(err));
      else setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  if (cutOff) {
    return (
      <Dialog title={`New session in ${props.project.name}`} onClose={props.onClose}>
        <CutOffNote message={cutOff} shows="A session it made shows in the tree once the workspace is reached again." onClose={props.onClose} />
      </Dialog>
    );
  }
  return (
    <Dialog title={`New session in ${props.project.name}`} onClose={props.onClose}>
      <form class="stack" onSubmit={submit}>
        <AgentField configs={configs} agent={agent} onChange={setAgent} />
        <div class="tabs" role="radiogroup" aria-label="Start from">
          <button type="button" role="radio" aria-checked={start === "new"} class={`tab ${start === "new" ? "active" : ""}`} onClick={() => setStart("new")}>
            A new branch
          </button>
          <button type="button" role="radio" aria-checked={start === "branch"} class={`tab ${start === "branch" ? "active" : ""}`} onClick={() => setStart("branch")}>
            An existing branch
          </button>
          <button type="button" role="radio" aria-checked={start === "substrate"} class={`tab ${start === "substrate" ? "active" : ""}`} onClick={() => setStart("substrate")}>
            A session from another device
          </button>
        </div>
        {start === "substrate" ? <SubstratePicker project={props.project} configs={configs} agent={agent} onOpened={props.onClose} /> : null}
        {start === "branch" ? (
          <Field label="Branch">
            <select name="branch" onChange={(e) => setBranch((e.target as HTMLSelectElement).value)}>
              {(branches ?? []).map((b) => (
                <option value={b.name} selected={b.name === branch}>
                  {b.name}
                </option>
              ))}
            </select>
            {branches && branches.length === 0 ? (
              <span class="small muted" data-testid="no-start-branches">
                No branch to start on: a session cannot use the development or production branch.
              </span>
            ) : null}
          </Field>
        ) : null}
        {start === "substrate" ? null : (
          <>
            <Field label="Branch strategy (optional)" hint="One of the project's branch strategies; empty uses its default.">
              <input value={strategy} onInput={(e) => setStrategy((e.target as HTMLInputElement).value)} />
            </Field>
            <div class="field" data-testid="sandbox-option">
              <label class="check">
                <input
                  type="checkbox"
                  name="sandboxed"
                  checked={inSandbox}
                  disabled={sandbox?.available !== true}
                  aria-describedby="sandbox-option-hint"
                  onChange={(e) => setSandboxed((e.target as HTMLInputElement).checked)}
                />{" "}
                Run the agent in the sandbox
              </label>
              <span class={sandbox && !sandbox.available ? "small muted" : "field-hint"} id="sandbox-option-hint" data-testid="sandbox-option-hint">
                {sandbox === null
                  ? "Checking whether this machine can sandbox agents…"
                  : sandbox.available
                    ? "The agent writes only to the worktree and temporary folders, and reaches only the hosts the sandbox allows (Settings → Sandbox)."
                    : `${sandboxUnavailableText(sandbox)} Settings → Sandbox checks again.`}
              </span>
            </div>
            <ErrorLine message={error} />
            <div class="row end">
              <Button kind="primary" type="submit" disabled={busy || !agent || (start === "branch" && !branch)} testid="create-session">
                {busy ? "Creating…" : "Create session"}
              </Button>
            </div>
          </>
        )}
      </form>
    </Dialog>
  );
}

interface ProjectDeletionSafety {
  has_uncommitted_changes: boolean;
  uncommitted_file_count: number;
  unpushed_branches: string[];
  can_safely_delete: boolean;
  session_worktrees_with_changes: string[];
  unpublished_substrate_refs: string[];
  unchecked: string[];
}

// The sessions named by the repository's own refs for them
// ("refs/quaverlin/sessions/<short id>/…"), by their names where the list
// knows them; other kept refs are counted.
function sessionsOfRefs(refs: string[], sessions: Session[]): { named: string[]; other: number } {
  const ids = new Set<string>();
  let other = 0;
  for (const ref of refs) {
    const m = /^refs\/quaverlin\/sessions\/([^/]+)\//.exec(ref);
    if (m) ids.add(m[1]);
    else other++;
  }
  // A session's worktree folder is named by its short id.
  const shortOf = (s: Session) => String(s.worktree_path || s.working_directory || "").split("/").filter(Boolean).pop();
  const named = [...ids].map((short) => {
    const s = sessions.find((x) => shortOf(x) === short);
    return s ? sessionLabel(s) : `a session not on this device (${short.slice(0, 8)})`;
  });
  return { named, other };
}

// The core's deletion-safety report in words: what would be lost.
function DeletionReport(props: { report: ProjectDeletionSafety; sessions: Session[] }) {
  const r = props.report;
  const kept = sessionsOfRefs(r.unpublished_substrate_refs ?? [], props.sessions);
  const items: string[] = [];
  if (r.has_uncommitted_changes) {
    items.push(`${r.uncommitted_file_count} file(s) with uncommitted changes` +
      (r.session_worktrees_with_changes?.length ? `, in the worktrees of ${r.session_worktrees_with_changes.length} session(s)` : ""));
  }
  // The configuration branch is the project's shared settings, not a branch of the user's.
  const branches = (r.unpushed_branches ?? []).filter((b) => b !== "quaverlin/config");
  if ((r.unpushed_branches ?? []).includes("quaverlin/config")) items.push("changes to the project's shared configuration, not pushed to origin");
  if (branches.length) items.push(`branches that origin does not have: ${branches.join(", ")}`);
  if (kept.named.length) items.push(`the saved history (checkpoints) of ${kept.named.join(", ")}, not sent to origin`);
  if (kept.other) items.push(`${kept.other} other session record(s) (such as deletions waiting to be sent) not on origin yet`);
  return (
    <div class="stack" data-testid="project-deletion-report">
      {items.length ? (
        <>
          <p>With its files, this would be lost:</p>
          <ul class="losses">
            {items.map((i) => (
              <li>{i}</li>
            ))}
          </ul>
        </>
      ) : r.can_safely_delete ? (
        <p>Nothing would be lost: everything is committed and on origin.</p>
      ) : null}
      {r.unchecked?.length ? (
        <p class="warn-text">Not checked, so it may hold work too: {r.unchecked.join("; ")}.</p>
      ) : null}
    </div>
  );
}

function DeleteProjectDialog(props: { project: Project; onClose: () => void }) {
  const [report, setReport] = useState<ProjectDeletionSafety | { error: string } | null | undefined>(undefined);
  const sessions = useStore((s) => s.sessions);
  const [deleteFiles, setDeleteFiles] = useState(false);
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    call("check_project_deletion_safety", { projectId: props.project.id })
      .then((r) => setReport(r as ProjectDeletionSafety))
      .catch((e) => setReport(isUnavailable(e) ? null : { error: messageOf(e) }));
  }, []);
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      await call("delete_project_with_cleanup", { projectId: props.project.id, deleteFiles });
      setState((s) => ({ selectedProject: s.selectedProject === props.project.id ? null : s.selectedProject }));
      await refreshProjects();
      props.onClose();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={`Delete ${props.project.name}`} onClose={props.onClose}>
      <div class="stack">
        <p>
          The project leaves the workspace. Its sessions stop. With “delete files”, its repository in the workspace folder and
          the sessions' worktrees are removed too: uncommitted work in them is lost. A folder of your own that the project
          uses (a checkout, or a repository outside the workspace folder) is never deleted: it stays where it is.
        </p>
        {report && "error" in report ? <ErrorLine message={`The deletion-safety check failed: ${report.error}`} /> : null}
        {report && !("error" in report) ? <DeletionReport report={report} sessions={sessions} /> : null}
        <label class="check">
          <input type="checkbox" checked={deleteFiles} onChange={(e) => setDeleteFiles((e.target as HTMLInputElement).checked)} />{" "}
          Also delete the files
        </label>
        <Field label={`Type the project's name (${props.project.name}) to confirm`}>
          <input value={confirm} onInput={(e) => setConfirm((e.target as HTMLInputElement).value)} />
        </Field>
        <ErrorLine message={error} />
        <div class="row end">
          <Button onClick={props.onClose}>Keep it</Button>
          <Button kind="danger" disabled={busy || confirm !== props.project.name} onClick={submit}>
            Delete project
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

// A project's new name. The core sends "projects:updated", on which the
// tree reads the projects again; it is read here too, so the dialog closes
// on the new name.
function RenameProjectDialog(props: { project: Project; onClose: () => void }) {
  const [name, setName] = useState(props.project.name);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await call("update_project", { id: props.project.id, update: { name: name.trim() } });
      await refreshProjects();
      props.onClose();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  const unchanged = !name.trim() || name.trim() === props.project.name;
  return (
    <Dialog title={`Rename ${props.project.name}`} onClose={props.onClose}>
      <form class="stack" onSubmit={submit} data-testid="rename-project-dialog">
        <Field label="Name" hint="Only the name the workspace shows changes: the repository, its folder and origin stay as they are.">
          <input value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} data-testid="project-name" />
        </Field>
        <ErrorLine message={error} />
        <div class="row end">
          <Button onClick={props.onClose}>Cancel</Button>
          <Button kind="primary" type="submit" disabled={busy || unchanged} testid="save-project-name">
            {busy ? "Renaming…" : "Rename"}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function sessionLabel(s: Session) {
  return s.title || s.branch_name || s.id.slice(0, 8);
}

// The end of the sessions loaded: the next page comes when this comes into
// view as the tree scrolls, or on the button. Only coming into view loads:
// while it stays in view (projects collapsed) no further page is read
// unasked, or the whole list would be.
function MoreSessions(props: { loading: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!ref.current || typeof IntersectionObserver === "undefined") return;
    let inView = false;
    const seen = new IntersectionObserver((entries) => {
      const now = entries[entries.length - 1].isIntersecting;
      if (now && !inView) void loadMoreSessions();
      inView = now;
    });
    seen.observe(ref.current);
    return () => seen.disconnect();
  }, []);
  return (
    <div class="tree-more" ref={ref}>
      <Button kind="ghost" onClick={() => void loadMoreSessions()} disabled={props.loading} testid="more-sessions">
        {props.loading ? "Loading sessions…" : "Show more sessions"}
      </Button>
    </div>
  );
}

export function WorkspaceTree(props: { onAddProject: (tab?: "clone" | "import" | "create") => void }) {
  const projects = useStore((s) => s.projects);
  const groups = useStore((s) => s.projectGroups);
  const sessions = useStore((s) => s.sessions);
  const states = useStore((s) => s.agentStates);
  const selectedSession = useStore((s) => s.selectedSession);
  const selectedProject = useStore((s) => s.selectedProject);
  const sessionsAvailable = useStore((s) => s.sessionsAvailable);
  const sessionsComplete = useStore((s) => s.sessionsComplete);
  const loadingMore = useStore((s) => s.sessionsLoadingMore);
  const loadError = useStore((s) => s.loadError);
  const display = useStore((s) => s.agentDisplay);
  const kinds = useStore((s) => s.agentKinds);
  const [newSessionFor, setNewSessionFor] = useState<Project | null>(null);
  const [deleting, setDeleting] = useState<Project | null>(null);
  const [renaming, setRenaming] = useState<Project | null>(null);
  const [deletedOf, setDeletedOf] = useState<Project | null>(null);
  const [groupOf, setGroupOf] = useState<Project | null>(null);
  const [collapsed, setCollapsed] = useState<Record<string, boolean>>({});
  const listRef = useRef<HTMLUListElement>(null);

  const byProject = useMemo(() => {
    const map = new Map<string, Session[]>();
    for (const s of sessions) {
      if (!map.has(s.project_id)) map.set(s.project_id, []);
      map.get(s.project_id)!.push(s);
    }
    return map;
  }, [sessions]);

  const sections = useMemo(() => groupSections(projects, groups), [projects, groups]);
  // A group's collapsed state sits beside its projects', under a key of its own.
  const groupKey = (id: string) => `group:${id}`;

  // Rows in screen order, for the keyboard.
  const rows: { kind: "project" | "session"; id: string }[] = [];
  for (const section of sections) {
    if (section.group && collapsed[groupKey(section.group.id)]) continue;
    for (const p of section.projects) {
      rows.push({ kind: "project", id: p.id });
      if (!collapsed[p.id]) for (const s of byProject.get(p.id) ?? []) rows.push({ kind: "session", id: s.id });
    }
  }

  const focusRow = (index: number) => {
    const items = listRef.current?.querySelectorAll<HTMLElement>("[data-row]");
    items?.[Math.max(0, Math.min(index, (items?.length ?? 1) - 1))]?.focus();
  };

  const onKey = (e: KeyboardEvent, index: number) => {
    const row = rows[index];
    const keys = getState().keys;
    const plain = !e.ctrlKey && !e.metaKey && !e.altKey;
    if (plain && matches(e, keys.down, keys)) {
      e.preventDefault();
      focusRow(index + 1);
    } else if (plain && matches(e, keys.up, keys)) {
      e.preventDefault();
      focusRow(index - 1);
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      if (row.kind === "session") openSession(row.id);
      else setState({ selectedProject: row.id, selectedSession: null, view: "workspace" });
    } else if (plain && e.key === "F2" && row.kind === "project") {
      const project = projects.find((p) => p.id === row.id);
      if (project) {
        e.preventDefault();
        setRenaming(project);
      }
    } else if (plain && matches(e, keys.left, keys) && row.kind === "project") {
      setCollapsed((c) => ({ ...c, [row.id]: true }));
    } else if (plain && matches(e, keys.right, keys) && row.kind === "project") {
      setCollapsed((c) => ({ ...c, [row.id]: false }));
    } else if (plain && (matches(e, keys.new_session, keys) || e.key === "n")) {
      const projectId = row.kind === "project" ? row.id : getState().sessions.find((s) => s.id === row.id)?.project_id;
      const project = projects.find((p) => p.id === projectId);
      if (project) {
        e.preventDefault();
        setNewSessionFor(project);
      }
    }
  };

  let index = -1;
  const projectItem = (p: Project) => {
    const list = byProject.get(p.id) ?? [];
    const waiting = list.filter((s) => states[s.id] === "waiting").length;
    index += 1;
    const projectIndex = index;
    return (
      <li role="treeitem" aria-expanded={!collapsed[p.id]}>
        <div
          class={`tree-row project ${selectedProject === p.id && !selectedSession ? "selected" : ""}`}
          tabIndex={0}
          data-row
          data-testid="project-row"
          onClick={() => setState({ selectedProject: p.id, selectedSession: null, view: "workspace" })}
          onKeyDown={(e) => onKey(e, projectIndex)}
        >
          <button
            class="twisty"
            tabIndex={-1}
            aria-label={collapsed[p.id] ? "Expand" : "Collapse"}
            onClick={(e) => {
              e.stopPropagation();
              setCollapsed((c) => ({ ...c, [p.id]: !c[p.id] }));
            }}
          >
            {collapsed[p.id] ? "▸" : "▾"}
          </button>
          <span class="project-name">{p.name}</span>
          {waiting > 0 ? (
            <span class="badge" title={`${waiting} waiting for you`}>
              {waiting}
            </span>
          ) : null}
          <span class="row-actions">
            <button
              class="icon-btn small"
              title="New session (n)"
              aria-label={`New session in ${p.name}`}
              tabIndex={-1}
              onClick={(e) => {
                e.stopPropagation();
                setNewSessionFor(p);
              }}
            >
              +
            </button>
            <button
              class="icon-btn small"
              title="Deleted sessions"
              aria-label={`Deleted sessions of ${p.name}`}
              tabIndex={-1}
              data-testid="deleted-sessions"
              onClick={(e) => {
                e.stopPropagation();
                setDeletedOf(p);
              }}
            >
              ↺
            </button>
            <button
              class="icon-btn small"
              title="Rename (F2)"
              aria-label={`Rename ${p.name}`}
              tabIndex={-1}
              data-testid="rename-project"
              onClick={(e) => {
                e.stopPropagation();
                setRenaming(p);
              }}
            >
              ✎
            </button>
            <button
              class="icon-btn small"
              title="Group"
              aria-label={`Group of ${p.name}`}
              tabIndex={-1}
              data-testid="move-to-group"
              onClick={(e) => {
                e.stopPropagation();
                setGroupOf(p);
              }}
            >
              ▤
            </button>
            <button
              class="icon-btn small"
              title="Delete project"
              aria-label={`Delete ${p.name}`}
              tabIndex={-1}
              onClick={(e) => {
                e.stopPropagation();
                setDeleting(p);
              }}
            >
              ⌫
            </button>
          </span>
        </div>
        {!collapsed[p.id] ? (
          <ul role="group">
            {list.map((s) => {
              index += 1;
              const sessionIndex = index;
              const kind = sessionAgentKind(s, kinds);
              const agent = display[kind ?? ""] ?? {};
              return (
                <li role="treeitem">
                  <div
                    class={`tree-row session ${selectedSession === s.id ? "selected" : ""}`}
                    tabIndex={0}
                    data-row
                    data-testid="session-row"
                    onClick={() => openSession(s.id)}
                    onKeyDown={(e) => onKey(e, sessionIndex)}
                  >
                    <StateDot state={states[s.id] ?? "unknown"} />
                    <span class="session-text">
                      <span class="session-name">{sessionLabel(s)}</span>
                      {s.branch_name ? <span class="session-branch">{s.branch_name}</span> : null}
                    </span>
                    <AgentBadge type={kind} color={agent.color} letter={agent.display_letter} />
                  </div>
                </li>
              );
            })}
            {sessionsAvailable === false ? <li class="muted small pad">Sessions are not available in this build.</li> : null}
          </ul>
        ) : null}
      </li>
    );
  };
  return (
    <nav class="tree" aria-label="Workspace">
      <div class="tree-head">
        <span class="tree-title">Projects</span>
        <span class="row">
          {projects.length ? <NewGroupButton /> : null}
          <button class="icon-btn" onClick={() => props.onAddProject()} title="Add a project" aria-label="Add a project" data-testid="add-project">
            +
          </button>
        </span>
      </div>
      <ErrorLine message={loadError} />
      {projects.length === 0 ? (
        <div class="empty">
          <p>No projects yet. Add one to start running agents on it:</p>
          <ul class="empty-ways">
            <li>
              <button class="link" onClick={() => props.onAddProject("clone")}>
                Clone a repository
              </button>{" "}
              by its URL
            </li>
            <li>
              <button class="link" onClick={() => props.onAddProject("import")}>
                Import a folder
              </button>{" "}
              that already holds a git repository
            </li>
            <li>
              <button class="link" onClick={() => props.onAddProject("create")}>
                Create a repository
              </button>{" "}
              on a connected forge account
            </li>
          </ul>
        </div>
      ) : null}
      <ul class="tree-list" ref={listRef} role="tree">
        {sections.map((section) => {
          if (!section.group) return section.projects.map(projectItem);
          const key = groupKey(section.group.id);
          return (
            <li role="treeitem" aria-expanded={!collapsed[key]} class="tree-group" data-testid="project-group">
              <GroupHeader
                group={section.group}
                groups={groups}
                members={section.projects.length}
                collapsed={!!collapsed[key]}
                onToggle={() => setCollapsed((c) => ({ ...c, [key]: !c[key] }))}
              />
              {!collapsed[key] ? (
                <ul role="group">
                  {section.projects.length ? section.projects.map(projectItem) : <li class="muted small pad">No projects in this group.</li>}
                </ul>
              ) : null}
            </li>
          );
        })}
      </ul>
      {sessionsAvailable && !sessionsComplete ? <MoreSessions loading={loadingMore} /> : null}
      {newSessionFor ? <NewSessionDialog project={newSessionFor} onClose={() => setNewSessionFor(null)} /> : null}
      {deleting ? <DeleteProjectDialog project={deleting} onClose={() => setDeleting(null)} /> : null}
      {renaming ? <RenameProjectDialog project={renaming} onClose={() => setRenaming(null)} /> : null}
      {groupOf ? <MoveToGroupDialog project={groupOf} groups={groups} onClose={() => setGroupOf(null)} /> : null}
      {deletedOf ? <DeletedSessionsDialog project={deletedOf} onClose={() => setDeletedOf(null)} /> : null}
    </nav>
  );
}

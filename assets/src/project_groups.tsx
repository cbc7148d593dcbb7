// Project groups in the tree: named sections the user sorts projects into.
// A group is made, renamed, moved up or down and deleted from its header (its
// projects then stand ungrouped); a project goes into a group, or out of its
// own, from its row.
import { useState } from "preact/hooks";
import { call } from "./client";
import { messageOf, refreshProjects, type Project, type ProjectGroup } from "./store";
import { Button, Dialog, ErrorLine, Field } from "./ui";

export interface GroupSection {
  group: ProjectGroup | null;
  projects: Project[];
}

// The tree's sections: every group in its order, each with its projects (a
// group without any still shows), then the projects of no group, or of one
// that is gone.
export function groupSections(projects: Project[], groups: ProjectGroup[]): GroupSection[] {
  const known = new Set(groups.map((g) => g.id));
  const sections: GroupSection[] = groups.map((g) => ({ group: g, projects: projects.filter((p) => p.group_id === g.id) }));
  const rest = projects.filter((p) => !p.group_id || !known.has(p.group_id));
  if (rest.length || !groups.length) sections.push({ group: null, projects: rest });
  return sections;
}

// Moves a group one place up (-1) or down (+1): the positions are written
// again from the new order, since two groups may share one.
async function moveGroup(groups: ProjectGroup[], id: string, step: -1 | 1) {
  const from = groups.findIndex((g) => g.id === id);
  const to = from + step;
  if (from < 0 || to < 0 || to >= groups.length) return;
  const order = [...groups];
  [order[from], order[to]] = [order[to], order[from]];
  for (const [position, group] of order.entries()) {
    if (group.sort_order !== position) await call("update_project_group", { id: group.id, sortOrder: position });
  }
  await refreshProjects();
}

// A dialog's one change: the tree is read again and the dialog closes once
// it is made; a failure stays in the dialog.
function useChange(onClose: () => void) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      await refreshProjects();
      onClose();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run };
}

// A new group's name, or a group's new one.
function GroupNameDialog(props: { group?: ProjectGroup; onClose: () => void }) {
  const [name, setName] = useState(props.group?.name ?? "");
  const { busy, error, run } = useChange(props.onClose);
  const submit = (e: Event) => {
    e.preventDefault();
    void run(() =>
      props.group ? call("update_project_group", { id: props.group.id, name: name.trim() }) : call("create_project_group", { name: name.trim() }),
    );
  };
  return (
    <Dialog title={props.group ? `Rename ${props.group.name}` : "New project group"} onClose={props.onClose}>
      <form class="stack" onSubmit={submit} data-testid="group-name-dialog">
        <Field label="Name">
          <input value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} data-testid="group-name" />
        </Field>
        <ErrorLine message={error} />
        <div class="row end">
          <Button onClick={props.onClose}>Cancel</Button>
          <Button kind="primary" type="submit" disabled={busy || !name.trim()} testid="save-group">
            {props.group ? "Rename" : "Create group"}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function DeleteGroupDialog(props: { group: ProjectGroup; members: number; onClose: () => void }) {
  const { busy, error, run } = useChange(props.onClose);
  const submit = () => void run(() => call("delete_project_group", { id: props.group.id }));
  return (
    <Dialog title={`Delete the group ${props.group.name}`} onClose={props.onClose}>
      <div class="stack" data-testid="delete-group-dialog">
        <p>
          {props.members
            ? `Its ${props.members} project(s) stay in the workspace, in no group. Nothing in them changes.`
            : "It holds no project."}
        </p>
        <ErrorLine message={error} />
        <div class="row end">
          <Button onClick={props.onClose}>Keep it</Button>
          <Button kind="danger" disabled={busy} onClick={submit} testid="confirm-delete-group">
            Delete group
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

// The header of a group's section, with its actions.
export function GroupHeader(props: {
  group: ProjectGroup;
  groups: ProjectGroup[];
  members: number;
  collapsed: boolean;
  onToggle: () => void;
}) {
  const [renaming, setRenaming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const at = props.groups.findIndex((g) => g.id === props.group.id);
  const move = (step: -1 | 1) => {
    setError(null);
    moveGroup(props.groups, props.group.id, step).catch((e) => setError(messageOf(e)));
  };
  const name = props.group.name;
  return (
    <>
      <div class="tree-row group-head" data-testid="group-row" onClick={props.onToggle}>
        <button class="twisty" tabIndex={-1} aria-label={props.collapsed ? `Expand ${name}` : `Collapse ${name}`}>
          {props.collapsed ? "▸" : "▾"}
        </button>
        <span class="group-name">{name}</span>
        <span class="muted small">{props.members}</span>
        <span class="row-actions" onClick={(e) => e.stopPropagation()}>
          <button class="icon-btn small" title="Move up" aria-label={`Move ${name} up`} disabled={at <= 0} onClick={() => move(-1)}>
            ↑
          </button>
          <button
            class="icon-btn small"
            title="Move down"
            aria-label={`Move ${name} down`}
            disabled={at < 0 || at >= props.groups.length - 1}
            onClick={() => move(1)}
          >
            ↓
          </button>
          <button class="icon-btn small" title="Rename" aria-label={`Rename ${name}`} onClick={() => setRenaming(true)}>
            ✎
          </button>
          <button class="icon-btn small" title="Delete the group" aria-label={`Delete the group ${name}`} onClick={() => setDeleting(true)}>
            ⌫
          </button>
        </span>
      </div>
      <ErrorLine message={error} />
      {renaming ? <GroupNameDialog group={props.group} onClose={() => setRenaming(false)} /> : null}
      {deleting ? <DeleteGroupDialog group={props.group} members={props.members} onClose={() => setDeleting(false)} /> : null}
    </>
  );
}

// The button of the tree's head that makes a group.
export function NewGroupButton() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button class="icon-btn" onClick={() => setOpen(true)} title="New project group" aria-label="New project group" data-testid="new-group">
        ⊞
      </button>
      {open ? <GroupNameDialog onClose={() => setOpen(false)} /> : null}
    </>
  );
}

// Puts a project into a group (a new one if the user names it), or in none.
export function MoveToGroupDialog(props: { project: Project; groups: ProjectGroup[]; onClose: () => void }) {
  const current = props.groups.some((g) => g.id === props.project.group_id) ? (props.project.group_id as string) : "";
  const [choice, setChoice] = useState<string>(current);
  const [newName, setNewName] = useState("");
  const { busy, error, run } = useChange(props.onClose);
  const submit = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      let groupId: string | null = choice || null;
      if (choice === "new") groupId = (await call<ProjectGroup>("create_project_group", { name: newName.trim() })).id;
      await call("set_project_group", { projectId: props.project.id, groupId });
    });
  };
  const option = (value: string, label: string) => (
    <label class="check">
      <input type="radio" name="group" value={value} checked={choice === value} onChange={() => setChoice(value)} /> {label}
    </label>
  );
  return (
    <Dialog title={`Group of ${props.project.name}`} onClose={props.onClose}>
      <form class="stack" onSubmit={submit} data-testid="move-to-group-dialog">
        <div class="stack" role="radiogroup" aria-label="Group">
          {props.groups.map((g) => option(g.id, g.name))}
          {option("", "No group")}
          {option("new", "A new group")}
        </div>
        {choice === "new" ? (
          <Field label="The new group's name">
            <input value={newName} onInput={(e) => setNewName((e.target as HTMLInputElement).value)} data-testid="new-group-name" />
          </Field>
        ) : null}
        <ErrorLine message={error} />
        <div class="row end">
          <Button onClick={props.onClose}>Cancel</Button>
          <Button kind="primary" type="submit" disabled={busy || (choice === "new" && !newName.trim()) || choice === current} testid="save-project-group">
            Move
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

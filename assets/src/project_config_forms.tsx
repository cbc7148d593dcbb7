// Forms for the parts of a project's configuration that are lists or a
// choice: its commands, its copy patterns, and its issue tracker (the kind,
// the account, the project or board on it, the automatic statuses).
import { useEffect, useState } from "preact/hooks";
import { call } from "./client";
import { type AccountInfo, accountName, useAccounts } from "./accounts";
import { IssueStatusSettings } from "./issue_statuses";
import { messageOf, type Project } from "./store";
import { Button, ErrorLine, Field } from "./ui";

export interface ConfigCommand {
  name: string;
  command: string;
  type: string;
  shared?: boolean;
}
export interface CopyPattern {
  pattern: string;
  directory?: boolean;
}
export type Tracker = Record<string, unknown> & { type: string };

const value = (e: Event) => (e.target as HTMLInputElement | HTMLSelectElement).value;
const ticked = (e: Event) => (e.target as HTMLInputElement).checked;

function replaced<T>(list: T[], i: number, item: T): T[] {
  return list.map((x, k) => (k === i ? item : x));
}

export function CommandsForm(props: { commands: ConfigCommand[]; onChange: (c: ConfigCommand[]) => void }) {
  const list = props.commands;
  return (
    <fieldset class="group config-list" data-testid="config-commands">
      <legend>Commands</legend>
      <p class="muted small">Start-up commands run when a session's environment starts (with PORT set); init commands run once in a new session's worktree.</p>
      {list.length === 0 ? <p class="muted small">No commands.</p> : null}
      {list.map((c, i) => (
        <div class="config-row" data-testid="config-command">
          <Field label="Name">
            <input name={`command-name-${i}`} value={c.name} onInput={(e) => props.onChange(replaced(list, i, { ...c, name: value(e) }))} />
          </Field>
          <Field label="When">
            <select name={`command-type-${i}`} value={c.type} onChange={(e) => props.onChange(replaced(list, i, { ...c, type: value(e) }))}>
              <option value="startup">At start-up</option>
              <option value="init">Once, in a new session</option>
              {c.type !== "startup" && c.type !== "init" ? <option value={c.type}>{c.type} (runs never)</option> : null}
            </select>
          </Field>
          <Field label="Command">
            <input class="mono" name={`command-line-${i}`} value={c.command} spellcheck={false} onInput={(e) => props.onChange(replaced(list, i, { ...c, command: value(e) }))} />
          </Field>
          {c.type === "startup" ? (
            <label class="check" title="One running instance serves every session of the project">
              <input type="checkbox" checked={!!c.shared} onChange={(e) => props.onChange(replaced(list, i, { ...c, shared: ticked(e) }))} /> Shared
            </label>
          ) : null}
          <button type="button" class="link small danger-link" onClick={() => props.onChange(list.filter((_, k) => k !== i))} aria-label={`Remove the command ${c.name}`}>
            Remove
          </button>
        </div>
      ))}
      <div>
        <Button onClick={() => props.onChange([...list, { name: "", command: "", type: "startup" }])} testid="add-config-command">
          Add a command
        </Button>
      </div>
    </fieldset>
  );
}

export function CopyPatternsForm(props: { projectId: string; patterns: CopyPattern[]; onChange: (p: CopyPattern[]) => void }) {
  const list = props.patterns;
  // Files deeper in the open sessions' worktrees that share a pattern's
  // name (apps/api/.env beside .env): offered as patterns of their own.
  const [found, setFound] = useState<string[] | null>(null);
  const [scanError, setScanError] = useState<string | null>(null);
  useEffect(() => {
    setFound(null);
    setScanError(null);
    call<string[]>("scan_copy_pattern_files", { projectId: props.projectId })
      .then((paths) => setFound(paths ?? []))
      .catch((e) => setScanError(messageOf(e)));
  }, [props.projectId]);
  const offered = (found ?? []).filter((path) => !list.some((p) => p.pattern === path));
  return (
    <fieldset class="group config-list" data-testid="config-copy-patterns">
      <legend>Files copied into new sessions</legend>
      <p class="muted small">Files the repository does not hold (such as .env), copied from the project into each new session's worktree.</p>
      {list.length === 0 ? <p class="muted small">Nothing is copied.</p> : null}
      {list.map((p, i) => (
        <div class="config-row" data-testid="config-copy-pattern">
          <Field label="Pattern">
            <input class="mono" name={`copy-pattern-${i}`} value={p.pattern} spellcheck={false} onInput={(e) => props.onChange(replaced(list, i, { ...p, pattern: value(e) }))} />
          </Field>
          <label class="check">
            <input type="checkbox" checked={!!p.directory} onChange={(e) => props.onChange(replaced(list, i, { ...p, directory: ticked(e) }))} /> A folder
          </label>
          <button type="button" class="link small danger-link" onClick={() => props.onChange(list.filter((_, k) => k !== i))} aria-label={`Remove the pattern ${p.pattern}`}>
            Remove
          </button>
        </div>
      ))}
      <div>
        <Button onClick={() => props.onChange([...list, { pattern: "" }])} testid="add-copy-pattern">
          Add a pattern
        </Button>
      </div>
      {offered.length > 0 ? (
        <div class="stack" data-testid="found-copy-patterns">
          <p class="muted small">Found in the open sessions' worktrees with the name of a pattern, and not copied yet:</p>
          {offered.map((path) => (
            <div class="config-row" data-testid="found-copy-pattern">
              <span class="mono">{path}</span>
              <button type="button" class="link small" onClick={() => props.onChange([...list, { pattern: path }])} aria-label={`Copy ${path} into new sessions too`}>
                Copy it too
              </button>
            </div>
          ))}
        </div>
      ) : null}
      <ErrorLine message={scanError} />
    </fieldset>
  );
}

const trackerKinds: [string, string][] = [
  ["", "None"],
  ["github", "GitHub issues"],
  ["gitlab", "GitLab issues"],
  ["jira", "Jira"],
  ["linear", "Linear"],
  ["trello", "Trello"],
  ["taiga", "Taiga"],
];
// The field that names the project or board on the tracker, per kind; the
// forges' trackers take the repository of the project's origin.
const trackerKey: Record<string, [string, string]> = {
  jira: ["jira_project_key", "Jira project key"],
  linear: ["linear_team_key", "Linear team key"],
  trello: ["trello_board_id", "Trello board id"],
  taiga: ["taiga_project_id", "Taiga project"],
};

function TaigaProjects(props: { tokenId: string; value: string; onChange: (id: string) => void }) {
  const [projects, setProjects] = useState<{ id: string; name: string }[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setProjects(null);
    setError(null);
    call<{ id: string; name: string }[]>("list_taiga_projects", { tokenId: props.tokenId })
      .then((list) => setProjects(list ?? []))
      .catch((e) => setError(messageOf(e)));
  }, [props.tokenId]);
  return (
    <Field label="Taiga project">
      <select name="tracker-key" value={props.value} onChange={(e) => props.onChange(value(e))} disabled={!projects}>
        <option value="">{projects ? "Choose…" : "Loading the account's projects…"}</option>
        {(projects ?? []).map((p) => (
          <option value={p.id}>{p.name}</option>
        ))}
        {props.value && projects && !projects.some((p) => p.id === props.value) ? <option value={props.value}>{props.value}</option> : null}
      </select>
      <ErrorLine message={error} />
    </Field>
  );
}

// The forges' own trackers: their issues go with the account that serves
// the project's origin, so they take no account of their own.
const forgeTracker = (kind: string) => kind === "github" || kind === "gitlab";

// The tracker section; `account` is the account the tracker's requests
// carry (saved with the project, not in the shared file).
export function TrackerForm(props: {
  project: Project;
  tracker: Tracker | null;
  onChange: (t: Tracker | null) => void;
  account: string;
  onAccount: (id: string) => void;
  saved: boolean;
}) {
  const { accounts } = useAccounts();
  const [statuses, setStatuses] = useState(false);
  const kind = props.tracker?.type?.toLowerCase() ?? "";
  const usable = (accounts ?? []).filter((a: AccountInfo) => a.forge_type.toLowerCase() === kind);
  const key = trackerKey[kind];
  const set = (patch: Record<string, unknown>) => props.onChange({ ...(props.tracker ?? { type: kind }), ...patch } as Tracker);
  // An account stored for a forge's tracker serves nothing: the next save
  // forgets it.
  const stale = forgeTracker(kind) && !!props.account;
  useEffect(() => {
    if (stale) props.onAccount("");
  }, [stale]);
  const storedStale = forgeTracker(kind) && !!props.project.issue_tracker_token_id;
  return (
    <fieldset class="group" data-testid="config-tracker">
      <legend>Issue tracker</legend>
      <Field label="Tracker">
        <select
          name="tracker-kind"
          value={kind}
          onChange={(e) => {
            const next = value(e);
            // An account is the credential of one service: one of the old
            // kind is not kept for the new one, whose requests would carry it.
            const fits = !forgeTracker(next) && (accounts ?? []).some((a: AccountInfo) => a.id === props.account && a.forge_type.toLowerCase() === next);
            if (props.account && !fits) props.onAccount("");
            props.onChange(next ? { type: next } : null);
          }}
        >
          {trackerKinds.map(([id, label]) => (
            <option value={id}>{label}</option>
          ))}
        </select>
      </Field>
      {forgeTracker(kind) ? (
        <Field label="Account" hint={storedStale ? "The account chosen for the tracker before serves none of its issues; saving forgets it." : undefined}>
          <span class="muted small" data-testid="tracker-own-account">
            The project's own account: the one that serves its origin, as for pull requests.
          </span>
        </Field>
      ) : kind ? (
        <Field label="Account" hint={usable.length ? undefined : "Connect an account of this kind under Settings → Accounts."}>
          <select name="tracker-account" value={props.account} onChange={(e) => props.onAccount(value(e))}>
            <option value="">Choose…</option>
            {usable.map((a) => (
              <option value={a.id}>{accountName(a)}</option>
            ))}
          </select>
        </Field>
      ) : null}
      {key && kind === "taiga" && props.account ? (
        <TaigaProjects tokenId={props.account} value={String(props.tracker?.[key[0]] ?? "")} onChange={(id) => set({ [key[0]]: id || undefined })} />
      ) : key ? (
        <Field label={key[1]}>
          <input name="tracker-key" class="mono" value={String(props.tracker?.[key[0]] ?? "")} onInput={(e) => set({ [key[0]]: value(e) || undefined })} />
        </Field>
      ) : null}
      {forgeTracker(kind) ? (
        <label class="check">
          <input type="checkbox" name="tracker-board" checked={!!props.tracker?.use_board_statuses} onChange={(e) => set({ use_board_statuses: ticked(e) })} /> Offer the
          board's statuses, not only open and closed
        </label>
      ) : null}
      {kind ? (
        <div class="row">
          <Button onClick={() => setStatuses(true)} disabled={!props.saved} testid="tracker-statuses" title={props.saved ? undefined : "Save the tracker first"}>
            Automatic statuses…
          </Button>
          {!props.saved ? <span class="muted small">Save the tracker to choose the statuses issues move to.</span> : null}
        </div>
      ) : null}
      {statuses ? <IssueStatusSettings projectId={props.project.id} onClose={() => setStatuses(false)} /> : null}
    </fieldset>
  );
}

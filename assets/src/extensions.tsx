// Settings views for what extends the agents and the window: MCP servers
// (installed ones, their values, a custom server, the projects'
// recommendations, the public catalogue, removal), skills (global and per
// project: installed, updated, checked for updates, found in the registry and
// read first) and themes (installed extensions, the registry's search, an
// extension's README).
import { useEffect, useRef, useState } from "preact/hooks";
import { call, isDesktop, subscribe } from "./client";
import { isUnavailable, messageOf, setTheme, useStore } from "./store";
import { ConsentNext } from "./code_consent";
import { catalogueFormFields, McpCatalogue, type DetectedInstallConfig } from "./mcp_catalogue";
import { McpRecommendations, type McpRecommendation } from "./mcp_recommendations";
import { McpValuesEditor, ProjectValueNames, parseEnvLines, withProjectValue, type EnvVar } from "./mcp_server_values";
import { SkillSearch } from "./skill_search";
import { Button, ErrorLine, Field, safeUrl, Spinner, Unavailable, Warnings } from "./ui";
import { useLoad, type Load } from "./use_load";

interface McpServer {
  id: string;
  registryName?: string;
  title: string;
  transportType: string;
  packageIdentifier?: string | null;
  remoteUrl?: string | null;
  envVars: EnvVar[];
  syncedAgents: string[];
  projectId?: string | null;
  installedAt: string;
}

// A destructive button that asks for a second, explicit click; each
// confirmed click asks again before the next one.
export function ConfirmButton(props: { label: string; confirm: string; onConfirm: () => void; disabled?: boolean; testid?: string }) {
  const [armed, setArmed] = useState(false);
  if (!armed) {
    return (
      <Button kind="ghost" onClick={() => setArmed(true)} disabled={props.disabled} testid={props.testid}>
        {props.label}
      </Button>
    );
  }
  return (
    <span class="row">
      <Button
        kind="danger"
        onClick={() => {
          setArmed(false);
          props.onConfirm();
        }}
        disabled={props.disabled}
        testid={props.testid ? `${props.testid}-confirm` : undefined}
      >
        {props.confirm}
      </Button>
      <Button kind="ghost" onClick={() => setArmed(false)}>
        Keep
      </Button>
    </span>
  );
}

const emptyMcpForm = { name: "", transport: "stdio", command: "", args: "", url: "", env: "", project: "" };

// The add form filled in from a project's recommendation.
function recommendationForm(projectId: string, r: McpRecommendation): typeof emptyMcpForm {
  return {
    name: r.title,
    transport: r.transport_type,
    command: r.command ?? "",
    args: (r.args ?? []).join(" "),
    url: r.url ?? "",
    env: (r.env_mappings ?? []).map((m) => `${m.name}=${m.value}`).join("\n"),
    project: projectId,
  };
}

export function McpServerSettings() {
  const projects = useStore((s) => s.projects);
  const [servers, setServers] = useState<McpServer[] | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // What the core says the added server does not reach (an agent with no
  // settings per project folder).
  const [warnings, setWarnings] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [form, setForm] = useState(emptyMcpForm);
  // The recommendation (of a project) or catalogue configuration (none) the
  // form was filled in from: its arguments go as they are recorded (one may
  // hold a space) while the field is left as shown.
  const [installing, setInstalling] = useState<{ title: string; projectName: string | null; args: string[] | null } | null>(null);
  const [editingValues, setEditingValues] = useState<string | null>(null);
  const [valuesSaved, setValuesSaved] = useState<string | null>(null);
  const formRef = useRef<HTMLFormElement>(null);
  const load = () =>
    // Every scope: a server of one project is listed (and removable) here too.
    call<McpServer[]>("list_installed_mcp_servers", { allScopes: true })
      .then((list) => setServers(list ?? []))
      .catch((e) => (isUnavailable(e) ? setUnavailable(true) : setError(messageOf(e))));
  // Servers added or removed elsewhere (an agent, another window, the web
  // remote) show here too.
  useEffect(() => {
    void load();
    return subscribe((event) => {
      if (event === "mcp_servers:changed") void load();
    });
  }, []);
  if (unavailable) return <Unavailable feature="MCP servers" />;
  const set = (k: keyof typeof form) => (e: Event) => {
    const value = (e.target as HTMLInputElement).value;
    setForm((f) => ({ ...f, [k]: value }));
  };
  const fill = (filled: typeof emptyMcpForm, from: NonNullable<typeof installing>) => {
    setForm(filled);
    setInstalling(from);
    setError(null);
    setWarnings([]);
    formRef.current?.scrollIntoView({ block: "nearest" });
    formRef.current?.querySelector<HTMLElement>("input, select, textarea")?.focus();
  };
  const install = (projectId: string, r: McpRecommendation) =>
    fill(recommendationForm(projectId, r), { title: r.title, projectName: projects.find((p) => p.id === projectId)?.name ?? projectId, args: r.args ?? null });
  // A catalogue server goes to the scope the form shows.
  const fillFromCatalogue = (name: string, c: DetectedInstallConfig) =>
    fill({ ...catalogueFormFields(name, c), project: form.project }, { title: name, projectName: null, args: c.transport === "streamable-http" ? null : c.args ?? null });
  const argsOf = () => {
    if (form.transport !== "stdio") return null;
    if (installing?.args && form.args === installing.args.join(" ")) return installing.args;
    return form.args.trim() ? form.args.trim().split(/\s+/) : null;
  };
  const add = async (e: Event) => {
    e.preventDefault();
    const env = parseEnvLines(form.env);
    if (typeof env === "string") {
      setError(env);
      return;
    }
    setBusy(true);
    setError(null);
    setWarnings([]);
    try {
      const added = await call<{ warnings?: string[] }>("add_custom_mcp_server", {
        name: form.name.trim(),
        transportType: form.transport,
        command: form.transport === "stdio" ? form.command.trim() : null,
        args: argsOf(),
        url: form.transport === "stdio" ? null : form.url.trim(),
        envVars: env,
        projectId: form.project || null,
      });
      setWarnings(added?.warnings ?? []);
      setForm(emptyMcpForm);
      setInstalling(null);
      await load();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  const remove = async (id: string) => {
    setBusy(true);
    setError(null);
    try {
      await call("remove_mcp_server", { id });
      await load();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="stack" data-testid="mcp-servers">
      <p class="muted small">MCP servers give every agent of a session more tools. Secret values are sealed at rest and never shown again.</p>
      {servers === null ? <Spinner /> : null}
      {servers && servers.length === 0 ? <p class="muted">No MCP servers yet. Add one below.</p> : null}
      {servers && servers.length ? (
        <table class="table">
          <thead>
            <tr>
              <th>Server</th>
              <th>Transport</th>
              <th>Runs</th>
              <th>Variables</th>
              <th>Scope</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {servers.map((s) => [
              <tr key={s.id} data-testid="mcp-server-row">
                <td>{s.title}</td>
                <td>{s.transportType}</td>
                <td class="mono">{s.packageIdentifier ?? s.remoteUrl ?? ""}</td>
                <td class="mono small">{s.envVars.map((v) => `${v.name}=${v.isSecret ? "••••••" : v.value}`).join(" ")}</td>
                <td>{s.projectId ? projects.find((p) => p.id === s.projectId)?.name ?? s.projectId : "All projects"}</td>
                <td>
                  <div class="row end">
                    <Button kind="ghost" onClick={() => { setEditingValues(s.id); setValuesSaved(null); }} disabled={busy || editingValues === s.id} testid="edit-mcp-values">
                      Edit values
                    </Button>
                    <ConfirmButton label="Remove" confirm={`Remove ${s.title}`} onConfirm={() => void remove(s.id)} disabled={busy} testid="remove-mcp-server" />
                  </div>
                </td>
              </tr>,
              editingValues === s.id ? (
                <tr key={`${s.id}-values`} class="editing">
                  <td colSpan={6}>
                    <McpValuesEditor
                      server={s}
                      onClose={(saved) => {
                        setEditingValues(null);
                        if (saved) {
                          setValuesSaved(s.title);
                          void load();
                        }
                      }}
                    />
                  </td>
                </tr>
              ) : null,
            ])}
          </tbody>
        </table>
      ) : null}
      {valuesSaved ? (
        <p class="ok" role="status" data-testid="mcp-values-saved">
          The values of {valuesSaved} are saved and written for its agents.
        </p>
      ) : null}
      {servers ? <McpRecommendations servers={servers} disabled={busy} onInstall={install} /> : null}
      <McpCatalogue onUse={fillFromCatalogue} disabled={busy} />
      <form class="stack card" onSubmit={add} ref={formRef} data-testid="mcp-server-form">
        <h3>{!installing ? "Add a server" : installing.projectName ? `Install ${installing.title} for ${installing.projectName}` : `Install ${installing.title}`}</h3>
        {installing ? (
          <p class="muted small" data-testid="mcp-server-form-source">
            {installing.projectName
              ? "Filled in from the project's recommendation: add the values it needs (a token of your own), then install it."
              : "Filled in from the catalogue: check the command, fill in the values it needs, choose its scope, then install it."}
          </p>
        ) : null}
        <Field label="Name">
          <input name="mcp-name" value={form.name} onInput={set("name")} />
        </Field>
        <Field label="Transport">
          <select name="mcp-transport" value={form.transport} onChange={set("transport")}>
            <option value="stdio">Program (stdio)</option>
            <option value="streamable-http">HTTP</option>
            <option value="sse">Server-sent events</option>
          </select>
        </Field>
        {form.transport === "stdio" ? (
          <>
            <Field label="Command">
              <input name="mcp-command" class="mono" value={form.command} onInput={set("command")} placeholder="npx" />
            </Field>
            <Field label="Arguments" hint="separated by spaces">
              <input name="mcp-args" class="mono" value={form.args} onInput={set("args")} />
            </Field>
          </>
        ) : (
          <Field label="URL">
            <input name="mcp-url" class="mono" value={form.url} onInput={set("url")} placeholder="https://" />
          </Field>
        )}
        <Field label="Environment" hint={'one NAME=value per line; "NAME!=value" keeps it secret'}>
          <textarea name="mcp-env" class="mono" rows={3} value={form.env} onInput={set("env")} spellcheck={false} />
        </Field>
        {form.project ? <ProjectValueNames projectId={form.project} onPick={(n) => setForm((f) => ({ ...f, env: withProjectValue(f.env, n) }))} /> : null}
        <Field label="Scope">
          <select name="mcp-project" value={form.project} onChange={set("project")}>
            <option value="">All projects</option>
            {projects.map((p) => (
              <option value={p.id}>{p.name}</option>
            ))}
          </select>
        </Field>
        <ErrorLine message={error} />
        <Warnings warnings={warnings} testid="mcp-server-warnings" />
        <div class="row end">
          {installing ? (
            <Button
              onClick={() => {
                setInstalling(null);
                setForm(emptyMcpForm);
              }}
              disabled={busy}
            >
              Cancel
            </Button>
          ) : null}
          <Button kind="primary" type="submit" disabled={busy || !form.name.trim() || !(form.transport === "stdio" ? form.command : form.url).trim()} testid="add-mcp-server">
            {busy ? "Working…" : installing ? "Install server" : "Add server"}
          </Button>
        </div>
      </form>
    </div>
  );
}

interface Skill {
  name: string;
  source: string;
  sourceUrl: string;
  installedAt: string;
  updatedAt?: string;
}

interface SkillsAvailability {
  available: boolean;
  npx_path: string | null;
}

function SkillTable(props: { skills: Skill[]; onRemove: (name: string) => void; busy: boolean }) {
  return (
    <table class="table">
      <thead>
        <tr>
          <th>Skill</th>
          <th>Source</th>
          <th>Installed</th>
          <th>Updated</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {props.skills.map((s) => (
          <tr key={s.name} data-testid="skill-row">
            <td>{s.name}</td>
            <td class="mono small">{s.source}</td>
            <td class="small">{s.installedAt}</td>
            <td class="small">{s.updatedAt ?? ""}</td>
            <td>
              <ConfirmButton label="Remove" confirm={`Remove ${s.name}`} onConfirm={() => props.onRemove(s.name)} disabled={props.busy} testid="remove-skill" />
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// The skills of one scope: a project's own, or the global ones every project
// gets. Its list, and the update and the check of updates with what the
// skills tool answered. A project's is keyed by the project: what comes back
// for a project the user has left is not shown under another.
function SkillScope(props: {
  global: boolean;
  projectId: string;
  manageable: boolean;
  reloads: number;
  onChanged: () => void;
}) {
  const { global, projectId } = props;
  const [listed, reload] = useLoad(
    () => (global ? call<Skill[]>("list_global_skills") : projectId ? call<Skill[]>("list_installed_skills", { projectId }) : Promise.resolve([] as Skill[])),
    [global ? "" : projectId, props.reloads],
    (event) => event === "skills:changed",
  );
  // The action under way, if any.
  const [running, setRunning] = useState<"check" | "update" | "remove" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [report, setReport] = useState<{ title: string; text: string } | null>(null);
  const act = async (kind: "check" | "update" | "remove", work: () => Promise<unknown>, title: string | null) => {
    setRunning(kind);
    setError(null);
    setReport(null);
    try {
      const said = await work();
      if (title) setReport({ title, text: typeof said === "string" ? said.trim() : "" });
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setRunning(null);
      // What the tool changed, even before it failed, is read again.
      if (kind !== "check") {
        reload();
        props.onChanged();
      }
    }
  };
  // The check of global skills is asked without a project.
  const check = () => act("check", () => call<string>("check_skill_updates", { projectId: global ? "" : projectId }), "Checked for updates");
  const update = () => act("update", () => call<string>("update_skills", { projectId, global }), "Updated");
  const remove = (name: string) => act("remove", () => call("remove_skill", { projectId, skillName: name, global }), null);
  if (listed.unavailable) return <Unavailable feature="Skills" />;
  const skills = listed.data;
  const off = running !== null || !props.manageable;
  return (
    <section class="stack" data-testid={global ? "global-skills" : "project-skills"}>
      <div class="row">
        <h3 class="grow">{global ? "Every project" : "This project"}</h3>
        <Button kind="ghost" onClick={() => void check()} disabled={off || (!global && !projectId)} testid="check-skill-updates">
          {running === "check" ? "Checking…" : "Check for updates"}
        </Button>
        <Button onClick={() => void update()} disabled={off || (!global && !projectId) || !skills?.length} testid="update-skills">
          {running === "update" ? "Updating…" : "Update"}
        </Button>
      </div>
      {skills === undefined ? (listed.loading ? <Spinner /> : null) : skills.length === 0 ? <p class="muted">{global ? "No global skills yet." : "No skills in this project yet."}</p> : null}
      {skills?.length ? <SkillTable skills={skills} busy={off} onRemove={(name) => void remove(name)} /> : null}
      <ErrorLine message={listed.error} />
      <ErrorLine message={error} next={global ? undefined : <ConsentNext message={error} projectId={projectId} />} />
      {report ? (
        <div class="stack" role="status" data-testid="skill-report">
          <span class="muted small">{report.title}:</span>
          <pre class="logs">{report.text || "Nothing to report."}</pre>
        </div>
      ) : null}
    </section>
  );
}

// Whether the skills tool can run for the project: without Node.js it
// cannot install, remove, update or check anything. Keyed by the project.
function SkillsAvailabilityNotice(props: { checked: Load<SkillsAvailability>; onCheckAgain: () => void }) {
  const { data, error } = props.checked;
  if (error) return <ErrorLine message={error} />;
  if (!data || data.available) return null;
  return (
    <div class="note stack" role="status" data-testid="skills-unavailable">
      <strong>Skills cannot be installed, removed, updated or checked here.</strong>
      {data.npx_path ? (
        <span>
          Node.js is there (<span class="mono">{data.npx_path}</span>), but the skills tool this workspace runs with it is not installed.
        </span>
      ) : (
        <span>node not found. Install Node.js to manage skills.</span>
      )}
      <span class="small">The skills already installed are listed below. Searching and reading skills works without it.</span>
      <div class="row">
        <Button kind="ghost" onClick={props.onCheckAgain} disabled={props.checked.loading} testid="check-skills-available">
          Check again
        </Button>
      </div>
    </div>
  );
}

type SkillForm = { source: string; skill: string; global: boolean };

// The install of one skill into the project picked, or for every project.
// Keyed by the project: its answer is shown only under the project it was for.
function InstallSkillForm(props: {
  projectId: string;
  form: SkillForm;
  setForm: (update: (f: SkillForm) => SkillForm) => void;
  manageable: boolean;
  onInstalled: () => void;
}) {
  const { projectId, form, setForm } = props;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [installed, setInstalled] = useState<string | null>(null);
  const install = async (e: Event) => {
    e.preventDefault();
    const asked = { projectId, source: form.source.trim(), skillName: form.skill.trim(), global: form.global };
    setBusy(true);
    setError(null);
    setInstalled(null);
    try {
      await call("install_skill", asked);
      setInstalled(`${asked.skillName} from ${asked.source} is installed ${asked.global ? "for every project" : "in this project"}.`);
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
      // What the tool changed, even before it failed, is read again.
      props.onInstalled();
    }
  };
  return (
    <form class="stack card" onSubmit={install} data-testid="install-skill-form">
      <h3>Install a skill</h3>
      <Field label="Source" hint="owner/repository">
        <input name="skill-source" class="mono" value={form.source} onInput={(e) => {
            // Read now: the updater runs at the next render, after the field may have been drawn again.
            const value = (e.target as HTMLInputElement).value;
            setForm((f) => ({ ...f, source: value }));
          }} />
      </Field>
      <Field label="Skill">
        <input name="skill-name" value={form.skill} onInput={(e) => {
            const value = (e.target as HTMLInputElement).value;
            setForm((f) => ({ ...f, skill: value }));
          }} />
      </Field>
      <label class="check">
        <input type="checkbox" checked={form.global} onChange={(e) => {
            const checked = (e.target as HTMLInputElement).checked;
            setForm((f) => ({ ...f, global: checked }));
          }} /> For every project
      </label>
      <ErrorLine message={error} next={<ConsentNext message={error} projectId={projectId} />} />
      {installed ? (
        <p class="ok" role="status" data-testid="skill-installed">
          {installed}
        </p>
      ) : null}
      <div class="row end">
        <Button kind="primary" type="submit" disabled={busy || !props.manageable || !projectId || !form.source.trim() || !form.skill.trim()} testid="install-skill">
          {busy ? "Working…" : "Install"}
        </Button>
      </div>
    </form>
  );
}

export function SkillSettings() {
  const projects = useStore((s) => s.projects);
  const [projectId, setProjectId] = useState<string>("");
  const [form, setForm] = useState<SkillForm>({ source: "", skill: "", global: false });
  // Bumped by an install: both lists are read again.
  const [reloads, setReloads] = useState(0);
  const chosen = projectId || projects[0]?.id || "";
  // With a project, Node.js as that project's version managers pick it.
  const [checked, checkAgain] = useLoad(
    () => call<SkillsAvailability>("check_skills_available", chosen ? { projectId: chosen } : {}).then((answer) => ({ projectId: chosen, answer })),
    [chosen],
    () => false,
  );
  // Only the answer for the project picked now; none yet, and nothing is held back.
  const availability: Load<SkillsAvailability> =
    checked.data && checked.data.projectId !== chosen ? { loading: true } : { ...checked, data: checked.data?.answer };
  if (checked.unavailable) return <Unavailable feature="Skills" />;
  const manageable = availability.data?.available !== false;
  const changed = () => setReloads((n) => n + 1);
  return (
    <div class="stack" data-testid="skills">
      <p class="muted small">Skills teach agents a project's ways. Installing runs the skills tool with the project's code consent.</p>
      <Field label="Project">
        <select name="skills-project" value={chosen} onChange={(e) => setProjectId((e.target as HTMLSelectElement).value)}>
          {projects.map((p) => (
            <option value={p.id}>{p.name}</option>
          ))}
        </select>
      </Field>
      <SkillsAvailabilityNotice key={`notice:${chosen}`} checked={availability} onCheckAgain={checkAgain} />
      <SkillScope key={`project:${chosen}`} global={false} projectId={chosen} manageable={manageable} reloads={reloads} onChanged={changed} />
      <SkillScope key="global" global projectId={chosen} manageable={manageable} reloads={reloads} onChanged={changed} />
      <SkillSearch onPick={(hit) => setForm((f) => ({ ...f, source: hit.source, skill: hit.name }))} />
      <InstallSkillForm key={`install:${chosen}`} projectId={chosen} form={form} setForm={setForm} manageable={manageable} onInstalled={changed} />
    </div>
  );
}

interface InstalledTheme {
  extension_id: string;
  name: string;
  publisher: string;
  version: string;
  themes: { id: string; label: string; theme_type: string }[];
}

// One colour theme of an extension's package, as the install takes it back.
interface ThemeContribution {
  label: string;
  theme_type: string;
  path: string;
}

interface RegistryTheme {
  extension_id?: string;
  namespace?: string;
  name?: string;
  display_name?: string | null;
  version?: string | null;
  description?: string | null;
  download_url?: string;
  themes?: ThemeContribution[];
}

// An extension as the registry's detail reads it, less what the install takes.
interface ExtensionDetail {
  display_name?: string;
  version?: string;
  license?: string | null;
  repository_url?: string | null;
  publisher_display_name?: string | null;
  readme_url?: string | null;
}

// A search hit's extension read from the registry, with its README, when the
// user asks. Keyed by the extension: what comes back for one the user has
// closed is never shown under another.
function ThemeDetails(props: { namespace: string; name: string }) {
  const [read] = useLoad(
    async () => {
      const detail = await call<ExtensionDetail>("get_extension_detail", { namespace: props.namespace, name: props.name });
      if (!detail?.readme_url) return { detail, readme: null, readmeError: null };
      try {
        return { detail, readme: await call<string>("fetch_extension_readme", { readmeUrl: detail.readme_url }), readmeError: null };
      } catch (e) {
        return { detail, readme: null, readmeError: messageOf(e) };
      }
    },
    [props.namespace, props.name],
    () => false,
  );
  const d = read.data?.detail;
  const repository = safeUrl(d?.repository_url);
  return (
    <div class="stack card" data-testid="theme-details">
      {read.loading && !read.data ? <Spinner /> : null}
      {read.unavailable ? <Unavailable feature="Theme details" /> : null}
      <ErrorLine message={read.error} />
      {d ? (
        <div class="row wrap small muted">
          {d.publisher_display_name ? <span>By {d.publisher_display_name}</span> : null}
          {d.license ? <span>· {d.license}</span> : null}
          {repository ? (
            <a href={repository} target="_blank" rel="noreferrer noopener">
              Repository
            </a>
          ) : null}
        </div>
      ) : null}
      <ErrorLine message={read.data?.readmeError} />
      {read.data?.readme ? (
        <pre class="logs" data-testid="theme-readme">
          {read.data.readme}
        </pre>
      ) : d && !d.readme_url ? (
        <p class="muted" data-testid="theme-no-readme">
          The registry has no README for this extension.
        </p>
      ) : null}
    </div>
  );
}

interface Appearance {
  theme_id?: string;
  installed_themes?: InstalledTheme[];
}

// The built-in kind an installed theme stands in for.
export function themeKind(themeType: string): "dark" | "light" {
  return /light/i.test(themeType) ? "light" : "dark";
}

// The window's colours and the VS Code theme colours they come from, first
// found first; the terminal reads its colours from the same variables.
const themeColours: [string, string[]][] = [
  ["--bg", ["editor.background"]],
  ["--bg-2", ["sideBar.background", "editorWidget.background", "editor.background"]],
  ["--bg-3", ["input.background", "dropdown.background", "editorWidget.background"]],
  ["--bg-hover", ["list.hoverBackground"]],
  ["--fg", ["editor.foreground", "foreground"]],
  ["--fg-2", ["descriptionForeground", "foreground"]],
  ["--fg-3", ["editorLineNumber.foreground", "disabledForeground"]],
  ["--line", ["panel.border", "editorGroup.border", "sideBar.border", "contrastBorder"]],
  ["--accent", ["button.background", "focusBorder"]],
  ["--accent-fg", ["button.foreground"]],
  ["--danger", ["errorForeground", "editorError.foreground", "terminal.ansiRed"]],
  ["--ok", ["terminal.ansiGreen", "gitDecoration.addedResourceForeground"]],
  ["--warn", ["editorWarning.foreground", "terminal.ansiYellow"]],
  ["--add-bg", ["diffEditor.insertedLineBackground", "diffEditor.insertedTextBackground"]],
  ["--del-bg", ["diffEditor.removedLineBackground", "diffEditor.removedTextBackground"]],
  ["--term-bg", ["terminal.background", "panel.background", "editor.background"]],
  ["--term-fg", ["terminal.foreground", "editor.foreground"]],
  ["--term-selection", ["terminal.selectionBackground", "editor.selectionBackground"]],
];
const tokenColours: [string, string][] = [
  ["--tok-kw", "keyword"],
  ["--tok-str", "string"],
  ["--tok-num", "constant.numeric"],
];

// The file comes from a registry: only hex colours are taken into the page's styles.
const hexColour = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;

// The theme file's colours as declarations of the window's variables.
export function themeDeclarations(theme: unknown): string[] {
  const file = (theme ?? {}) as { colors?: Record<string, unknown>; tokenColors?: unknown };
  const colors = file.colors && typeof file.colors === "object" ? file.colors : {};
  const out: string[] = [];
  for (const [variable, keys] of themeColours) {
    const value = keys.map((k) => colors[k]).find((v): v is string => typeof v === "string" && hexColour.test(v));
    if (value) out.push(`${variable}: ${value};`);
  }
  const rules = Array.isArray(file.tokenColors) ? (file.tokenColors as { scope?: unknown; settings?: { foreground?: unknown } }[]) : [];
  for (const [variable, scope] of tokenColours) {
    const rule = rules.find((r) => {
      const scopes = Array.isArray(r?.scope) ? r.scope : typeof r?.scope === "string" ? r.scope.split(",") : [];
      return scopes.some((x) => typeof x === "string" && x.trim() === scope) && typeof r.settings?.foreground === "string" && hexColour.test(r.settings.foreground);
    });
    if (rule) out.push(`${variable}: ${rule.settings!.foreground};`);
  }
  return out;
}

// Said when the window's colours change with no change of its kind, so
// that what draws with them (the terminal) draws again.
export const themeColoursEvent = "quaverlin:theme-colours";

// Each showing of the window's colours: a reading of the settings begun
// before the latest showing is stale.
let shownFor = 0;

// An installed theme over the built-in colours of its kind (the other kind
// stays as it is), or, with null, the built-in colours again.
function showInstalledTheme(shown: { id: string; kind: "dark" | "light"; theme: unknown } | null) {
  shownFor++;
  let style = document.getElementById("installed-theme") as HTMLStyleElement | null;
  if (!shown) {
    if (!style) return;
    style.remove();
  } else {
    if (!style) {
      style = document.createElement("style");
      style.id = "installed-theme";
      document.head.append(style);
    }
    style.dataset.themeId = shown.id;
    style.textContent = `:root[data-theme="${shown.kind}"] { ${themeDeclarations(shown.theme).join(" ")} }`;
  }
  window.dispatchEvent(new CustomEvent(themeColoursEvent));
}

// The theme of the settings (appearance.theme_id) when it is an installed
// one; built-in ids name no file.
function installedThemeOf(appearance: Appearance | undefined) {
  const id = appearance?.theme_id ?? "";
  for (const extension of appearance?.installed_themes ?? []) {
    const theme = extension.themes.find((t) => t.id === id);
    if (theme) return theme;
  }
  return null;
}

// The window follows the theme of the settings: at start, and whenever the
// settings or the installed themes change (an uninstall puts the default
// back). Only the latest reading is shown. Whether the window shows its dark
// or its light kind stays this window's choice; only Apply switches it.
export function followSavedTheme() {
  const show = async () => {
    const turn = ++shownFor;
    try {
      const config = await call<{ appearance?: Appearance }>("get_portable_config");
      const theme = installedThemeOf(config?.appearance);
      const file = theme ? await call<unknown>("load_theme_json", { themeId: theme.id }) : null;
      if (turn === shownFor) showInstalledTheme(theme ? { id: theme.id, kind: themeKind(theme.theme_type), theme: file } : null);
    } catch {
      // A theme that cannot be read leaves the window as it is; the Themes settings say why when it is applied.
    }
  };
  void show();
  return subscribe((event) => {
    if (event === "settings:portable_config_updated" || event === "themes:changed") void show();
  });
}

export function ThemeSettings() {
  const [appearance, setAppearance] = useState<Appearance | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [found, setFound] = useState<RegistryTheme[] | null>(null);
  // The hit whose details and README are open.
  const [detailsOf, setDetailsOf] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const installed = appearance ? appearance.installed_themes ?? [] : null;
  const load = () =>
    call<{ appearance?: Appearance }>("get_portable_config")
      .then((c) => setAppearance({ ...c?.appearance }))
      .catch((e) => setError(messageOf(e)));
  // Themes installed or removed elsewhere (another window, the web remote)
  // show here too, and so does a theme applied there.
  useEffect(() => {
    void load();
    return subscribe((event) => {
      if (event === "themes:changed" || event === "settings:portable_config_updated") void load();
    });
  }, []);
  const act = async (work: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      await load();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  const search = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setFound(null);
    setDetailsOf(null);
    try {
      const answer = await call<unknown>("search_registry_themes", { query: query.trim() });
      const list = Array.isArray(answer) ? answer : ((answer as { extensions?: RegistryTheme[] })?.extensions ?? []);
      setFound(list as RegistryTheme[]);
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  const uninstall = (id: string) => act(() => call("uninstall_theme_extension", { extensionId: id }));
  // A search hit names no themes (the registry's search has no manifest):
  // the extension's detail lists those its package contributes.
  const install = (t: RegistryTheme) =>
    act(async () => {
      const themes = t.themes?.length
        ? t.themes
        : ((await call<{ themes?: ThemeContribution[] }>("get_extension_detail", { namespace: t.namespace, name: t.name }))?.themes ?? []);
      await call("install_theme_extension", { downloadUrl: t.download_url, extensionId: t.extension_id, themes });
    });
  // Saved as the settings' theme first: the window shows it once the core has kept it.
  const apply = (theme: { id: string; theme_type: string }) =>
    act(async () => {
      const file = await call<unknown>("load_theme_json", { themeId: theme.id });
      const config = await call<Record<string, unknown> & { appearance?: Appearance }>("get_portable_config");
      // The settings as read are the base: a save made meanwhile (a theme
      // installed from another window) is kept, only the theme changes.
      await call("update_portable_config", {
        config: { ...config, appearance: { ...(config.appearance ?? {}), theme_id: theme.id } },
        base: config,
      });
      const kind = themeKind(theme.theme_type);
      showInstalledTheme({ id: theme.id, kind, theme: file });
      setTheme(kind);
    });
  // Without an id the settings hold the core's default theme, a built-in one.
  const useBuiltIn = () =>
    act(async () => {
      const config = await call<Record<string, unknown> & { appearance?: Appearance }>("get_portable_config");
      const { theme_id: _, ...appearance } = config.appearance ?? {};
      await call("update_portable_config", { config: { ...config, appearance }, base: config });
      showInstalledTheme(null);
    });
  const applied = installedThemeOf(appearance ?? undefined);
  // The theme in use is a setting, and the core takes settings from the
  // desktop window only: over the web remote it is shown, not offered.
  const readOnly = !isDesktop();
  return (
    <div class="stack" data-testid="themes">
      <h3>Installed</h3>
      {readOnly ? (
        <p class="note" data-testid="themes-read-only">
          The theme in use is chosen in the desktop window: the workspace takes changes to its settings from there only.
        </p>
      ) : null}
      {installed === null ? <Spinner /> : installed.length === 0 ? <p class="muted">No theme extensions installed. The built-in dark and light themes are always there.</p> : null}
      {installed?.map((t) => (
        <div key={t.extension_id} class="row card" data-testid="theme-row">
          <div class="grow">
            <strong>{t.name}</strong> <span class="muted small">{t.publisher} · {t.version}</span>
            <div class="row wrap">
              {t.themes.map((x) =>
                applied?.id === x.id ? (
                  <span class="chip small" data-testid="theme-applied">
                    {x.label} ({x.theme_type}) · in use
                  </span>
                ) : readOnly ? (
                  <span class="chip small" data-testid="theme-offered">
                    {x.label} ({x.theme_type})
                  </span>
                ) : (
                  <Button kind="ghost" onClick={() => void apply(x)} disabled={busy} title={`Show the window in ${x.label}`} testid="apply-theme">
                    Apply {x.label} ({x.theme_type})
                  </Button>
                ),
              )}
            </div>
          </div>
          <ConfirmButton label="Uninstall" confirm={`Uninstall ${t.name}`} onConfirm={() => void uninstall(t.extension_id)} disabled={busy} />
        </div>
      ))}
      {applied && !readOnly ? (
        <div class="row">
          <Button kind="ghost" onClick={() => void useBuiltIn()} disabled={busy} testid="use-built-in-theme">
            Use the built-in themes
          </Button>
        </div>
      ) : null}
      <form class="row" onSubmit={search}>
        <Field label="Find themes in the registry">
          <input name="theme-query" value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} placeholder="dracula" />
        </Field>
        <Button type="submit" disabled={busy || !query.trim()}>
          {busy ? "Working…" : "Search"}
        </Button>
      </form>
      <ErrorLine message={error} />
      {found && found.length === 0 ? <p class="muted">No themes found.</p> : null}
      {found?.map((t, i) => {
        const has = installed?.some((x) => x.extension_id === t.extension_id);
        const id = t.extension_id ?? `${t.namespace}.${t.name}#${i}`;
        const open = detailsOf === id;
        return [
          <div key={id} class="row card" data-testid="theme-result">
            <div class="grow">
              <strong>{t.display_name || t.name}</strong> <span class="muted small">{t.namespace} · {t.version}</span>
              {t.description ? <p class="small">{t.description}</p> : null}
            </div>
            <Button kind="ghost" onClick={() => setDetailsOf(open ? null : id)} disabled={!t.namespace || !t.name} testid="theme-details-toggle">
              {open ? "Hide details" : "Details"}
            </Button>
            <Button onClick={() => void install(t)} disabled={busy || !t.download_url || !t.extension_id} testid="install-theme">
              {has ? "Reinstall" : "Install"}
            </Button>
          </div>,
          open && t.namespace && t.name ? <ThemeDetails key={`${id}-details`} namespace={t.namespace} name={t.name} /> : null,
        ];
      })}
    </div>
  );
}

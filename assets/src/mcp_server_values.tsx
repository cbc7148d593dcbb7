// An MCP server's environment values as the user types them ("NAME=value"
// lines), the names of a project's own values they may use as ${NAME}, and
// an installed server's values replaced in place (a rotated token).
import { useEffect, useState } from "preact/hooks";
import { call } from "./client";
import { messageOf } from "./store";
import { Button, ErrorLine, Field } from "./ui";

export interface EnvVar {
  name: string;
  value: string;
  isSecret: boolean;
}

// "NAME=value" lines; a name ending in "!" marks a secret ("TOKEN!=...").
export function parseEnvLines(text: string): EnvVar[] | string {
  const vars: EnvVar[] = [];
  for (const raw of text.split("\n")) {
    const line = raw.trim();
    if (!line) continue;
    const eq = line.indexOf("=");
    if (eq <= 0) return `Not a NAME=value line: ${line}`;
    let name = line.slice(0, eq).trim();
    const isSecret = name.endsWith("!");
    if (isSecret) name = name.slice(0, -1);
    vars.push({ name, value: line.slice(eq + 1), isSecret });
  }
  return vars;
}

// The lines `parseEnvLines` reads back as `vars`.
export function envLines(vars: EnvVar[]): string {
  return vars.map((v) => `${v.name}${v.isSecret ? "!" : ""}=${v.value}`).join("\n");
}

// `text` with a line that sets NAME to the project's own value of that name,
// unless a line sets NAME already.
export function withProjectValue(text: string, name: string): string {
  const lines = text.split("\n").filter((l) => l.trim());
  if (lines.some((l) => l.trim().replace(/!?=.*$/, "") === name)) return text;
  return [...lines, `${name}=\${${name}}`].join("\n");
}

// The project's own values a server's value may name as ${NAME}: its env
// files' and, for a web application, a session's PORT and SESSION_URL. A
// click adds the line that uses one.
export function ProjectValueNames(props: { projectId: string; onPick: (name: string) => void }) {
  const [names, setNames] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setNames([]);
    setError(null);
    call<string[]>("list_project_env_var_names", { projectId: props.projectId })
      .then((list) => live && setNames(list ?? []))
      .catch((e) => live && setError(messageOf(e)));
    return () => {
      live = false;
    };
  }, [props.projectId]);
  if (error) return <p class="muted small">The project's own values could not be read: {error}</p>;
  if (!names.length) return null;
  return (
    <div class="row wrap small" data-testid="project-value-names">
      <span class="muted">The project's own values, used as ${"{NAME}"}:</span>
      {names.map((n) => (
        <button type="button" class="chip chip-button mono" onClick={() => props.onPick(n)} title={`Add ${n}=\${${n}}`}>
          {n}
        </button>
      ))}
    </div>
  );
}

export interface ServerWithValues {
  id: string;
  title: string;
  envVars: EnvVar[];
  projectId?: string | null;
}

// Replaces an installed server's values; a secret sent back as shown
// (masked) keeps the value stored for it.
export function McpValuesEditor(props: { server: ServerWithValues; onClose: (saved: boolean) => void }) {
  const s = props.server;
  const [text, setText] = useState(() => envLines(s.envVars));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const save = async (e: Event) => {
    e.preventDefault();
    const envVars = parseEnvLines(text);
    if (typeof envVars === "string") {
      setError(envVars);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await call("update_mcp_server_env_vars", { id: s.id, envVars });
      props.onClose(true);
    } catch (err) {
      setError(messageOf(err));
      setBusy(false);
    }
  };
  return (
    <form class="stack" onSubmit={save} aria-label={`Values of ${s.title}`} data-testid="mcp-values-editor">
      <Field label={`Values of ${s.title}`} hint={'one NAME=value per line; "NAME!=value" keeps it secret; a secret left as shown keeps its value'}>
        <textarea name="mcp-edit-env" class="mono" rows={Math.max(3, s.envVars.length + 1)} value={text} spellcheck={false} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      </Field>
      {s.projectId ? <ProjectValueNames projectId={s.projectId} onPick={(n) => setText((t) => withProjectValue(t, n))} /> : null}
      <ErrorLine message={error} />
      <div class="row end">
        <Button onClick={() => props.onClose(false)} disabled={busy}>
          Cancel
        </Button>
        <Button kind="primary" type="submit" disabled={busy} testid="save-mcp-values">
          {busy ? "Saving…" : "Save values"}
        </Button>
      </div>
    </form>
  );
}

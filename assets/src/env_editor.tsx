// The variables of a stored .env file, edited one per row. Saving stores the
// file again (its comments and other lines kept, removed variables dropped)
// and writes it into the open sessions' worktrees. The values are secrets as
// a rule: they show only when asked for. A save that did not reach every
// open session's worktree keeps the editor open and says which.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "./client";
import { messageOf } from "./store";
import { Button, ErrorLine, Spinner, Warnings } from "./ui";

interface EnvEntry {
  key: string;
  value: string;
}

// A field of one line drops the line breaks of a value it edits (a PEM key
// quoted over several lines): such a value is shown, kept and saved as it is.
const spansLines = (entry: EnvEntry) => entry.value.includes("\n");
const keptWhole = "This value spans several lines; it is kept as it is.";

export function EnvEditor(props: { projectId: string; pattern: string; onDone: (said: string | null) => void }) {
  const [entries, setEntries] = useState<EnvEntry[] | null>(null);
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [unsent, setUnsent] = useState<string[]>([]);
  // Only the file asked for last fills the editor: another project's
  // values are never shown here, nor saved as this one's.
  useEffect(() => {
    let live = true;
    setEntries(null);
    setError(null);
    setUnsent([]);
    call<EnvEntry[]>("read_env_file", { projectId: props.projectId, pattern: props.pattern })
      .then((list) => live && setEntries(list ?? []))
      .catch((e) => live && setError(messageOf(e)));
    return () => {
      live = false;
    };
  }, [props.projectId, props.pattern]);
  const set = (i: number, entry: EnvEntry) => setEntries((all) => all!.map((e, k) => (k === i ? entry : e)));
  // The file the editor shows now, which a save's answer must still be.
  const editedFile = useRef("");
  editedFile.current = `${props.projectId}\n${props.pattern}`;
  const save = async (e: Event) => {
    e.preventDefault();
    const asked = editedFile.current;
    setBusy(true);
    setError(null);
    setUnsent([]);
    try {
      const kept = entries!.filter((entry) => entry.key.trim() || entry.value);
      const saved = await call<{ warnings?: string[] } | null>("write_env_file", { projectId: props.projectId, pattern: props.pattern, entries: kept.map((entry) => ({ key: entry.key.trim(), value: entry.value })) });
      if (editedFile.current !== asked) return;
      const warnings = saved?.warnings ?? [];
      if (warnings.length > 0) setUnsent(warnings);
      else props.onDone(`Saved ${props.pattern}; the open sessions have it now.`);
    } catch (err) {
      if (editedFile.current === asked) setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  if (error && !entries) return <ErrorLine message={error} />;
  if (!entries) return <Spinner />;
  return (
    <form class="stack env-editor" onSubmit={save} data-testid="env-editor">
      {entries.length === 0 ? <p class="muted small">No variables yet.</p> : null}
      {entries.map((entry, i) => (
        <div class="row env-entry" data-testid="env-entry">
          <input class="mono" name={`env-key-${i}`} value={entry.key} placeholder="NAME" aria-label="Variable name" spellcheck={false} onInput={(e) => set(i, { ...entry, key: (e.target as HTMLInputElement).value })} />
          {shown ? (
            <input class="mono grow" name={`env-value-${i}`} autocomplete="off" value={entry.value} aria-label={`Value of ${entry.key || "the variable"}`} spellcheck={false} readOnly={spansLines(entry)} title={spansLines(entry) ? keptWhole : undefined} onInput={(e) => set(i, { ...entry, value: (e.target as HTMLInputElement).value })} />
          ) : (
            <input class="mono grow" name={`env-value-${i}`} type="password" autocomplete="off" value={entry.value} aria-label={`Value of ${entry.key || "the variable"}`} readOnly={spansLines(entry)} title={spansLines(entry) ? keptWhole : undefined} onInput={(e) => set(i, { ...entry, value: (e.target as HTMLInputElement).value })} />
          )}
          <button type="button" class="link small danger-link" onClick={() => setEntries(entries.filter((_, k) => k !== i))} aria-label={`Remove ${entry.key || "the variable"}`}>
            Remove
          </button>
        </div>
      ))}
      <div class="row">
        <Button onClick={() => setEntries([...entries, { key: "", value: "" }])} testid="add-env-entry">
          Add a variable
        </Button>
        <label class="check grow">
          <input type="checkbox" checked={shown} onChange={(e) => setShown((e.target as HTMLInputElement).checked)} /> Show the values
        </label>
        <Button onClick={() => props.onDone(null)}>{unsent.length > 0 ? "Close" : "Cancel"}</Button>
        <Button kind="primary" type="submit" disabled={busy} testid="save-env-file">
          {busy ? "Saving…" : "Save"}
        </Button>
      </div>
      {unsent.length > 0 ? <p class="small">Saved {props.pattern}, but not every open session has it:</p> : null}
      <Warnings warnings={unsent} testid="env-sync-warning" />
      <ErrorLine message={error} />
    </form>
  );
}

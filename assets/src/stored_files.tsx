// The project's stored files: the copies of its copy-pattern files (.env and
// the like) the workspace keeps and writes into each new session's worktree,
// kept in step as they change in a worktree. Listed without their content;
// a .env file's variables are edited in place, and one is taken out of the
// store (and out of the open sessions' worktrees) after a second choice. On
// the desktop a file of the machine can be stored under a pattern, and a
// stored copy saved as a file.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, isDesktop, resyncedEvent, subscribe } from "./client";
import { messageOf, type Project } from "./store";
import { Button, ErrorLine, Field, RelativeTime, Warnings } from "./ui";
import { EnvEditor } from "./env_editor";

interface StoredFile {
  pattern: string;
  size: number;
  updated_at: string;
}

// A file of variables: .env, .env.local and the like, wherever it lies.
function isEnvFile(pattern: string): boolean {
  return (pattern.split("/").pop() ?? "").startsWith(".env");
}

function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

export function StoredFilesSection(props: { project: Project }) {
  const projectId = props.project.id;
  const [files, setFiles] = useState<StoredFile[] | null>(null);
  const [tick, setTick] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [unsent, setUnsent] = useState<string[]>([]);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const shown = useRef(projectId);
  shown.current = projectId;
  // A deletion armed, an editor opened or a result said belongs to the
  // project it was for: another project storing the same pattern starts
  // with none of them.
  useEffect(() => {
    setFiles(null);
    setDeleting(null);
    setEditing(null);
    setDone(null);
    setUnsent([]);
    setError(null);
  }, [projectId]);
  useEffect(() => {
    let live = true;
    call<StoredFile[]>("list_copy_pattern_file_meta", { projectId })
      .then((list) => live && setFiles(list ?? []))
      .catch((e) => live && setError(messageOf(e)));
    return () => {
      live = false;
    };
  }, [projectId, tick]);
  useEffect(
    () =>
      subscribe(
        (event, payload) => {
          // Read again too after this page may have missed events.
          if ((event === "project:files_synced" && payload === projectId) || event === resyncedEvent) setTick((t) => t + 1);
        },
        ["project:files_synced"],
      ),
    [projectId],
  );
  // An answer with warnings (open sessions whose worktree did not get the
  // file) is said as `partly`, the warnings beneath it.
  const act: Act = async (what, said, partly) => {
    const asked = projectId;
    setBusy(true);
    setError(null);
    setDone(null);
    setUnsent([]);
    try {
      const answer = (await what()) as { warnings?: string[] } | null | undefined;
      if (shown.current !== asked) return;
      const warnings = answer?.warnings ?? [];
      setUnsent(warnings);
      setDone(warnings.length > 0 && partly ? partly : said);
      setDeleting(null);
      setTick((t) => t + 1);
    } catch (e) {
      if (shown.current === asked) setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="stored-files-section" aria-label="Stored files" data-testid="stored-files">
      <h3>Stored files</h3>
      <p class="muted small">
        The copies the workspace keeps of the files named under "Files copied into new sessions" in the project's configuration. Each new
        session's worktree gets them, and a change made in a worktree is stored again.
      </p>
      {files && files.length === 0 ? <p class="muted small">Nothing is stored yet.</p> : null}
      {files && files.length > 0 ? (
        <ul class="stored-files">
          {files.map((f) => (
            <li data-testid="stored-file">
              <div class="row">
                <span class="mono grow">{f.pattern}</span>
                <span class="small muted">
                  {sizeText(f.size)} · <RelativeTime at={f.updated_at} />
                </span>
                {isEnvFile(f.pattern) ? (
                  <button class="link small" onClick={() => setEditing(editing === f.pattern ? null : f.pattern)} disabled={busy} data-testid="edit-env-file">
                    Edit…
                  </button>
                ) : null}
                {isDesktop() ? <SaveCopy projectId={projectId} pattern={f.pattern} busy={busy} act={act} /> : null}
                <button class="link small danger-link" onClick={() => setDeleting(f.pattern)} disabled={busy} data-testid="delete-stored-file">
                  Delete…
                </button>
              </div>
              {editing === f.pattern ? (
                <EnvEditor
                  projectId={projectId}
                  pattern={f.pattern}
                  onDone={(said) => {
                    if (shown.current !== projectId) return;
                    setEditing(null);
                    if (said) {
                      setError(null);
                      setUnsent([]);
                      setDone(said);
                      setTick((t) => t + 1);
                    }
                  }}
                />
              ) : null}
              {deleting === f.pattern ? (
                <div class="confirm" role="alertdialog" aria-label={`Delete the stored ${f.pattern}`}>
                  <p>
                    The stored copy of <span class="mono">{f.pattern}</span> goes, and so does the file at that place in the worktree of every
                    open session. New sessions no longer get it.
                  </p>
                  <div class="row end">
                    <Button onClick={() => setDeleting(null)}>Keep it</Button>
                    <Button
                      kind="danger"
                      disabled={busy}
                      onClick={() => act(() => call("delete_copy_pattern_file_cmd", { projectId, pattern: f.pattern }), `${f.pattern} is no longer stored.`)}
                      testid="confirm-delete-stored-file"
                    >
                      Delete
                    </Button>
                  </div>
                </div>
              ) : null}
            </li>
          ))}
        </ul>
      ) : null}
      {isDesktop() ? <StoreFile projectId={projectId} busy={busy} act={act} /> : null}
      <ErrorLine message={error} />
      {done ? (
        <p class="ok small" role="status">
          {done}
        </p>
      ) : null}
      <Warnings warnings={unsent} testid="stored-file-sync-warning" />
    </section>
  );
}

type Act = (what: () => Promise<unknown>, said: string, partly?: string) => Promise<void>;

// A stored copy written to a file of the desktop machine.
function SaveCopy(props: { projectId: string; pattern: string; busy: boolean; act: Act }) {
  const [to, setTo] = useState<string | null>(null);
  if (to === null) {
    return (
      <button class="link small" onClick={() => setTo("")} disabled={props.busy} data-testid="export-stored-file">
        Save as…
      </button>
    );
  }
  return (
    <form
      class="row"
      onSubmit={(e) => {
        e.preventDefault();
        const savePath = to.trim();
        void props.act(() => call("export_copy_pattern_file", { projectId: props.projectId, pattern: props.pattern, savePath }), `Saved ${props.pattern} to ${savePath}.`).then(() => setTo(null));
      }}
    >
      <input name="stored-file-save-to" value={to} placeholder="/home/me/project.env" aria-label={`Where to save ${props.pattern}`} onInput={(e) => setTo((e.target as HTMLInputElement).value)} />
      <Button type="submit" disabled={props.busy || !to.trim()} testid="confirm-export-stored-file">
        Save
      </Button>
    </form>
  );
}

// A file of the desktop machine stored under a pattern, and written into the
// open sessions' worktrees.
function StoreFile(props: { projectId: string; busy: boolean; act: Act }) {
  const [pattern, setPattern] = useState("");
  const [from, setFrom] = useState("");
  return (
    <form
      class="row file-row"
      onSubmit={(e) => {
        e.preventDefault();
        const stored = pattern.trim();
        void props.act(
          () => call("import_copy_pattern_file", { projectId: props.projectId, pattern: stored, filePath: from.trim() }),
          `${stored} is stored.`,
          `${stored} is stored, but not every open session has it:`,
        );
      }}
    >
      <Field label="Store as">
        <input class="mono" name="stored-file-pattern" value={pattern} placeholder=".env" onInput={(e) => setPattern((e.target as HTMLInputElement).value)} />
      </Field>
      <Field label="From the file">
        <input name="stored-file-from" value={from} placeholder="/home/me/project.env" onInput={(e) => setFrom((e.target as HTMLInputElement).value)} />
      </Field>
      <Button type="submit" disabled={props.busy || !pattern.trim() || !from.trim()} testid="import-stored-file">
        Store
      </Button>
    </form>
  );
}

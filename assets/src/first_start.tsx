// What the first start shows beside the ways to add a project: the folders
// the workspace uses (the clone folder can be changed from the desktop
// window), and the start-up migration of sessions from an older version,
// with its progress as the core reports it.
import { useEffect, useState } from "preact/hooks";
import { call, isDesktop, subscribe } from "./client";
import { isUnavailable, messageOf } from "./store";
import { Button, ErrorLine, Field } from "./ui";

type Config = { repositories?: { clone_directory?: string } } & Record<string, unknown>;

export function FolderFacts() {
  const [config, setConfig] = useState<Config | null>(null);
  const [draft, setDraft] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    call<Config>("get_portable_config")
      .then((c) => {
        setConfig(c);
        setDraft(c?.repositories?.clone_directory ?? "");
      })
      .catch((e) => setError(messageOf(e)));
  }, []);
  if (!config) return error ? <ErrorLine message={error} /> : null;
  const current = config.repositories?.clone_directory ?? "";
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setSaved(false);
    try {
      const next = { ...config, repositories: { ...(config.repositories ?? {}), clone_directory: draft.trim() } };
      await call("update_portable_config", { config: next });
      setConfig(next);
      setSaved(true);
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="machine" data-testid="folders">
      <h2>Folders</h2>
      {isDesktop() ? (
        <form class="row" onSubmit={save}>
          <Field label="New clones go to">
            <input name="clone-directory" class="mono" value={draft} onInput={(e) => setDraft((e.target as HTMLInputElement).value)} />
          </Field>
          <Button type="submit" disabled={busy || !draft.trim() || draft.trim() === current}>
            {busy ? "Saving…" : "Use this folder"}
          </Button>
        </form>
      ) : (
        <p>
          New clones go to <span class="mono" data-testid="clone-directory">{current}</span>{" "}
          <span class="muted small">(chosen in the desktop window)</span>
        </p>
      )}
      {saved ? <p class="ok">Saved to config.yaml.</p> : null}
      <ErrorLine message={error} />
    </section>
  );
}

interface Preflight {
  status: string;
  legacy_session_count: number;
}

interface Failure {
  sessionId: string;
  title?: string | null;
  error?: string | null;
}

// One line per event of the migration tool, as it reported it.
function describeEvent(payload: any): string {
  const name = String(payload?.event ?? "progress").replace(/[_-]/g, " ");
  const detail = payload?.payload;
  if (detail && typeof detail === "object") {
    const parts = Object.entries(detail)
      .filter(([, v]) => typeof v === "string" || typeof v === "number")
      .map(([k, v]) => `${k.replace(/_/g, " ")} ${v}`);
    if (parts.length) return `${name}: ${parts.join(", ")}`;
  }
  return name;
}

export function MigrationFacts() {
  const [preflight, setPreflight] = useState<Preflight | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [running, setRunning] = useState(false);
  const [lines, setLines] = useState<string[]>([]);
  const [failures, setFailures] = useState<Failure[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const check = () =>
    call<Preflight>("preflight_startup_migration")
      .then(setPreflight)
      .catch((e) => (isUnavailable(e) ? setUnavailable(true) : setError(messageOf(e))));
  useEffect(() => {
    void check();
    return subscribe((event, payload) => {
      if (event === "startup-migration:event") setLines((l) => [...l.slice(-200), describeEvent(payload)]);
    });
  }, []);
  if (unavailable) return null;
  const run = async () => {
    setRunning(true);
    setError(null);
    setLines([]);
    try {
      const result = await call<{ status: string; pushed_refs?: number }>("run_startup_migration");
      setDone(result?.status === "needs_auth" ? "Some sessions need a forge sign-in before they can move." : "The migration is complete.");
    } catch (e) {
      setError(messageOf(e));
      setFailures((await call<Failure[]>("list_startup_migration_failures").catch(() => [])) ?? []);
    } finally {
      setRunning(false);
      void check();
    }
  };
  const skip = async () => {
    try {
      const result = await call<{ skippedCount: number }>("continue_startup_migration_after_failures");
      setDone(`Went on without ${result?.skippedCount ?? failures.length} session(s); they stay where they were.`);
      setFailures([]);
      setError(null);
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const count = preflight?.legacy_session_count ?? 0;
  // A first start has nothing to migrate: the section is not shown then.
  if (preflight && count === 0 && !running && !lines.length && !failures.length && !error && !done) return null;
  return (
    <section class="machine" data-testid="migration">
      <h2>Sessions from an older version</h2>
      {preflight === null && !error ? <p class="muted small">Checking…</p> : null}
      {preflight && count > 0 ? (
        <div class="row">
          <p class="grow" data-testid="migration-status">
            {count} session(s) are kept in an older form and move to the current one before they open.
          </p>
          <Button kind="primary" onClick={() => void run()} disabled={running} testid="run-migration">
            {running ? "Migrating…" : "Migrate now"}
          </Button>
        </div>
      ) : null}
      {lines.length ? (
        <ol class="migration-log small mono" aria-live="polite">
          {lines.map((l) => (
            <li>{l}</li>
          ))}
        </ol>
      ) : null}
      {failures.length ? (
        <div class="stack">
          <p>These sessions could not move:</p>
          <ul class="small">
            {failures.map((f) => (
              <li>
                {f.title ?? f.sessionId}: <span class="muted">{f.error}</span>
              </li>
            ))}
          </ul>
          <Button onClick={() => void skip()}>Go on without them</Button>
        </div>
      ) : null}
      <ErrorLine message={error} />
      {done ? <p class="ok">{done}</p> : null}
    </section>
  );
}

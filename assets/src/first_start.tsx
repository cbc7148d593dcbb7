// What the first start shows beside the ways to add a project: the folders
// the workspace uses (the clone folder can be changed from the desktop
// window), and the start-up migration of sessions from an older version,
// with its progress as the core reports it. Sessions it went on without
// can be put in line again; the migration takes them up at the next start.
import { useEffect, useRef, useState } from "preact/hooks";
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
  // The folder typed and not saved yet stays as the settings change.
  const typed = useRef(false);
  useEffect(() => {
    const read = () =>
      call<Config>("get_portable_config")
        .then((c) => {
          setConfig(c);
          if (!typed.current) setDraft(c?.repositories?.clone_directory ?? "");
        })
        .catch((e) => setError(messageOf(e)));
    void read();
    return subscribe((event) => {
      if (event === "settings:portable_config_updated") void read();
    });
  }, []);
  if (!config) return error ? <ErrorLine message={error} /> : null;
  const current = config.repositories?.clone_directory ?? "";
  typed.current = draft !== current;
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setSaved(false);
    try {
      // Sent with the record it changes: the core keeps the rest as it is now.
      const next = { ...config, repositories: { ...(config.repositories ?? {}), clone_directory: draft.trim() } };
      await call("update_portable_config", { config: next, base: config });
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

// The migration runs once per start of the program: sessions put back in
// line wait for the next one, which the desktop can begin at once.
function NextStart(props: { count: number }) {
  const [error, setError] = useState<string | null>(null);
  const restart = () => call("plugin:process|restart").catch((e) => setError(`Quaverlin could not restart: ${messageOf(e)}`));
  return (
    <div class="stack" data-testid="migration-next-start">
      <div class="row">
        <p class="grow">
          {props.count} session(s) from the earlier version wait for the next start of Quaverlin, which tries them again.
        </p>
        {isDesktop() ? (
          <Button onClick={() => void restart()} testid="migration-restart">
            Restart now
          </Button>
        ) : null}
      </div>
      <ErrorLine message={error} />
    </div>
  );
}

// Whether a count read says nothing is left to migrate.
const settledNow = (p: Preflight | null | undefined) => p?.status === "complete" && !p.legacy_session_count;

export function MigrationFacts() {
  const [preflight, setPreflight] = useState<Preflight | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [running, setRunning] = useState(false);
  const [lines, setLines] = useState<string[]>([]);
  const [failures, setFailures] = useState<Failure[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  // Sessions the user went on without, and those put back in line since.
  const [skipped, setSkipped] = useState(0);
  const [requeued, setRequeued] = useState<number | null>(null);
  const [retrying, setRetrying] = useState(false);
  // The count read again; with nothing left, no session waits for a next start.
  const check = () =>
    call<Preflight>("preflight_startup_migration")
      .then((p) => {
        setPreflight(p);
        if (settledNow(p)) setRequeued(null);
        return p;
      })
      .catch((e) => {
        if (isUnavailable(e)) setUnavailable(true);
        else setError(messageOf(e));
        return null;
      });
  const countSkipped = () =>
    call<number>("count_skipped_startup_migration_sessions")
      .then((n) => setSkipped(Number(n) || 0))
      .catch((e) => (isUnavailable(e) ? null : setError(messageOf(e))));
  useEffect(() => {
    void check();
    void countSkipped();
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
      const result = await call<{ status: string; pushed_refs?: boolean }>("run_startup_migration");
      if (result?.status === "needs_auth") setDone("Some sessions need a forge sign-in before they can move.");
      // Settled already in this start: the sessions still counted wait for
      // the next, unless what settled it (the start's own run) left none.
      else if (!result?.pushed_refs && count > 0 && !settledNow(await check())) setRequeued(count);
      else setDone("The migration is complete.");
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
    void countSkipped();
  };
  const retrySkipped = async () => {
    setRetrying(true);
    setError(null);
    try {
      const result = await call<{ resetCount: number }>("clear_skipped_startup_migration_sessions");
      if (result?.resetCount) setRequeued(result.resetCount);
      else setDone("No skipped sessions were left to try again.");
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setRetrying(false);
      void countSkipped();
    }
  };
  const count = preflight?.legacy_session_count ?? 0;
  // A first start has nothing to migrate: the section is not shown then.
  if (preflight && count === 0 && !running && !lines.length && !failures.length && !error && !done && !skipped && requeued === null) return null;
  return (
    <section class="machine" data-testid="migration">
      <h2>Sessions from an older version</h2>
      {preflight === null && !error ? <p class="muted small">Checking…</p> : null}
      {preflight && count > 0 && requeued === null ? (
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
      {skipped > 0 ? (
        <div class="row" data-testid="migration-skipped">
          <p class="grow">{skipped} session(s) from the earlier version were skipped.</p>
          <Button onClick={() => void retrySkipped()} disabled={retrying || running} testid="migration-retry-skipped">
            {retrying ? "Putting them back in line…" : "Try them again"}
          </Button>
        </div>
      ) : null}
      {requeued !== null ? <NextStart count={requeued} /> : null}
      <ErrorLine message={error} />
      {done ? <p class="ok">{done}</p> : null}
    </section>
  );
}

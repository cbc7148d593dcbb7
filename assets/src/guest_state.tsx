// What a guest of a shared session sees beside the host's terminal: the
// session's changed files when its host sends them (this program's host
// does not: the panel then stays away), its command output
// (live from "session:log"), and the terminal lines the host sent as
// history when they are not in the terminal already. Read-only: the host's
// copy is the one that changes.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, subscribe } from "./client";
import { messageOf } from "./store";
import { ErrorLine } from "./ui";
import "./guest_state.css";

const MAX_LINES = 2000;
// A host that sends its status pushes it; the guest's copy is read again this often.
const STATUS_EVERY_MS = 2000;

type ChangedFile = { path: string; status: string; oldPath?: string };
type Status = { changeCount: number; files: ChangedFile[] };

// The host's status as shown, or null when the host has sent none (or one
// this view cannot read).
function statusOf(value: unknown): Status | null {
  const v = value as { changeCount?: unknown; changedFiles?: unknown } | null;
  if (!v || typeof v !== "object" || !Array.isArray(v.changedFiles)) return null;
  const files = (v.changedFiles as any[])
    .filter((f) => f && typeof f.path === "string")
    .map((f) => ({ path: f.path as string, status: typeof f.status === "string" ? f.status : "unknown", oldPath: typeof f.oldPath === "string" ? f.oldPath : undefined }));
  const changeCount = typeof v.changeCount === "number" ? v.changeCount : files.length;
  return { changeCount, files };
}

// One line of the host's log: a command's line, or a plain text.
function LogRow(props: { line: unknown }) {
  const l = props.line as { stream?: unknown; command_name?: unknown; line?: unknown } | null;
  if (typeof props.line === "string") return <div class="log">{props.line}</div>;
  if (!l || typeof l !== "object") return <div class="log">{JSON.stringify(props.line)}</div>;
  const stream = typeof l.stream === "string" ? l.stream : "stdout";
  return (
    <div class={`log log-${stream}`}>
      {typeof l.command_name === "string" ? <span class="log-cmd">{l.command_name}</span> : null} {typeof l.line === "string" ? l.line : JSON.stringify(l.line ?? null)}
    </div>
  );
}

function GuestChanges(props: { localId: string }) {
  const [status, setStatus] = useState<Status | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const read = () =>
      call<unknown>("get_shared_git_status", { localId: props.localId })
        .then((v) => {
          if (!live) return;
          setStatus(statusOf(v));
          setError(null);
        })
        .catch((e) => live && setError(messageOf(e)));
    void read();
    const timer = setInterval(() => void read(), STATUS_EVERY_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [props.localId]);
  const shown = status?.files.length ?? 0;
  if (!status && !error) return null;
  return (
    <section class="guest-state-part" aria-label="Changes" data-testid="guest-changes">
      <header class="pane-head">
        <h3>
          Changes{status ? <span class="count" data-testid="guest-change-count">{status.changeCount}</span> : null}
        </h3>
      </header>
      <ErrorLine message={error ? `The host's changes could not be read: ${error}` : null} />
      {status && status.changeCount === 0 ? <p class="muted small">No changes since the last checkpoint.</p> : null}
      {status && shown ? (
        <ul class="changes">
          {status.files.map((f) => (
            <li key={f.path} class="guest-change">
              <span class={`status status-${f.status.toLowerCase()}`} title={f.status}>
                {f.status.slice(0, 1).toUpperCase()}
              </span>
              <span class="path">{f.oldPath ? `${f.oldPath} → ${f.path}` : f.path}</span>
            </li>
          ))}
        </ul>
      ) : null}
      {status && shown < status.changeCount ? <p class="muted small">{status.changeCount - shown} more not listed.</p> : null}
    </section>
  );
}

function GuestLogs(props: { localId: string }) {
  const id = props.localId;
  const [lines, setLines] = useState<unknown[]>([]);
  const [error, setError] = useState<string | null>(null);
  const bottom = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let live = true;
    setLines([]);
    const unsubscribe = subscribe(
      (event, payload: any) => {
        // A cleared log names the joined session by the bare local id.
        if (event === "session:logs_cleared" && payload === id) setLines([]);
        if (event === "session:log" && payload?.sessionId === id && "log" in payload) setLines((l) => [...l, payload.log].slice(-MAX_LINES));
      },
      ["session:log", "session:logs_cleared"],
    );
    call<unknown[]>("get_shared_session_logs", { localId: id })
      .then((l) => live && setLines((l ?? []).slice(-MAX_LINES)))
      .catch((e) => live && setError(messageOf(e)));
    return () => {
      live = false;
      unsubscribe();
    };
  }, [id]);
  useEffect(() => bottom.current?.scrollIntoView({ block: "end" }), [lines.length]);
  return (
    <section class="guest-state-part" aria-label="Logs">
      <header class="pane-head">
        <h3>Logs</h3>
      </header>
      <ErrorLine message={error ? `The session's logs could not be read: ${error}` : null} />
      {lines.length === 0 && !error ? <p class="muted small">No command output yet.</p> : null}
      {lines.length ? (
        <pre class="logs" data-testid="guest-logs">
          {lines.map((l) => (
            <LogRow line={l} />
          ))}
          <div ref={bottom} />
        </pre>
      ) : null}
    </section>
  );
}

// The history a host sent as lines, read once on joining; nothing when it
// sent none (its scroll-back then came through the terminal itself).
function GuestHistory(props: { localId: string }) {
  const [lines, setLines] = useState<unknown[]>([]);
  useEffect(() => {
    let live = true;
    setLines([]);
    call<unknown[]>("get_shared_terminal_history", { localId: props.localId })
      .then((l) => live && setLines(Array.isArray(l) ? l : []))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [props.localId]);
  if (!lines.length) return null;
  return (
    <details class="guest-state-part" data-testid="guest-history">
      <summary>Earlier terminal lines ({lines.length})</summary>
      <pre class="logs">
        {lines.map((l) => (
          <div class="log">{typeof l === "string" ? l : JSON.stringify(l)}</div>
        ))}
      </pre>
    </details>
  );
}

export function GuestState(props: { localId: string }) {
  return (
    <aside class="guest-state" aria-label="Session state" data-testid="guest-state">
      <GuestChanges localId={props.localId} />
      <GuestLogs localId={props.localId} />
      <GuestHistory localId={props.localId} />
    </aside>
  );
}

// The session's environment: its local address as a link, and the output
// of the commands that run for it, live from "session:log".
import { useEffect, useRef, useState } from "preact/hooks";
import { call, resyncedEvent, subscribe } from "./client";
import { useLoad } from "./use_load";
import { isUnavailable, messageOf, type Session } from "./store";
import { CodeConsentSection } from "./code_consent";
import { Button, Dialog, ErrorLine, safeUrl, Unavailable } from "./ui";
import { DomainSetup, domainsReady, firefoxProfilesMissing, useDomainStatus } from "./domains";

interface LogLine {
  timestamp: string;
  stream: string;
  command_name: string;
  line: string;
}

const MAX_LINES = 2000;

// The core's lines for an init command that failed, or for init commands
// the project's code consent kept from running. A review of a fork's pull
// request says its own line: its commands never run, so none is offered again.
const INIT_FAILURE = /^(Init command '.*' failed: |The project's init commands did not run)/;

// The lines of a log read, then those heard while it was read that it does
// not hold (each of its lines stands for one heard line alike).
function joinHeard(read: LogLine[], heard: LogLine[]): LogLine[] {
  const key = (l: LogLine) => JSON.stringify([l.timestamp, l.stream, l.command_name, l.line]);
  const held = new Map<string, number>();
  for (const l of read) held.set(key(l), (held.get(key(l)) ?? 0) + 1);
  const fresh = heard.filter((l) => {
    const n = held.get(key(l)) ?? 0;
    if (n > 0) held.set(key(l), n - 1);
    return n === 0;
  });
  return [...read, ...fresh];
}

const isInitFailure = (l: LogLine) => l.stream === "exit" && INIT_FAILURE.test(l.line);

// Failed init commands, and running them again once the user fixed what made
// them fail. The core empties the session's log as it starts them: the lines
// shown before go, those of the new run that came before its answer stay.
function InitRetry(props: { sessionId: string; lines: LogLine[]; drop: (shown: Set<LogLine>) => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [started, setStarted] = useState(false);
  useEffect(() => {
    setError(null);
    setStarted(false);
  }, [props.sessionId]);
  const failed = props.lines.filter(isInitFailure);
  if (!failed.length && !error && !started) return null;
  const retry = async () => {
    const shown = new Set(props.lines);
    setBusy(true);
    setError(null);
    setStarted(false);
    try {
      await call("retry_init_commands", { sessionId: props.sessionId });
      props.drop(shown);
      setStarted(true);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="stack" data-testid="init-retry">
      {failed.length ? (
        <div class="row">
          <span class="grow warn">{failed.length === 1 ? "An init command failed." : `${failed.length} init commands failed.`}</span>
          <Button onClick={() => void retry()} disabled={busy} testid="retry-init-commands">
            {busy ? "Starting…" : "Run init commands again"}
          </Button>
        </div>
      ) : null}
      {started && !failed.length ? (
        <p class="muted small" role="status" data-testid="init-retry-started">
          The init commands run again; their output shows below.
        </p>
      ) : null}
      <ErrorLine message={error} />
    </div>
  );
}

// The session's start-up commands (its dev server): started, stopped and
// restarted here; the address that answers is the local domain once local
// domains run, else the session's port on this machine.
function DevServer(props: { session: Session }) {
  const id = props.session.id;
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [setup, setSetup] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const domains = useDomainStatus();
  // The session shown now: what a run ends with is said for its own session only.
  const shown = useRef(id);
  shown.current = id;
  // Whether the commands run is the core's answer, the latest one asked for,
  // read again on the news of a start or a stop: a session without an
  // address of its own is on only while commands run, whatever the news said.
  const [read, readAgain] = useLoad(
    () => call<boolean>("is_session_domain_active", { sessionId: id }).then((a) => !!a),
    [id],
    (event, payload) => event === "sessions:updated" && !!payload && payload.session_id === id && typeof payload.domain_active === "boolean",
  );
  const active = read.data ?? null;
  useEffect(() => {
    setBusy(null);
    setError(null);
    setNote(null);
  }, [id]);
  const run = async (label: string, steps: (() => Promise<unknown>)[]) => {
    const asked = id;
    setBusy(label);
    setError(null);
    setNote(null);
    try {
      for (const step of steps) await step();
    } catch (e) {
      if (shown.current !== asked) return;
      // Started, but its local domain does not answer yet: said beside the
      // running state, not as a failure.
      const said = messageOf(e);
      if (/environment started on port/.test(said)) setNote(said);
      else setError(said);
    } finally {
      setBusy(null);
      if (shown.current === asked) readAgain();
    }
  };
  const start = () => call("start_session_domain", { sessionId: id });
  const stop = () => call("stop_session_domain", { sessionId: id });
  const port = props.session.assigned_port;
  const domain = safeUrl(props.session.domain_url);
  // "localhost": browsers try both loopbacks, and a dev server may listen on ::1 alone.
  const local = port ? `http://localhost:${port}/` : null;
  const ready = domainsReady(domains.status);
  const firefoxMissing = firefoxProfilesMissing(domains.status).length;
  const answers = ready && domain ? domain : local;
  return (
    <div class="dev-server stack" data-testid="dev-server">
      <div class="row">
        <span class={`dot ${active ? "dot-working" : "dot-idle"}`} aria-hidden="true" />
        <span class="grow" data-testid="dev-server-state">
          {active === null ? "Start-up commands" : active ? "Start-up commands running" : "Start-up commands stopped"}
        </span>
        {active ? (
          <>
            <Button onClick={() => void run("restart", [stop, start])} disabled={!!busy} testid="restart-dev-server">
              {busy === "restart" ? "Restarting…" : "Restart"}
            </Button>
            <Button onClick={() => void run("stop", [stop])} disabled={!!busy} testid="stop-dev-server">
              {busy === "stop" ? "Stopping…" : "Stop"}
            </Button>
          </>
        ) : (
          <Button kind="primary" onClick={() => void run("start", [start])} disabled={!!busy} testid="start-dev-server">
            {busy === "start" ? "Starting…" : "Start"}
          </Button>
        )}
      </div>
      {active !== false && answers ? (
        <p data-testid="dev-server-address">
          Answers at{" "}
          <a class="mono" href={answers} target="_blank" rel="noopener noreferrer">
            {answers}
          </a>
        </p>
      ) : null}
      {domain && !ready ? (
        <p class="muted small" data-testid="domain-not-ready">
          {domain} answers once local domains are set up on this machine.{" "}
          <button class="link small" onClick={() => setSetup(true)} data-testid="open-domain-setup">
            Set up local domains…
          </button>
        </p>
      ) : null}
      {domain && ready && firefoxMissing ? (
        <p class="muted small" data-testid="domain-firefox-untrusted">
          Firefox may not trust {domain} yet: {firefoxMissing === 1 ? "one of its profiles lacks" : `${firefoxMissing} of its profiles lack`} the
          workspace's certificate authority.{" "}
          <button class="link small" onClick={() => setSetup(true)} data-testid="open-domain-setup-firefox">
            Local domains…
          </button>
        </p>
      ) : null}
      {note && active ? (
        <p class="warn-line small" role="status" data-testid="dev-server-note">
          {note}
        </p>
      ) : null}
      <ErrorLine message={error} />
      {setup ? (
        <Dialog title="Local domains" onClose={() => setSetup(false)}>
          <DomainSetup />
        </Dialog>
      ) : null}
    </div>
  );
}

export function EnvironmentPane(props: { session: Session }) {
  const id = props.session.id;
  const [lines, setLines] = useState<LogLine[]>([]);
  const [unavailable, setUnavailable] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const bottom = useRef<HTMLDivElement>(null);
  useEffect(() => {
    // The log of the session left, answered late, is not this one's: its
    // failed init commands would be offered to run again here.
    let live = true;
    // The read under way, with the lines heard while it is: the core sends
    // a line logged after it read the log before its answer, and a clear
    // heard meanwhile may have come after it read.
    let reading: { heard: LogLine[]; cleared: boolean } | null = null;
    const read = () => {
      const mine = { heard: [] as LogLine[], cleared: false };
      reading = mine;
      call<LogLine[]>("get_session_logs", { sessionId: id })
        .then((l) => {
          if (!live || reading !== mine) return;
          reading = null;
          setError(null);
          setLines(joinHeard(mine.cleared ? [] : l ?? [], mine.heard).slice(-MAX_LINES));
        })
        .catch((e) => {
          if (!live || reading !== mine) return;
          reading = null;
          if (isUnavailable(e)) setUnavailable(true);
          else setError(messageOf(e));
        });
    };
    setLines([]);
    setError(null);
    const unsubscribe = subscribe(
      (event, payload: any) => {
        // A cleared log names its session by the bare id; a line in an object.
        if (event === "session:logs_cleared" && payload === id) {
          if (reading) {
            reading.heard = [];
            reading.cleared = true;
          }
          setLines([]);
        } else if (event === "session:log" && payload?.sessionId === id && payload.log) {
          reading?.heard.push(payload.log as LogLine);
          setLines((l) => [...l, payload.log as LogLine].slice(-MAX_LINES));
        } else if (event === resyncedEvent) {
          // Lines logged or a clear made while the page was away were not heard.
          read();
        }
      },
      ["session:log", "session:logs_cleared"],
    );
    read();
    return () => {
      live = false;
      unsubscribe();
    };
  }, [id]);
  useEffect(() => bottom.current?.scrollIntoView({ block: "end" }), [lines.length]);
  const url = safeUrl(props.session.domain_url) ?? (props.session.assigned_port ? `http://localhost:${props.session.assigned_port}/` : null);
  // The answer empties the pane at once; other windows follow the clear's event.
  const clear = () =>
    call("clear_session_logs", { sessionId: id })
      .then(() => setLines([]))
      .catch((e) => setError(messageOf(e)));
  if (unavailable) return <Unavailable feature="The session's environment" />;
  return (
    <section class="pane" aria-label="Environment">
      <header class="pane-head">
        <h3>Environment</h3>
        {lines.length ? (
          <button class="link small" onClick={() => void clear()}>
            Clear
          </button>
        ) : null}
      </header>
      <DevServer session={props.session} />
      {!url ? <p class="muted small">This session serves no local address.</p> : null}
      <ErrorLine message={error} />
      <CodeConsentSection projectId={props.session.project_id} sessionId={id} />
      <InitRetry sessionId={id} lines={lines} drop={(shown) => setLines((l) => l.filter((line) => !shown.has(line)))} />
      {lines.length === 0 ? <p class="muted small">No command output yet. The project's start-up and init commands write here.</p> : null}
      <pre class="logs" data-testid="session-logs">
        {lines.map((l) => (
          <div class={`log log-${l.stream}`}>
            <span class="log-cmd">{l.command_name}</span> {l.line}
          </div>
        ))}
        <div ref={bottom} />
      </pre>
    </section>
  );
}

// The session's environment: its local address as a link, and the output
// of the commands that run for it, live from "session:log".
import { useEffect, useRef, useState } from "preact/hooks";
import { call, subscribe } from "./client";
import { isUnavailable, messageOf, type Session } from "./store";
import { CodeConsentSection } from "./code_consent";
import { ErrorLine, Unavailable } from "./ui";

interface LogLine {
  timestamp: string;
  stream: string;
  command_name: string;
  line: string;
}

const MAX_LINES = 2000;

// Only web addresses become links; anything else stays text.
function safeUrl(url: unknown): string | null {
  if (typeof url !== "string") return null;
  try {
    const u = new URL(url);
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
  } catch {
    return null;
  }
}

export function EnvironmentPane(props: { session: Session }) {
  const id = props.session.id;
  const [lines, setLines] = useState<LogLine[]>([]);
  const [unavailable, setUnavailable] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const bottom = useRef<HTMLDivElement>(null);
  useEffect(() => {
    setLines([]);
    call<LogLine[]>("get_session_logs", { sessionId: id })
      .then((l) => setLines((l ?? []).slice(-MAX_LINES)))
      .catch((e) => (isUnavailable(e) ? setUnavailable(true) : setError(messageOf(e))));
    return subscribe(
      (event, payload: any) => {
        if (payload?.sessionId !== id) return;
        if (event === "session:log" && payload.log) setLines((l) => [...l, payload.log as LogLine].slice(-MAX_LINES));
        if (event === "session:logs_cleared") setLines([]);
      },
      ["session:log", "session:logs_cleared"],
    );
  }, [id]);
  useEffect(() => bottom.current?.scrollIntoView({ block: "end" }), [lines.length]);
  const url = safeUrl(props.session.domain_url) ?? (props.session.assigned_port ? `http://127.0.0.1:${props.session.assigned_port}/` : null);
  const clear = () => call("clear_session_logs", { sessionId: id }).catch((e) => setError(messageOf(e)));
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
      {url ? (
        <p>
          Local address:{" "}
          <a class="mono" href={url} target="_blank" rel="noopener noreferrer">
            {url}
          </a>
        </p>
      ) : (
        <p class="muted small">This session serves no local address.</p>
      )}
      <ErrorLine message={error} />
      <CodeConsentSection projectId={props.session.project_id} sessionId={id} />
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

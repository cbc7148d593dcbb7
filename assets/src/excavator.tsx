// Bug hunting in a session: a run the session's agent reports confirmed bugs
// into (through its MCP tools), the bugs shown as they come, and a bug made
// an issue on the project's tracker.
import { useEffect, useState } from "preact/hooks";
import { call, callWithFile, subscribe } from "./client";
import { messageOf, type Session } from "./store";
import { Button, Dialog, ErrorLine, safeUrl } from "./ui";

interface ExcavatorBug {
  id: string;
  title: string;
  description: string;
  file: string;
  start_line: number;
  end_line?: number | null;
  severity: string;
  confidence: number;
  timestamp: number;
  // The issue the bug was made, once it was (from any window).
  issue_url?: string | null;
}

interface PromoteBugResult {
  bug_id: string;
  issue_url?: string | null;
  success: boolean;
  error?: string | null;
}

// The runs started from this window: the core keeps a run's state for its
// agents' tools, not for the view to read back.
const running = new Set<string>();

const encoder = new TextEncoder();

// The hunt's instructions typed into the agent's terminal: one line, then
// Enter on its own, as a user's keys arrive (the line's breaks would each
// send a part of it).
async function tellAgent(sessionId: string, prompt: string) {
  await callWithFile("pty_write", { sessionId, submitted: false }, encoder.encode(prompt.replace(/\s*\n\s*/g, " ").trim()));
  await callWithFile("pty_write", { sessionId, submitted: true }, encoder.encode("\r"));
}

function lines(bug: ExcavatorBug) {
  return bug.end_line && bug.end_line !== bug.start_line ? `${bug.start_line}-${bug.end_line}` : `${bug.start_line}`;
}

function BugRow(props: { bug: ExcavatorBug; projectId: string; sessionId: string }) {
  const b = props.bug;
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<PromoteBugResult | null>(
    b.issue_url != null ? { bug_id: b.id, issue_url: b.issue_url, success: true } : null,
  );
  const [error, setError] = useState<string | null>(null);
  const promote = async () => {
    setBusy(true);
    setError(null);
    try {
      const answer = await call<PromoteBugResult[]>("excavator_promote_bugs", { sessionId: props.sessionId, projectId: props.projectId, bugIds: [b.id] });
      const mine = answer?.find((r) => r.bug_id === b.id);
      if (!mine) throw new Error("This bug is no longer in the run: it was not made an issue.");
      if (mine.success) setResult(mine);
      else setError(mine.error || "The tracker did not create the issue.");
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  const issue = safeUrl(result?.issue_url);
  return (
    <div class="card stack" role="listitem" data-testid="excavator-bug">
      <div class="row">
        <span class={`chip ${/^(critical|high)$/.test(b.severity) ? "warn" : ""}`}>{b.severity}</span>
        <strong class="grow">{b.title}</strong>
        <span class="small muted" title="How sure the agent is">
          {b.confidence}%
        </span>
      </div>
      <span class="mono small">
        {b.file}:{lines(b)}
      </span>
      {b.description ? <div class="small">{b.description}</div> : null}
      <div class="row">
        {result ? (
          <span class="ok small" role="status" data-testid="bug-issue">
            Issue created{issue ? " · " : ""}
            {issue ? (
              <a href={issue} target="_blank" rel="noreferrer">
                open it
              </a>
            ) : null}
          </span>
        ) : (
          <Button kind="ghost" onClick={() => void promote()} disabled={busy} testid="promote-bug">
            {busy ? "Creating the issue…" : "Create an issue"}
          </Button>
        )}
      </div>
      <ErrorLine message={error} />
    </div>
  );
}

export function ExcavatorView(props: { session: Session }) {
  const sessionId = props.session.id;
  const projectId = props.session.project_id;
  const [bugs, setBugs] = useState<ExcavatorBug[]>([]);
  const [active, setActive] = useState(running.has(sessionId));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [started, setStarted] = useState<{ known: number; prompt: string } | null>(null);
  useEffect(() => {
    let live = true;
    // In the order they were found, each once.
    const add = (bug: ExcavatorBug) =>
      setBugs((list) => (list.some((x) => x.id === bug.id) ? list : [...list, bug].sort((a, b) => a.timestamp - b.timestamp)));
    // Bugs found while the list is read arrive as events too.
    const unsubscribe = subscribe((event, payload) => {
      const p = payload as ({ session_id?: string } & ExcavatorBug) | null;
      if (event === "excavator:bug_found" && p?.session_id === sessionId && typeof p.id === "string") add(p);
    });
    call<ExcavatorBug[]>("excavator_get_bugs", { sessionId })
      .then((list) => live && (list ?? []).forEach(add))
      .catch((e) => live && setError(messageOf(e)));
    return () => {
      live = false;
      unsubscribe();
    };
  }, [sessionId]);
  const start = async () => {
    setBusy(true);
    setError(null);
    try {
      const answer = await call<{ known_issue_count: number }>("excavator_start", { projectId, sessionId });
      running.add(sessionId);
      setActive(true);
      // A new run starts with no bugs.
      setBugs([]);
      const prompt = await call<string>("excavator_build_prompt", { sessionId, agentIndex: 0, totalAgents: 1 });
      setStarted({ known: answer?.known_issue_count ?? 0, prompt });
      try {
        await tellAgent(sessionId, prompt);
      } catch (e) {
        throw new Error(`The run is on, but the agent was not told: ${messageOf(e)}`);
      }
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  const stop = async () => {
    setBusy(true);
    setError(null);
    try {
      await call("excavator_stop", { sessionId });
      running.delete(sessionId);
      setActive(false);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="stack" data-testid="excavator">
      <p class="muted small">
        The session's agent looks through the project for real bugs and reports each one it confirms here. The tracker's open bug issues are
        named to it, so it does not report those again.
      </p>
      <div class="row">
        {active ? (
          <Button onClick={() => void stop()} disabled={busy} testid="excavator-stop">
            Stop the hunt
          </Button>
        ) : (
          <Button kind="primary" onClick={() => void start()} disabled={busy} testid="excavator-start">
            {busy ? "Starting…" : "Start a bug hunt"}
          </Button>
        )}
        <span class="small muted" role="status" data-testid="excavator-state">
          {active ? "Hunting: bugs show here as the agent reports them." : bugs.length ? "Stopped." : "Not hunting."}
        </span>
      </div>
      <ErrorLine message={error} />
      {started ? (
        <details class="small">
          <summary>
            What the agent was asked{started.known ? ` (${started.known} known issue${started.known === 1 ? "" : "s"} named)` : ""}
          </summary>
          <pre class="logs">{started.prompt}</pre>
        </details>
      ) : null}
      {bugs.length === 0 ? (
        <p class="muted">{active ? "No bugs reported yet." : "No bugs found in this session."}</p>
      ) : (
        <div class="stack" role="list" aria-label="Bugs found" data-testid="excavator-bugs">
          {bugs.map((b) => (
            <BugRow key={b.id} bug={b} projectId={projectId} sessionId={sessionId} />
          ))}
        </div>
      )}
    </div>
  );
}

export function ExcavatorButton(props: { session: Session }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <Button onClick={() => setOpen(true)} title="Have the agent hunt for bugs, and make issues of them" testid="excavator-open">
        Bugs
      </Button>
      {open ? (
        <Dialog title="Bug hunt" onClose={() => setOpen(false)} wide>
          <ExcavatorView session={props.session} />
        </Dialog>
      ) : null}
    </>
  );
}

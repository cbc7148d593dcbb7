// Bug hunting in a session: a run the session's agent reports confirmed bugs
// into (through its MCP tools), the bugs shown as they come, and a bug made
// an issue on the project's tracker.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, callWithFile, resyncedEvent, subscribe } from "./client";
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

// Where the session's run stands in the core (null: the session has none).
// Another window, the web remote or the agent's own tools may have started
// or stopped it: the view reads it back and does not keep it itself.
interface RunSummary {
  active: boolean;
  bug_count: number;
}

interface StartAnswer {
  known_issue_count: number;
  // The run was on already: it goes on with its bugs, its agent was told before.
  already_running?: boolean;
}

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

function BugRow(props: { bug: ExcavatorBug; projectId: string; sessionId: string; onIssue: (url: string | null) => void }) {
  const b = props.bug;
  const [busy, setBusy] = useState(false);
  const [promoted, setResult] = useState<PromoteBugResult | null>(null);
  // Made an issue here, or (as the bugs read back say) from any window.
  const result = promoted ?? (b.issue_url != null ? { bug_id: b.id, issue_url: b.issue_url, success: true } : null);
  const [error, setError] = useState<string | null>(null);
  const promote = async () => {
    setBusy(true);
    setError(null);
    try {
      const answer = await call<PromoteBugResult[]>("excavator_promote_bugs", { sessionId: props.sessionId, projectId: props.projectId, bugIds: [b.id] });
      const mine = answer?.find((r) => r.bug_id === b.id);
      if (!mine) throw new Error("This bug is no longer in the run: it was not made an issue.");
      if (mine.success) {
        setResult(mine);
        props.onIssue(mine.issue_url ?? null);
      }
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
  // Null until the core said whether the run is on.
  const [active, setActive] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  // A start asked for while the run keeps bugs: keep them, or drop them first.
  const [asking, setAsking] = useState(false);
  const [started, setStarted] = useState<{ known: number; prompt: string } | null>(null);
  // Reads the run's state and bugs from the core again.
  const reread = useRef<() => void>(() => {});
  // Counts what set `active`: a read answered after a later read, start or
  // stop does not put back what it found.
  const activeTurn = useRef(0);
  useEffect(() => {
    let live = true;
    // In the order they were found, each once.
    const sorted = (list: ExcavatorBug[]) => [...list].sort((a, b) => a.timestamp - b.timestamp);
    const add = (bug: ExcavatorBug) => setBugs((list) => (list.some((x) => x.id === bug.id) ? list : sorted([...list, bug])));
    // Bugs that arrive while the list is read are kept with its answer,
    // which may have been made before them.
    let arrived: ExcavatorBug[] = [];
    let bugsTurn = 0;
    const read = () => {
      const turn = ++activeTurn.current;
      call<RunSummary | null>("excavator_get_status", { sessionId })
        .then((status) => live && turn === activeTurn.current && setActive(!!status?.active))
        .catch((e) => {
          if (!live) return;
          setError(messageOf(e));
          // Unknown, the buttons still work: a start on a run that is on keeps it.
          if (turn === activeTurn.current) setActive((was) => was ?? false);
        });
      const mine = ++bugsTurn;
      arrived = [];
      call<ExcavatorBug[]>("excavator_get_bugs", { sessionId })
        .then((list) => {
          if (!live || mine !== bugsTurn) return;
          const found = list ?? [];
          setBugs(sorted([...found, ...arrived.filter((bug) => !found.some((x) => x.id === bug.id))]));
        })
        .catch((e) => live && setError(messageOf(e)));
    };
    reread.current = read;
    const unsubscribe = subscribe((event, payload) => {
      // Events this page missed: the run may have been started, stopped or
      // cleared, and bugs found, meanwhile.
      if (event === resyncedEvent) return read();
      const p = payload as ({ session_id?: string } & ExcavatorBug) | null;
      if (event === "excavator:bug_found" && p?.session_id === sessionId && typeof p.id === "string") {
        arrived.push(p);
        add(p);
      }
    });
    read();
    return () => {
      live = false;
      reread.current = () => {};
      unsubscribe();
    };
  }, [sessionId]);
  const start = async (dropBugs: boolean) => {
    setAsking(false);
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      const answer = await call<StartAnswer>("excavator_start", dropBugs ? { projectId, sessionId, dropBugs: true } : { projectId, sessionId });
      activeTurn.current++;
      setActive(true);
      // The run's bugs as the core keeps them: those of the run before, or
      // none when they were dropped.
      reread.current();
      if (answer?.already_running) {
        setNote("A hunt was already running in this session: it goes on with the bugs it found, and its agent was not asked again.");
        return;
      }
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
  // The bugs a run kept are the user's to give up: a new hunt asks first.
  const askToStart = () => (bugs.length ? setAsking(true) : void start(false));
  const stop = async () => {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      await call("excavator_stop", { sessionId });
      activeTurn.current++;
      setActive(false);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  const unpromoted = bugs.filter((b) => b.issue_url == null).length;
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
          <Button kind="primary" onClick={askToStart} disabled={busy || asking || active === null} testid="excavator-start">
            {busy ? "Starting…" : "Start a bug hunt"}
          </Button>
        )}
        <span class="small muted" role="status" data-testid="excavator-state">
          {active === null
            ? "Reading the hunt…"
            : active
              ? "Hunting: bugs show here as the agent reports them."
              : bugs.length
                ? "Stopped."
                : "Not hunting."}
        </span>
      </div>
      {asking && !active ? (
        <div class="card stack" role="group" aria-label="Start a new hunt" data-testid="excavator-keep-bugs">
          <p class="small">
            This session's last hunt found {bugs.length} bug{bugs.length === 1 ? "" : "s"}
            {unpromoted ? `, ${unpromoted} not made an issue yet` : ""}. The new hunt can go on with them, or start with an empty list.
          </p>
          <div class="row">
            <Button kind="primary" onClick={() => void start(false)} testid="excavator-keep">
              Keep them and start
            </Button>
            <Button kind="danger" onClick={() => void start(true)} testid="excavator-drop">
              Drop them and start
            </Button>
            <Button kind="ghost" onClick={() => setAsking(false)}>
              Cancel
            </Button>
          </div>
        </div>
      ) : null}
      <ErrorLine message={error} />
      {note ? (
        <p class="small muted" role="status" data-testid="excavator-note">
          {note}
        </p>
      ) : null}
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
            <BugRow
              key={b.id}
              bug={b}
              projectId={projectId}
              sessionId={sessionId}
              onIssue={(url) => setBugs((list) => list.map((x) => (x.id === b.id ? { ...x, issue_url: url ?? x.issue_url ?? "" } : x)))}
            />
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

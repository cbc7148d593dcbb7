// Bringing the session onto its base's new tip: the core replays the
// session's checkpoints and reports each phase ("session:base_update_state").
// A checkpoint that cannot be replayed blocks the run on its files; each
// file is resolved as ours, theirs or the proposed merge, then the run resumes.
// On the desktop a blocked file also opens in the merge program of Settings;
// what the user saves there is the file's merge.
// While a run goes on or waits for the user, its claim on origin (which keeps
// other devices from updating the same session) is renewed before it reads
// as stale, ten minutes after it was written.
import { useEffect, useRef, useState } from "preact/hooks";
import { CompareWithBase, MergeGraph } from "./base_update_graph";
import { call, isDesktop, resyncedEvent, subscribe } from "./client";
import { SemanticDiffView, type SemanticFileDiff } from "./semantic_diff";
import { isUnavailable, messageOf, sessionAgentKind, setState, useStore, type Session } from "./store";
import { Button, ErrorLine, Progress, Unavailable } from "./ui";

interface OwnedFile {
  path: string;
  clean?: boolean;
  description?: string;
  binary?: boolean;
  // The clean proposal of the merge, or the text with its conflict blocks
  // where a block has none (or the bytes a side left, where there is no merge).
  mergedText?: string | null;
  // The core keeps a clean proposal, which "Use the merge" takes.
  hasProposal?: boolean;
  // A version is not UTF-8: a merge written here could not keep its bytes.
  notUtf8?: boolean;
  baseText?: string | null;
  oursText?: string | null;
  theirsText?: string | null;
  baseOursDiff?: SemanticFileDiff | null;
  baseTheirsDiff?: SemanticFileDiff | null;
}

const MARKERS = ["<<<<<<<", "|||||||", "=======", ">>>>>>>"];

// The marker lines of a text, split as the core splits it: at line feeds,
// a CR before one dropped.
function markerLines(text: string | null | undefined): string[] {
  if (!text) return [];
  const pieces = text.split("\n");
  return pieces
    .map((line, i) => (i < pieces.length - 1 && line.endsWith("\r") ? line.slice(0, -1) : line))
    .filter((line) => MARKERS.some((m) => line.startsWith(m)));
}

// The conflict-marker lines of `text` that none of `earlier` holds, by the
// core's rule: a line the file had all along (a heading's underline) is no
// trace of an unsettled merge.
function newMarkerLines(text: string, earlier: (string | null | undefined)[]): string[] {
  const known = new Set(earlier.flatMap(markerLines));
  return [...new Set(markerLines(text).filter((line) => !known.has(line)))];
}

// The core's rule for a file's line ends: CRLF when every line feed of ours
// and of theirs ends a CRLF and one of them has a line feed.
function usesCrlf(f: OwnedFile): boolean {
  let any = false;
  for (const side of [f.oursText, f.theirsText]) {
    if (typeof side !== "string" || !side.includes("\n")) continue;
    if (/(^|[^\r])\n/.test(side)) return false;
    any = true;
  }
  return any;
}

interface Phase {
  phase: "idle" | "pre-start" | "running" | "blocked" | "completed" | "cancelled";
  totalCheckpoints?: number;
  droppedBaseCommits?: number;
  completed?: number;
  total?: number;
  durationMs?: number;
  reason?: string;
  blockedCheckpointId?: string;
  // The checkpoint whose conflicts the session's agent is settling, if any.
  agentActiveFor?: string | null;
  ownedFiles?: OwnedFile[];
}

interface Activity {
  elapsedMs: number;
  kind: string;
  summary: string;
}

type Choice = "ours" | "theirs" | "merged";

const choiceLabels: Record<Choice, string> = {
  ours: "Keep the session's",
  theirs: "Take the base's",
  merged: "Use the merge",
};

// The agents the core can hand a conflict to (run headless in a folder of
// the conflicted files).
const resolvingAgents = ["claude-code", "codex"];

// Well inside the claim's ten minutes, so a renewal that fails once is
// followed by another before the claim goes stale.
const RENEW_CLAIM_EVERY_MS = 3 * 60 * 1000;

// Renews the claim of a run that holds it (running, or blocked on the user),
// at once and then on a timer, until the run ends or the pane goes; a renewal
// still waiting for origin is not asked again. Answers the last renewal's
// error, null once one succeeds.
function useClaimRenewal(sessionId: string, holding: boolean): string | null {
  const [error, setError] = useState<string | null>(null);
  // Set as the view renders: a timer that fires between the render that
  // shows the run ended and the effect's clean-up asks nothing.
  const holds = useRef(holding);
  holds.current = holding;
  useEffect(() => {
    setError(null);
    if (!holding) return;
    let live = true;
    let asking = false;
    const renew = () => {
      if (asking || !holds.current) return;
      asking = true;
      call("renew_session_base_update_lease", { sessionId })
        .then(() => live && setError(null))
        .catch((e) => live && setError(`The claim on this base update could not be renewed: ${messageOf(e)}`))
        .finally(() => (asking = false));
    };
    renew();
    const timer = setInterval(renew, RENEW_CLAIM_EVERY_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [sessionId, holding]);
  // Not an effect's later clear: the render that shows the run ended shows
  // no claim error with it.
  return holding ? error : null;
}

export function BaseUpdatePane(props: { session: Session }) {
  const id = props.session.id;
  const kind = useStore((st) => sessionAgentKind(props.session, st.agentKinds));
  const [phase, setPhase] = useState<Phase | null>(null);
  const [activity, setActivity] = useState<Activity[]>([]);
  const [unavailable, setUnavailable] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [choices, setChoices] = useState<Record<string, Choice>>({});
  const [open, setOpen] = useState<string | null>(null);
  // The user's own merged text per file, written in the merge editor, and
  // the files whose text keeps conflict markers on purpose.
  const [edited, setEdited] = useState<Record<string, string>>({});
  const [keepMarkers, setKeepMarkers] = useState<Record<string, boolean>>({});
  const [editing, setEditing] = useState<string | null>(null);
  // The files the merge program saved a merge of, the one open in it now
  // (the core answers once the program is closed), and each file's refusal.
  const [toolMerged, setToolMerged] = useState<Record<string, boolean>>({});
  const [merging, setMerging] = useState<{ sessionId: string; path: string } | null>(null);
  const [toolErrors, setToolErrors] = useState<Record<string, string>>({});
  // The session shown now and its state's reader: an answer that arrives
  // after the pane moved to another session changes nothing here.
  const shown = useRef(id);
  shown.current = id;
  const reread = useRef(() => {});
  // The stop shown now (the session and the checkpoint its run is blocked
  // on), and the checkpoint the decisions held below were made at.
  const p = phase?.phase ?? "idle";
  const stop = p === "blocked" ? `${id} ${phase?.blockedCheckpointId ?? ""}` : null;
  const stopShown = useRef(stop);
  stopShown.current = stop;
  const decidedFor = useRef<string | undefined>(undefined);

  useEffect(() => {
    setPhase(null);
    setActivity([]);
    // Read again after this page may have missed the run's events; a read
    // an event overtook keeps the event's newer state.
    let heard = 0;
    const read = () => {
      const asked = heard;
      call<{ phase: Phase; activity: Activity[] } | null>("get_session_base_update_state", { sessionId: id })
        .then((state) => {
          if (heard !== asked) return;
          setPhase(state?.phase ?? { phase: "idle" });
          setActivity(state?.activity ?? []);
        })
        .catch((e) => (isUnavailable(e) ? setUnavailable(true) : setError(messageOf(e))));
    };
    reread.current = read;
    read();
    return subscribe(
      (event, payload: any) => {
        if (event === resyncedEvent) return read();
        if (event !== "session:base_update_state" || payload?.sessionId !== id) return;
        heard++;
        setPhase(payload.phase);
        setActivity(payload.activity ?? []);
      },
      ["session:base_update_state"],
    );
  }, [id]);

  const act = async (name: string, args: Record<string, unknown>) => {
    setBusy(true);
    setError(null);
    try {
      const answer = await call<{ phase?: Phase } | null>(name, args);
      if (answer?.phase) setPhase(answer.phase);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  // The core keeps what the program saved as the file's hand merge, which
  // "Use the merge" then takes in place of any proposal.
  const openMergeTool = async (path: string) => {
    const asked = id;
    const askedAt = stop;
    setMerging({ sessionId: asked, path });
    setToolErrors(({ [path]: _, ...rest }) => rest);
    try {
      await call("launch_session_base_update_merge_tool", { sessionId: asked, filePath: path });
      // Saved for the stop it was opened at: a later stop's file is not decided by it.
      if (stopShown.current !== askedAt) return;
      setToolMerged((merged) => ({ ...merged, [path]: true }));
      // A text written before would win over the program's, the later choice.
      setEdited(({ [path]: _, ...rest }) => rest);
      setKeepMarkers(({ [path]: _, ...rest }) => rest);
      setChoices((chosen) => ({ ...chosen, [path]: "merged" }));
    } catch (e) {
      if (stopShown.current === askedAt) setToolErrors((errors) => ({ ...errors, [path]: messageOf(e) }));
    } finally {
      setMerging(null);
      if (shown.current === asked) reread.current();
    }
  };

  const claimError = useClaimRenewal(id, p === "running" || p === "blocked");
  // Choices belong to one blocked stop: the next stop starts undecided, also
  // one read straight after another (the events between them missed), and
  // until it is undecided a resume names the checkpoint the choices were
  // made at, which the core then refuses.
  useEffect(() => {
    decidedFor.current = p === "blocked" ? phase?.blockedCheckpointId : undefined;
    setChoices({});
    setEdited({});
    setKeepMarkers({});
    setEditing(null);
    setToolMerged({});
    setToolErrors({});
  }, [stop]);
  if (unavailable) return <Unavailable feature="Updating from the base" />;
  const files = phase?.ownedFiles ?? [];
  const allChosen = files.every((f) => choices[f.path]);
  const inMergeTool = merging?.sessionId === id ? merging.path : null;
  // "Use the merge" is what the core takes: its proposal, the text written
  // here, or what the merge program saved.
  const mergeable = (f: OwnedFile) => !!f.hasProposal || edited[f.path] !== undefined || !!toolMerged[f.path];
  const writable = (f: OwnedFile) => !f.binary && !f.notUtf8;
  return (
    <section class="pane" aria-label="Base update">
      <header class="pane-head">
        <h3>Base</h3>
        <span class="mono small muted">{props.session.base_branch}</span>
      </header>
      <ErrorLine message={claimError} />
      {p === "idle" || p === "completed" || p === "cancelled" ? (
        <div class="stack">
          {p === "completed" ? (
            <p class="ok">
              Up to date: {phase?.completed ?? 0} checkpoint(s) replayed{phase?.durationMs != null ? ` in ${(phase.durationMs / 1000).toFixed(1)} s` : ""}.
            </p>
          ) : null}
          {p === "cancelled" ? <p class="muted">The last update was cancelled{phase?.reason ? `: ${phase.reason}` : ""}.</p> : null}
          <p class="muted small">Fetches the base branch from origin first, then replays this session's checkpoints onto its newest commit.</p>
          <div class="row">
            <Button kind="primary" disabled={busy} onClick={() => void act("start_session_base_update", { sessionId: id })}>
              Update from base
            </Button>
          </div>
          <MergeGraph key={id} sessionId={id} phase={p} />
        </div>
      ) : null}
      {p === "pre-start" ? (
        <div class="stack">
          <p>
            {phase?.totalCheckpoints ?? 0} checkpoint(s) will be replayed onto the new base. The worktree is rewritten as the run goes;
            a checkpoint that conflicts stops it for you to decide.
          </p>
          {phase?.droppedBaseCommits ? (
            <p class="warn" data-testid="base-rewritten">
              The base branch's history was rewritten on origin: {phase.droppedBaseCommits} commit(s) it no longer holds leave this session
              too and are not replayed.
            </p>
          ) : null}
          <div class="row end">
            <Button onClick={() => void act("cancel_session_base_update", { sessionId: id })} disabled={busy}>
              Cancel
            </Button>
            <Button kind="primary" onClick={() => void act("run_session_base_update", { sessionId: id })} disabled={busy}>
              Replay now
            </Button>
          </div>
        </div>
      ) : null}
      {p === "running" ? (
        <div class="stack">
          <Progress label="Replaying checkpoints" percent={phase?.total ? Math.round(((phase.completed ?? 0) * 100) / phase.total) : null} />
          <div class="row end">
            <Button onClick={() => void act("cancel_session_base_update", { sessionId: id })} disabled={busy}>
              Cancel
            </Button>
          </div>
        </div>
      ) : null}
      {p === "blocked" ? (
        <div class="stack">
          <p>
            A checkpoint could not be replayed by itself: {files.length} file(s) need a decision. Choose for each file, then continue the update.
          </p>
          {resolvingAgents.includes(kind ?? "") ? (
          <div class="row wrap" data-testid="agent-resolve">
            <Button onClick={() => void act("send_base_update_conflict_prompt_to_agent", { sessionId: id })} disabled={busy || !!phase?.agentActiveFor} testid="ask-agent">
              {phase?.agentActiveFor ? "The agent is resolving…" : "Ask Agent"}
            </Button>
            <span class="small muted">
              The session's agent settles the conflicts in a folder of their own; once no conflict marker is left, the update goes on with its
              files. What it says shows below.
            </span>
          </div>
          ) : (
            <p class="small muted">Claude Code and Codex can settle such conflicts for you; this session's agent cannot.</p>
          )}
          <MergeGraph key={id} sessionId={id} phase={p} blockedCheckpointId={phase?.blockedCheckpointId}>
            <ul class="blocked-files">
              {files.map((f) => (
                <li key={f.path}>
                  <div class="blocked-file">
                    <button class="link mono" onClick={() => setOpen(open === f.path ? null : f.path)} aria-expanded={open === f.path}>
                      {f.path}
                    </button>
                    <span class="choice-group" role="radiogroup" aria-label={`Resolution of ${f.path}`}>
                      {(Object.keys(choiceLabels) as Choice[]).map((c) => (
                        <label class={`choice ${choices[f.path] === c ? "chosen" : ""}`}>
                          <input
                            type="radio"
                            name={`choice-${f.path}`}
                            checked={choices[f.path] === c}
                            disabled={c === "merged" && !mergeable(f)}
                            onChange={() => setChoices({ ...choices, [f.path]: c })}
                          />
                          {choiceLabels[c]}
                        </label>
                      ))}
                    </span>
                    {!f.binary ? (
                      <span class="row wrap">
                        {writable(f) ? (
                          <button class="link small" onClick={() => setEditing(f.path)} data-testid="edit-merge">
                            {edited[f.path] !== undefined ? "Edit my merge" : "Write the merge…"}
                          </button>
                        ) : null}
                        {isDesktop() ? (
                          <button
                            class="link small"
                            onClick={() => void openMergeTool(f.path)}
                            disabled={busy || inMergeTool !== null || !!phase?.agentActiveFor}
                            title="Open the three versions in the merge program of Settings"
                            data-testid="open-merge-tool"
                          >
                            {inMergeTool === f.path ? "In the merge tool…" : "Merge tool"}
                          </button>
                        ) : null}
                      </span>
                    ) : null}
                  </div>
                  {inMergeTool === f.path ? (
                    <p class="small muted">Save the merge in the program and close it: what it saved is then this file's merge.</p>
                  ) : null}
                  <ErrorLine
                    message={toolErrors[f.path] ?? null}
                    next={
                      toolErrors[f.path]?.includes("Configure one in Settings") ? (
                        <Button kind="ghost" onClick={() => setState({ view: "settings" })} testid="open-merge-tool-settings">
                          Open Settings
                        </Button>
                      ) : undefined
                    }
                  />
                  {editing === f.path ? (
                    <MergeEditor
                      sessionId={id}
                      file={f}
                      initial={edited[f.path]}
                      onCancel={() => setEditing(null)}
                      onSave={(text, markers) => {
                        setEdited({ ...edited, [f.path]: text });
                        setKeepMarkers({ ...keepMarkers, [f.path]: markers });
                        setChoices({ ...choices, [f.path]: "merged" });
                        setEditing(null);
                      }}
                    />
                  ) : null}
                  {choices[f.path] === "merged" && edited[f.path] !== undefined ? <p class="small ok">Your merge of this file will be used.</p> : null}
                  {choices[f.path] === "merged" && edited[f.path] === undefined && toolMerged[f.path] ? (
                    <p class="small ok">The merge saved in the merge tool will be used.</p>
                  ) : null}
                  {f.notUtf8 && !f.binary ? (
                    <p class="small muted" data-testid="not-utf8">
                      This file is not UTF-8 text, so a merge written here could not keep its bytes:{" "}
                    {isDesktop() ? "merge it in the merge tool or keep a side." : "keep a side, or merge it in the merge tool on the desktop."}
                    </p>
                  ) : null}
                  {writable(f) && !mergeable(f) ? (
                    <p class="small muted">No clean merge is proposed for this file: keep a side or write the merge.</p>
                  ) : null}
                  {f.description ? <p class="muted small">{f.description}</p> : null}
                  <CompareWithBase sessionId={id} path={f.path} />
                  {open === f.path ? (
                    <div class="stack">
                      {f.baseOursDiff ? (
                        <>
                          <span class="small muted">The session's change</span>
                          <SemanticDiffView diff={f.baseOursDiff} />
                        </>
                      ) : null}
                      {f.baseTheirsDiff ? (
                        <>
                          <span class="small muted">The base's change</span>
                          <SemanticDiffView diff={f.baseTheirsDiff} />
                        </>
                      ) : null}
                    </div>
                  ) : null}
                </li>
              ))}
            </ul>
          </MergeGraph>
          <div class="row end">
            <Button onClick={() => void act("cancel_session_base_update", { sessionId: id })} disabled={busy}>
              Cancel the update
            </Button>
            <Button
              kind="primary"
              // The core refuses a resume while the agent works on the files.
              // A merge the program saves after the run went on is not kept.
              disabled={busy || !allChosen || !!phase?.agentActiveFor || inMergeTool !== null}
              onClick={() =>
                void act("resume_session_base_update", {
                  payload: {
                    sessionId: id,
                    resolutions: files.map((f) =>
                      choices[f.path] === "merged" && edited[f.path] !== undefined
                        ? { path: f.path, choice: "merged", customMergedText: edited[f.path] }
                        : { path: f.path, choice: choices[f.path] },
                    ),
                    keepConflictMarkers: files.filter((f) => choices[f.path] === "merged" && keepMarkers[f.path]).map((f) => f.path),
                    // The core refuses these choices once the run stops on another checkpoint.
                    checkpointId: decidedFor.current,
                  },
                })
              }
            >
              Continue update
            </Button>
          </div>
        </div>
      ) : null}
      <ErrorLine message={error} />
      {activity.length ? (
        <ol class="activity">
          {activity.slice(-12).map((a) => (
            <li>
              <span class="mono small muted">{(a.elapsedMs / 1000).toFixed(1)}s</span> {a.summary}
            </li>
          ))}
        </ol>
      ) : null}
    </section>
  );
}

// The merge editor: both sides' changes beside a text the user writes as the
// file's merged content, starting from the core's proposal (or, where it has
// none, from the merge with its conflict blocks). A text that still holds
// new markers is used only after a second, explicit choice, which keeps the
// markers of the merge shown here and no others, as the core does. A text
// box gives LF line ends: a CRLF file gets its own back.
function MergeEditor(props: {
  sessionId: string;
  file: OwnedFile;
  initial?: string;
  onCancel: () => void;
  onSave: (text: string, keepMarkers: boolean) => void;
}) {
  const f = props.file;
  const [text, setText] = useState<string>(props.initial ?? f.mergedText ?? "");
  const [confirming, setConfirming] = useState(false);
  const markers = newMarkerLines(text, [f.baseText, f.oursText, f.theirsText]).length > 0;
  const unshown = newMarkerLines(text, [f.baseText, f.oursText, f.theirsText, f.mergedText]);
  const crlf = usesCrlf(f);
  const save = (keep: boolean) => props.onSave(crlf && !text.includes("\r") ? text.replace(/\n/g, "\r\n") : text, keep);
  return (
    <div class="merge-editor" data-testid="merge-editor">
      <div class="merge-sides">
        <div>
          <span class="small muted">The session's change</span>
          {props.file.baseOursDiff ? <SemanticDiffView diff={props.file.baseOursDiff} /> : <p class="muted small">No change.</p>}
        </div>
        <div>
          <span class="small muted">The base's change</span>
          {props.file.baseTheirsDiff ? <SemanticDiffView diff={props.file.baseTheirsDiff} /> : <p class="muted small">No change.</p>}
        </div>
      </div>
      <label class="small muted" for={`merged-${props.file.path}`}>
        The merged file
      </label>
      <textarea
        id={`merged-${props.file.path}`}
        name="merged-text"
        class="mono"
        rows={12}
        spellcheck={false}
        value={text}
        onInput={(e) => {
          setText((e.target as HTMLTextAreaElement).value);
          setConfirming(false);
        }}
      />
      {markers ? <p class="small warn">The text still holds conflict markers.</p> : null}
      {confirming && unshown.length ? (
        <p class="small warn" role="alert" data-testid="unshown-markers">
          Only the markers of the merge shown can be kept; remove these, or keep a side:{" "}
          {unshown.map((line, i) => (
            <>
              {i ? ", " : ""}
              <code class="mono">{line}</code>
            </>
          ))}
        </p>
      ) : confirming ? (
        <p class="small warn" role="alert">
          The markers would be committed as they are. Use this text with its markers?
        </p>
      ) : null}
      <div class="row end">
        <Button onClick={props.onCancel}>Cancel</Button>
        {confirming && !unshown.length ? (
          <Button kind="danger" onClick={() => save(true)} testid="save-merge-with-markers">
            Use it with the markers
          </Button>
        ) : (
          <Button kind="primary" disabled={confirming} onClick={() => (markers ? setConfirming(true) : save(false))} testid="save-merge">
            Use this merge
          </Button>
        )}
      </div>
    </div>
  );
}

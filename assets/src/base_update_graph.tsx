// The session's checkpoints as a base update sees them: the checkpoint the
// update stopped at (with the files it waits on, the pane's own list), and
// the tips of the session's lines that do not hold the base's newest commit
// yet, each of which can be dropped with everything built on it. Also each
// blocked file's comparison with the base: what the session and the base
// branch each did to it since the base the session was started from.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { call } from "./client";
import { UnsavedFiles } from "./panes";
import { SemanticDiffView, type SemanticFileDiff } from "./semantic_diff";
import { DiffTooLarge, isTooLargeDiff, type TooLargeDiff } from "./diff_too_large";
import { messageOf } from "./store";
import { Button, CheckpointRail, ErrorLine, Spinner, Warnings } from "./ui";
import { useLoad } from "./use_load";
import "./base_update_graph.css";

interface MergeNode {
  checkpointId: string;
  isTip: boolean;
  clean: boolean;
  behindBase: boolean;
}

interface DagMergeState {
  oldBaseOid: string;
  newBaseOid: string;
  nodes: MergeNode[];
}

// Each diff is null where the file has no version on one of its sides, and
// the sizes where one is too large to diff for the window.
interface FileMergeDiffs {
  path: string;
  baseOursDiff?: SemanticFileDiff | TooLargeDiff | null;
  baseTheirsDiff?: SemanticFileDiff | TooLargeDiff | null;
}

const short = (id: string) => id.slice(0, 8);

// The events after which the session's lines may stand elsewhere.
const linesMoved = (sessionId: string) => (event: string, payload: any) =>
  (event === "session:checkpoints_dropped" || event === "session:checkpoint_created" || event === "session:checkpoint_restored") &&
  (payload?.sessionId === sessionId || payload?.session_id === sessionId);

// While an update replays, its lines move with every checkpoint: the graph
// is read once it stops or ends. A checkpoint is dropped only when no update
// is under way (the core refuses one while the update waits on the user).
export function MergeGraph(props: {
  sessionId: string;
  phase: string;
  blockedCheckpointId?: string;
  // The blocked checkpoint's files, shown under its node.
  children?: ComponentChildren;
}) {
  const id = props.sessionId;
  const blocked = props.phase === "blocked";
  const [state, reload] = useLoad<DagMergeState | null>(
    () => call<DagMergeState | null>("get_session_dag_merge_state", { sessionId: id }),
    [id, props.phase, props.blockedCheckpointId],
    linesMoved(id),
    props.phase !== "running",
  );
  const [dropping, setDropping] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notes, setNotes] = useState<string[]>([]);
  const canDrop = props.phase === "idle" || props.phase === "completed" || props.phase === "cancelled";
  const dag = state.data ?? null;
  // The stop is the pane's: its node stands from the first render on, so the
  // file list under it is never rebuilt when the graph's answer comes.
  const behind = (dag?.nodes ?? []).filter((n) => n.behindBase && n.checkpointId !== props.blockedCheckpointId);
  if (props.phase === "running" || (!blocked && behind.length === 0)) {
    return (
      <>
        {props.children}
        <Warnings warnings={notes} testid="merge-graph-drop-note" />
      </>
    );
  }

  const drop = async (checkpointId: string) => {
    setBusy(true);
    setError(null);
    setNotes([]);
    try {
      const result = await call<{ droppedCheckpointIds: string[]; warnings?: string[] }>("drop_checkpoint_with_cascade", {
        sessionId: id,
        checkpointId,
      });
      setNotes(result?.warnings ?? []);
      setDropping(null);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
      reload();
    }
  };

  return (
    <section class="merge-graph" aria-label="Merge graph" data-testid="merge-graph">
      <ol class="timeline">
        {blocked ? (
          <li key="blocked" class="cp merge-node-blocked" data-testid="merge-node" data-checkpoint={props.blockedCheckpointId}>
            <CheckpointRail line />
            <div class="cp-body">
              <div class="cp-title">
                Stopped at <span class="mono">{short(props.blockedCheckpointId ?? "")}</span>
              </div>
              <div class="cp-meta">This checkpoint is being replayed onto the new base and waits for the decisions below.</div>
              {props.children}
            </div>
          </li>
        ) : null}
        {behind.map((n) => (
          <li key={n.checkpointId} class="cp merge-node-behind" data-testid="merge-node" data-checkpoint={n.checkpointId}>
            <CheckpointRail line />
            <div class="cp-body">
              <div class="cp-title">
                Line tip <span class="mono">{short(n.checkpointId)}</span>
              </div>
              <div class="cp-meta">A line of this session ends here without the base's newest commit.</div>
              <div class="cp-actions">
                <button
                  class="link"
                  onClick={() => setDropping(dropping === n.checkpointId ? null : n.checkpointId)}
                  disabled={busy || !canDrop}
                  title={canDrop ? "Drop this checkpoint and everything built on it" : undefined}
                  data-testid="merge-graph-drop"
                >
                  Drop…
                </button>
              </div>
              {!canDrop ? <p class="small muted">It can be dropped once this update is finished or cancelled.</p> : null}
              {dropping === n.checkpointId && canDrop ? (
                <div class="confirm" role="alertdialog" aria-label="Drop the line tip">
                  <p>
                    Dropping takes this checkpoint and every checkpoint built on it out of the session's history, here and on origin;
                    where its line is the session's current one, the worktree goes back as it was before it.
                  </p>
                  <UnsavedFiles sessionId={id} lead="Changes no checkpoint holds, lost where the dropped checkpoints changed the same files:" />
                  <div class="row end">
                    <Button onClick={() => setDropping(null)}>Cancel</Button>
                    <Button kind="danger" onClick={() => void drop(n.checkpointId)} disabled={busy} testid="merge-graph-confirm-drop">
                      {busy ? "Dropping…" : "Drop"}
                    </Button>
                  </div>
                </div>
              ) : null}
            </div>
          </li>
        ))}
        {dag?.newBaseOid ? (
          <li key="base" class="timeline-base merge-graph-base">
            <CheckpointRail />
            <div class="cp-body">
              <div class="cp-title">
                New base <span class="mono">{short(dag.newBaseOid)}</span>
              </div>
            </div>
          </li>
        ) : null}
      </ol>
      <ErrorLine message={error ?? state.error ?? null} />
      <Warnings warnings={notes} testid="merge-graph-drop-note" />
    </section>
  );
}

// What each side did to one file since the base the session was started
// from, read when asked: the session's change (its worktree's file) and
// the base branch's (its newest commit's file).
export function CompareWithBase(props: { sessionId: string; path: string }) {
  const [open, setOpen] = useState(false);
  const [diffs, setDiffs] = useState<FileMergeDiffs | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const toggle = () => {
    if (open) return setOpen(false);
    setOpen(true);
    setDiffs(undefined);
    setError(null);
    call<FileMergeDiffs | null>("get_session_base_merge_file_diffs", { sessionId: props.sessionId, path: props.path })
      .then(setDiffs)
      .catch((e) => setError(messageOf(e)));
  };
  const side = (label: string, diff: SemanticFileDiff | TooLargeDiff | null | undefined) => (
    <>
      <span class="small muted">{label}</span>
      {isTooLargeDiff(diff) ? (
        <DiffTooLarge path={props.path} diff={diff} />
      ) : diff ? (
        <SemanticDiffView diff={diff} />
      ) : (
        <p class="muted small">No text change to show on this side.</p>
      )}
    </>
  );
  return (
    <div class="compare-with-base">
      <button class="link small" onClick={toggle} aria-expanded={open} data-testid="compare-with-base">
        Compare with base
      </button>
      {open ? (
        <div class="stack" data-testid="base-comparison">
          {error ? (
            <ErrorLine message={error} />
          ) : diffs === undefined ? (
            <Spinner />
          ) : diffs === null ? (
            <p class="muted small">There is nothing to compare for this file.</p>
          ) : (
            <>
              {side("What the session did since its base", diffs.baseOursDiff)}
              {side("What the base branch did", diffs.baseTheirsDiff)}
            </>
          )}
        </div>
      ) : null}
    </div>
  );
}

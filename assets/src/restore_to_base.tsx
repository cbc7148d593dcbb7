// The root of a session's timeline: the tip of its base branch, to which the
// session's work can be thrown back. The restore runs as a checkpoint's does
// (the agent stops, what changed since the last checkpoint is set aside in a
// "wip" checkpoint first); afterwards no checkpoint is current, and the
// checkpoints stay on the timeline to be restored, merged or forked again.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { messageOf, type Session } from "./store";
import { Button, CheckpointRail, ErrorLine } from "./ui";
import "./restore_to_base.css";

// The timeline's way to run a restore: its answer, or null when the core
// began it and it failed (the session's head shows that failure); a refusal
// before it began is thrown.
export type RunRestore = <T>(command: string, args: { sessionId: string; checkpointId?: string }) => Promise<{ answer: T } | null>;

export function RestoreToBase(props: {
  session: Session;
  // An action of the timeline runs: this restore, another one, or a restore
  // asked elsewhere.
  disabled: boolean;
  // This restore to the base runs.
  restoring: boolean;
  runRestore: RunRestore;
  // What the worktree holds since its last checkpoint, shown in the confirm.
  unsaved: ComponentChildren;
}) {
  const s = props.session;
  const base = s.base_branch ?? "";
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setConfirming(false);
    setError(null);
  }, [s.id]);

  const restore = async () => {
    setError(null);
    try {
      if (await props.runRestore("restore_session_to_base", { sessionId: s.id })) setConfirming(false);
    } catch (e) {
      setError(messageOf(e));
    }
  };

  return (
    <li class="timeline-base" data-testid="timeline-base">
      <CheckpointRail />
      <div class="cp-body">
        <div class="cp-title">
          Base <span class="mono">{base}</span>
        </div>
        <div class="cp-meta">where the session's work started: the tip of its base branch</div>
        <div class="cp-actions">
          <button class="link" onClick={() => setConfirming(true)} disabled={props.disabled} data-testid="restore-to-base">
            Restore to base
          </button>
        </div>
        <ErrorLine message={error} />
        {confirming ? (
          <div class="confirm" role="alertdialog" aria-label="Restore to base">
            <p>
              Restoring to the base stops the session's agent and puts the worktree back to the current tip of {base}, as if the session had
              made no change yet. The changes made since the last checkpoint are set aside first in a "wip" checkpoint on this timeline, and
              every checkpoint stays on it, to be restored or merged again; afterwards no checkpoint is current.
            </p>
            {props.unsaved}
            <div class="row end">
              <Button onClick={() => setConfirming(false)}>Cancel</Button>
              <Button kind="danger" onClick={() => void restore()} disabled={props.disabled} testid="confirm-restore-to-base">
                {props.restoring ? "Restoring…" : "Restore to base"}
              </Button>
            </div>
          </div>
        ) : null}
      </div>
    </li>
  );
}

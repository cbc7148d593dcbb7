// The root of a session's timeline: the tip of its base branch, to which the
// session's work can be thrown back. The restore runs as a checkpoint's does
// (the agent stops, what changed since the last checkpoint is set aside in a
// "wip" checkpoint first); afterwards no checkpoint is current, and the
// checkpoints stay on the timeline to be restored, merged or forked again.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { call, subscribe } from "./client";
import { messageOf, type Session } from "./store";
import { Button, ErrorLine } from "./ui";
import "./restore_to_base.css";

export function RestoreToBase(props: {
  session: Session;
  // Another action of the timeline runs (a restore elsewhere too).
  disabled: boolean;
  onBusy: (busy: boolean) => void;
  onDone: () => void;
  // What the worktree holds since its last checkpoint, shown in the confirm.
  unsaved: ComponentChildren;
}) {
  const s = props.session;
  const base = s.base_branch ?? "";
  const [confirming, setConfirming] = useState(false);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Once the core began the restore, its failure comes as an event, which
  // the session's head shows; only a refusal before it is shown here.
  const began = useRef(false);
  useEffect(
    () =>
      subscribe((event, payload: any) => {
        if (event === "session:restore_started" && payload?.session_id === s.id) began.current = true;
      }, ["session:restore_started"]),
    [s.id],
  );
  useEffect(() => {
    setConfirming(false);
    setError(null);
  }, [s.id]);

  const restore = async () => {
    setRunning(true);
    props.onBusy(true);
    setError(null);
    began.current = false;
    try {
      await call("restore_session_to_base", { sessionId: s.id });
      setConfirming(false);
      props.onDone();
    } catch (e) {
      if (!began.current) setError(messageOf(e));
    } finally {
      setRunning(false);
      props.onBusy(false);
    }
  };

  return (
    <li class="timeline-base" data-testid="timeline-base">
      <span class="cp-rail" aria-hidden="true">
        <span class="cp-node" />
      </span>
      <div class="cp-body">
        <div class="cp-title">
          Base <span class="mono">{base}</span>
        </div>
        <div class="cp-meta">where the session's work started: the tip of its base branch</div>
        <div class="cp-actions">
          <button class="link" onClick={() => setConfirming(true)} disabled={props.disabled || running} data-testid="restore-to-base">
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
              <Button kind="danger" onClick={() => void restore()} disabled={props.disabled || running} testid="confirm-restore-to-base">
                {running ? "Restoring…" : "Restore to base"}
              </Button>
            </div>
          </div>
        ) : null}
      </div>
    </li>
  );
}

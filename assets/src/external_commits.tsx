// When a publish or a pull request was refused because the session's branch
// on origin holds commits made elsewhere (a teammate's push, a fix made on
// the forge): those commits, and the way on. Importing turns them into
// checkpoints of the session; when the session has moved on since its last
// publish they arrive on a line of their own, which is merged into the
// current work first (only when that merges cleanly), so that the retried
// publish carries both and drops neither. A merge that conflicts writes
// nothing here: the user's files stay as they are, and the Timeline lists
// the imported checkpoint for a merge they settle themselves. Commits that
// cannot be imported (a merge, a force-push) can only be discarded: origin's
// branch goes back to the session's last publish, after a second, explicit
// choice that names what is lost.
import { useEffect, useState } from "preact/hooks";
import { call } from "./client";
import { messageOf } from "./store";
import { Button, ErrorLine } from "./ui";

interface ExternalBranchState {
  hasExternalCommits: boolean;
  branchName?: string | null;
  commitCount: number;
  commits: { oid: string; title: string; authorName?: string | null; isMerge: boolean }[];
  importable: boolean;
  importBlockReason?: string | null;
}

interface ImportResult {
  importedCount: number;
  importedTip?: string | null;
  switchedCurrentLine: boolean;
}

interface MergePreview {
  sourceCheckpointId: string;
  targetCheckpointId: string;
  conflictPaths: string[];
}

// Brings the imported commits into the session's current line; gives a
// reason when that cannot be done here.
async function mergeImported(sessionId: string, imported: ImportResult): Promise<string | null> {
  if (imported.switchedCurrentLine || !imported.importedTip) return null;
  const preview = await call<MergePreview>("prepare_session_merge", {
    sessionId,
    sourceCheckpointId: imported.importedTip,
    onlyWhenClean: true,
  });
  if (preview.conflictPaths.length) {
    return `The commits were imported on a line of their own, and merging them into the current work conflicts in ${preview.conflictPaths.join(", ")}. Nothing in the worktree was changed: merge them from the Timeline, settle the conflicts, then try again.`;
  }
  await call("create_session_merge_checkpoint", {
    sessionId,
    sourceCheckpointId: preview.sourceCheckpointId,
    expectedTargetCheckpointId: preview.targetCheckpointId,
    title: "Merge the commits made outside this session",
  });
  return null;
}

// The same commits, in the same order: nothing was pushed since they were shown.
function sameCommits(a: ExternalBranchState, b: ExternalBranchState): boolean {
  return a.commits.length === b.commits.length && a.commits.every((c, i) => c.oid === b.commits[i].oid);
}

// `failed` is the refusal just shown (the offer is looked up again for each);
// `retry` runs the refused action again and `retryLabel` names it ("publish").
// Once the commits are imported the refusal no longer holds: when the retry
// cannot follow at once, `imported` replaces it with what is left to do (a
// merge from the Timeline), never an offer to import them again.
export function ExternalCommitsOffer(props: {
  sessionId: string;
  failed: string | null;
  retryLabel: string;
  retry: () => Promise<void> | void;
  imported: (left: string) => void;
}) {
  const [found, setFound] = useState<ExternalBranchState | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [discarding, setDiscarding] = useState(false);
  // A lookup that failed is said: the refusal above asks for an import that
  // this offer would otherwise silently leave out.
  const [lookupError, setLookupError] = useState<string | null>(null);
  useEffect(() => {
    setFound(null);
    setError(null);
    setLookupError(null);
    setDiscarding(false);
    if (!props.failed) return;
    let live = true;
    call<ExternalBranchState>("get_session_external_branch_state", { sessionId: props.sessionId })
      .then((st) => live && setFound(st?.hasExternalCommits ? st : null))
      .catch((e) => live && setLookupError(`The commits made outside this session could not be listed: ${messageOf(e)}`));
    return () => {
      live = false;
    };
  }, [props.sessionId, props.failed]);
  if (!found) return lookupError ? <ErrorLine message={lookupError} /> : null;
  const importAndRetry = async () => {
    setBusy(true);
    setError(null);
    let imported: ImportResult;
    try {
      imported = await call<ImportResult>("import_session_external_commits", { sessionId: props.sessionId });
    } catch (e) {
      setError(messageOf(e));
      setBusy(false);
      return;
    }
    let left: string | null;
    try {
      left = await mergeImported(props.sessionId, imported);
    } catch (e) {
      left = `The commits were imported on a line of their own, but merging them into the current work failed: ${messageOf(e)} Merge them from the Timeline, then ${props.retryLabel} again.`;
    }
    setBusy(false);
    // The offer goes in the same render as what takes its place: no moment
    // shows both, nor an import of commits already imported.
    setFound(null);
    if (left) {
      props.imported(left);
      return;
    }
    await props.retry();
  };
  // Only the commits the user was shown are lost: the branch is read again
  // first, and the core is told the newest one shown, so that it refuses a
  // branch pushed to after that instead of forcing over it.
  const discardAndRetry = async (shown: ExternalBranchState) => {
    setBusy(true);
    setError(null);
    try {
      const now = await call<ExternalBranchState>("get_session_external_branch_state", { sessionId: props.sessionId });
      if (now?.hasExternalCommits && sameCommits(now, shown)) {
        await call<boolean>("discard_session_external_commits", {
          sessionId: props.sessionId,
          expectedTip: shown.commits[shown.commits.length - 1]?.oid,
        });
      } else if (now?.hasExternalCommits) {
        setFound(now);
        setDiscarding(false);
        setError("The branch on origin changed since these commits were listed: look at them again before discarding.");
        setBusy(false);
        return;
      }
    } catch (e) {
      setError(messageOf(e));
      // A refusal because origin moved meanwhile: the commits it holds now
      // are shown for the user to look at again.
      const now = await call<ExternalBranchState>("get_session_external_branch_state", { sessionId: props.sessionId }).catch(
        () => null,
      );
      if (now?.hasExternalCommits && !sameCommits(now, shown)) {
        setFound(now);
        setDiscarding(false);
      }
      setBusy(false);
      return;
    }
    setBusy(false);
    setFound(null);
    await props.retry();
  };
  const count = found.commitCount || found.commits.length;
  return (
    <div class="external-commits" role="alert" data-testid="external-commits">
      <p>
        {count === 1 ? "1 commit" : `${count} commits`} on <span class="mono">{found.branchName ?? "the session's branch"}</span> at origin {count === 1 ? "was" : "were"} made outside this session:
      </p>
      <ul class="small">
        {found.commits.map((c) => (
          <li data-testid="external-commit">
            <span class="mono">{c.oid.slice(0, 8)}</span> {c.title || "(no title)"}
            {c.authorName ? <span class="muted"> · {c.authorName}</span> : null}
          </li>
        ))}
      </ul>
      {found.importable ? (
        <Button kind="primary" onClick={() => void importAndRetry()} disabled={busy} testid="import-external-commits">
          {busy ? "Importing…" : `Import them into the session and ${props.retryLabel} again`}
        </Button>
      ) : (
        <>
          <p class="muted" data-testid="external-commits-blocked">
            They cannot be imported: {found.importBlockReason ?? "the branch does not continue the last publish"}.
          </p>
          {discarding ? (
            <div class="confirm" role="alertdialog" aria-label="Discard the commits made outside this session">
              <p>
                Origin's branch goes back to this session's last publish, and {count === 1 ? "this commit is" : `these ${count} commits are`} lost
                there:
              </p>
              <ul class="small" data-testid="discarded-commits">
                {found.commits.map((c) => (
                  <li>
                    <span class="mono">{c.oid.slice(0, 8)}</span> {c.title || "(no title)"}
                  </li>
                ))}
              </ul>
              <div class="row end">
                <Button onClick={() => setDiscarding(false)} disabled={busy}>
                  Keep them
                </Button>
                <Button kind="danger" onClick={() => void discardAndRetry(found)} disabled={busy} testid="confirm-discard-external-commits">
                  {busy ? "Discarding…" : `Discard them and ${props.retryLabel}`}
                </Button>
              </div>
            </div>
          ) : (
            <Button kind="ghost" onClick={() => setDiscarding(true)} disabled={busy} testid="discard-external-commits">
              Discard them and {props.retryLabel}…
            </Button>
          )}
        </>
      )}
      <ErrorLine message={error} />
    </div>
  );
}

// A merge, rebase, cherry-pick or revert that stopped in the session's
// worktree (the agent's pull, a merge typed in its terminal): the files it
// left conflicted, each settled by taking one side or as edited by hand,
// then the merge committed or abandoned. Shown only while one is under way.
import { useState } from "preact/hooks";
import { call, isDesktop } from "./client";
import { messageOf } from "./store";
import { Button, ErrorLine, Field } from "./ui";
import { aboutSession, useLoad } from "./use_load";

interface MergeState {
  state: string; // "clean", "merge", "rebase", "cherry_pick" or "revert"
  conflicted_files: string[];
}

const stopped: Record<string, string> = {
  merge: "A merge stopped here",
  rebase: "A rebase stopped here",
  cherry_pick: "A cherry-pick stopped here",
  revert: "A revert stopped here",
  clean: "Files are left conflicted here",
};

// How the user finishes what the buttons below do not: git itself, in the
// session's terminal.
const finishInTerminal: Record<string, string> = {
  cherry_pick: "git cherry-pick --continue",
  revert: "git revert --continue",
};

export function MergeInProgress(props: { sessionId: string; path: string; branch: string | null; refresh: number; onChanged: () => void }) {
  const [loaded, reload] = useLoad(
    () => call<MergeState>("git_get_merge_state", { path: props.path }),
    [props.path, props.refresh],
    aboutSession(props.sessionId),
  );
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [aborting, setAborting] = useState(false);
  const merge = loaded.data;
  if (loaded.error) return <ErrorLine message={loaded.error} />;
  if (!merge || (merge.state === "clean" && merge.conflicted_files.length === 0)) return null;

  const run = async (label: string, command: string, args: Record<string, unknown> = {}) => {
    setBusy(label);
    setError(null);
    try {
      await call(command, { path: props.path, ...args });
      setAborting(false);
      reload();
      props.onChanged();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(null);
    }
  };
  const left = merge.conflicted_files.length;
  const commitMessage = message ?? `Merge into ${props.branch ?? "this branch"}`;
  const abortCommand = merge.state === "merge" ? "git_abort_merge" : merge.state === "rebase" ? "git_abort_rebase" : null;
  // In a rebase git's "ours" is the branch replayed onto and "theirs" the
  // branch's own commit being replayed: the buttons keep their meaning.
  const ownSide = merge.state === "rebase" ? "theirs" : "ours";
  const incomingSide = merge.state === "rebase" ? "ours" : "theirs";
  return (
    <div class="confirm neutral stack" role="region" aria-label="Merge in progress" data-testid="merge-in-progress">
      <p>
        <strong>{stopped[merge.state] ?? stopped.clean}.</strong>{" "}
        {left
          ? `${left} file${left === 1 ? " is" : "s are"} still conflicted: take one side, or edit the file to settle it and mark it resolved.`
          : "Every conflict is resolved."}
      </p>
      {left ? (
        <ul class="conflicted-files" data-testid="conflicted-files">
          {merge.conflicted_files.map((file) => (
            <li key={file} class="row">
              <span class="mono grow">{file}</span>
              <Button onClick={() => run(file, "git_resolve_conflict", { filePath: file, strategy: ownSide })} disabled={busy !== null} title="Keep this branch's version" testid="take-ours">
                Ours
              </Button>
              <Button onClick={() => run(file, "git_resolve_conflict", { filePath: file, strategy: incomingSide })} disabled={busy !== null} title="Take the incoming version" testid="take-theirs">
                Theirs
              </Button>
              {isDesktop() ? (
                // The merge program writes the file; Mark resolved then stages what it saved.
                <Button onClick={() => run(file, "git_launch_merge_tool", { filePath: file })} disabled={busy !== null} title="Open the three versions in the merge program of Settings" testid="open-merge-tool">
                  Merge tool
                </Button>
              ) : null}
              <Button onClick={() => run(file, "git_resolve_conflict", { filePath: file, strategy: "accept" })} disabled={busy !== null} title="The file as it is now, once its markers are gone" testid="mark-resolved">
                Mark resolved
              </Button>
            </li>
          ))}
        </ul>
      ) : null}
      <ErrorLine message={error} />
      {merge.state === "merge" ? (
        <Field label="Merge commit message">
          <input value={commitMessage} onInput={(e) => setMessage((e.target as HTMLInputElement).value)} data-testid="merge-message" />
        </Field>
      ) : null}
      {finishInTerminal[merge.state] && !left ? (
        <p class="small muted">
          Finish it in the session's terminal: <span class="mono">{finishInTerminal[merge.state]}</span>.
        </p>
      ) : null}
      {aborting ? (
        <div class="confirm" role="alertdialog" aria-label={`Abort the ${merge.state}`}>
          <p>
            {merge.state === "merge"
              ? "The files the merge touched go back to this branch's last commit, and what was settled in them is lost. Other files stay as they are."
              : "The branch goes back to where it was before the rebase; what was settled is lost."}
          </p>
          <div class="row end">
            <Button onClick={() => setAborting(false)}>Keep it</Button>
            <Button kind="danger" onClick={() => run("abort", abortCommand!)} disabled={busy !== null} testid="confirm-abort-merge">
              {busy === "abort" ? "Aborting…" : `Abort the ${merge.state}`}
            </Button>
          </div>
        </div>
      ) : null}
      <div class="row end">
        {abortCommand && !aborting ? (
          <Button kind="ghost" onClick={() => setAborting(true)} disabled={busy !== null} testid="abort-merge">
            Abort…
          </Button>
        ) : null}
        {merge.state === "merge" ? (
          <Button kind="primary" onClick={() => run("complete", "git_complete_merge", { message: commitMessage.trim() })} disabled={busy !== null || left > 0 || !commitMessage.trim()} testid="complete-merge">
            {busy === "complete" ? "Committing…" : "Commit the merge"}
          </Button>
        ) : null}
        {merge.state === "rebase" ? (
          <Button kind="primary" onClick={() => run("continue", "git_continue_rebase")} disabled={busy !== null || left > 0} testid="continue-rebase">
            {busy === "continue" ? "Continuing…" : "Continue the rebase"}
          </Button>
        ) : null}
      </div>
    </div>
  );
}

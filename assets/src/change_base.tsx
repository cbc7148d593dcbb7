// Moves a session onto another base branch. The core allows it only while
// the session has made no commits of its own and holds no uncommitted work:
// its branch is then reset to the new base's tip on origin, so nothing of
// the user's is lost. Its refusals are shown as the core words them.
import { useEffect, useState } from "preact/hooks";
import { call } from "./client";
import { messageOf, refreshSessions, useStore, type Session } from "./store";
import { Button, Dialog, ErrorLine, Field, Spinner } from "./ui";

// A branch `git_list_target_branches` offers; one only this repository has
// is local-only.
export interface TargetBranch {
  name: string;
  is_local_only: boolean;
}

export function ChangeBaseDialog(props: { session: Session; onClose: () => void }) {
  const s = props.session;
  const project = useStore((st) => st.projects.find((p) => p.id === s.project_id));
  const [branches, setBranches] = useState<TargetBranch[] | null>(null);
  const [choice, setChoice] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!project) return;
    call<TargetBranch[]>("git_list_target_branches", { path: project.path })
      .then((list) => {
        // The branch is reset to origin's tip: a branch origin lacks cannot be a base.
        const usable = (list ?? []).filter((b) => !b.is_local_only && b.name !== s.base_branch);
        setBranches(usable);
        setChoice((picked) => picked || usable[0]?.name || "");
      })
      .catch((e) => setError(messageOf(e)));
  }, [project?.path, s.base_branch]);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await call("update_session_base_branch", { sessionId: s.id, baseBranch: choice });
      await refreshSessions();
      props.onClose();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="Change the session's base" onClose={props.onClose}>
      <form class="stack" onSubmit={submit} data-testid="change-base-dialog">
        <p class="muted">
          The session is on <span class="mono">{s.base_branch ?? "the project's default branch"}</span>. It can move to another base
          only while it has no commits of its own and no uncommitted changes: its branch then starts again from the new base's tip on
          origin.
        </p>
        {!project ? <ErrorLine message="The session's project is not loaded." /> : null}
        {branches === null && project && !error ? <Spinner /> : null}
        {branches && branches.length === 0 ? <p class="muted">Origin has no other branch this session could be based on.</p> : null}
        {branches && branches.length > 0 ? (
          <Field label="New base">
            <select name="new-base" onChange={(e) => setChoice((e.target as HTMLSelectElement).value)}>
              {branches.map((b) => (
                <option value={b.name} selected={b.name === choice}>
                  {b.name}
                </option>
              ))}
            </select>
          </Field>
        ) : null}
        <ErrorLine message={error} />
        <div class="row end">
          <Button kind="primary" type="submit" disabled={busy || !choice} testid="change-base-submit">
            {busy ? "Changing…" : "Change base"}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

// Promoting one of the project's branches into another (the development
// branch into production, as a rule): the core fetches, requires both to
// match origin, merges the source into the target (a fast-forward where it
// can) and pushes the target to origin. Its refusals are shown as it words
// them; a merge that cannot be made changes nothing.
import { useEffect, useState } from "preact/hooks";
import { call } from "./client";
import type { TargetBranch } from "./change_base";
import { messageOf, type Project } from "./store";
import { Button, Dialog, ErrorLine, Field, Spinner } from "./ui";

function outcomeText(outcome: string, source: string, target: string, tip: string): string {
  const at = tip ? ` (now at ${tip.slice(0, 7)})` : "";
  if (outcome === "up_to_date") return `${target} already held everything on ${source}${at}. It was pushed to origin as it is.`;
  if (outcome === "fast_forward") return `${target} moved forward to ${source}${at} and was pushed to origin.`;
  return `${source} was merged into ${target} with a merge commit${at}, pushed to origin.`;
}

function BranchSelect(props: { name: string; label: string; branches: string[]; value: string; onChange: (v: string) => void }) {
  return (
    <Field label={props.label}>
      <select name={props.name} onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}>
        {props.branches.map((b) => (
          <option value={b} selected={b === props.value}>
            {b}
          </option>
        ))}
      </select>
    </Field>
  );
}

export function PromoteDialog(props: { project: Project; onClose: () => void }) {
  const path = props.project.path;
  const [branches, setBranches] = useState<string[] | null>(null);
  const [source, setSource] = useState("");
  const [target, setTarget] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [fetching, setFetching] = useState(true);
  const [stale, setStale] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const list = (first: boolean) =>
      Promise.all([call<TargetBranch[]>("git_list_target_branches", { path }), call<[string, string | null]>("git_detect_branches", { path })]).then(
        ([listed, [development, production]]) => {
          if (!live) return;
          // The target is pushed and both must match origin: a branch origin lacks cannot take part.
          const names = (listed ?? []).filter((b) => !b.is_local_only).map((b) => b.name);
          setBranches(names);
          const from = names.includes(development) ? development : names[0] ?? "";
          const into = production && names.includes(production) && production !== from ? production : names.find((n) => n !== from) ?? "";
          // A choice already made stays when the list comes again after the fetch.
          setSource((picked) => (!first && names.includes(picked) ? picked : from));
          setTarget((picked) => (!first && names.includes(picked) ? picked : into));
        },
      );
    // What is known now, then again once origin has been asked for its
    // branches; without a network the first list stands.
    list(true)
      .catch((e) => live && setError(messageOf(e)))
      .then(() =>
        call("git_fetch", { path, projectId: props.project.id }).then(
          () => list(false),
          (e) => live && setStale(messageOf(e)),
        ),
      )
      .catch((e) => live && setError(messageOf(e)))
      .finally(() => live && setFetching(false));
    return () => {
      live = false;
    };
  }, [path]);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setDone(null);
    try {
      const result = await call<{ merge_type: string; commit_oid: string }>("git_promote_branch", {
        path,
        projectId: props.project.id,
        sourceBranch: source,
        targetBranch: target,
      });
      setDone(outcomeText(result.merge_type, source, target, result.commit_oid));
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={`Promote a branch of ${props.project.name}`} onClose={props.onClose}>
      <form class="stack" onSubmit={submit} data-testid="promote-dialog">
        <p class="muted">
          Merges one branch into another as origin has them, then pushes the second to origin: a fast-forward when it is only behind, a
          merge commit otherwise. Both branches must first match origin; a merge that conflicts changes nothing.
        </p>
        {branches === null && !error ? <Spinner /> : null}
        {fetching && branches !== null ? <p class="small muted">Asking origin for its branches…</p> : null}
        {stale ? <p class="small warn-text">Origin could not be asked for its branches, so they are listed as last fetched: {stale}</p> : null}
        {branches && branches.length < 2 ? <p class="muted">Origin has fewer than two branches of this project.</p> : null}
        {branches && branches.length >= 2 ? (
          <div class="row">
            <BranchSelect
              name="promote-source"
              label="From"
              branches={branches}
              value={source}
              onChange={(from) => {
                setSource(from);
                if (target === from) setTarget(branches.find((b) => b !== from) ?? "");
              }}
            />
            <BranchSelect name="promote-target" label="Into" branches={branches.filter((b) => b !== source)} value={target} onChange={setTarget} />
          </div>
        ) : null}
        <ErrorLine message={error} />
        {done ? (
          <p class="ok" role="status" data-testid="promote-done">
            {done}
          </p>
        ) : null}
        <div class="row end">
          <Button onClick={props.onClose}>{done ? "Close" : "Cancel"}</Button>
          <Button kind="primary" type="submit" disabled={busy || !source || !target || source === target} testid="promote-submit">
            {busy ? "Promoting…" : "Promote"}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

// The session's branch: a name the repository already has (locally or on
// origin) moves the worktree onto that branch; any other name renames the
// session's branch, which creates no git branch until the session is
// published. Both are refused once the session has been published; the
// core's refusals are shown as it words them.
import { useEffect, useState } from "preact/hooks";
import { call } from "./client";
import { getState, messageOf, refreshSessions, useStore, type Session } from "./store";
import { Button, Dialog, ErrorLine, Field, Spinner } from "./ui";

interface BranchContext {
  local_branches: string[];
  remote_branches: string[];
  has_remote: boolean;
}

interface BranchRenameResult {
  subdomain_updated: boolean;
  new_subdomain: string | null;
}

// The renamed session's address as the core hands it out, which names the
// port the local domains' proxy serves on: from the list just read, else
// asked for; null when neither has the new name yet.
async function renamedAddress(sessionId: string, subdomain: string): Promise<string | null> {
  const listed = getState().sessions.find((x) => x.id === sessionId);
  if (listed?.subdomain === subdomain && listed.domain_url) return listed.domain_url;
  const asked = await call<Session | null>("get_session", { sessionId }).catch(() => null);
  return asked?.subdomain === subdomain && asked.domain_url ? asked.domain_url : null;
}

export function BranchPickerDialog(props: { session: Session; onClose: () => void }) {
  const s = props.session;
  const [context, setContext] = useState<BranchContext | null>(null);
  const [name, setName] = useState(s.branch_name ?? "");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [address, setAddress] = useState<string | null>(null);
  const project = useStore((st) => st.projects.find((p) => p.id === s.project_id));
  const [fetching, setFetching] = useState(true);
  const [stale, setStale] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const load = () => call<BranchContext>("get_session_branch_context", { sessionId: s.id }).then((c) => live && setContext(c));
    // What is known here at once, then again once origin has been asked
    // for its branches; without a network the first list stands.
    load()
      .then(() =>
        project
          ? call("git_fetch", { path: project.path, projectId: project.id }).then(load, (e) => live && setStale(messageOf(e)))
          : undefined,
      )
      .catch((e) => live && setError(messageOf(e)))
      .finally(() => live && setFetching(false));
    return () => {
      live = false;
    };
  }, [s.id, project?.path]);
  const wanted = name.trim();
  const existing = context !== null && (context.local_branches.includes(wanted) || context.remote_branches.includes(wanted));
  const unchanged = wanted === (s.branch_name ?? "");
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!wanted || unchanged || context === null) return;
    setBusy(true);
    setError(null);
    try {
      if (existing) {
        await call("switch_session_branch", { sessionId: s.id, targetBranch: wanted });
        await refreshSessions();
        props.onClose();
      } else {
        const result = await call<BranchRenameResult>("rename_session_branch", { sessionId: s.id, newBranchName: wanted });
        await refreshSessions();
        const moved = result?.subdomain_updated && result.new_subdomain ? await renamedAddress(s.id, result.new_subdomain) : null;
        if (moved) setAddress(moved);
        else props.onClose();
      }
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  const others = context ? [...new Set([...context.local_branches, ...context.remote_branches])].sort() : [];
  if (address) {
    return (
      <Dialog title="Branch renamed" onClose={props.onClose}>
        <div class="stack" data-testid="branch-renamed">
          <p>
            The session's branch is now <span class="mono">{wanted}</span>, and its local address follows it:{" "}
            <span class="mono">{address}</span>
          </p>
          <div class="row end">
            <Button kind="primary" onClick={props.onClose}>
              Done
            </Button>
          </div>
        </div>
      </Dialog>
    );
  }
  return (
    <Dialog title="The session's branch" onClose={props.onClose}>
      <form class="stack" onSubmit={submit} data-testid="branch-picker">
        <p class="muted">
          A new name renames the session's branch: no git branch is made, renamed or deleted until you publish. A branch the repository
          already has moves the worktree onto it; uncommitted changes stay, and a switch that would overwrite them is refused.
        </p>
        <Field label="Branch">
          <input
            name="branch-name"
            class="mono"
            list="session-branches"
            value={name}
            autoFocus
            onInput={(e) => setName((e.target as HTMLInputElement).value)}
            spellcheck={false}
          />
        </Field>
        <datalist id="session-branches">
          {others.map((b) => (
            <option value={b} />
          ))}
        </datalist>
        {context === null && !error ? <Spinner /> : null}
        {fetching && context !== null ? <p class="small muted">Asking origin for its branches…</p> : null}
        {stale ? <p class="small warn-text">Origin could not be asked for its branches, so its branches are listed as last fetched: {stale}</p> : null}
        {others.length > 0 ? (
          <div class="stack" data-testid="branch-choices">
            <p class="muted small">Branches to switch to{context?.has_remote ? " (local and origin's)" : ""}:</p>
            <div class="row wrap">
              {others.map((b) => (
                <button type="button" class={`chip mono chip-button ${b === wanted ? "on" : ""}`} onClick={() => setName(b)}>
                  {b}
                </button>
              ))}
            </div>
          </div>
        ) : null}
        {wanted && !unchanged && context !== null ? (
          <p class="small" data-testid="branch-action">
            {existing ? `Moves the worktree onto ${wanted}.` : `Renames the session's branch to ${wanted}.`}
          </p>
        ) : null}
        <ErrorLine message={error} />
        <div class="row end">
          <Button kind="primary" type="submit" disabled={busy || !wanted || unchanged || context === null} testid="branch-submit">
            {busy ? "Working…" : existing ? "Switch" : "Rename"}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

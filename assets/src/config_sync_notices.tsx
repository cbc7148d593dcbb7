// Wherever the user is: a project's configuration that did not reach origin
// (a refused push) or whose copy on origin does not read. Saving answers
// before the push, so this is the only place the failure is told. What was
// saved stays saved here. It sits in the top bar, over nothing, with each
// project's latest failure in its details. The background sync tells a
// failure again on its own: one the user dismissed stays dismissed until the
// project's configuration is announced again ("project:config_updated"),
// which also takes its failure away: a save sends it (followed by a failure
// of its own push, if any), and so does the sync once the branch is in step
// with origin again.
import { useEffect, useState } from "preact/hooks";
import { subscribe } from "./client";
import { Button } from "./ui";

interface SyncFailure {
  projectId: string;
  projectName: string;
  error: string;
}

// The failure each project's notice was dismissed with.
const dismissed = new Map<string, string>();

export function ConfigSyncNotices() {
  const [failures, setFailures] = useState<SyncFailure[]>([]);
  const [open, setOpen] = useState(false);
  useEffect(
    () =>
      subscribe((event, payload: any) => {
        if (event === "project:config_updated") {
          const projectId = String(payload?.project_id ?? "");
          dismissed.delete(projectId);
          setFailures((all) => (all.some((f) => f.projectId === projectId) ? all.filter((f) => f.projectId !== projectId) : all));
          return;
        }
        if (event !== "config:sync_failed" || typeof payload?.error !== "string") return;
        const failure: SyncFailure = { projectId: String(payload.project_id ?? ""), projectName: String(payload.project_name ?? ""), error: payload.error };
        if (dismissed.get(failure.projectId) === failure.error) return;
        setFailures((all) => [...all.filter((f) => f.projectId !== failure.projectId), failure]);
      }),
    [],
  );
  if (!failures.length) return null;
  const dismiss = (f: SyncFailure) => {
    dismissed.set(f.projectId, f.error);
    setFailures((all) => all.filter((x) => x !== f));
  };
  const label =
    failures.length === 1 ? `The configuration of ${failures[0].projectName || "a project"} is not synced` : `${failures.length} configurations are not synced`;
  return (
    <span class="config-sync">
      <button class="chip chip-button warn-chip" aria-expanded={open} onClick={() => setOpen((o) => !o)} data-testid="config-sync-chip">
        <span class="desktop-only">{label}</span>
        <span class="phone-only" aria-label={label}>
          ⚠
        </span>
      </button>
      {open ? (
        <div class="config-sync-failures" role="alert" data-testid="config-sync-failures">
          {failures.map((f) => (
            <div class="error-line" data-testid="config-sync-failure">
              <span class="error-text">
                The configuration of {f.projectName || "a project"} is saved here but not in step with origin: {f.error}
              </span>
              <Button kind="ghost" onClick={() => dismiss(f)}>
                Dismiss
              </Button>
            </div>
          ))}
        </div>
      ) : null}
    </span>
  );
}

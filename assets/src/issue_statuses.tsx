// The statuses the program moves a project's issues to on its own: when a
// session starts for an issue, and, as the dialogs that integrate the
// session's work pick them, when its pull request is created or merged (a
// project that integrates through pull requests) or when its work is merged
// and pushed (a project that merges). Only the keys of the project's
// integration mode are shown; a save keeps the others as they are. The
// choices are every status the project's tracker knows; a stored status the
// tracker no longer lists stays shown by its id until it is changed.
import { useEffect, useState } from "preact/hooks";
import { call } from "./client";
import { readProjectConfig, saveProjectConfig } from "./project_config_io";
import { messageOf } from "./store";
import { Button, Dialog, ErrorLine, Field, Spinner } from "./ui";

interface StatusOption {
  id: string;
  label: string;
}
type Key = "on_session_start_status" | "on_create_pr_status" | "on_merge_push_status" | "on_merge_pr_status";
const keys: { key: Key; label: string; mode?: "pr" | "merge" }[] = [
  { key: "on_session_start_status", label: "When starting a session" },
  { key: "on_create_pr_status", label: "When creating a PR", mode: "pr" },
  { key: "on_merge_pr_status", label: "When merging a PR", mode: "pr" },
  { key: "on_merge_push_status", label: "When merging & pushing", mode: "merge" },
];

// The keys for the configuration's integration mode: pull requests when it is "pr" or not set.
function keysFor(config: Record<string, any> | null) {
  const set = config?.git?.integration_mode;
  const mode = set === undefined || set === null || set === "pr" ? "pr" : "merge";
  return keys.filter((k) => !k.mode || k.mode === mode);
}

export function IssueStatusSettings(props: { projectId: string; onClose: () => void }) {
  const [config, setConfig] = useState<Record<string, any> | null>(null);
  const [revision, setRevision] = useState<string | null>(null);
  const [statuses, setStatuses] = useState<StatusOption[] | null>(null);
  const [chosen, setChosen] = useState<Partial<Record<Key, string>>>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    Promise.all([
      readProjectConfig<Record<string, any>>(props.projectId),
      call<StatusOption[]>("list_all_statuses", { projectId: props.projectId }),
    ])
      .then(([read, s]) => {
        const c = read.config ?? {};
        setConfig(c);
        setRevision(read.revision);
        setStatuses(s);
        const tracker = c.issue_tracker ?? {};
        const next: Partial<Record<Key, string>> = {};
        for (const { key } of keys) if (typeof tracker[key] === "string") next[key] = tracker[key];
        setChosen(next);
      })
      .catch((e) => setError(messageOf(e)));
  }, [props.projectId]);

  const save = async () => {
    if (!config) return;
    setBusy(true);
    setError(null);
    try {
      const tracker: Record<string, unknown> = { ...(config.issue_tracker ?? {}) };
      for (const { key } of keysFor(config)) {
        if (chosen[key]) tracker[key] = chosen[key];
        else delete tracker[key];
      }
      await saveProjectConfig(props.projectId, { ...config, issue_tracker: tracker }, revision);
      props.onClose();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog title="Automatic statuses" onClose={props.onClose}>
      <ErrorLine message={error} />
      {!statuses && !error ? <Spinner /> : null}
      {statuses && config ? (
        <div class="issue-statuses" data-testid="issue-statuses">
          {keysFor(config).map(({ key, label }) => {
            const value = chosen[key] ?? "";
            const known = statuses.some((s) => s.id === value);
            return (
              <Field label={label}>
                <select
                  name={key}
                  value={value}
                  onChange={(e) => {
                    const picked = (e.target as HTMLSelectElement).value;
                    setChosen((c) => ({ ...c, [key]: picked || undefined }));
                  }}
                >
                  <option value="">Leave the status as it is</option>
                  {value && !known ? <option value={value}>{value} (not offered by the tracker)</option> : null}
                  {statuses.map((s) => (
                    <option value={s.id}>{s.label}</option>
                  ))}
                </select>
              </Field>
            );
          })}
          <Button kind="primary" onClick={save} disabled={busy} testid="issue-statuses-save">
            {busy ? "Saving…" : "Save"}
          </Button>
        </div>
      ) : null}
    </Dialog>
  );
}

// The statuses the program moves a project's issues to on its own: when a
// session starts for an issue, when its pull request is created, when its
// work is merged and pushed, when its pull request is merged. The choices are
// every status the project's tracker knows; a stored status the tracker no
// longer lists stays shown by its id until it is changed.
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
const keys: { key: Key; label: string }[] = [
  { key: "on_session_start_status", label: "When a session starts for the issue" },
  { key: "on_create_pr_status", label: "When its pull request is created" },
  { key: "on_merge_push_status", label: "When its work is merged and pushed" },
  { key: "on_merge_pr_status", label: "When its pull request is merged" },
];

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
      for (const { key } of keys) {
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
          {keys.map(({ key, label }) => {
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

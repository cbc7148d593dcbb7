// The status a session's issue moves to once the session's pull request is
// opened, that pull request merged, or the session merged and pushed. The
// dialog offers the tracker's statuses with the project's status for that
// moment picked (for a merged pull request without one, the project's own
// merge status); the user may pick another or none. The status is applied
// only once the operation has succeeded, and a status the tracker refuses
// is told beside the success: the pull request or merge stands.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "./client";
import { readProjectConfig } from "./project_config_io";
import { messageOf, useStore, type Session } from "./store";
import { Field } from "./ui";

export type IssueMoment = "create_pr" | "merge_pr" | "merge_push";

interface StatusOption {
  id: string;
  label: string;
}

const configKeys: Record<IssueMoment, string> = {
  create_pr: "on_create_pr_status",
  merge_pr: "on_merge_pr_status",
  merge_push: "on_merge_push_status",
};
const afterwards: Record<IssueMoment, string> = {
  create_pr: "once the pull request is open",
  merge_pr: "once the pull request is merged",
  merge_push: "once the work is merged and pushed",
};

export interface IssueStatusChoice {
  moment: IssueMoment;
  // The session's issue; none offers nothing and applies nothing.
  issueId: string | null;
  issueTitle: string | null;
  statuses: StatusOption[] | null;
  listError: string | null;
  // The status picked, "" for none.
  value: string;
  pick: (value: string) => void;
  // Applies the status picked to the issue; the failure's words, or null.
  apply: () => Promise<string | null>;
}

const nonEmpty = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

export function useIssueStatusChoice(session: Session, moment: IssueMoment): IssueStatusChoice {
  const issueId = nonEmpty(session.issue_id);
  const projectId = session.project_id;
  const project = useStore((st) => st.projects.find((p) => p.id === projectId));
  const fallback = moment === "merge_pr" ? nonEmpty(project?.merge_pr_issue_status) : null;
  const [statuses, setStatuses] = useState<StatusOption[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  // The project's status for the moment, once its configuration is read
  // (a configuration that cannot be read picks none).
  const [preset, setPreset] = useState<string | null>(null);
  const presetRead = useRef<Promise<string>>(Promise.resolve(""));
  const [picked, setPicked] = useState<string | undefined>(undefined);

  useEffect(() => {
    setStatuses(null);
    setListError(null);
    setPreset(null);
    setPicked(undefined);
    if (!issueId) {
      presetRead.current = Promise.resolve("");
      return;
    }
    let live = true;
    presetRead.current = readProjectConfig<Record<string, any>>(projectId).then(
      (read) => nonEmpty(read.config?.issue_tracker?.[configKeys[moment]]) ?? fallback ?? "",
      () => fallback ?? "",
    );
    presetRead.current.then((p) => live && setPreset(p));
    call<StatusOption[]>("list_all_statuses", { projectId })
      .then((s) => live && setStatuses(s))
      .catch((e) => live && setListError(messageOf(e)));
    return () => {
      live = false;
    };
  }, [projectId, issueId, moment]);

  const apply = async () => {
    const status = picked ?? (await presetRead.current);
    if (!issueId || !status) return null;
    try {
      await call("update_issue", { projectId, issueId, issueState: status });
      return null;
    } catch (e) {
      const label = statuses?.find((s) => s.id === status)?.label ?? status;
      return `Issue ${issueId} was not moved to "${label}": ${messageOf(e)}`;
    }
  };

  return {
    moment,
    issueId,
    issueTitle: nonEmpty(session.issue_title),
    statuses,
    listError,
    value: picked ?? preset ?? "",
    pick: setPicked,
    apply,
  };
}

// The dialog's select for the issue's status; nothing for a session without an issue.
export function IssueStatusField(props: { choice: IssueStatusChoice }) {
  const c = props.choice;
  if (!c.issueId) return null;
  const known = c.statuses?.some((s) => s.id === c.value) ?? false;
  const issue = `Issue ${c.issueId}${c.issueTitle ? ` (${c.issueTitle})` : ""}`;
  const hint = c.listError
    ? `The tracker's statuses could not be read: ${c.listError}`
    : c.statuses
      ? `${issue} moves to it ${afterwards[c.moment]}.`
      : "Reading the tracker's statuses…";
  return (
    <Field label="Issue status afterwards" hint={hint}>
      <select name="issue-status" value={c.value} onChange={(e) => c.pick((e.target as HTMLSelectElement).value)} data-testid="issue-status">
        <option value="">Leave the issue's status as it is</option>
        {c.value && !known ? <option value={c.value}>{c.value}</option> : null}
        {(c.statuses ?? []).map((s) => (
          <option value={s.id}>{s.label}</option>
        ))}
      </select>
    </Field>
  );
}

// A project's issue tracker as the core reaches it: what it can do, or why
// it cannot be reached (none chosen, its account gone). A tracker chosen or
// changed in the project's configuration is read again, and so is the tracker
// after this page may have missed events, so what offers the tracker's issues
// (and the issues read from it) follows it while the project stays open.
import { useEffect, useState } from "preact/hooks";
import { call, resyncedEvent, subscribe } from "./client";
import { messageOf } from "./store";

export interface TrackerCapabilities {
  can_create: boolean;
  can_edit: boolean;
  can_close_reopen: boolean;
  can_comment: boolean;
  can_attach: boolean;
}

export interface IssueTracker {
  // What the tracker can do, once it is reached.
  caps: TrackerCapabilities | null;
  // Why the tracker cannot be reached; null once it is, undefined until the
  // project's first answer.
  unreachable: string | null | undefined;
  // Counts the answers read after the configuration changed: what was read
  // from the tracker before is stale by then.
  rereads: number;
}

export function useIssueTracker(projectId: string): IssueTracker {
  const [caps, setCaps] = useState<TrackerCapabilities | null>(null);
  const [unreachable, setUnreachable] = useState<string | null | undefined>(undefined);
  const [rereads, setRereads] = useState(0);
  const [changed, setChanged] = useState(0);
  useEffect(
    () =>
      subscribe((event, payload: any) => {
        if (
          (event === "project:config_updated" && payload?.project_id === projectId) ||
          (event === "projects:updated" && payload?.id === projectId) ||
          event === resyncedEvent
        ) {
          setChanged((n) => n + 1);
        }
      }),
    [projectId],
  );
  // Nothing of another project's tracker is kept while this one's is asked
  // for, nor taken from an answer that comes after the project was left.
  useEffect(() => {
    setCaps(null);
    setUnreachable(undefined);
  }, [projectId]);
  useEffect(() => {
    let live = true;
    call<TrackerCapabilities>("get_issue_tracker_capabilities", { projectId })
      .then((c) => {
        if (!live) return;
        setCaps(c);
        setUnreachable(null);
        if (changed) setRereads((n) => n + 1);
      })
      .catch((e) => live && setUnreachable(messageOf(e)));
    return () => {
      live = false;
    };
  }, [projectId, changed]);
  return { caps, unreachable, rereads };
}

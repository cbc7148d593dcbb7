// A project's issue tracker as the core reaches it: what it can do, or why
// it cannot be reached (none chosen, its account gone). A tracker chosen or
// changed in the project's configuration is read again, and so is the tracker
// after this page may have missed events, so what offers the tracker's issues
// (and the issues read from it) follows it while the project stays open. A
// tracker that could not be reached for a passing cause (the network, a
// renewal the tracker refused for now) is asked again on the user's word and
// when the machine's network comes back.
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
  // Asks for the tracker again; null unless it could not be reached for a
  // cause that may pass (none chosen, or its account gone, stays as it is
  // until the configuration changes).
  retry: (() => void) | null;
  // Whether an answer is awaited.
  asking: boolean;
}

// Whether a failure to reach the tracker stands until the project's
// configuration changes: no tracker (or no account for it) chosen, or the
// account it names gone.
function trackerFailureIsFinal(message: string): boolean {
  return /No issue tracker (account )?configured|account not found/i.test(message);
}

export function useIssueTracker(projectId: string): IssueTracker {
  const [caps, setCaps] = useState<TrackerCapabilities | null>(null);
  const [unreachable, setUnreachable] = useState<string | null | undefined>(undefined);
  const [rereads, setRereads] = useState(0);
  const [changed, setChanged] = useState(0);
  const [asking, setAsking] = useState(false);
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
  // Whether the tracker is to be asked again once the network is back.
  const passing = unreachable !== undefined && unreachable !== null && !trackerFailureIsFinal(unreachable);
  useEffect(() => {
    if (!passing) return;
    return subscribe(
      (event, payload: any) => {
        if (event === "app:network_status" && payload?.online === true) setChanged((n) => n + 1);
      },
      ["app:network_status"],
    );
  }, [projectId, passing]);
  // Nothing of another project's tracker is kept while this one's is asked
  // for, nor taken from an answer that comes after the project was left.
  useEffect(() => {
    setCaps(null);
    setUnreachable(undefined);
  }, [projectId]);
  useEffect(() => {
    let live = true;
    setAsking(true);
    call<TrackerCapabilities>("get_issue_tracker_capabilities", { projectId })
      .then((c) => {
        if (!live) return;
        setCaps(c);
        setUnreachable(null);
        if (changed) setRereads((n) => n + 1);
      })
      .catch((e) => live && setUnreachable(messageOf(e)))
      .finally(() => live && setAsking(false));
    return () => {
      live = false;
    };
  }, [projectId, changed]);
  return { caps, unreachable, rereads, retry: passing ? () => setChanged((n) => n + 1) : null, asking };
}

// A further page of issues after the rows shown, less those shown already: a
// list read by page number shifts when an issue moves up between two reads,
// and brings one of the last page again.
export function withoutShown<T extends { id: string }>(shown: T[], next: T[]): T[] {
  const seen = new Set(shown.map((i) => i.id));
  return [...shown, ...next.filter((i) => !seen.has(i.id))];
}

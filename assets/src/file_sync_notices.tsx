// Wherever the user is: a session's copy of a project file (.env and the
// other copy patterns) that was changed there and then replaced by the
// project's copy, with the place its changed text was kept. The text is
// the user's work: it says where to find it until the user dismisses it.
import { useEffect, useState } from "preact/hooks";
import { subscribe } from "./client";
import { openSession, useStore } from "./store";
import { Button } from "./ui";

interface KeptCopy {
  projectId: string;
  sessionId: string;
  pattern: string;
  keptPath: string;
}

export function FileSyncKeptNotices() {
  const sessions = useStore((s) => s.sessions);
  const [kept, setKept] = useState<KeptCopy[]>([]);
  useEffect(
    () =>
      subscribe(
        (event, payload: any) => {
          if (event !== "project:file_sync_kept" || typeof payload?.keptPath !== "string") return;
          const copy: KeptCopy = { projectId: String(payload.projectId ?? ""), sessionId: String(payload.sessionId ?? ""), pattern: String(payload.pattern ?? ""), keptPath: payload.keptPath };
          setKept((all) => [...all.filter((k) => k.keptPath !== copy.keptPath), copy]);
        },
        ["project:file_sync_kept"],
      ),
    [],
  );
  if (!kept.length) return null;
  const nameOf = (id: string) => {
    const s = sessions.find((x) => x.id === id);
    return s ? s.title || s.branch_name || id.slice(0, 8) : id.slice(0, 8);
  };
  return (
    <div class="sync-kept" role="status" data-testid="file-sync-kept">
      {kept.map((k) => (
        <div class="sync-kept-row" data-testid="file-sync-kept-row">
          <p>
            The <span class="mono">{k.pattern}</span> changed in session “{nameOf(k.sessionId)}” was replaced by the project's copy. Your text is kept at{" "}
            <span class="mono kept-path" data-testid="kept-path">
              {k.keptPath}
            </span>
          </p>
          <span class="row">
            <Button kind="ghost" onClick={() => openSession(k.sessionId)}>
              Open the session
            </Button>
            <Button kind="ghost" onClick={() => setKept((all) => all.filter((x) => x !== k))}>
              Dismiss
            </Button>
          </span>
        </div>
      ))}
    </div>
  );
}

// What a session deletion, or a merge that closed its session, left undone
// of what the user asked (a branch still on origin, and why), shown wherever
// the user is: the deleted session's view closes with the deletion. Nothing
// tries it again, so the lines stay until the user dismisses them.
import { useEffect, useState } from "preact/hooks";
import { Button, Warnings } from "./ui";

const listeners = new Set<(warnings: string[]) => void>();

// Hands a deletion's warnings (its answer's `warnings`) to the lines below.
export function tellDeletionWarnings(warnings: string[] | null | undefined) {
  if (!warnings?.length) return;
  for (const listener of listeners) listener(warnings);
}

export function DeletionWarnings() {
  const [shown, setShown] = useState<string[]>([]);
  useEffect(() => {
    const listener = (warnings: string[]) => setShown((all) => [...all, ...warnings.filter((w) => !all.includes(w))]);
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  }, []);
  if (!shown.length) return null;
  return (
    <div class="banner warn row" data-testid="deletion-warnings">
      <div class="grow">
        <Warnings warnings={shown} testid="deletion-warning" />
      </div>
      <Button kind="ghost" onClick={() => setShown([])}>
        Dismiss
      </Button>
    </div>
  );
}

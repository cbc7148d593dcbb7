// Loading what a view shows from the core, again whenever an event says it
// changed, and after this page may have missed events.
import { useEffect, useState } from "preact/hooks";
import { resyncedEvent, subscribe } from "./client";
import { isUnavailable, messageOf } from "./store";

export type Load<T> = { data?: T; error?: string; unavailable?: boolean; loading: boolean };

// Loads `fetch` now and again whenever an event passes `reloadOn`.
export function useLoad<T>(fetch: () => Promise<T>, deps: unknown[], reloadOn: (event: string, payload: any) => boolean): [Load<T>, () => void] {
  const [state, setState] = useState<Load<T>>({ loading: true });
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    setState((s) => ({ ...s, loading: true }));
    fetch()
      .then((data) => live && setState({ data, loading: false }))
      .catch((e) => live && setState(isUnavailable(e) ? { unavailable: true, loading: false } : { error: messageOf(e), loading: false }));
    return () => {
      live = false;
    };
  }, [...deps, tick]);
  useEffect(
    () =>
      subscribe((event, payload) => {
        if (event === resyncedEvent || reloadOn(event, payload)) setTick((t) => t + 1);
      }),
    deps,
  );
  return [state, () => setTick((t) => t + 1)];
}

// An event about the session `id`, or its terminal's end.
export const aboutSession = (id: string) => (event: string, payload: any) =>
  (payload && (payload.sessionId === id || payload.session_id === id)) || event === `pty:exit:${id}`;

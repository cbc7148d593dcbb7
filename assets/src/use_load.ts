// Loading what a view shows from the core, again whenever an event says it
// changed, and after this page may have missed events.
import { useEffect, useRef, useState } from "preact/hooks";
import { resyncedEvent, subscribe } from "./client";
import { isUnavailable, messageOf } from "./store";

export type Load<T> = { data?: T; error?: string; unavailable?: boolean; loading: boolean };

// Loads `fetch` now and again whenever an event passes `reloadOn`. While
// `shown` is false nothing is read: what would have been read again is read
// once when the view shows again, and nothing if nothing asked for it.
export function useLoad<T>(
  fetch: () => Promise<T>,
  deps: unknown[],
  reloadOn: (event: string, payload: any) => boolean,
  shown = true,
): [Load<T>, () => void] {
  const [state, setState] = useState<Load<T>>({ loading: true });
  const [tick, setTick] = useState(0);
  const showing = useRef(shown);
  showing.current = shown;
  const missed = useRef(false);
  useEffect(() => {
    if (!showing.current) {
      missed.current = true;
      return;
    }
    missed.current = false;
    let live = true;
    setState((s) => ({ ...s, loading: true }));
    fetch()
      .then((data) => live && setState({ data, loading: false }))
      .catch((e) => live && setState(isUnavailable(e) ? { unavailable: true, loading: false } : { error: messageOf(e), loading: false }));
    return () => {
      live = false;
    };
  }, [...deps, tick]);
  useEffect(() => {
    if (shown && missed.current) setTick((t) => t + 1);
  }, [shown]);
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

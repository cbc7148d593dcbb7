// Whether the machine the workspace runs on has a network, as its
// background workers last found ("app:network_status"). Without one,
// fetches, pushes and the forges wait; the work in sessions goes on.
import { useEffect, useState } from "preact/hooks";
import { call, resyncedEvent, subscribe } from "./client";
import { newestOnly } from "./store";

export function NetworkStatus() {
  const [online, setOnline] = useState<boolean | null>(null);
  useEffect(() => {
    // The core tells only a change, so a page that may have missed one reads
    // the flag again. An answer asked before the last event heard, or older
    // than one shown already, is dropped.
    const answer = newestOnly();
    let live = true;
    const read = () => {
      const current = answer();
      call<boolean>("get_network_status")
        .then((value) => {
          if (live && typeof value === "boolean" && current()) setOnline(value);
        })
        .catch(() => {});
    };
    const off = subscribe(
      (event, payload) => {
        if (event === resyncedEvent) return read();
        if (event !== "app:network_status" || !payload || typeof (payload as { online?: unknown }).online !== "boolean") return;
        answer()();
        setOnline((payload as { online: boolean }).online);
      },
      ["app:network_status"],
    );
    read();
    return () => {
      live = false;
      off();
    };
  }, []);
  if (online !== false) return null;
  return (
    <span
      class="chip warn-chip"
      data-testid="network-offline"
      role="status"
      aria-label="No network"
      title="The workspace's machine has no network: fetches, pushes and the forges wait until it is back; the work in sessions goes on."
    >
      <span class="desktop-only">No network</span>
      <span class="phone-only" aria-hidden="true">
        ⚠
      </span>
    </span>
  );
}

// Whether the machine the workspace runs on has a network, as its
// background workers last found ("app:network_status"). Without one,
// fetches, pushes and the forges wait; the work in sessions goes on.
import { useEffect, useState } from "preact/hooks";
import { call, subscribe } from "./client";

export function NetworkStatus() {
  const [online, setOnline] = useState<boolean | null>(null);
  useEffect(() => {
    let heard = false;
    const off = subscribe(
      (event, payload) => {
        if (event !== "app:network_status" || !payload || typeof (payload as { online?: unknown }).online !== "boolean") return;
        heard = true;
        setOnline((payload as { online: boolean }).online);
      },
      ["app:network_status"],
    );
    call<boolean>("get_network_status")
      .then((value) => {
        if (!heard && typeof value === "boolean") setOnline(value);
      })
      .catch(() => {});
    return off;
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

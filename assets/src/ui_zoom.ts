// The window's zoom: the factor is kept as the application setting "ui_zoom"
// and applied by the desktop shell to its web view. A browser reaching the
// workspace over the web remote has a zoom of its own, and the core applies
// none there: nothing here acts in it.
import { call, isDesktop } from "./client";

export const zoomSettingKey = "ui_zoom";
// The range the shell applies, both ends included, and one key press's step.
export const minZoom = 0.75;
export const maxZoom = 3.0;
export const zoomStep = 0.1;

let current = 1;
const listeners = new Set<(zoom: number) => void>();

// Two decimals: repeated steps stay 1.1, 1.2, … and not 1.2000000000000002.
function rounded(zoom: number): number {
  return Math.round(zoom * 100) / 100;
}

export function clampZoom(zoom: number): number {
  if (!Number.isFinite(zoom)) return 1;
  return rounded(Math.min(maxZoom, Math.max(minZoom, zoom)));
}

// Whether this window can be zoomed by the workspace.
export function zoomAvailable(): boolean {
  return isDesktop();
}

export function currentZoom(): number {
  return current;
}

// Calls `listener` with each factor applied from now on.
export function onZoomChanged(listener: (zoom: number) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function applied(zoom: number) {
  current = zoom;
  for (const l of listeners) l(zoom);
}

// Applies `zoom` (within the range) and keeps it for the next start; answers
// the factor the shell applied.
export async function setZoom(zoom: number): Promise<number> {
  if (!zoomAvailable()) return current;
  const asked = clampZoom(zoom);
  const answer = await call<number>("set_ui_zoom", { zoom: asked });
  const factor = typeof answer === "number" ? clampZoom(answer) : asked;
  applied(factor);
  await call("set_app_setting", { key: zoomSettingKey, value: String(factor) });
  return factor;
}

// One step in (1) or out (-1) from the factor applied.
export function stepZoom(direction: 1 | -1): Promise<number> {
  return setZoom(current + direction * zoomStep);
}

export function resetZoom(): Promise<number> {
  return setZoom(1);
}

// At start: the stored factor applied again. A factor never stored, or one
// that does not read as a number, leaves the normal size.
export async function restoreZoom(): Promise<void> {
  if (!zoomAvailable()) return;
  const stored = await call<string | null>("get_app_setting", { key: zoomSettingKey }).catch(() => null);
  const zoom = stored == null ? NaN : Number(stored);
  if (stored == null || stored.trim() === "" || !Number.isFinite(zoom)) return;
  const answer = await call<number>("set_ui_zoom", { zoom: clampZoom(zoom) });
  applied(typeof answer === "number" ? clampZoom(answer) : clampZoom(zoom));
}

// The window's zoom in Settings: applied and kept at once, as the zoom keys do.
import { useEffect, useState } from "preact/hooks";
import { messageOf, useStore } from "./store";
import { Button, ErrorLine } from "./ui";
import { chordShortcut } from "./keys";
import { currentZoom, maxZoom, minZoom, onZoomChanged, resetZoom, setZoom, stepZoom, zoomAvailable, zoomStep } from "./ui_zoom";

const percent = (zoom: number) => `${Math.round(zoom * 100)} %`;

export function ZoomSetting() {
  const [zoom, setShown] = useState(currentZoom());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const keys = useStore((s) => s.keys);
  useEffect(() => onZoomChanged(setShown), []);
  if (!zoomAvailable()) {
    return (
      <p class="muted small" data-testid="zoom-browser">
        Zoom: this browser's own zoom sizes the page here.
      </p>
    );
  }
  const run = async (work: () => Promise<number>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  const shortcuts = [chordShortcut("zoom_in", keys), chordShortcut("zoom_out", keys), chordShortcut("zoom_reset", keys)].filter(Boolean);
  return (
    <div class="stack" data-testid="zoom-setting">
      <div class="field" role="group" aria-labelledby="ui-zoom-label">
        <span class="field-label" id="ui-zoom-label">
          Zoom
        </span>
        <div class="row">
          <Button onClick={() => void run(() => stepZoom(-1))} disabled={busy || zoom <= minZoom} testid="zoom-out" title="Zoom out">
            −
          </Button>
          <input
            type="range"
            name="ui-zoom"
            aria-label="Zoom"
            min={minZoom}
            max={maxZoom}
            step={zoomStep}
            value={zoom}
            disabled={busy}
            onChange={(e) => void run(() => setZoom(Number((e.target as HTMLInputElement).value)))}
          />
          <span class="mono" data-testid="zoom-value">
            {percent(zoom)}
          </span>
          <Button onClick={() => void run(() => stepZoom(1))} disabled={busy || zoom >= maxZoom} testid="zoom-in" title="Zoom in">
            +
          </Button>
          <Button onClick={() => void run(resetZoom)} disabled={busy || zoom === 1} testid="zoom-reset">
            Normal size
          </Button>
        </div>
        <span class="field-hint">Applied at once and kept for the next start{shortcuts.length ? `; keys ${shortcuts.join(", ")}` : ""}.</span>
      </div>
      <ErrorLine message={error} />
    </div>
  );
}

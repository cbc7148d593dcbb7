// How a session's view is laid out, kept by the core for each session: the
// terminal and the panes side by side, stacked, or one at a time as tabs;
// the pane shown, whether the panes are hidden, and the tab shown. A session
// opens as it was left; one never laid out starts as the last one was.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "./client";

export type Pane = "changes" | "timeline" | "git" | "base" | "env";
export type PhoneTab = "terminal" | Pane;
export type LayoutMode = "htile" | "vtile" | "tabs";

export const panes: Pane[] = ["changes", "timeline", "git", "base", "env"];
export const layoutModes: { mode: LayoutMode; label: string; icon: string }[] = [
  { mode: "htile", label: "Layout: the terminal beside the panes", icon: "◧" },
  { mode: "vtile", label: "Layout: the terminal above the panes", icon: "⬒" },
  { mode: "tabs", label: "Layout: one view at a time, as tabs", icon: "▭" },
];

export interface Layout {
  mode: LayoutMode;
  pane: Pane;
  hidden: boolean;
  tab: PhoneTab;
}

interface LayoutRow {
  wm_active_mode?: string | null;
  wm_tabs_state?: string | null;
  wm_htile_state?: string | null;
  wm_vtile_state?: string | null;
}

const start: Layout = { mode: "htile", pane: "changes", hidden: false, tab: "terminal" };

// A stored layout as far as it is one of ours; anything else keeps the start.
function fromRow(row: LayoutRow | null): Layout {
  const mode = layoutModes.find((m) => m.mode === row?.wm_active_mode)?.mode;
  if (!row || !mode) return start;
  const text = mode === "tabs" ? row.wm_tabs_state : mode === "htile" ? row.wm_htile_state : row.wm_vtile_state;
  let kept: Record<string, unknown> = {};
  try {
    const parsed = JSON.parse(text ?? "{}");
    if (parsed && typeof parsed === "object") kept = parsed;
  } catch {
    // A state written by another build: the mode stands, the rest starts over.
  }
  const pane = panes.find((p) => p === kept.pane) ?? start.pane;
  const tab = kept.tab === "terminal" ? "terminal" : panes.find((p) => p === kept.tab) ?? start.tab;
  return { mode, pane, hidden: kept.hidden === true, tab };
}

function toUpdate(layout: Layout) {
  const state = JSON.stringify({ pane: layout.pane, hidden: layout.hidden, tab: layout.tab });
  return { active_mode: layout.mode, tabs_state: state, htile_state: state, vtile_state: state, slide_state: null, split_state: null };
}

export function useSessionLayout(sessionId: string): [Layout, (change: Partial<Layout> | ((l: Layout) => Partial<Layout>)) => void] {
  const [layout, setLayout] = useState<Layout>(start);
  // What the core holds for this session (or what it started from), the
  // session whose layout has been read (nothing is stored before), and
  // whether the user changed the layout before it was read: that change
  // stands over what is read.
  const stored = useRef<string | null>(null);
  const readFor = useRef<string | null>(null);
  const touched = useRef(false);
  const latest = useRef(layout);
  latest.current = layout;
  const save = (next: Layout) => {
    const text = JSON.stringify(next);
    if (text === stored.current) return;
    stored.current = text;
    // A layout the core cannot keep just stays for this view.
    void call("save_wm_layout_state", { sessionId, layout: toUpdate(next) }).catch(() => {});
  };
  useEffect(() => {
    let live = true;
    readFor.current = null;
    touched.current = false;
    (async () => {
      let row = await call<LayoutRow | null>("load_wm_layout_state", { sessionId }).catch(() => null);
      if (!row?.wm_active_mode) row = await call<LayoutRow | null>("load_latest_wm_layout_state").catch(() => null);
      if (!live) return;
      const read = fromRow(row);
      readFor.current = sessionId;
      if (touched.current) {
        save(latest.current);
        return;
      }
      stored.current = JSON.stringify(read);
      setLayout(read);
    })();
    return () => {
      live = false;
    };
  }, [sessionId]);
  useEffect(() => {
    if (readFor.current === sessionId) save(layout);
  }, [layout, sessionId]);
  const change = (c: Partial<Layout> | ((l: Layout) => Partial<Layout>)) => {
    touched.current = true;
    setLayout((l) => ({ ...l, ...(typeof c === "function" ? c(l) : c) }));
  };
  return [layout, change];
}

// How a session's view is laid out, kept by the core for each session: the
// terminal and the panes side by side, stacked, one at a time as tabs, the
// panes sliding in over the terminal, or the terminal beside two panes at
// once; the pane shown (and the second one of the split), whether the panes
// are hidden, and the tab shown. A session opens as it was left; one never
// laid out starts as the last one was.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "./client";

export type Pane = "changes" | "timeline" | "git" | "base" | "env";
export type PhoneTab = "terminal" | Pane;
export type LayoutMode = "htile" | "vtile" | "tabs" | "slide" | "split";

export const panes: Pane[] = ["changes", "timeline", "git", "base", "env"];
export const layoutModes: { mode: LayoutMode; label: string; icon: string }[] = [
  { mode: "htile", label: "Layout: the terminal beside the panes", icon: "◧" },
  { mode: "vtile", label: "Layout: the terminal above the panes", icon: "⬒" },
  { mode: "tabs", label: "Layout: one view at a time, as tabs", icon: "▭" },
  { mode: "slide", label: "Layout: the panes slide in over the terminal", icon: "⇤" },
  { mode: "split", label: "Layout: the terminal beside two panes at once", icon: "◫" },
];

export interface Layout {
  mode: LayoutMode;
  pane: Pane;
  // The split's lower pane; never the one above it.
  second: Pane;
  hidden: boolean;
  tab: PhoneTab;
  // Whether the session's own shell is open beside its agent, and which of
  // the two the centre shows.
  shell: boolean;
  centre: "agent" | "shell";
  // In the tiling layouts, the panes in the terminal's larger place and
  // the terminal in theirs.
  swapped: boolean;
}

interface LayoutRow {
  wm_active_mode?: string | null;
  wm_tabs_state?: string | null;
  wm_htile_state?: string | null;
  wm_vtile_state?: string | null;
  wm_slide_state?: string | null;
  wm_split_state?: string | null;
}

const start: Layout = { mode: "htile", pane: "changes", second: "timeline", hidden: false, tab: "terminal", shell: false, centre: "agent", swapped: false };

const stateOf = (row: LayoutRow, mode: LayoutMode) =>
  ({ tabs: row.wm_tabs_state, htile: row.wm_htile_state, vtile: row.wm_vtile_state, slide: row.wm_slide_state, split: row.wm_split_state })[mode];

// The layouts that give the terminal and the panes places of their own,
// which the swap key trades.
export const tiling = (mode: LayoutMode) => mode === "htile" || mode === "vtile" || mode === "split";

// The layout after `mode`, in the order the head shows them, the first
// after the last.
export function nextMode(mode: LayoutMode): LayoutMode {
  const at = layoutModes.findIndex((m) => m.mode === mode);
  return layoutModes[(at + 1) % layoutModes.length].mode;
}

// Sliding goes through the terminal alone and then each pane over it, in
// the panes' order; `step` is +1 (the next) or -1 (the one before), and the
// ends stay where they are.
export function slideBy(layout: Layout, step: number): Partial<Layout> {
  const views: (Pane | null)[] = [null, ...panes];
  const at = layout.hidden ? 0 : views.indexOf(layout.pane);
  const next = views[Math.min(Math.max(at + step, 0), views.length - 1)];
  return next === null ? { hidden: true } : { hidden: false, ...choosePane(layout, "pane", next) };
}

// The split shows two panes: choosing for one of them the pane the other
// shows swaps the two.
export function choosePane(layout: Layout, which: "pane" | "second", chosen: Pane): Partial<Layout> {
  const other = which === "pane" ? "second" : "pane";
  if (layout[other] === chosen) return { [which]: chosen, [other]: layout[which] };
  return { [which]: chosen };
}

// A stored layout as far as it is one of ours; anything else keeps the start.
function fromRow(row: LayoutRow | null): Layout {
  const mode = layoutModes.find((m) => m.mode === row?.wm_active_mode)?.mode;
  if (!row || !mode) return start;
  const text = stateOf(row, mode);
  let kept: Record<string, unknown> = {};
  try {
    const parsed = JSON.parse(text ?? "{}");
    if (parsed && typeof parsed === "object") kept = parsed;
  } catch {
    // A state written by another build: the mode stands, the rest starts over.
  }
  const pane = panes.find((p) => p === kept.pane) ?? start.pane;
  const tab = kept.tab === "terminal" ? "terminal" : panes.find((p) => p === kept.tab) ?? start.tab;
  let second = panes.find((p) => p === kept.second) ?? start.second;
  if (second === pane) second = panes.find((p) => p !== pane) ?? start.second;
  const shell = kept.shell === true;
  return {
    mode,
    pane,
    second,
    hidden: kept.hidden === true,
    tab,
    shell,
    centre: shell && kept.centre === "shell" ? "shell" : "agent",
    swapped: kept.swapped === true,
  };
}

function toUpdate(layout: Layout) {
  const state = JSON.stringify({
    pane: layout.pane,
    second: layout.second,
    hidden: layout.hidden,
    tab: layout.tab,
    shell: layout.shell,
    centre: layout.centre,
    swapped: layout.swapped,
  });
  return { active_mode: layout.mode, tabs_state: state, htile_state: state, vtile_state: state, slide_state: state, split_state: state };
}

// The layout a session's view showed last: the next view shows it (without
// that session's shell) until its own is read, so that its terminal is not
// first fitted to another layout's place.
let shownLast: Layout = start;

type Change = Partial<Layout> | ((l: Layout) => Partial<Layout>);
const apply = (l: Layout, c: Change): Layout => ({ ...l, ...(typeof c === "function" ? c(l) : c) });

export function useSessionLayout(sessionId: string): [Layout, (change: Change) => void] {
  const [layout, setLayout] = useState<Layout>(() => ({ ...shownLast, shell: false, centre: "agent" }));
  shownLast = layout;
  // The layout as last changed (the state may not have been drawn yet),
  // what the core holds for this session (or what it started from), the
  // session whose layout has been read (nothing is stored before), and the
  // changes the user made to a session before its layout was read: they
  // are made again over what is read, so that a layout chosen at once keeps
  // this session's panes rather than those of the view shown before.
  const latest = useRef(layout);
  const stored = useRef<string | null>(null);
  const readFor = useRef<string | null>(null);
  const early = useRef<{ id: string; changes: Change[] }>({ id: "", changes: [] });
  // Saved as it is made, not once drawn, so that a window closed or
  // reloaded at once keeps it.
  const show = (next: Layout) => {
    latest.current = next;
    setLayout(next);
    if (readFor.current !== sessionId) return;
    const text = JSON.stringify(next);
    if (text === stored.current) return;
    stored.current = text;
    // A layout the core cannot keep just stays for this view.
    void call("save_wm_layout_state", { sessionId, layout: toUpdate(next) }).catch(() => {});
  };
  useEffect(() => {
    let live = true;
    readFor.current = null;
    (async () => {
      let row = await call<LayoutRow | null>("load_wm_layout_state", { sessionId }).catch(() => null);
      const own = !!row?.wm_active_mode;
      if (!own) row = await call<LayoutRow | null>("load_latest_wm_layout_state").catch(() => null);
      if (!live) return;
      // Another session's shell is its own: this one starts without.
      const read = own ? fromRow(row) : { ...fromRow(row), shell: false, centre: "agent" as const };
      const changes = early.current.id === sessionId ? early.current.changes : [];
      early.current = { id: "", changes: [] };
      readFor.current = sessionId;
      stored.current = JSON.stringify(read);
      show(changes.reduce(apply, read));
    })();
    return () => {
      live = false;
    };
  }, [sessionId]);
  const change = (c: Change) => {
    if (readFor.current !== sessionId) {
      if (early.current.id !== sessionId) early.current = { id: sessionId, changes: [] };
      early.current.changes.push(c);
    }
    show(apply(latest.current, c));
  };
  return [layout, change];
}

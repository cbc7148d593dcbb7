// The line of key hints at the foot of a session's tiling and sliding
// layouts: the window manager's keys as the keybinding settings give them.
// A key another chord takes first is not shown, as the palette shows none.
import { chordShortcut } from "./keys";
import { tiling, type LayoutMode } from "./session_layout";
import { useStore } from "./store";

interface Hint {
  keys: string[];
  label: string;
}

function hintsOf(mode: LayoutMode): Hint[] {
  return [
    { keys: ["wm_cycle_layout"], label: "next layout" },
    { keys: ["wm_focus_prev", "wm_focus_next"], label: "previous / next view" },
    mode === "slide"
      ? { keys: ["wm_scroll_left", "wm_scroll_right"], label: "slide back / on" }
      : { keys: ["wm_swap_master"], label: "swap terminal and panes" },
    { keys: ["wm_new_shell"], label: "shell" },
  ];
}

export function LayoutStatusBar(props: { mode: LayoutMode }) {
  const bindings = useStore((st) => st.keys);
  if (!tiling(props.mode) && props.mode !== "slide") return null;
  const hints = hintsOf(props.mode)
    .map((h) => ({ ...h, shown: h.keys.map((k) => chordShortcut(k, bindings)).filter(Boolean) }))
    .filter((h) => h.shown.length > 0);
  return (
    <footer class="wm-status desktop-only" aria-label="Layout keys" data-testid="wm-status-bar">
      {hints.map((h) => (
        <span class="wm-hint" key={h.label}>
          {h.shown.map((k) => (
            <kbd key={k}>{k}</kbd>
          ))}{" "}
          {h.label}
        </span>
      ))}
    </footer>
  );
}

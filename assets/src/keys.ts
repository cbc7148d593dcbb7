// The keybinding settings applied: a binding is a key name as KeyboardEvent
// gives it ("k", "Enter", "ArrowUp"), optionally with "mod", "shift", "alt"
// joined by "+"; the modifier is Command on macOS and Control elsewhere
// unless the settings name one.
export interface Keybindings {
  modifier_key?: string;
  prev_change?: string;
  next_change?: string;
  visual_mode?: string;
  escape?: string;
  up?: string[] | string;
  down?: string[] | string;
  left?: string[] | string;
  right?: string[] | string;
  yank?: string[] | string;
  new_session?: string;
  new_checkpoint?: string;
  wm_new_shell?: string;
  wm_cycle_layout?: string;
  wm_focus_prev?: string;
  wm_focus_next?: string;
  wm_swap_master?: string;
  wm_scroll_left?: string;
  wm_scroll_right?: string;
  git_integrate?: string;
  git_update?: string;
  [key: string]: unknown;
}

export const defaultKeybindings: Keybindings = {
  modifier_key: "",
  prev_change: ",",
  next_change: ".",
  visual_mode: "v",
  escape: "Escape",
  up: ["ArrowUp", "k"],
  down: ["ArrowDown", "j"],
  left: ["ArrowLeft", "h"],
  right: ["ArrowRight", "l"],
  yank: [" ", "y"],
  new_session: "s",
  new_checkpoint: "k",
  wm_new_shell: "`",
  wm_cycle_layout: "\\",
  wm_focus_prev: "[",
  wm_focus_next: "]",
  wm_swap_master: "Enter",
  wm_scroll_left: "h",
  wm_scroll_right: "l",
  git_integrate: "m",
  git_update: "u",
};

// The settings' keys over the defaults: a key left empty (an empty text or
// an empty list) keeps its default.
export function keybindingsOf(stored: Record<string, unknown> | null | undefined): Keybindings {
  const out: Keybindings = { ...defaultKeybindings };
  for (const [name, value] of Object.entries(stored ?? {})) {
    const empty = value === "" || (Array.isArray(value) && value.length === 0);
    if (value != null && !(empty && name in defaultKeybindings)) out[name] = value;
  }
  return out;
}

const isMac = /Mac|iPhone|iPad/.test(navigator.platform);

function modifierDown(e: KeyboardEvent, bindings: Keybindings): boolean {
  switch ((bindings.modifier_key ?? "").toLowerCase()) {
    case "alt":
    case "option":
      return e.altKey;
    case "ctrl":
    case "control":
      return e.ctrlKey;
    case "meta":
    case "cmd":
    case "command":
    case "super":
      return e.metaKey;
    default:
      return isMac ? e.metaKey : e.ctrlKey;
  }
}

// The key as typed without Shift: the window's chords add Shift, which
// changes `key` ("K", "|", "<") but not the physical key.
const unshifted: Record<string, string> = {
  Backslash: "\\",
  Comma: ",",
  Period: ".",
  Slash: "/",
  Semicolon: ";",
  Quote: "'",
  BracketLeft: "[",
  BracketRight: "]",
  Backquote: "`",
  Minus: "-",
  Equal: "=",
};

function keyOf(e: KeyboardEvent): string {
  if (/^Key[A-Z]$/.test(e.code)) return e.code.slice(3).toLowerCase();
  if (/^Digit[0-9]$/.test(e.code)) return e.code.slice(5);
  return unshifted[e.code] ?? e.key.toLowerCase();
}

// Whether `e` is `binding`, a key pressed without the window's modifier
// (the tree's arrows and letters).
export function matches(e: KeyboardEvent, binding: string | string[] | undefined, bindings: Keybindings): boolean {
  if (!binding) return false;
  const list = Array.isArray(binding) ? binding : [binding];
  return list.some((one) => {
    const parts = one === "+" ? ["+"] : one.split("+");
    const key = parts.pop() ?? "";
    const mods = new Set(parts.map((p) => p.toLowerCase()));
    if (mods.has("mod") !== modifierDown(e, bindings)) return false;
    if (mods.has("shift") !== e.shiftKey && key.length > 1) return false;
    if (mods.has("alt") !== e.altKey && !((bindings.modifier_key ?? "").toLowerCase() === "alt")) return false;
    return e.key.toLowerCase() === key.toLowerCase() || (key === " " && e.code === "Space");
  });
}

// The window's own shortcuts must reach it from the agent's terminal, where
// the keyboard almost always is, without taking a key from the program in
// it: Control or Alt with a key is a terminal key (Ctrl+K kills a line,
// Ctrl+\ is SIGQUIT, Alt+B moves a word), so Shift joins them, as terminal
// emulators do for their own commands. Command on macOS never reaches a
// terminal and stays alone.
function chordModifiers(bindings: Keybindings): { ctrl: boolean; alt: boolean; meta: boolean; shift: boolean } {
  switch ((bindings.modifier_key ?? "").toLowerCase()) {
    case "alt":
    case "option":
      return { ctrl: false, alt: true, meta: false, shift: true };
    case "ctrl":
    case "control":
      return { ctrl: true, alt: false, meta: false, shift: true };
    case "meta":
    case "cmd":
    case "command":
    case "super":
      return { ctrl: false, alt: false, meta: true, shift: false };
    default:
      return isMac ? { ctrl: false, alt: false, meta: true, shift: false } : { ctrl: true, alt: false, meta: false, shift: true };
  }
}

// Whether `e` is the window's chord for `key` (a key name of the keybinding
// settings, such as "k" or "\\").
export function isChord(e: KeyboardEvent, key: string | undefined, bindings: Keybindings): boolean {
  if (!key) return false;
  const want = chordModifiers(bindings);
  if (e.ctrlKey !== want.ctrl || e.altKey !== want.alt || e.metaKey !== want.meta || e.shiftKey !== want.shift) return false;
  return keyOf(e) === key.toLowerCase();
}

export function shortcutLabel(key: string | undefined, bindings: Keybindings): string {
  if (!key) return "";
  const m = chordModifiers(bindings);
  const parts = [m.meta ? (isMac ? "⌘" : "Super") : null, m.ctrl ? "Ctrl" : null, m.alt ? "Alt" : null, m.shift ? "Shift" : null];
  return [...parts.filter(Boolean), key.length === 1 ? key.toUpperCase() : key].join("+");
}

// The key that takes the keyboard out of the terminal (Tab and Escape belong
// to the program in it).
export const leaveTerminalKey = "F6";

// Keys of the window's own chords that the keybinding settings do not name:
// the next session waiting for the user, and the workspace tree. Neither
// chord is a browser's or a terminal's own.
export const nextWaitingKey = "g";
export const focusTreeKey = "e";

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
  git_push?: string;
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
  git_push: "p",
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
    case "shift":
      return e.shiftKey;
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

// The punctuation keys by their place, as typed without Shift: the window's
// chords add Shift, which changes `key` ("|", "<", "{") but not the place.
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

// The key at a place of the US layout: a letter, a digit or a punctuation key.
function keyAtPlace(code: string): string | undefined {
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  return unshifted[code];
}

// The key a chord names, as the keybinding settings write it: the key's own
// value ("k" on any Latin layout, wherever the layout puts it), lower-cased.
// Its place stands in only where the value cannot name it: a punctuation
// mark or a digit that Shift changed ("|" for "\\", "!" for "1"), a letter
// of another script ("л"), or a key Option changed on macOS.
function keyOf(e: KeyboardEvent): string {
  const key = e.key ?? "";
  if (/^[a-z0-9]$/i.test(key)) return key.toLowerCase();
  if (/^[\p{P}\p{S}]$/u.test(key) && !e.altKey) return unshifted[e.code] ?? (/^Digit[0-9]$/.test(e.code) ? e.code.slice(5) : key);
  if (key.length > 1 && key !== "Dead" && key !== "Unidentified") return key.toLowerCase();
  return keyAtPlace(e.code) ?? key.toLowerCase();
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
    // With Shift as the modifier, "mod" holds it down already.
    const modIsShift = mods.has("mod") && (bindings.modifier_key ?? "").toLowerCase() === "shift";
    if (!modIsShift && mods.has("shift") !== e.shiftKey && key.length > 1) return false;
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
    case "shift":
      return { ctrl: false, alt: false, meta: false, shift: true };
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
  // Shift alone with a key is typing where text goes (a field, the
  // terminal): there it stays the text's.
  if (!want.ctrl && !want.alt && !want.meta && takesText(e.target)) return false;
  return keyOf(e) === key.toLowerCase();
}

// Whether typed keys become text at `target`: a field or a terminal.
function takesText(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== "string") return false;
  return el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName) || !!el.closest?.(".xterm");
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
// The window's zoom: in, out and back to the normal size. Outside the
// terminal Control alone with them works too, as in a browser.
export const zoomInKey = "=";
export const zoomOutKey = "-";
export const zoomResetKey = "0";

// The window's chords in the order it hears them: a chord takes its key
// from every one after it. The fixed ones have no setting.
const chordOrder: { id: string; label: string; key?: string }[] = [
  { id: "palette", label: "the command palette", key: "p" },
  { id: "settings", label: "opening the settings", key: "," },
  { id: "new_session", label: "New session" },
  { id: "new_checkpoint", label: "New checkpoint" },
  { id: "wm_cycle_layout", label: "Wm cycle layout" },
  { id: "wm_new_shell", label: "Wm new shell" },
  { id: "wm_swap_master", label: "Wm swap master" },
  { id: "git_integrate", label: "Git integrate" },
  { id: "git_update", label: "Git update" },
  { id: "git_push", label: "Git push" },
  { id: "wm_focus_prev", label: "Wm focus prev" },
  { id: "wm_focus_next", label: "Wm focus next" },
  { id: "wm_scroll_left", label: "Wm scroll left" },
  { id: "wm_scroll_right", label: "Wm scroll right" },
  { id: "next_waiting", label: "the next waiting session", key: nextWaitingKey },
  { id: "focus_tree", label: "the workspace tree", key: focusTreeKey },
  { id: "zoom_in", label: "zooming in", key: zoomInKey },
  { id: "zoom_out", label: "zooming out", key: zoomOutKey },
  { id: "zoom_reset", label: "the normal zoom", key: zoomResetKey },
];

// The settings of chord actions.
export const chordSettings = new Set(chordOrder.filter((c) => c.key === undefined).map((c) => c.id));

function chordKeyOf(c: { id: string; key?: string }, bindings: Keybindings): string {
  const key = c.key ?? bindings[c.id];
  return typeof key === "string" ? key.toLowerCase() : "";
}

// The chord action heard before `id` on the same key, which takes it: null
// when the key is `id`'s own.
export function chordTakenBy(id: string, bindings: Keybindings): string | null {
  const at = chordOrder.findIndex((c) => c.id === id);
  const key = at < 0 ? "" : chordKeyOf(chordOrder[at], bindings);
  if (!key) return null;
  return chordOrder.slice(0, at).find((c) => chordKeyOf(c, bindings) === key)?.label ?? null;
}

// The shortcut of a chord action as the palette shows it: none when an
// earlier chord takes its key.
export function chordShortcut(id: string, bindings: Keybindings): string {
  if (chordTakenBy(id, bindings)) return "";
  const fixed = chordOrder.find((c) => c.id === id)?.key;
  const key = fixed ?? bindings[id];
  return shortcutLabel(typeof key === "string" ? key : undefined, bindings);
}

// For each chord setting that shares its key with another chord, what else
// uses that key.
export function chordClashes(bindings: Keybindings): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const c of chordOrder) {
    if (c.key !== undefined) continue;
    const key = chordKeyOf(c, bindings);
    if (!key) continue;
    const others = chordOrder.filter((o) => o.id !== c.id && chordKeyOf(o, bindings) === key).map((o) => o.label);
    if (others.length) out[c.id] = others;
  }
  return out;
}

// Keybinding settings the window does not act on yet: the form leaves them
// out, and the file keeps their values.
export const unboundKeybindings = new Set([
  "inject_context",
  "chat_scroll_up",
  "chat_scroll_down",
  "wm_focus_mod",
  "wm_resize_mod",
  "wm_swap_mod",
  "wm_dir_left",
  "wm_dir_right",
  "wm_dir_up",
  "wm_dir_down",
]);

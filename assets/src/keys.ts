// The keybinding settings applied: a binding is a key name as KeyboardEvent
// gives it ("k", "Enter", "ArrowUp"), optionally with "mod", "shift", "alt"
// joined by "+"; the modifier is Command on macOS and Control elsewhere
// unless the settings name one.
export interface Keybindings {
  modifier_key?: string;
  up?: string[] | string;
  down?: string[] | string;
  left?: string[] | string;
  right?: string[] | string;
  new_session?: string;
  new_checkpoint?: string;
  wm_cycle_layout?: string;
  [key: string]: unknown;
}

export const defaultKeybindings: Keybindings = {
  modifier_key: "",
  up: ["ArrowUp", "k"],
  down: ["ArrowDown", "j"],
  left: ["ArrowLeft", "h"],
  right: ["ArrowRight", "l"],
  new_session: "s",
  new_checkpoint: "k",
  wm_cycle_layout: "\\",
};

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

// Whether `e` is `binding`; `withMod` adds the modifier to a bare key.
export function matches(e: KeyboardEvent, binding: string | string[] | undefined, bindings: Keybindings, withMod = false): boolean {
  if (!binding) return false;
  const list = Array.isArray(binding) ? binding : [binding];
  return list.some((one) => {
    const parts = one === "+" ? ["+"] : one.split("+");
    const key = parts.pop() ?? "";
    const mods = new Set(parts.map((p) => p.toLowerCase()));
    if (withMod) mods.add("mod");
    const wantMod = mods.has("mod");
    if (wantMod !== modifierDown(e, bindings)) return false;
    if (mods.has("shift") !== e.shiftKey && key.length > 1) return false;
    if (mods.has("alt") !== e.altKey && !((bindings.modifier_key ?? "").toLowerCase() === "alt")) return false;
    return e.key.toLowerCase() === key.toLowerCase() || (key === " " && e.code === "Space");
  });
}

export function shortcutLabel(binding: string | undefined, bindings: Keybindings): string {
  if (!binding) return "";
  const mod = bindings.modifier_key || (isMac ? "⌘" : "Ctrl");
  return `${mod}+${binding.length === 1 ? binding.toUpperCase() : binding}`;
}

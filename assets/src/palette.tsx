// The command palette: every action of the front end and every session,
// fuzzy-matched as the user types. The window's chord with P opens it from
// anywhere (Ctrl+Shift+P, or Command+P on macOS); outside the terminal the
// modifier alone with P does too.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

export interface PaletteAction {
  id: string;
  label: string;
  hint?: string;
  shortcut?: string;
  run: () => void;
}

// Characters of the query in order, anywhere in the label; earlier and
// tighter matches rank first.
export function fuzzyScore(query: string, label: string): number | null {
  const q = query.toLowerCase();
  const l = label.toLowerCase();
  let at = -1;
  let score = 0;
  for (const ch of q) {
    if (ch === " ") continue;
    const next = l.indexOf(ch, at + 1);
    if (next < 0) return null;
    score += next - at - 1;
    at = next;
  }
  return score + (l.startsWith(q) ? -100 : 0);
}

// How long the typing rests before the palette asks for more than it holds.
const searchPause = 150;

// `search`, when given, finds what the actions do not hold (sessions on pages
// of the list not loaded yet): its answer for the latest query shows after
// the actions that match, without those already among them.
export function Palette(props: { actions: PaletteAction[]; onClose: () => void; search?: (query: string) => Promise<PaletteAction[]> }) {
  const [query, setQuery] = useState("");
  const [index, setIndex] = useState(0);
  const [found, setFound] = useState<{ query: string; actions: PaletteAction[] }>({ query: "", actions: [] });
  const search = props.search;
  useEffect(() => {
    const wanted = query.trim();
    if (!search || !wanted) return;
    let current = true;
    const t = setTimeout(() => {
      search(wanted)
        .then((actions) => current && setFound({ query, actions }))
        .catch(() => current && setFound({ query, actions: [] }));
    }, searchPause);
    return () => {
      current = false;
      clearTimeout(t);
    };
  }, [query, search]);
  const input = useRef<HTMLInputElement>(null);
  // The palette mounts long after the page loaded, when the browser no longer
  // honours `autofocus`: without this the keys stay where they were (often
  // the agent's terminal, which would take the query as a prompt). It takes
  // them before the browser paints, so no key typed after the palette shows
  // goes elsewhere.
  useLayoutEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    input.current?.focus();
    // Escape closes it wherever the focus went.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      props.onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      if (previous?.isConnected && document.activeElement === document.body) previous.focus();
    };
  }, []);
  const matches = useMemo(() => {
    const scored = props.actions
      .map((a) => ({ a, s: fuzzyScore(query, a.label + " " + (a.hint ?? "")) }))
      .filter((x) => x.s !== null) as { a: PaletteAction; s: number }[];
    const local = scored.sort((x, y) => x.s - y.s).map((x) => x.a);
    if (found.query !== query || !query.trim()) return local;
    const held = new Set(props.actions.map((a) => a.id));
    return [...local, ...found.actions.filter((a) => !held.has(a.id))];
  }, [query, props.actions, found]);
  const run = (a: PaletteAction | undefined) => {
    if (!a) return;
    props.onClose();
    a.run();
  };
  return (
    <div class="overlay top" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class="palette" role="dialog" aria-label="Command palette">
        <input
          class="palette-input"
          ref={input}
          placeholder="Type a command or a session name"
          value={query}
          role="combobox"
          aria-expanded="true"
          aria-controls="palette-list"
          onInput={(e) => {
            setQuery((e.target as HTMLInputElement).value);
            setIndex(0);
          }}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") {
              e.preventDefault();
              setIndex((i) => Math.min(i + 1, matches.length - 1));
            } else if (e.key === "ArrowUp") {
              e.preventDefault();
              setIndex((i) => Math.max(i - 1, 0));
            } else if (e.key === "Enter") {
              e.preventDefault();
              run(matches[index]);
            }
          }}
        />
        <ul class="palette-list" id="palette-list" role="listbox">
          {matches.slice(0, 50).map((a, i) => (
            <li role="option" aria-selected={i === index} class={i === index ? "active" : ""} onMouseEnter={() => setIndex(i)} onClick={() => run(a)}>
              <span>{a.label}</span>
              {a.hint ? <span class="muted small"> {a.hint}</span> : null}
              {a.shortcut ? <kbd>{a.shortcut}</kbd> : null}
            </li>
          ))}
          {matches.length === 0 ? <li class="muted">Nothing matches.</li> : null}
        </ul>
      </div>
    </div>
  );
}

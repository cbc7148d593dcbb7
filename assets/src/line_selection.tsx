// Lines chosen in a diff from the keyboard: the diff holds a line cursor
// that the up and down keys move; the visual key fixes one end where the
// cursor stands, and the cursor is the other; the yank keys copy the lines
// between them as a piece of unified diff (each line with its "+", "-" or
// space), which reads the same wherever it is pasted; Escape lets go of the
// fixed end. The left key goes back to the file's row in a list of files.
import type { RefObject } from "preact";
import { useEffect, useState } from "preact/hooks";
import { scrollerOf } from "./change_jumps";
import { matches } from "./keys";
import { getState } from "./store";

export interface LineRange {
  from: number;
  to: number;
}

// The rows between the fixed end and the cursor, both included; without a
// fixed end, the cursor's row alone.
export function rangeOf(cursor: number | null, anchor: number | null): LineRange | null {
  if (cursor == null) return null;
  const other = anchor ?? cursor;
  return { from: Math.min(cursor, other), to: Math.max(cursor, other) };
}

// The text of the rows `range` covers. Rows drawn side by side name the
// lines of the unified diff they hold (a header its own line, a changed
// pair its removed and its added line): those are copied once each, in the
// unified diff's order.
export function linesOf<Line extends { text: string }>(
  lines: Line[],
  range: LineRange,
  shownRows?: { left?: Line; right?: Line; line?: Line }[],
): string {
  if (!shownRows) return lines.slice(range.from, range.to + 1).map((l) => l.text).join("\n") + "\n";
  const at = new Map<Line, number>();
  lines.forEach((l, i) => at.set(l, i));
  const picked = new Set<number>();
  for (const row of shownRows.slice(range.from, range.to + 1)) {
    for (const side of [row.line, row.left, row.right]) {
      const index = side ? at.get(side) : undefined;
      if (index !== undefined) picked.add(index);
    }
  }
  return [...picked].sort((a, b) => a - b).map((i) => lines[i].text).join("\n") + "\n";
}

// Rows of two aligned sides as unified lines: within a run of changed rows
// the removed lines come first, then the added ones, as a patch has them.
export function alignedLinesOf(rows: { old?: string; new?: string; same: boolean }[], range: LineRange): string {
  const out: string[] = [];
  let removed: string[] = [];
  let added: string[] = [];
  const flush = () => {
    out.push(...removed, ...added);
    removed = [];
    added = [];
  };
  for (const row of rows.slice(range.from, range.to + 1)) {
    if (row.same) {
      flush();
      out.push(" " + (row.new ?? row.old ?? ""));
      continue;
    }
    if (row.old != null) removed.push("-" + row.old);
    if (row.new != null) added.push("+" + row.new);
  }
  flush();
  return out.join("\n") + "\n";
}

// To the clipboard; a page not served over a secure origin (the web remote
// from another machine over plain HTTP) has no clipboard API, and copies
// through a hidden field the way a selection is copied.
export async function copyText(text: string): Promise<boolean> {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      // Refused (no permission): the field's way below may still work.
    }
  }
  const field = document.createElement("textarea");
  field.value = text;
  field.setAttribute("readonly", "");
  field.style.position = "fixed";
  field.style.opacity = "0";
  const back = document.activeElement as HTMLElement | null;
  document.body.appendChild(field);
  field.select();
  let done = false;
  try {
    done = document.execCommand("copy");
  } catch {
    done = false;
  }
  field.remove();
  back?.focus();
  return done;
}

export interface LineCursorOptions {
  // Rows the diff shows, each drawn with `data-row` set to its index.
  count: number;
  // The diff's own element, which takes the keyboard.
  box: RefObject<HTMLElement | null>;
  // For a diff that scrolls itself and draws only the rows near its view:
  // the height of a row, from which a row not drawn yet is found.
  rowHeight?: number;
  textOf: (range: LineRange) => string;
  // A change of this starts afresh (rows of another kind).
  reset?: unknown;
}

export interface LineCursor {
  rowClass: (at: number) => string;
  pick: (at: number) => () => void;
  onKeyDown: (e: KeyboardEvent) => void;
  selecting: boolean;
  // What the last copy did, in words, for a moment.
  copied: string | null;
}

// The cursor and the fixed end stay while the diff is fetched again as the
// agent works, kept within the rows it has.
export function useLineCursor(opts: LineCursorOptions): LineCursor {
  const [cursorAt, setCursor] = useState<number | null>(null);
  const [anchorAt, setAnchor] = useState<number | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  useEffect(() => {
    setCursor(null);
    setAnchor(null);
  }, [opts.reset]);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(null), 2000);
    return () => clearTimeout(timer);
  }, [copied]);
  const { count, box, rowHeight } = opts;
  const within = (at: number | null) => (at == null || count === 0 ? null : Math.min(at, count - 1));
  const cursor = within(cursorAt);
  const anchor = within(anchorAt);
  const selected = anchor == null ? null : rangeOf(cursor, anchor);

  // The first row whose line shows at the top of what scrolls the diff.
  const firstInView = () => {
    const el = box.current;
    if (!el) return 0;
    const scroller = rowHeight ? el : scrollerOf(el);
    const top = scroller ? scroller.getBoundingClientRect().top : 0;
    const row = [...el.querySelectorAll<HTMLElement>("[data-row]")].find((r) => r.getBoundingClientRect().bottom > top + 1);
    return row ? Number(row.dataset.row) : 0;
  };
  const reveal = (at: number) => {
    const el = box.current;
    if (!el) return;
    if (rowHeight) {
      if (at * rowHeight < el.scrollTop) el.scrollTop = at * rowHeight;
      else if ((at + 1) * rowHeight > el.scrollTop + el.clientHeight) el.scrollTop = (at + 1) * rowHeight - el.clientHeight;
      el.scrollIntoView({ block: "nearest" });
    } else el.querySelector<HTMLElement>(`[data-row="${at}"]`)?.scrollIntoView({ block: "nearest" });
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (count === 0) return;
    const keys = getState().keys;
    const take = (run: () => void) => {
      e.preventDefault();
      e.stopPropagation();
      run();
    };
    const move = (step: number) => {
      const at = cursor == null ? firstInView() : Math.max(0, Math.min(count - 1, cursor + step));
      setCursor(at);
      reveal(at);
    };
    if (matches(e, keys.down, keys)) take(() => move(1));
    else if (matches(e, keys.up, keys)) take(() => move(-1));
    else if (matches(e, keys.visual_mode, keys)) {
      take(() => {
        const at = cursor ?? firstInView();
        setCursor(at);
        setAnchor(anchor == null ? at : null);
      });
    } else if (anchor != null && matches(e, keys.escape, keys)) take(() => setAnchor(null));
    else if (cursor != null && matches(e, keys.yank, keys)) {
      take(() => {
        const range = rangeOf(cursor, anchor)!;
        const lines = range.to - range.from + 1;
        setAnchor(null);
        void copyText(opts.textOf(range)).then((done) =>
          setCopied(done ? `Copied ${lines} line${lines === 1 ? "" : "s"}` : "The browser refused to copy"),
        );
      });
    } else if (matches(e, keys.left, keys)) {
      const file = box.current?.closest("li")?.querySelector<HTMLElement>(".change-row");
      if (file) take(() => file.focus());
    }
  };

  return {
    rowClass: (at) => (cursor === at ? " cursor" : "") + (selected && at >= selected.from && at <= selected.to ? " selected" : ""),
    pick: (at) => () => setCursor(at),
    onKeyDown,
    selecting: anchor != null,
    copied,
  };
}

// What a copy of chosen lines did, said for a moment under the diff.
export function CopiedNote(props: { text: string | null }) {
  return props.text ? (
    <p class="diff-copied" role="status">
      {props.text}
    </p>
  ) : null;
}

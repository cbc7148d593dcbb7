// Lines chosen in a diff from the keyboard: the diff holds a line cursor
// that the up and down keys move; the visual key fixes one end where the
// cursor stands, and the cursor is the other; the yank keys copy the lines
// between them as a piece of unified diff (each line with its "+", "-" or
// space), which reads the same wherever it is pasted.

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

// The keys that go to the previous and the next change of the diffs on
// screen (the changes pane, a checkpoint's diff, the history): each row
// where a run of added or removed lines begins carries `data-change-start`;
// a long diff that draws only what is in view lists the rows' places on
// itself instead (`data-changes`, `data-line-height`).

// The nearest ancestor that scrolls, or the page.
export function scrollerOf(el: HTMLElement): HTMLElement | null {
  for (let up = el.parentElement; up; up = up.parentElement) {
    const { overflowY } = getComputedStyle(up);
    if ((overflowY === "auto" || overflowY === "scroll") && up.scrollHeight > up.clientHeight) return up;
  }
  return null;
}

const shown = (el: HTMLElement) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";

interface Target {
  y: number; // its top on screen now
  ahead: number; // how far below the top of what it is read in
  go: () => void;
}

// Whether a diff was there to move through; `step` is +1 (the next change
// below the top of the view) or -1 (the one above it).
export function jumpToChange(step: 1 | -1): boolean {
  // A diff shown full width is the one read; else every diff on screen.
  const full = document.querySelector<HTMLElement>(".file-diff.full");
  const diffs = [...(full ?? document).querySelectorAll<HTMLElement>('[data-testid="diff"], [data-testid="semantic-diff"]')].filter(shown);
  if (diffs.length === 0) return false;
  const scroller = scrollerOf(diffs[0]);
  const top = scroller ? scroller.getBoundingClientRect().top : 0;
  const targets: Target[] = [];
  for (const diff of diffs) {
    if (diff.dataset.changes !== undefined) {
      // Its rows scroll inside it: they are read from its own top.
      const height = Number(diff.dataset.lineHeight) || 20;
      const own = diff.getBoundingClientRect().top;
      const line = Math.max(top, own);
      for (const row of diff.dataset.changes.split(",").filter(Boolean).map(Number)) {
        const y = own - diff.scrollTop + row * height;
        targets.push({
          y,
          ahead: y - line,
          go: () => {
            diff.scrollTop = row * height;
            diff.scrollIntoView({ block: "nearest" });
          },
        });
      }
      continue;
    }
    for (const row of diff.querySelectorAll<HTMLElement>("[data-change-start]")) {
      const y = row.getBoundingClientRect().top;
      targets.push({ y, ahead: y - top, go: () => row.scrollIntoView({ block: "start" }) });
    }
  }
  targets.sort((a, b) => a.y - b.y);
  // A row within a pixel or two of the top is the one read now.
  const next = step > 0 ? targets.find((t) => t.ahead > 2) : targets.filter((t) => t.ahead < -2).pop();
  next?.go();
  return true;
}

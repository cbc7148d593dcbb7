// The window of lines a long list of equal rows draws: only those near the
// part of its box in view, between two spacers that keep its height. The
// row height is measured from a drawn row (".diff-line") once there is one.
import type { RefObject } from "preact";
import { useEffect, useState } from "preact/hooks";

export type VirtualLines = {
  // The height the spacers are drawn with: one screenful before the first measure.
  rowHeight: number;
  first: number;
  last: number;
  onScroll: (e: Event) => void;
};

export function useVirtualLines(box: RefObject<HTMLElement | null>, count: number, virtual: boolean, spare: number): VirtualLines {
  const [lineHeight, setLineHeight] = useState(0);
  const [view, setView] = useState({ top: 0, height: 600 });
  useEffect(() => {
    const el = box.current;
    if (!virtual || !el) return;
    const measure = () => {
      const row = el.querySelector<HTMLElement>(".diff-line");
      if (row && row.offsetHeight) setLineHeight(row.offsetHeight);
      setView({ top: el.scrollTop, height: el.clientHeight });
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [virtual]);
  const h = lineHeight || 20;
  return {
    rowHeight: h,
    first: virtual ? Math.max(0, Math.floor(view.top / h) - spare) : 0,
    last: virtual ? Math.min(count, Math.ceil((view.top + view.height) / h) + spare) : count,
    onScroll: (e: Event) => {
      if (!virtual) return;
      const el = e.currentTarget as HTMLElement;
      setView({ top: el.scrollTop, height: el.clientHeight });
    },
  };
}

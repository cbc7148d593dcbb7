// A session's terminal history: the lines of its agent's terminal as one
// view rendered them (see feedsHistory), kept by the core beside the live
// output (and stored with each checkpoint). The view appends the lines that scrolled past the
// top of its screen since its last append, and shows the stored history when
// it opens on a terminal with no output of its own (after a restart, or on
// another device), above what runs now.
import type { IMarker, Terminal } from "@xterm/xterm";
import { call, isDesktop } from "./client";

export interface TerminalLine {
  ts: number; // milliseconds since the epoch, when the line was collected
  text: string;
}

// How long lines that scrolled past the screen wait to be sent with the
// ones after them; the rest go when the view closes.
export const historyBatchMs = 3000;

// Whether this page feeds the terminal histories. One page does, or every
// line would be stored once for each page that shows it: the desktop window,
// and a page of the web remote only where there is no desktop window, which
// is the headless program's own server (the only one without TLS: the
// desktop program's web remote always speaks it). Only one page of the web
// remote follows the workspace at a time; one taken over sends nothing more.
let feeder: Promise<boolean> | null = null;
export function feedsHistory(): Promise<boolean> {
  if (isDesktop()) return Promise.resolve(true);
  feeder ??= call<{ running: boolean; tls: boolean }>("get_web_remote_status").then(
    (status) => !status.tls,
    () => {
      // Asked again with the next append; until then nothing is sent twice.
      feeder = null;
      return false;
    },
  );
  return feeder;
}

// A stored line as it is written back: its own text only, no control
// character that could move the cursor or change the terminal's modes.
const shownText = (text: string) => text.replace(/[\x00-\x1f\x7f-\x9f]/g, "");

// The most lines of a stored history shown: what the terminal's scroll-back holds.
export const shownHistoryLines = 10000;

// Writes `lines` (the newest `shownHistoryLines` of them) into `term`, dimmed
// between two marks, so that what runs now follows them; `done` once they
// are in the terminal's buffer.
export function showStoredHistory(term: Terminal, lines: TerminalLine[], done: () => void) {
  const shown = lines.slice(-shownHistoryLines);
  const count = `${shown.length < lines.length ? `the last ${shown.length} of ` : ""}${lines.length} ${lines.length === 1 ? "line" : "lines"}`;
  const body = shown.map((l) => `\x1b[2m${shownText(l.text)}\x1b[0m\r\n`).join("");
  term.write(`\x1b[2m── Terminal history saved earlier (${count}) ──\x1b[0m\r\n` + body + "\x1b[2m── End of the saved history ──\x1b[0m\r\n", done);
}

// Feeds the history of the terminal `id` from `term`: the lines above its
// screen not sent yet, each wrapped line joined into one, with trailing white
// space removed and blank ones left out, all stamped with the time they were
// collected. At most one send every `historyBatchMs`, one at a time, in order.
// Nothing is sent before `resume` says where the lines not sent yet begin.
export class HistoryFeed {
  // The first row of the normal buffer not sent yet: a marker follows the
  // row as the buffer trims or reflows. It stands at the start of a line (no
  // wrapped row), which a reflow never removes. While a full-screen program
  // shows its own screen, markers go to that screen's buffer, so the row is
  // kept as a number (nothing moves in the normal buffer meanwhile).
  private next: IMarker | null = null;
  private nextRow = 0;
  private feeding = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private sending: Promise<unknown> = Promise.resolve();
  private readonly listeners;

  constructor(
    private readonly id: string,
    private readonly term: Terminal,
  ) {
    this.listeners = [
      term.onScroll(() => this.schedule()),
      term.buffer.onBufferChange(() => {
        if (!this.next && this.normalShown()) this.moveTo(this.nextRow);
      }),
    ];
  }

  // Starts (again) after what the buffer holds now, which was written from
  // stored output: up to the cursor's row with `atCursor`, else what is above
  // the screen (the screen's rows go once they scroll past it).
  resume(atCursor: boolean) {
    const buffer = this.term.buffer.normal;
    this.feeding = true;
    this.moveTo(atCursor && this.normalShown() ? buffer.baseY + buffer.cursorY : buffer.baseY);
  }

  // Sends what waits, then sends nothing until `resume`: the buffer is about
  // to be written again from stored output.
  hold() {
    this.flush();
    this.feeding = false;
  }

  // Sends what scrolled past the screen since the last send; on `closing`
  // the feed then ends.
  flush(closing = false) {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (this.feeding) {
      const lines = this.collect();
      if (lines.length) {
        const ts = Date.now();
        const sent = lines.map((text) => ({ ts, text }));
        // One append at a time: the core writes each as it comes.
        this.sending = this.sending
          .then(async () => {
            if (await feedsHistory()) await call("pty_append_history", { sessionId: this.id, lines: sent });
          })
          .catch(() => {});
      }
    }
    if (closing) {
      this.feeding = false;
      for (const l of this.listeners) l.dispose();
      this.next?.dispose();
      this.next = null;
    }
  }

  private normalShown() {
    return this.term.buffer.active === this.term.buffer.normal;
  }

  private schedule() {
    if (this.feeding && !this.timer) this.timer = setTimeout(() => this.flush(), historyBatchMs);
  }

  // The lines from the first row not sent to the last whole line above the
  // screen; the mark moves past them.
  private collect(): string[] {
    const buffer = this.term.buffer.normal;
    // A marker trimmed off the top took its rows along: the rest is from the top.
    const start = this.next ? Math.max(this.next.line, 0) : this.nextRow;
    let end = buffer.baseY;
    // A line that runs on into the screen goes whole, later.
    while (end > start && buffer.getLine(end)?.isWrapped) end--;
    const lines: string[] = [];
    let text: string | null = null;
    const keep = () => {
      const trimmed = text?.trimEnd();
      if (trimmed) lines.push(trimmed);
    };
    for (let y = start; y < end; y++) {
      const row = buffer.getLine(y);
      if (!row) break;
      if (!row.isWrapped || text === null) {
        keep();
        text = "";
      }
      text += row.translateToString(false);
    }
    keep();
    if (end > start) this.moveTo(end);
    return lines;
  }

  // Marks `row` of the normal buffer as the first not sent.
  private moveTo(row: number) {
    this.next?.dispose();
    this.next = null;
    this.nextRow = row;
    if (!this.normalShown()) return;
    const buffer = this.term.buffer.normal;
    this.next = this.term.registerMarker(row - (buffer.baseY + buffer.cursorY));
  }
}

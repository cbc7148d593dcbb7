// What the terminal views share about the input they send and the sizes they
// take from outside: the keys held back or kept for the browser, pastes, and
// the bounds of a terminal's size.
import type { Terminal } from "@xterm/xterm";
import { Button } from "./ui";

// A size from a host or a recording file is bounded: xterm keeps a buffer
// per row as wide as the terminal, so a huge one takes the page down.
export const maxCols = 1000;
export const maxRows = 500;

// `cols` × `rows` within the bounds, or null unless both are at least 1.
export function boundedSize(cols: unknown, rows: unknown): { cols: number; rows: number } | null {
  if (typeof cols !== "number" || typeof rows !== "number") return null;
  const c = Math.floor(cols);
  const r = Math.floor(rows);
  if (!(c >= 1 && r >= 1)) return null;
  return { cols: Math.min(c, maxCols), rows: Math.min(r, maxRows) };
}

// Whether this page warned about Ctrl+\ in the terminal already.
const quitWarnings = new Set<string>();
function quitWarningGiven(id: string): boolean {
  if (quitWarnings.has(id)) return true;
  try {
    return sessionStorage.getItem(`quaverlin.quit-warned.${id}`) === "1";
  } catch {
    return false;
  }
}
function markQuitWarningGiven(id: string) {
  quitWarnings.add(id);
  try {
    sessionStorage.setItem(`quaverlin.quit-warned.${id}`, "1");
  } catch {
    // Kept for this page only.
  }
}

// The key handler of an agent's terminal. Ctrl+V (and Ctrl+Shift+V) paste, as
// in the terminal emulators users know, rather than send ^V: the browser's
// paste then reaches the terminal. Ctrl+\ sends SIGQUIT, which ends the agent
// CLIs: while `guarded()`, the first press for `id` is held back and
// `onHeld` told, a second one goes through.
export function terminalKeys(id: string, guarded: () => boolean, onHeld: () => void) {
  return (e: KeyboardEvent): boolean => {
    if (e.ctrlKey && !e.altKey && !e.metaKey && e.code === "KeyV") return false;
    if (e.type === "keydown" && e.ctrlKey && !e.altKey && !e.metaKey && e.code === "Backslash" && guarded() && !quitWarningGiven(id)) {
      markQuitWarningGiven(id);
      onHeld();
      return false;
    }
    return true;
  };
}

export function QuitWarning(props: { whose: string; onDismiss: () => void }) {
  return (
    <div class="terminal-notice" role="status" data-testid="quit-warning">
      Ctrl+\ was not sent: it sends {props.whose} SIGQUIT, which ends it and its conversation. Press it again to send it anyway.{" "}
      <Button kind="ghost" onClick={props.onDismiss}>
        Dismiss
      </Button>
    </div>
  );
}

// Pasted text loses its control characters other than tab and line ends: an
// ESC in it could end a bracketed paste early (ESC[201~) and have the rest
// taken as typed, with its Enter.
export function pastedText(text: string): string {
  return text.replace(/[\x00-\x08\x0b\x0c\x0e-\x1f]/g, "");
}

// The image file a paste carries when it carries no text (a screenshot
// copied to the clipboard); null otherwise.
export function pastedImage(data: DataTransfer | null): File | null {
  if (!data || data.getData("text/plain")) return null;
  for (const file of Array.from(data.files)) if (file.type.startsWith("image/")) return file;
  for (const item of Array.from(data.items)) {
    if (item.kind === "file" && item.type.startsWith("image/")) return item.getAsFile();
  }
  return null;
}

// Takes over the browser's paste into `term` (inside `host`) to paste the
// cleaned text, or to hand an image without text to `onImage` where given;
// returns what stops it.
export function cleanPastes(host: HTMLElement, term: Terminal, onImage?: (image: File) => void): () => void {
  const onPaste = (e: ClipboardEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const image = onImage ? pastedImage(e.clipboardData) : null;
    if (image) return onImage!(image);
    const text = pastedText(e.clipboardData?.getData("text/plain") ?? "");
    if (text) term.paste(text);
  };
  host.addEventListener("paste", onPaste, true);
  return () => host.removeEventListener("paste", onPaste, true);
}

// Writes output that was shown before (a scroll-back, a host's held output)
// while `replaying` tells the view's input handler to drop what the terminal
// answers: the queries in it were answered when they first came.
export function replay(term: Terminal, bytes: Uint8Array, replaying: { count: number }) {
  replaying.count++;
  term.write(bytes, () => replaying.count--);
}

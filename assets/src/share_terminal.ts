// The host's side of a shared session's terminal. While the session is
// shared, its guests learn the terminal's size whenever it changes, and a
// guest who joins gets the size and a keyframe of the screen (drawn after
// the scroll-back the core sent it), so the guest sees what the host sees
// even when the scroll-back was written at another size.
import type { IBufferCell, Terminal } from "@xterm/xterm";
import { call, subscribe } from "./client";

const ESC = "\x1b[";

function colour(cell: IBufferCell, background: boolean): string | null {
  const palette = background ? cell.isBgPalette() : cell.isFgPalette();
  const rgb = background ? cell.isBgRGB() : cell.isFgRGB();
  const value = background ? cell.getBgColor() : cell.getFgColor();
  if (palette) {
    if (value < 8) return String((background ? 40 : 30) + value);
    if (value < 16) return String((background ? 100 : 90) + value - 8);
    return `${background ? 48 : 38};5;${value}`;
  }
  if (rgb) return `${background ? 48 : 38};2;${(value >> 16) & 255};${(value >> 8) & 255};${value & 255}`;
  return null;
}

// The SGR parameters that give a cell its look, from a reset.
function looksOf(cell: IBufferCell): string {
  const p = ["0"];
  if (cell.isBold()) p.push("1");
  if (cell.isDim()) p.push("2");
  if (cell.isItalic()) p.push("3");
  if (cell.isUnderline()) p.push("4");
  if (cell.isInverse()) p.push("7");
  if (cell.isInvisible()) p.push("8");
  if (cell.isStrikethrough()) p.push("9");
  const fg = colour(cell, false);
  const bg = colour(cell, true);
  if (fg) p.push(fg);
  if (bg) p.push(bg);
  return p.join(";");
}

// The visible screen as terminal output: cleared, each row written at its
// place with its colours and attributes, and the cursor put back.
export function serializeScreen(term: Terminal): string {
  const buffer = term.buffer.active;
  let out = `${ESC}0m${ESC}H${ESC}2J`;
  let cell: IBufferCell | undefined;
  for (let y = 0; y < term.rows; y++) {
    const line = buffer.getLine(buffer.baseY + y);
    if (!line) continue;
    // Trailing cells with nothing in them and no looks of their own stay out.
    let end = line.length;
    while (end > 0) {
      cell = line.getCell(end - 1, cell);
      if (!cell || cell.getChars() !== "" || looksOf(cell) !== "0") break;
      end--;
    }
    if (end === 0) continue;
    out += `${ESC}${y + 1};1H`;
    let looks = "0";
    for (let x = 0; x < end; x++) {
      cell = line.getCell(x, cell);
      if (!cell || cell.getWidth() === 0) continue;
      const next = looksOf(cell);
      if (next !== looks) {
        out += `${ESC}${next}m`;
        looks = next;
      }
      out += cell.getChars() || " ";
    }
    if (looks !== "0") out += `${ESC}0m`;
  }
  return out + `${ESC}${buffer.cursorY + 1};${buffer.cursorX + 1}H`;
}

// Follows the shares of `sessionId` for its terminal `term`; answers the
// function that stops it.
export function followShare(sessionId: string, term: Terminal): () => void {
  let shared = false;
  let disposed = false;
  const sendSize = () => call("send_terminal_size", { sessionId, cols: term.cols, rows: term.rows });
  // A share made before this view opened: its guests get the size too.
  call("list_shared_guests", { sessionId })
    .then(() => {
      if (disposed || shared) return;
      shared = true;
      return sendSize();
    })
    .catch(() => {});
  const resize = term.onResize(() => {
    if (shared) void sendSize().catch(() => {});
  });
  const unsubscribe = subscribe((event, payload) => {
    const p = payload as { sessionId?: string; guestId?: string } | null;
    if (p?.sessionId !== sessionId) return;
    if (event === "sharing:started") {
      shared = true;
      void sendSize().catch(() => {});
    } else if (event === "sharing:ended") {
      shared = false;
    } else if (event === "sharing:guest_joined" && typeof p.guestId === "string") {
      shared = true;
      const guestId = p.guestId;
      // The size first: the guest's view takes it before it draws the keyframe.
      void sendSize()
        .then(() => call("send_keyframe_to_guest", { sessionId, guestId, keyframe: serializeScreen(term) }))
        .catch(() => {});
    }
  }, ["sharing:started", "sharing:ended", "sharing:guest_joined"]);
  return () => {
    disposed = true;
    resize.dispose();
    unsubscribe();
  };
}

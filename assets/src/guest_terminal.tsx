// The terminal of a joined shared session: xterm.js fed first with the
// host's output the core held for it (the scroll-back that came with the
// join), then by the guest's "pty:data:<local id>" events, sized as the
// host's terminal is, drawn anew when the guest joined again after the relay
// let go ("sharing:rejoined": the host's scroll-back follows), and typing
// into the host's terminal only while the host allows it; typing that did
// not reach the host is said so above the terminal. Beside it, the session's
// state as the host sends it (guest_state.tsx).
import { Terminal } from "@xterm/xterm";
import { useEffect, useRef, useState } from "preact/hooks";
import { answerBytes, call, subscribe } from "./client";
import { GuestState } from "./guest_state";
import { messageOf } from "./store";
import { themeFromCss } from "./terminal";
import { boundedSize, cleanPastes, QuitWarning, replay, terminalKeys } from "./terminal_input";
import { ErrorLine } from "./ui";

// The host's terminal answers what its program asks of a terminal; were the
// guest's to answer too, a writable guest would type the answer into the
// host's program and a read-only one would be told it may not type. These
// queries are read and dropped, in the held output and the live one alike.
function answerNothing(term: Terminal) {
  // Status and cursor reports, device attributes, mode reports.
  const csi = [{ final: "n" }, { prefix: "?", final: "n" }, { final: "c" }, { prefix: ">", final: "c" }, { intermediates: "$", final: "p" }, { prefix: "?", intermediates: "$", final: "p" }];
  for (const id of csi) term.parser.registerCsiHandler(id, () => true);
  // Settings asked for by their names.
  term.parser.registerDcsHandler({ intermediates: "$", final: "q" }, () => true);
  // A colour is asked for with "?" in its place; one set goes through.
  for (const osc of [4, 10, 11, 12]) term.parser.registerOscHandler(osc, (data) => data.split(";").includes("?"));
}

// Reports the host's program asked its terminal for. Focus changes: the
// host's own terminal tells its focus, and a guest's would tell the program
// that the host's window came and went. Mouse events: a read-only guest's
// clicks are the guest's own, sent nowhere and no attempt to type.
const focusReports = /\x1b\[[IO]/g;
const onlyMouseReports = /^(?:\x1b\[<\d+;\d+;\d+[Mm]|\x1b\[M[\s\S]{3})+$/;

// Terminal bytes as the guest's events carry them: a list of byte values.
function bytesOf(payload: unknown): Uint8Array | null {
  if (Array.isArray(payload)) return Uint8Array.from(payload as number[]);
  const p = payload as { data?: string } | null;
  if (p && typeof p.data === "string") return Uint8Array.from(atob(p.data), (c) => c.charCodeAt(0));
  return null;
}

export function GuestTerminal(props: { localId: string; canWrite: boolean; onBlockedInput: () => void }) {
  const host = useRef<HTMLDivElement>(null);
  const writable = useRef(props.canWrite);
  writable.current = props.canWrite;
  const [quitWarned, setQuitWarned] = useState(false);
  // Why the last of the guest's typing did not reach the host; gone once
  // typing reaches it again.
  const [unsent, setUnsent] = useState<string | null>(null);
  useEffect(() => {
    setUnsent(null);
    if (!host.current) return;
    const term = new Terminal({ fontSize: 13, scrollback: 10000, cols: 80, rows: 24, theme: themeFromCss() });
    const id = props.localId;
    // A writable guest's Ctrl+\ would end the host's agent: held back once, as on the host.
    term.attachCustomKeyEventHandler(terminalKeys(id, () => writable.current, () => setQuitWarned(true)));
    answerNothing(term);
    term.open(host.current);
    const uncleanPastes = cleanPastes(host.current, term);
    // While the held output is written, what the terminal answers is dropped.
    const replaying = { count: 0 };
    const encoder = new TextEncoder();
    const show = (event: string, payload: unknown) => {
      if (event === `pty:data:${id}`) {
        const bytes = bytesOf(payload);
        if (bytes) term.write(bytes);
      } else if (event === `pty:exit:${id}`) {
        term.write("\r\n\x1b[2m[the host's process ended]\x1b[0m\r\n");
      } else if (event === "sharing:terminal_size") {
        const p = payload as { localId?: string; cols?: unknown; rows?: unknown };
        const size = p?.localId === id ? boundedSize(p.cols, p.rows) : null;
        if (size) term.resize(size.cols, size.rows);
      } else if (event === "sharing:rejoined") {
        const p = payload as { localId?: string } | null;
        if (p?.localId === id) term.reset();
      }
    };
    // Events that come before the held output is written wait behind it.
    let early: [string, unknown][] | null = [];
    let disposed = false;
    const unsubscribe = subscribe((event, payload) => {
      if (early) early.push([event, payload]);
      else show(event, payload);
    }, [`pty:data:${id}`, `pty:exit:${id}`, "sharing:terminal_size", "sharing:rejoined"]);
    call<unknown>("take_shared_terminal_output", { localId: id })
      .then((answer) => {
        const held = answerBytes(answer);
        if (!disposed && held?.length) replay(term, held, replaying);
      })
      .catch(() => {})
      .finally(() => {
        const waiting = early ?? [];
        early = null;
        if (!disposed) for (const [event, payload] of waiting) show(event, payload);
      });
    // One write at a time, in order, as the local terminal does. Text whose
    // write failed is not sent again: the guest sees that it did not go and
    // types it again if it still should.
    let pending = "";
    let writing = false;
    const flush = async () => {
      if (writing) return;
      writing = true;
      while (pending) {
        const text = pending;
        pending = "";
        try {
          await call("sharing_pty_write", { localId: id, data: Array.from(encoder.encode(text)), submitted: text.includes("\r") });
          if (!disposed) setUnsent(null);
        } catch (e) {
          if (!disposed) setUnsent(`What you typed did not reach the host: ${messageOf(e)}`);
        }
      }
      writing = false;
    };
    const input = term.onData((data) => {
      if (replaying.count) return;
      const text = data.replace(focusReports, "");
      if (!text) return;
      if (!writable.current) {
        if (!onlyMouseReports.test(text)) props.onBlockedInput();
        return;
      }
      pending += text;
      void flush();
    });
    return () => {
      disposed = true;
      input.dispose();
      unsubscribe();
      uncleanPastes();
      term.dispose();
    };
  }, [props.localId]);
  return (
    <>
      {quitWarned ? <QuitWarning whose="the host's agent" onDismiss={() => setQuitWarned(false)} /> : null}
      <ErrorLine message={unsent} />
      <div class="guest-body">
        <div class="terminal-host" ref={host} data-testid="guest-terminal" />
        <GuestState localId={props.localId} />
      </div>
    </>
  );
}

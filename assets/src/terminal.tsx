// The agent's terminal: xterm.js fed by the "pty:data:<id>" events, with the
// saved scroll-back first, keystrokes and resizes sent back to the session's
// pseudo-terminal. The agent is started when the session is opened and its
// terminal is not running.
//
// On both routes each piece of output carries the run and offset of its
// first byte, and the scroll-back answer the offset it ends at: the view
// writes each byte once (also after a reload or a reconnect), and a hole (the
// socket reconnected, or the page fell so far behind that the server let go
// of it) is repaired by asking for the part it misses, or, when the core no
// longer holds that part, by loading the whole scroll-back again.
//
// The session's own agent terminal also keeps the session's terminal history
// (see terminal_history.ts): what scrolls past the view is appended to it,
// and it is shown when the terminal opens with no output to show.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal, type FontWeight } from "@xterm/xterm";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { answerBytes, call, callWithFile, isDesktop, resyncedEvent, subscribe, type TerminalChunk } from "./client";
import { isUnavailable, messageOf, setState, type Session } from "./store";
import { Button, ErrorLine, Unavailable } from "./ui";
import { followShare, serializeScreen } from "./share_terminal";
import { shellTerminalId } from "./terminal_ids";
import type { GuestAgent } from "./guest_agents";
import { boundedSize, cleanPastes, QuitWarning, replay, terminalKeys } from "./terminal_input";
import { HistoryFeed, showStoredHistory, type TerminalLine } from "./terminal_history";

interface AgentConfig {
  id: string;
  name?: string;
  agent_type: string;
  executable_path: string;
  args?: string | string[] | null;
}

export interface TerminalLooks {
  fontFamily?: string;
  fontSize?: number;
  lineHeight?: number;
  fontWeight?: number;
}

// A "pty:data:" payload: a chunk with its offset, its bytes as they came
// over the websocket or in base64 from the desktop shell; a bare list of byte
// values is output without a place in a stream.
function chunkOf(payload: unknown): Uint8Array | TerminalChunk | null {
  if (Array.isArray(payload)) return Uint8Array.from(payload as number[]);
  if (!payload || typeof payload !== "object") return null;
  const chunk = payload as { run?: unknown; offset?: unknown; data?: unknown };
  if (typeof chunk.run !== "number" || typeof chunk.offset !== "number") return null;
  if (chunk.data instanceof Uint8Array) return chunk as TerminalChunk;
  if (typeof chunk.data === "string") return { run: chunk.run, offset: chunk.offset, data: base64Bytes(chunk.data) };
  return null;
}

interface ScrollbackAtOffset {
  run: number;
  offset: number;
  data: string; // base64
  start?: number | null; // set when `data` is the part asked for from there
}

// Where a view stands in a terminal's output stream.
export interface StreamPlace {
  run: number;
  offset: number;
}

function base64Bytes(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// Where the view stands in the terminal's output stream. Until the first
// scroll-back has been written, and while a hole is repaired, output is held
// back; chunks it already holds are dropped, and a chunk past its end asks
// for what lies between (from where the view stands).
export class OutputFollower {
  private run = 0;
  private end = 0;
  private syncing = true;
  private pending: (Uint8Array | TerminalChunk)[] = [];
  // Set when output may have been missed while a read was on its way.
  private behind = false;

  constructor(
    private write: (bytes: Uint8Array) => void,
    private resync: (from: StreamPlace) => void,
  ) {}

  receive(chunk: Uint8Array | TerminalChunk) {
    if (this.syncing) this.pending.push(chunk);
    else this.apply(chunk);
  }

  // The scroll-back has been written; what waited follows it.
  synced(snapshot: { run: number; offset: number }) {
    this.run = snapshot.run;
    this.end = snapshot.offset;
    if (this.behind) {
      this.behind = false;
      this.resync({ run: this.run, offset: this.end });
      return;
    }
    this.syncing = false;
    const waiting = this.pending.splice(0);
    for (let i = 0; i < waiting.length; i++) {
      this.apply(waiting[i]);
      if (this.syncing) {
        this.pending.push(...waiting.slice(i + 1));
        return;
      }
    }
  }

  private apply(chunk: Uint8Array | TerminalChunk) {
    if (chunk instanceof Uint8Array) {
      this.write(chunk);
      return;
    }
    if (chunk.run !== this.run) {
      // A new run of the terminal starts at its first byte; anything else is a hole.
      if (chunk.offset !== 0) return this.hole(chunk);
      this.run = chunk.run;
      this.end = 0;
    }
    if (chunk.offset > this.end) return this.hole(chunk);
    const skip = this.end - chunk.offset;
    if (skip >= chunk.data.byteLength) return;
    this.write(skip ? chunk.data.subarray(skip) : chunk.data);
    this.end = chunk.offset + chunk.data.byteLength;
  }

  private hole(chunk: TerminalChunk) {
    this.syncing = true;
    this.pending.push(chunk);
    this.resync({ run: this.run, offset: this.end });
  }

  // Output may have gone by unheard (the page connected again): what lies
  // after the view's place is asked for, as for a hole. While a read is on
  // its way, the repair follows it, from where that read leaves the view.
  catchUp() {
    if (this.syncing) {
      this.behind = true;
      return;
    }
    this.syncing = true;
    this.resync({ run: this.run, offset: this.end });
  }
}

function cssVar(name: string) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

export function themeFromCss() {
  return {
    background: cssVar("--term-bg"),
    foreground: cssVar("--term-fg"),
    cursor: cssVar("--accent"),
    selectionBackground: cssVar("--term-selection"),
    scrollbarSliderBackground: cssVar("--term-scrollbar"),
    scrollbarSliderHoverBackground: cssVar("--term-scrollbar-hover"),
    scrollbarSliderActiveBackground: cssVar("--term-scrollbar-hover"),
  };
}

function argsOf(config: AgentConfig): string[] {
  if (Array.isArray(config.args)) return config.args;
  if (typeof config.args === "string" && config.args) {
    try {
      const parsed = JSON.parse(config.args);
      if (Array.isArray(parsed)) return parsed.map(String);
    } catch {
      return [];
    }
  }
  return [];
}

const encoder = new TextEncoder();

// The largest image the core takes in a paste: the largest request the web
// remote takes, with room for its header.
const maxPastedImage = 15 * 1024 * 1024;

// The chosen font first, then monospace fonts every system has.
function fontStack(chosen: string | undefined) {
  const fallback = "ui-monospace, 'DejaVu Sans Mono', Menlo, Consolas, monospace";
  return chosen ? `"${chosen.replace(/["\\]/g, "")}", ${fallback}` : fallback;
}

// Keys a phone's keyboard lacks and the agents need; arrows follow the
// program's cursor-key mode, as a real keyboard's would.
const phoneKeys: { label: string; name: string; bytes: (appCursor: boolean) => string }[] = [
  { label: "Esc", name: "Escape", bytes: () => "\x1b" },
  { label: "Tab", name: "Tab", bytes: () => "\t" },
  { label: "←", name: "Left", bytes: (a) => (a ? "\x1bOD" : "\x1b[D") },
  { label: "↑", name: "Up", bytes: (a) => (a ? "\x1bOA" : "\x1b[A") },
  { label: "↓", name: "Down", bytes: (a) => (a ? "\x1bOB" : "\x1b[B") },
  { label: "→", name: "Right", bytes: (a) => (a ? "\x1bOC" : "\x1b[C") },
  { label: "Ctrl+C", name: "Control C", bytes: () => "\x03" },
];

// How often the session's own agent terminal, the one the core records, has
// a snapshot of its screen put on its tape: a player seeks from the last one
// before the moment it shows, and a piece of the tape played on its own
// starts from a screen.
const keyframeEvery = 20 * 60 * 1000;

// Whether a session's agent terminal is on screen, as its share is told
// (set_sharing_visibility): a writable guest's input reaches the agent only
// while the host sees it. One call at a time per session, the newest wish
// sent once the one on its way is answered: the core may take calls side by
// side, and an older one must not land last. `again` tells the share anew
// (a share started after the terminal last told it).
const shareShown = new Map<string, { wanted: boolean; sent: boolean | null; again: boolean }>();
function tellShareShown(sessionId: string, shown: boolean, again = false) {
  const known = shareShown.get(sessionId);
  if (known) {
    known.wanted = shown;
    known.again ||= again;
    return;
  }
  const state = { wanted: shown, sent: null as boolean | null, again: false };
  shareShown.set(sessionId, state);
  void (async () => {
    while (state.again || state.sent !== state.wanted) {
      state.again = false;
      const visible = state.wanted;
      // A session that is not shared answers so; nothing to tell it then.
      await call("set_sharing_visibility", { sessionId, visible }).catch(() => {});
      state.sent = visible;
    }
    shareShown.delete(sessionId);
  })();
}

// Where a session's terminals start: its worktree.
const cwdOf = (session: Session) => session.working_directory || session.worktree_path || "";

// The agent's terminal, with `shell` the session's own shell in its worktree
// (the user's login shell, started when first shown), or with `guest` one of
// the agents the session runs beside its own, under the guest's key and with
// the guest's configuration.
// The settings' weight of the terminal's font, as xterm takes it (100 to 900).
function fontWeightOf(weight: number | undefined): FontWeight {
  const w = Math.round((weight ?? 400) / 100) * 100;
  return w >= 100 && w <= 900 ? w : 400;
}

// The shell the settings name for the shell panel, when they name one.
async function preferredShell(): Promise<string | null> {
  const config = await call<Record<string, any>>("get_portable_config").catch(() => null);
  const shell = config?.appearance?.preferred_shell;
  return typeof shell === "string" && shell.trim() ? shell.trim() : null;
}

export function SessionTerminal(props: { session: Session; theme: string; looks: TerminalLooks; shell?: boolean; guest?: GuestAgent }) {
  const host = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const [error, setError] = useState<string | null>(null);
  // A refused image paste: the terminal itself is fine, so nothing offers to
  // start it again.
  const [pasteError, setPasteError] = useState<string | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [exited, setExited] = useState(false);
  const [quitWarned, setQuitWarned] = useState(false);
  const [generation, setGeneration] = useState(0);
  // Set by "Start it again": the ended terminal is let go of and a new one started.
  const restart = useRef(false);
  // The agent configuration picked after a failed start, for this start only.
  const chosenAgent = useRef<string | null>(null);
  // The agents a failed start could switch to.
  const [agents, setAgents] = useState<AgentConfig[]>([]);
  const [pick, setPick] = useState("");
  const shell = props.shell === true;
  const guest = shell ? undefined : props.guest;
  const id = shell ? shellTerminalId(props.session.id) : guest ? guest.pty_key : props.session.id;
  // What the terminal runs, in the words of its notices.
  const runs = shell ? "shell" : "agent";

  useEffect(() => {
    if (!host.current) return;
    const term = new Terminal({
      fontFamily: fontStack(props.looks.fontFamily),
      fontSize: props.looks.fontSize || 13,
      lineHeight: props.looks.lineHeight || 1.2,
      fontWeight: fontWeightOf(props.looks.fontWeight),
      scrollback: 10000,
      cursorBlink: true,
      allowProposedApi: false,
      theme: themeFromCss(),
    });
    // Ctrl+\ is held back once in the agent's terminal, not in the shell.
    term.attachCustomKeyEventHandler(terminalKeys(id, () => !shell, () => setQuitWarned(true)));
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(host.current);
    // An image pasted into an agent's terminal is handed to the agent as a
    // file (see pasteImage); a shell gets no such file.
    const uncleanPastes = cleanPastes(host.current, term, shell ? undefined : (image) => void pasteImage(image));
    termRef.current = term;
    fitRef.current = fit;
    try {
      fit.fit();
    } catch {
      // A hidden container has no size yet; the observer fits it later.
    }

    let disposed = false;
    let loaded = false;
    // While a scroll-back is written, what the terminal answers is dropped.
    const replaying = { count: 0 };
    // The session's own agent keeps a terminal history of what scrolls past
    // this view; its other terminals keep none.
    const history = !shell && !guest ? new HistoryFeed(id, term) : null;
    const leavePage = () => history?.flush(true);
    window.addEventListener("pagehide", leavePage);
    // The stored history, shown when the terminal has no output of its own
    // to show (the core started again, or the session came from another
    // device); nothing when there is none.
    const storedHistory = async () => {
      const lines = await call<TerminalLine[]>("pty_get_history", { sessionId: id }).catch(() => null);
      return Array.isArray(lines) ? lines : [];
    };
    // Loads the scroll-back and its offset, writes it in place of what the
    // view shows, then lets the waiting output follow. Asked `from` a place,
    // the answer may be just the part after it, written after what shows.
    const loadScrollback = async (from?: StreamPlace) => {
      const args = from ? { sessionId: id, run: from.run, since: from.offset } : { sessionId: id };
      const saved = await call<ScrollbackAtOffset>("pty_get_scrollback_at_offset", args).catch(() => null);
      if (disposed) return;
      const repaired = !!from && !!saved && saved.run === from.run && saved.start === from.offset;
      const first = !loaded;
      const stored = history && first && !saved?.data ? await storedHistory() : [];
      if (disposed) return;
      if (!first && !repaired) {
        history?.hold();
        term.reset();
      }
      loaded = true;
      if (stored.length) {
        // Everything shown is in the history already: what follows is new.
        showStoredHistory(term, stored, () => history?.resume(true));
      } else if (saved?.data) {
        replay(term, base64Bytes(saved.data), replaying);
      }
      // What the view was given again had its turn in the history when it
      // was first shown; the live output that follows is fed.
      if (history && !stored.length && (first || !repaired)) term.write("", () => history.resume(false));
      follower.synced({ run: saved?.run ?? 0, offset: saved?.offset ?? 0 });
    };
    // An ended program takes no more keys: the core refuses them.
    let ended = false;
    // Set once the program runs (or was found running) in this view.
    let running = false;
    const end = () => {
      if (ended) return;
      ended = true;
      setExited(true);
      term.write(`\r\n\x1b[2m[the ${runs}'s process ended]\x1b[0m\r\n`);
    };
    // A program that ended while the page was not connected told no one:
    // the core says whether it still runs.
    const checkEnded = async () => {
      if (!running || ended) return;
      const now = await call<string | null>("pty_get_state", { sessionId: id }).catch(() => undefined);
      if (disposed || ended || now === undefined) return;
      // None under this id: it ended and was let go of.
      if (now !== "exited" && now !== null) return;
      end();
      if (!shell && !guest) setState((s) => ({ agentStates: { ...s.agentStates, [id]: "exited" } }));
    };
    // The core may start the terminal's program again under the same id by
    // itself (a checkpoint restore asked for by the agent starts the agent
    // again in the restored worktree): once the core says a run of it goes
    // on, the view takes it back as running. Nothing is stopped or started
    // here. An end heard while the core was asked makes its answer stale.
    let ends = 0;
    let asking = false;
    const checkStartedAgain = async () => {
      if (!ended || asking || disposed) return;
      asking = true;
      const seen = ends;
      const now = await call<string | null>("pty_get_state", { sessionId: id }).catch(() => undefined);
      asking = false;
      if (disposed || !ended || seen !== ends) return;
      if (now === undefined || now === null || now === "exited") return;
      ended = false;
      running = true;
      setExited(false);
    };
    const follower = new OutputFollower(
      (bytes) => term.write(bytes),
      (from) => void loadScrollback(from),
    );
    const unsubscribe = subscribe((event, payload) => {
      if (event === `pty:data:${id}`) {
        const chunk = chunkOf(payload);
        if (chunk) follower.receive(chunk);
        // The program's end is told after its last output: output after it is a new run's.
        void checkStartedAgain();
      } else if (event === `pty:exit:${id}`) {
        ends++;
        end();
      } else if (event === "session:state_changed") {
        const told = payload as { sessionId?: unknown; state?: unknown } | null;
        if (told?.sessionId === id && told.state !== "exited") void checkStartedAgain();
      } else if (event === resyncedEvent) {
        // What the program wrote meanwhile follows what the view shows; its
        // end, or a new run after it, may have gone by unheard too.
        follower.catchUp();
        void (ended ? checkStartedAgain() : checkEnded());
      }
    }, [`pty:data:${id}`, `pty:exit:${id}`, "session:state_changed"]);

    // Keystrokes go out one write at a time, in order: the core may run
    // commands side by side, so writes sent together could reach the agent
    // reordered (on a busy machine "hello" arrived as "hlelo"). What is typed
    // while a write is on its way is sent with the next, up to a submitted line.
    // Keys typed before the program has started wait for it: the core
    // knows no terminal under this id until then and would refuse them.
    // The bytes travel as the request's binary frame over the web remote.
    const queue: { bytes: Uint8Array; submitted: boolean }[] = [];
    let started!: () => void;
    const ready = new Promise<void>((resolve) => (started = resolve));
    let writing = false;
    const flush = async () => {
      if (writing) return;
      writing = true;
      await ready;
      while (queue.length && !disposed) {
        const parts: Uint8Array[] = [];
        let size = 0;
        let submitted = false;
        while (queue.length && !submitted) {
          const next = queue.shift()!;
          parts.push(next.bytes);
          size += next.bytes.length;
          submitted = next.submitted;
        }
        const bytes = new Uint8Array(size);
        let at = 0;
        for (const part of parts) {
          bytes.set(part, at);
          at += part.length;
        }
        try {
          await callWithFile("pty_write", { sessionId: id, submitted }, bytes);
        } catch (e) {
          if (!isUnavailable(e) && !disposed) setError(messageOf(e));
        }
      }
      writing = false;
    };
    const send = (bytes: Uint8Array, submitted: boolean) => {
      if (ended) return;
      queue.push({ bytes, submitted });
      void flush();
    };
    // The core writes the image where the agent can read it (its sandbox
    // too) and answers the path, which is pasted as text would be, bracketed
    // when the agent asked for it. The bytes travel as the request's binary
    // frame over the web remote.
    const pasteImage = async (image: File) => {
      if (ended) return;
      setPasteError(null);
      if (image.size > maxPastedImage) {
        // Rounded up, so that an image just past the limit never reads as at it.
        const mib = Math.ceil((image.size / (1024 * 1024)) * 10) / 10;
        setPasteError(`The image is too large to paste: ${mib.toFixed(1)} MiB, at most ${maxPastedImage / (1024 * 1024)} MiB`);
        return;
      }
      try {
        const bytes = new Uint8Array(await image.arrayBuffer());
        await ready;
        const path = await callWithFile<string>("pty_paste_image", { sessionId: id, mimeType: image.type }, bytes);
        if (!disposed && !ended && path) term.paste(path);
      } catch (e) {
        if (!isUnavailable(e) && !disposed) setPasteError(messageOf(e));
      }
    };
    const inputSub = term.onData((data) => {
      if (!replaying.count) send(encoder.encode(data), data.includes("\r"));
    });
    const binarySub = term.onBinary((data) => send(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff), false));
    const selectionSub = term.onSelectionChange(() => {
      const text = term.getSelection();
      if (text && navigator.clipboard && window.isSecureContext) void navigator.clipboard.writeText(text).catch(() => {});
    });
    // The size the program was last given.
    let lastSize = "";
    // A terminal out of sight (behind a tab) has no size of its own: the
    // program keeps the one it has, since a resize makes a shell's line
    // editor or an agent redraw over what stands above the cursor.
    const sendSize = () => {
      const shown = host.current?.getClientRects().length ?? 0;
      if (!shown) return;
      const size = `${term.cols}x${term.rows}`;
      if (size === lastSize) return;
      lastSize = size;
      call("pty_resize", { sessionId: id, cols: term.cols, rows: term.rows }).catch(() => {});
    };
    const resizeSub = term.onResize(sendSize);
    const unfollowShare = followShare(id, term);
    // The session's own agent is the terminal its share's guests may write
    // to: only while it is on screen (not behind another tab, nor hidden
    // with the centre by the layout) in a window that is not hidden.
    const tellsShare = !shell && !guest && isDesktop();
    const tellShown = (again = false) => {
      if (!tellsShare) return;
      const shown = !disposed && document.visibilityState === "visible" && (host.current?.getClientRects().length ?? 0) > 0;
      tellShareShown(id, shown, again);
    };
    const pageShown = () => tellShown();
    document.addEventListener("visibilitychange", pageShown);
    const unsubscribeShare = tellsShare
      ? subscribe((event, payload) => {
          if (event === "sharing:started" && (payload as { sessionId?: string } | null)?.sessionId === id) tellShown(true);
        }, ["sharing:started"])
      : () => {};
    tellShown();
    const observer = new ResizeObserver(() => {
      try {
        fit.fit();
      } catch {
        // Not laid out yet.
      }
      // Shown again at the size it had, it tells none.
      sendSize();
      // Put behind a tab or shown again: its size went to nothing or back.
      tellShown();
    });
    observer.observe(host.current);
    const keyframes =
      !shell && !guest
        ? setInterval(() => {
            if (!running || ended || disposed) return;
            const screen = serializeScreen(term);
            // A recording that has no tape (yet) takes none: nothing to tell.
            if (screen) call("write_recording_keyframe", { sessionId: id, data: screen }).catch(() => {});
          }, keyframeEvery)
        : undefined;

    (async () => {
      setError(null);
      setExited(false);
      try {
        const state = await call<string | null>("pty_get_state", { sessionId: id }).catch((e) => {
          if (isUnavailable(e)) throw e;
          return null;
        });
        await loadScrollback();
        if (disposed) return;
        const again = restart.current;
        restart.current = false;
        if (state === "exited" && !again) {
          // The agent ended while no page watched: say so, and offer to start it again.
          setExited(true);
          if (!shell && !guest) setState((s) => ({ agentStates: { ...s.agentStates, [id]: "exited" } }));
        } else if (shell && (state == null || again)) {
          if (state != null) await call("pty_kill", { sessionId: id });
          const command = (await preferredShell()) ?? (await call<string>("get_login_shell"));
          const spawned = `${term.cols}x${term.rows}`;
          // As a shell, it is started with the start file that puts the git
          // shim first again after the user's own ~/.bashrc.
          await call("pty_spawn", { sessionId: id, command, args: [], cwd: cwdOf(props.session), cols: term.cols, rows: term.rows, agentType: "shell" });
          if (disposed) return;
          // A resize asked while it started found no terminal yet: the size now follows.
          lastSize = spawned;
          sendSize();
        } else if (state == null || again) {
          // An ended terminal stays registered until it is let go of; a new
          // one under the same id is refused before that.
          if (state != null) await call("pty_kill", { sessionId: id });
          const configs = await call<AgentConfig[]>("list_agent_configs");
          // A guest keeps the agent it was added with: its row holds that
          // agent's own session id, so no other agent takes its place.
          const config = guest
            ? configs.find((c) => c.id === guest.agent_config_id) ?? configs.find((c) => c.agent_type === guest.agent_type)
            : configs.find((c) => c.id === chosenAgent.current) ??
              configs.find((c) => c.id === props.session.agent_config_id) ??
              configs.find((c) => c.agent_type === props.session.agent_type);
          const others = guest ? [] : configs.filter((c) => c.id !== config?.id);
          setAgents(others);
          setPick(others[0]?.id ?? "");
          if (!config && guest) throw new Error("This agent's configuration is gone: close its tab and add another agent.");
          if (!config) throw new Error("The session's agent configuration is gone; pick an agent in Settings → Agents.");
          const cwd = cwdOf(props.session);
          const spawned = `${term.cols}x${term.rows}`;
          await call("pty_spawn", {
            sessionId: id,
            command: config.executable_path,
            args: argsOf(config),
            cwd,
            cols: term.cols,
            rows: term.rows,
            agentType: config.agent_type,
            worktreePath: props.session.working_directory ?? null,
          });
          if (disposed) return;
          lastSize = spawned;
          sendSize();
          if (!guest) setState((s) => ({ agentStates: { ...s.agentStates, [id]: "working" } }));
        } else {
          sendSize();
        }
        running = state !== "exited" || again;
        // A dialog opened while the terminal started keeps the keyboard.
        if (!document.querySelector('[role="dialog"]')) term.focus();
      } catch (e) {
        if (disposed) return;
        if (isUnavailable(e)) setUnavailable(true);
        else setError(messageOf(e));
      } finally {
        started();
      }
    })();

    return () => {
      disposed = true;
      clearInterval(keyframes);
      // What scrolled past since the last send goes before the terminal does.
      history?.flush(true);
      window.removeEventListener("pagehide", leavePage);
      unsubscribe();
      observer.disconnect();
      inputSub.dispose();
      binarySub.dispose();
      selectionSub.dispose();
      resizeSub.dispose();
      unfollowShare();
      document.removeEventListener("visibilitychange", pageShown);
      unsubscribeShare();
      tellShown();
      uncleanPastes();
      term.dispose();
      termRef.current = null;
    };
  }, [id, generation]);

  // Theme and font changes apply to the open terminal.
  useEffect(() => {
    const term = termRef.current;
    if (!term) return;
    term.options.theme = themeFromCss();
    if (props.looks.fontSize) term.options.fontSize = props.looks.fontSize;
    term.options.fontFamily = fontStack(props.looks.fontFamily);
    if (props.looks.lineHeight) term.options.lineHeight = props.looks.lineHeight;
    term.options.fontWeight = fontWeightOf(props.looks.fontWeight);
    try {
      fitRef.current?.fit();
    } catch {
      // Not laid out yet.
    }
  }, [props.theme, props.looks.fontSize, props.looks.fontFamily, props.looks.lineHeight, props.looks.fontWeight]);

  if (unavailable) return <Unavailable feature="The session's terminal" />;
  return (
    <div class="terminal-wrap">
      <ErrorLine message={pasteError} />
      <ErrorLine
        message={error}
        next={
          error && /is read-only/.test(error) ? undefined : shell || guest ? (
            <Button kind="ghost" onClick={() => setGeneration((g) => g + 1)}>
              Try again
            </Button>
          ) : <span class="row error-next">
            <Button kind="ghost" onClick={() => setGeneration((g) => g + 1)}>
              Try again
            </Button>
            {agents.length ? (
              <span class="row" data-testid="change-agent">
                <select aria-label="Another agent" value={pick} onChange={(e) => setPick((e.target as HTMLSelectElement).value)}>
                  {agents.map((a) => (
                    <option value={a.id}>
                      {a.name ?? a.agent_type} ({a.agent_type})
                    </option>
                  ))}
                </select>
                <Button
                  kind="ghost"
                  testid="start-other-agent"
                  onClick={() => {
                    chosenAgent.current = pick;
                    setGeneration((g) => g + 1);
                  }}
                >
                  Start this agent instead
                </Button>
              </span>
            ) : (
              <span class="muted small">Another agent can be added under Settings → Agents.</span>
            )}
          </span>
        }
      />
      {quitWarned ? (
        <QuitWarning whose="the agent" onDismiss={() => setQuitWarned(false)} />
      ) : null}
      {exited ? (
        <div class="terminal-notice">
          The {runs} has stopped.{" "}
          <Button
            kind="ghost"
            testid={shell ? "restart-shell" : guest ? "restart-guest-agent" : "restart-agent"}
            onClick={() => {
              restart.current = true;
              setGeneration((g) => g + 1);
            }}
          >
            Start it again
          </Button>
        </div>
      ) : null}
      <div class="terminal-host" ref={host} data-testid="terminal" />
      <div class="term-keys phone-only" role="toolbar" aria-label="Terminal keys">
        {phoneKeys.map((k) => (
          <button
            type="button"
            class="term-key"
            aria-label={k.name}
            // The terminal keeps the focus, so the phone's keyboard stays up.
            onPointerDown={(e) => e.preventDefault()}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => {
              const term = termRef.current;
              if (term) term.input(k.bytes(term.modes.applicationCursorKeysMode), true);
            }}
          >
            {k.label}
          </button>
        ))}
      </div>
    </div>
  );
}

interface CastEvent {
  t: number; // seconds from the start
  kind: string;
  data: string;
}

// An asciicast recording: a header line, then one [time, kind, data] per line.
// `started`: when the recording began (seconds since the epoch), when the header says.
export function parseCast(text: string): { width: number; height: number; events: CastEvent[]; started: number | null } {
  const lines = text.split("\n").filter((l) => l.trim());
  let width = 80;
  let height = 24;
  let started: number | null = null;
  const events: CastEvent[] = [];
  let start: number | null = null;
  lines.forEach((line, i) => {
    let value: unknown;
    try {
      value = JSON.parse(line);
    } catch {
      return;
    }
    if (i === 0 && value && typeof value === "object" && !Array.isArray(value)) {
      const header = value as { width?: unknown; height?: unknown; timestamp?: number };
      const size = boundedSize(header.width || width, header.height || height);
      if (size) ({ cols: width, rows: height } = size);
      if (typeof header.timestamp === "number") started = header.timestamp;
      return;
    }
    if (!Array.isArray(value) || value.length < 3 || typeof value[0] !== "number") return;
    // Times are relative in the format; absolute ones (seconds since the epoch) are made relative.
    if (start === null) {
      start = value[0] > 1e9 ? value[0] : 0;
      // Times are kept from the first event: it is the start that counts,
      // not the header's, which has whole seconds only.
      if (start > 0) started = start;
    }
    events.push({ t: value[0] - start, kind: String(value[1]), data: String(value[2]) });
  });
  return { width, height, events, started };
}

function textOf(payload: unknown): string {
  if (typeof payload === "string") return payload;
  const bytes = answerBytes(payload);
  return bytes ? new TextDecoder().decode(bytes) : "";
}

// An output event's bytes: the tape keeps them in base64 (so any byte
// survives JSON); older text events are taken as they are.
function outputBytes(data: string): Uint8Array | string {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(data) || data.length % 4 !== 0) return data;
  try {
    return Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
  } catch {
    return data;
  }
}

// A resize event: {"cols":C,"rows":R}, or the older "CxR"; null when it holds no size.
function resizeOf(data: string): { cols: number; rows: number } | null {
  try {
    const size = JSON.parse(data) as { cols?: number; rows?: number };
    if (size && typeof size === "object") return boundedSize(Number(size.cols), Number(size.rows));
  } catch {
    // Not JSON: the older form.
  }
  const [cols, rows] = data.split("x").map(Number);
  return boundedSize(cols, rows);
}

// The terminal size in force at the recording's event `index`: the header's,
// then that of each resize before it.
function sizeBefore(cast: ReturnType<typeof parseCast>, index: number): { cols: number; rows: number } {
  let size = { cols: cast.width, rows: cast.height };
  for (let i = 0; i < index; i++) if (cast.events[i].kind === "r") size = resizeOf(cast.events[i].data) ?? size;
  return size;
}

// Plays a session's recording into a terminal of its own, with a scrubber.
// The session's own recording, or the recording file at `file` on the
// desktop machine (read by the core, which takes only a regular file of a
// bounded size).
export function RecordingPlayer(props: { sessionId: string; file?: string; onContinueFrom?: (atMs: number) => void; continuing?: boolean }) {
  const host = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const [cast, setCast] = useState<ReturnType<typeof parseCast> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [time, setTime] = useState(0);
  const [playing, setPlaying] = useState(false);
  const shown = useRef({ index: 0 });
  // Played on, every event is written; a jump starts from a keyframe.
  const playingNow = useRef(false);
  playingNow.current = playing;

  const [checkpoints, setCheckpoints] = useState<{ id: string; title?: string; created_at: string }[]>([]);
  useEffect(() => {
    const data = props.file ? call<unknown>("import_recording", { filePath: props.file }) : call<unknown>("get_recording_data", { sessionId: props.sessionId });
    data
      .then((data) => {
        const parsed = parseCast(textOf(data));
        setCast(parsed);
        // The first frame shows before Play: the screen is at the first output.
        setTime(parsed.events.find((e) => e.kind === "o")?.t ?? 0);
      })
      .catch((e) => setError(messageOf(e)));
    // A file from elsewhere is no recording of this session's checkpoints.
    if (props.file) return;
    call<{ id: string; title?: string; created_at: string }[]>("list_session_checkpoints", { sessionId: props.sessionId })
      .then((list) => setCheckpoints(list ?? []))
      .catch(() => setCheckpoints([]));
  }, [props.sessionId, props.file]);

  useEffect(() => {
    if (!cast || !host.current) return;
    const term = new Terminal({ cols: cast.width, rows: cast.height, fontSize: 12, theme: themeFromCss(), disableStdin: true, scrollback: 5000 });
    term.open(host.current);
    termRef.current = term;
    shown.current.index = 0;
    return () => {
      term.dispose();
      termRef.current = null;
    };
  }, [cast]);

  // Output up to `time`: onward from what is shown, or from the start when
  // going back. A seek (going back, or a jump while paused) starts from the
  // last keyframe at or before `time` when there is one: the screen as it
  // was then, in the size it had.
  useEffect(() => {
    const term = termRef.current;
    if (!term || !cast) return;
    let i = shown.current.index;
    const back = i > 0 && cast.events[i - 1].t > time;
    let keyframe = -1;
    if (back || !playingNow.current) {
      for (let k = back ? 0 : i; k < cast.events.length && cast.events[k].t <= time; k++) {
        if (cast.events[k].kind === "k") keyframe = k;
      }
    }
    if (back || keyframe >= 0) {
      term.reset();
      const start = Math.max(keyframe, 0);
      const size = sizeBefore(cast, start);
      if (size.cols !== term.cols || size.rows !== term.rows) term.resize(size.cols, size.rows);
      if (keyframe >= 0) term.write(outputBytes(cast.events[keyframe].data));
      i = keyframe + 1;
    }
    for (; i < cast.events.length && cast.events[i].t <= time; i++) {
      const e = cast.events[i];
      if (e.kind === "o") term.write(outputBytes(e.data));
      else if (e.kind === "r") {
        const size = resizeOf(e.data);
        if (size) term.resize(size.cols, size.rows);
      }
    }
    shown.current.index = i;
  }, [time, cast]);

  const duration = cast?.events.at(-1)?.t ?? 0;
  // The session's checkpoints on the scrubber, where the recording has them.
  const marks = useMemo(() => {
    if (!cast || cast.started === null || duration <= 0) return [];
    return checkpoints
      .map((c) => ({ title: c.title, t: Date.parse(c.created_at) / 1000 - cast.started! }))
      .filter((m) => Number.isFinite(m.t) && m.t >= 0 && m.t <= duration);
  }, [cast, checkpoints, duration]);
  useEffect(() => {
    if (!playing) return;
    const started = performance.now() - time * 1000;
    const timer = setInterval(() => {
      const t = (performance.now() - started) / 1000;
      if (t >= duration) {
        setTime(duration);
        setPlaying(false);
      } else setTime(t);
    }, 50);
    return () => clearInterval(timer);
  }, [playing]);

  // A new session can go on from the work as the session's last checkpoint
  // before the position held it; only the session's own recording knows
  // when its moments were.
  const canContinue = props.onContinueFrom !== undefined && !props.file && cast?.started != null;
  const from = marks.filter((m) => m.t <= time + 1e-6).at(-1);

  if (error) return <ErrorLine message={error} />;
  if (!cast) return <div class="spinner" />;
  return (
    <div class="player" data-testid="recording-player">
      <div class="player-screen" ref={host} />
      <div class="row">
        <Button kind="primary" onClick={() => setPlaying((p) => !p)} disabled={duration === 0}>
          {playing ? "Pause" : time >= duration && duration > 0 ? "Replay" : "Play"}
        </Button>
        <span class="scrubber grow">
        <input
          type="range"
          min={0}
          max={duration}
          step={0.05}
          value={time}
          aria-label="Position in the recording"
          onInput={(e) => {
            setPlaying(false);
            // The slider moves in steps: its last step is the recording's end, not just short of it.
            const at = Number((e.target as HTMLInputElement).value);
            setTime(at >= duration - 0.05 ? duration : at);
          }}
        />
        {marks.map((m) => (
          <button
            class="scrub-mark"
            style={{ left: `${(m.t / duration) * 100}%` }}
            title={`Checkpoint: ${m.title || "untitled"}`}
            aria-label={`Go to the checkpoint ${m.title || "untitled"}`}
            data-testid="recording-checkpoint"
            onClick={() => {
              setPlaying(false);
              setTime(m.t);
            }}
          />
        ))}
        </span>
        <span class="mono small">
          {time.toFixed(1)} / {duration.toFixed(1)} s
        </span>
      </div>
      {canContinue ? (
        <div class="row" data-testid="continue-from-recording">
          <span class="muted small grow">
            {from ? `A new session from here starts from the checkpoint “${from.title || "untitled"}”.` : "A new session from here starts where this session began, before its first checkpoint."}
          </span>
          <Button onClick={() => props.onContinueFrom!(Math.round((cast.started! + time) * 1000))} disabled={props.continuing} testid="continue-from-here">
            {props.continuing ? "Starting…" : "New session from here"}
          </Button>
        </div>
      ) : null}
    </div>
  );
}

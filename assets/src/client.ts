// The one way views reach the core: `call(name, args)` runs a command of the
// table and `subscribe(handler)` hears every event. Two routes sit behind it,
// chosen once at start-up, and views never learn which one they use:
//   - the desktop window, whose shell puts `window.__QUAVERLIN__` into the
//     page ({ invoke(name, args) -> Promise, listen(event, handler) -> unlisten },
//     one listener per event name);
//   - the web remote's websocket at /ws, authenticated with the token the
//     server put into the page (`window.__WS_TOKEN__`).
// Arguments use camelCase keys; both routes accept them.
//
// Terminal output ("pty:data:<id>") reaches handlers with the run and offset
// of its first byte: on the desktop as {run, offset, data} with the bytes in
// base64, over the websocket as a `TerminalChunk` (see terminal.tsx).
// A command whose result is bytes (a recording) answers a Uint8Array over the
// websocket and an array of byte values on the desktop: `answerBytes` reads
// either.

export type EventHandler = (event: string, payload: unknown) => void;

// A piece of a terminal's output stream: `data` starts at byte `offset` of
// the terminal's run `run`.
export interface TerminalChunk {
  run: number;
  offset: number;
  data: Uint8Array;
}

// A local event, never sent by the core: this page may have missed events
// (a socket that connected again, or the core's "web_remote:events_missed"
// for a client too slow to follow). Views that follow their own events read
// what they show again on it.
export const resyncedEvent = "connection:resynced";

// Events the websocket sends only to a page that asked for them.
const watchedOnly = (name: string) => name.startsWith("recording:event:");

const textDecoder = new TextDecoder();

// A binary frame: a four-byte big-endian header length, the JSON header, then
// the bytes. Terminal output has the header {"event","run","offset"}; the
// answer to a command whose result is bytes, {"id","ok"}.
function binaryFrame(buffer: ArrayBuffer): { header: any; bytes: Uint8Array } | null {
  if (buffer.byteLength < 4) return null;
  const length = new DataView(buffer).getUint32(0);
  if (4 + length > buffer.byteLength) return null;
  try {
    const header = JSON.parse(textDecoder.decode(new Uint8Array(buffer, 4, length)));
    if (!header || typeof header !== "object") return null;
    return { header, bytes: new Uint8Array(buffer, 4 + length) };
  } catch {
    return null;
  }
}

// A command's result of bytes, whichever route answered it: a Uint8Array
// over the websocket, an array of byte values from the desktop's bridge.
// Null for anything else.
export function answerBytes(answer: unknown): Uint8Array | null {
  if (answer instanceof Uint8Array) return answer;
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  return null;
}
export type ConnectionState = "connecting" | "open" | "closed" | "displaced" | "refused";

interface DesktopBridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __QUAVERLIN__?: DesktopBridge;
    __WS_TOKEN__?: string;
  }
}

// The desktop shell's own view of the page: every event goes to each
// handler, as the web remote sends every event, so no view misses one it
// did not think to name.
interface DesktopView {
  listen(handler: (event: string, payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __QUAVERLIN_DESKTOP__?: DesktopView;
  }
}

// A failed command: `message` is the core's own text, shown as it is.
export class CommandError extends Error {
  constructor(readonly command: string, message: string) {
    super(message);
    this.name = "CommandError";
  }
}

// A command the core was sent but never answered, the connection lost
// before its answer came: it may have run, so nothing should send it again
// as though it had failed. Views that make or merge something show it and
// leave what happened to the lists read again on the reconnect.
export class OutcomeUnknown extends CommandError {
  constructor(command: string) {
    super(command, "The connection was lost before the answer came; it may have run.");
    this.name = "OutcomeUnknown";
  }
}

export const isOutcomeUnknown = (error: unknown): error is OutcomeUnknown => error instanceof OutcomeUnknown;

// What a call gets that could not be sent: the core never saw it.
const notSent = (command: string) => new CommandError(command, "The connection to the workspace was lost.");

const handlers = new Set<EventHandler>();
const stateHandlers = new Set<(s: ConnectionState) => void>();
let state: ConnectionState = "connecting";

function emit(event: string, payload: unknown) {
  for (const h of [...handlers]) {
    try {
      h(event, payload);
    } catch (e) {
      console.error("event handler failed", event, e);
    }
  }
  if (event === "web_remote:events_missed") emit(resyncedEvent, null);
}

function setState(next: ConnectionState) {
  state = next;
  for (const h of [...stateHandlers]) h(next);
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object") {
    const e = error as Record<string, unknown>;
    if (typeof e.message === "string") return e.message;
    if (typeof e.display === "string") return e.display;
    return JSON.stringify(error);
  }
  return String(error);
}

interface Route {
  // `file`, when given, is the command's "data" argument.
  call(name: string, args: Record<string, unknown>, file?: Uint8Array): Promise<unknown>;
  watch(names: string[]): void;
}

const textEncoder = new TextEncoder();

// A request that carries a file, in one binary frame: a four-byte big-endian
// header length, the JSON header {id, command, params}, then the file's bytes.
function requestFrame(header: unknown, file: Uint8Array): Uint8Array {
  const head = textEncoder.encode(JSON.stringify(header));
  const frame = new Uint8Array(4 + head.length + file.length);
  new DataView(frame.buffer).setUint32(0, head.length);
  frame.set(head, 4);
  frame.set(file, 4 + head.length);
  return frame;
}

// A file's bytes as base64 text, a third more than the bytes where an array
// of numbers would take four times as much text and a value per byte.
function base64Of(bytes: Uint8Array): string {
  let binary = "";
  for (let at = 0; at < bytes.length; at += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  }
  return btoa(binary);
}

class DesktopRoute implements Route {
  constructor(private bridge: DesktopBridge, view: DesktopView) {
    view.listen((event, payload) => emit(event, payload));
    setState("open");
  }
  // Every event arrives already.
  watch() {}
  async call(name: string, args: Record<string, unknown>, file?: Uint8Array) {
    try {
      // The window's bridge carries JSON only: a file goes as base64 text.
      return await this.bridge.invoke(name, file ? { ...args, data: base64Of(file) } : args);
    } catch (e) {
      throw new CommandError(name, errorText(e));
    }
  }
}

interface Pending {
  name: string;
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
}

// 128 random bits as hex: crypto.randomUUID needs a secure context, and the
// web remote may be served over plain HTTP on the local network.
function pageId() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

class WebSocketRoute implements Route {
  private ws?: WebSocket;
  private ready?: Promise<void>;
  private nextId = 1;
  private pending = new Map<number, Pending>();
  private retryMs = 500;
  // Names asked for with watch(), asked for again on each new socket.
  private watched = new Set<string>();
  // Sockets made so far: events sent before a later one opened were lost,
  // and so were the calls a socket that never opened turned away.
  private sockets = 0;
  // Drawn when the page loads: a socket this page opens again on its own
  // takes the workspace back only from this page's own earlier socket.
  private page = pageId();

  constructor(private token: string) {
    this.connect();
  }

  // `resume`: connecting again on its own, not at the user's word (a load,
  // "Take it back"): another client that signed in meanwhile keeps the
  // workspace, and this page is told it was displaced.
  private connect(resume = false) {
    // One socket per page: a socket left open would deliver every event (each
    // terminal byte) a second time.
    this.dropSocket();
    setState("connecting");
    const again = this.sockets++ > 0;
    const url = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws`;
    const ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    this.ws = ws;
    this.ready = new Promise<void>((resolve, reject) => {
      let authed = false;
      ws.onopen = () => ws.send(JSON.stringify({ type: "auth", token: this.token, page: this.page, resume }));
      ws.onmessage = (m) => {
        if (this.ws !== ws) return;
        if (m.data instanceof ArrayBuffer) {
          const frame = authed ? binaryFrame(m.data) : null;
          if (frame) this.onBinaryFrame(frame.header, frame.bytes);
          return;
        }
        let frame: any;
        try {
          frame = JSON.parse(String(m.data));
        } catch {
          return;
        }
        if (!authed) {
          if (frame?.type === "auth" && frame.status === "ok") {
            authed = true;
            this.retryMs = 500;
            if (this.watched.size) ws.send(JSON.stringify({ type: "watch", events: [...this.watched] }));
            setState("open");
            resolve();
            if (again) emit(resyncedEvent, null);
          } else if (frame?.type === "auth" && frame.status === "displaced") {
            setState("displaced");
            reject(new Error("Another client has taken over this workspace."));
          } else if (frame?.type === "auth") {
            // The token belongs to one run of the server: after a restart only a reload helps.
            setState("refused");
            reject(new Error("The web remote refused this page's token; reload the page."));
          }
          return;
        }
        this.onFrame(frame);
      };
      ws.onclose = (event) => {
        // A socket this page let go of has nothing more to say.
        if (this.ws !== ws) return;
        // 1008 (policy violation) is the server turning the token away.
        if (!authed && event.code === 1008) setState("refused");
        const wasDisplaced = state === "displaced" || state === "refused";
        this.cutOff();
        if (!authed) reject(new Error("Could not reach the workspace."));
        if (wasDisplaced) return;
        setState("closed");
        setTimeout(() => this.connect(true), this.retryMs);
        this.retryMs = Math.min(this.retryMs * 2, 10000);
      };
    });
    this.ready.catch(() => {});
  }

  private onBinaryFrame(header: any, bytes: Uint8Array) {
    if (typeof header.event === "string") {
      const chunk: TerminalChunk = { run: Number(header.run), offset: Number(header.offset), data: bytes };
      emit(header.event, chunk);
      return;
    }
    if (typeof header.id !== "number" || header.ok !== true) return;
    const p = this.pending.get(header.id);
    if (!p) return;
    this.pending.delete(header.id);
    p.resolve(bytes);
  }

  private onFrame(frame: any) {
    if (frame && typeof frame.event === "string") {
      if (frame.event === "web_remote:disconnected") {
        setState("displaced");
        // The page no longer follows the workspace: it keeps no socket open.
        this.dropSocket();
      }
      emit(frame.event, frame.payload);
      return;
    }
    if (frame && typeof frame.id === "number") {
      const p = this.pending.get(frame.id);
      if (!p) return;
      this.pending.delete(frame.id);
      if (frame.error !== undefined) p.reject(new CommandError(p.name, errorText(frame.error)));
      else p.resolve(frame.result ?? null);
    }
  }

  private dropSocket() {
    const old = this.ws;
    if (!old) return;
    this.ws = undefined;
    this.cutOff();
    old.onmessage = null;
    old.onclose = null;
    old.close();
  }

  // The calls waiting for an answer when their socket went: each was sent,
  // and the core runs what reached it to the end, answered or not.
  private cutOff() {
    const cut = [...this.pending.values()];
    this.pending.clear();
    for (const p of cut) p.reject(new OutcomeUnknown(p.name));
  }

  // The server sends every event but those sent only on request.
  watch(names: string[]) {
    const fresh = names.filter((n) => watchedOnly(n) && !this.watched.has(n));
    if (!fresh.length) return;
    for (const name of fresh) this.watched.add(name);
    if (state === "open" && this.ws?.readyState === WebSocket.OPEN) {
      this.ws.send(JSON.stringify({ type: "watch", events: fresh }));
    }
  }

  // After another client took over, this page connects again only when asked.
  reconnect() {
    if (state === "displaced") this.connect();
  }

  async call(name: string, args: Record<string, unknown>, file?: Uint8Array) {
    if (state === "displaced") throw new CommandError(name, "Another client has taken over this workspace.");
    if (state === "refused") throw new CommandError(name, "The workspace restarted since this page was loaded; reload the page.");
    await this.ready;
    // A socket that closed goes on taking frames and sends none: until the
    // next one opens, a call is refused as never sent.
    const ws = this.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN) throw notSent(name);
    const id = this.nextId++;
    return new Promise<unknown>((resolve, reject) => {
      this.pending.set(id, { name, resolve, reject });
      const request = { id, command: name, params: args };
      ws.send(file ? requestFrame(request, file) : JSON.stringify(request));
    });
  }
}

class NoRoute implements Route {
  constructor() {
    setState("closed");
  }
  watch() {}
  async call(name: string): Promise<unknown> {
    throw new CommandError(name, "This page is not connected to a Quaverlin workspace.");
  }
}

let route: Route | undefined;

function theRoute(): Route {
  if (!route) {
    if (window.__QUAVERLIN__ && window.__QUAVERLIN_DESKTOP__) {
      route = new DesktopRoute(window.__QUAVERLIN__, window.__QUAVERLIN_DESKTOP__);
    }
    else if (window.__WS_TOKEN__) route = new WebSocketRoute(window.__WS_TOKEN__);
    else route = new NoRoute();
  }
  return route;
}

export function call<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return theRoute().call(name, args) as Promise<T>;
}

// A command that takes a file's bytes as its "data" argument (an attachment).
export function callWithFile<T = unknown>(name: string, args: Record<string, unknown>, file: Uint8Array): Promise<T> {
  return theRoute().call(name, args, file) as Promise<T>;
}

// Hears every event this page receives; `names` are events beyond the
// common ones that the handler needs (such as one terminal's output).
export function subscribe(handler: EventHandler, names: string[] = []): () => void {
  theRoute().watch(names);
  handlers.add(handler);
  return () => handlers.delete(handler);
}

export function onConnectionState(handler: (s: ConnectionState) => void): () => void {
  theRoute();
  stateHandlers.add(handler);
  handler(state);
  return () => stateHandlers.delete(handler);
}

export function reconnect() {
  const r = theRoute();
  if (r instanceof WebSocketRoute) r.reconnect();
}

export const isDesktop = () => !!window.__QUAVERLIN__;

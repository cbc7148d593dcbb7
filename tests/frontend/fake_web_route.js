// The web remote's route for the desktop-route stand-in (fake_core.js), put
// into the page before it: the page gets a websocket token and no shell
// bridge, so it speaks over its websocket, which this file answers in the
// page from fake_core.js's commands as the core's web remote answers them:
// the names the web remote refuses with "Not available in web remote mode",
// the shell's own "plugin:" commands with "Unknown command: <name>", a result
// of bytes in one binary frame, and every event the stand-in sends as an event
// frame. Each command the page sends is in `window.__fakeWebRoute.calls`.
// The connection as a test breaks it: `drop()` closes the open socket from
// the server's side; while `away` is set a new socket waits unopened in
// `waiting` until `back()`; a command named in `cutOff` runs, then its
// socket closes before the answer; one named in `hold` keeps its answer in
// `held` until `release(i)`.
(() => {
  // fake_core.js fixes the bridge onto the window; taken here, the page never sees it.
  const bridge = {};
  const define = Object.defineProperty;
  Object.defineProperty = function (target, name, descriptor) {
    if (target !== window || (name !== "__QUAVERLIN__" && name !== "__QUAVERLIN_DESKTOP__")) {
      return define.call(Object, target, name, descriptor);
    }
    bridge[name] = descriptor.value;
    if (bridge.__QUAVERLIN__ && bridge.__QUAVERLIN_DESKTOP__) Object.defineProperty = define;
    return target;
  };
  window.__WS_TOKEN__ = "fake-token";
  // Those of the core's list (web_remote_refused_names) a view of these tests may call.
  const refused = new Set([
    "update_portable_config",
    "open_terminal",
    "open_editor",
    "set_ui_zoom",
    "start_web_remote",
    "stop_web_remote",
    "launch_session_base_update_merge_tool",
    "launch_checkpoint_merge_tool",
  ]);
  // Those whose result is bytes: the stand-in answers the array of their values.
  const bytesAnswered = new Set(["get_recording_data", "pty_get_scrollback"]);
  const route = { calls: [], away: false, waiting: [], open: new Set(), cutOff: new Set(), hold: new Set(), held: [] };
  route.drop = () => [...route.open].forEach((socket) => socket.serverClose());
  route.back = () => {
    route.away = false;
    route.waiting.splice(0).forEach((socket) => socket.opened());
  };
  route.release = (i = 0) => route.held.splice(i, 1)[0].answer();
  window.__fakeWebRoute = route;

  class FakeSocket {
    static CONNECTING = 0;
    static OPEN = 1;
    static CLOSING = 2;
    static CLOSED = 3;
    constructor(url) {
      this.url = url;
      this.readyState = FakeSocket.CONNECTING;
      this.binaryType = "blob";
      if (route.away) route.waiting.push(this);
      else setTimeout(() => this.opened(), 0);
    }
    opened() {
      if (this.readyState !== FakeSocket.CONNECTING) return;
      this.readyState = FakeSocket.OPEN;
      route.open.add(this);
      this.onopen?.({});
    }
    // The server ends the connection: nothing more goes either way.
    serverClose() {
      if (this.readyState === FakeSocket.CLOSED) return;
      this.close();
      setTimeout(() => this.onclose?.({ code: 1006 }), 0);
    }
    frame(data) {
      setTimeout(() => this.readyState === FakeSocket.OPEN && this.onmessage?.({ data: JSON.stringify(data) }), 0);
    }
    // A four-byte big-endian header length, the JSON header, then the bytes.
    binaryFrame(header, bytes) {
      const head = new TextEncoder().encode(JSON.stringify(header));
      const data = new Uint8Array(4 + head.length + bytes.length);
      new DataView(data.buffer).setUint32(0, head.length);
      data.set(head, 4);
      data.set(bytes, 4 + head.length);
      setTimeout(() => this.readyState === FakeSocket.OPEN && this.onmessage?.({ data: data.buffer }), 0);
    }
    send(text) {
      if (typeof text !== "string") return;
      const message = JSON.parse(text);
      if (message.type === "auth") {
        this.frame({ type: "auth", status: message.token === window.__WS_TOKEN__ ? "ok" : "failed" });
        this.unlisten = bridge.__QUAVERLIN_DESKTOP__.listen((event, payload) => this.frame({ event, payload }));
        return;
      }
      if (message.type === "watch") return;
      const { id, command, params } = message;
      route.calls.push(command);
      if (refused.has(command)) return this.frame({ id, error: "Not available in web remote mode" });
      if (command.startsWith("plugin:")) return this.frame({ id, error: `Unknown command: ${command}` });
      const answered = bridge.__QUAVERLIN__.invoke(command, params ?? {});
      if (route.cutOff.has(command)) {
        answered.catch(() => {});
        return this.serverClose();
      }
      const answer = () =>
        answered.then(
          (result) =>
            bytesAnswered.has(command) && Array.isArray(result)
              ? this.binaryFrame({ id, ok: true }, Uint8Array.from(result))
              : this.frame({ id, result: result ?? null }),
          (error) => this.frame({ id, error }),
        );
      if (route.hold.has(command)) route.held.push({ command, answer });
      else answer();
    }
    close() {
      this.readyState = FakeSocket.CLOSED;
      route.open.delete(this);
      this.unlisten?.();
    }
  }
  window.WebSocket = FakeSocket;
})();

'use strict';
// A websocket client of the web remote for the tests. It runs a scenario of
// steps given as JSON (a file named by the second argument) against the URL
// given first, and prints one JSON array: the result of each step in order.
//
// Steps (`conn` names a connection):
//   {"op":"open","conn":"a","token":"..."}        connect, send the token frame; result: the first frame
//   {"op":"open_raw","conn":"a","headers":{}}    connect only; result: {"open":true} or {"status":N}
//   {"op":"send","conn":"a","text":"..."}         send a text frame
//   {"op":"send_binary","conn":"a","text":"..."} send a binary frame
//   {"op":"request","conn":"a","command":"c","params":{}}  result: the reply with the request's id
//                                                 ("brief":true puts {"chars":N} for texts over 1 KiB)
//   {"op":"request_file","conn":"a","command":"c","params":{},"file":"/path"}  sends the request with the
//                                                 file's bytes in one binary frame, as the front end does (a
//                                                 four-byte big-endian header length, the JSON request, the
//                                                 bytes); result: the reply with the request's id
//   {"op":"await_event","conn":"a","event":"e"}  result: the next event frame of that name
//   {"op":"await_reply","conn":"a","id":0}       result: the next reply with that id
//   {"op":"await_close","conn":"a"}              result: {"code":N}
//   {"op":"drain_events","conn":"a","until":"e"} result: every event frame queued up to and
//                                                 including the first one named e, in order
//   {"op":"await_text","conn":"a","event":"e","text":"t"}  takes the frames of event e (payloads
//                                                 of byte values, such as terminal output) until
//                                                 their bytes decoded as UTF-8 contain t;
//                                                 result: {"text": the decoded bytes taken}
//   {"op":"read_output","conn":"a","terminal":"t"}  reads terminal t's output stream until its
//                                                 "pty:exit:t" event; result: {"bytes":N,"sha256":hex,
//                                                 "holes":N,"repeated":N,"exit":payload}, where holes and
//                                                 repeated count frames whose offset jumped past or
//                                                 fell behind the bytes taken so far
//   {"op":"pause","conn":"a","ms":N}              stops reading the socket for N ms
//   {"op":"pause","conn":"a","until_file":"/path"} stops reading the socket until the file exists
//                                                 (at most the step's time limit; result then
//                                                 {"timeout":true})
//   {"op":"close","conn":"a"}
// Terminal output comes in binary frames (a four-byte big-endian header
// length, the JSON header {"event","run","offset"}, the bytes); they are
// queued as {"event","run","offset","payload":[byte values],"binary":true},
// the payload made only when a step looks at it. A command whose result is
// bytes is answered the same way, with the header {"id","ok"}: the reply is
// queued as {"id","ok","binary":true,"result":[byte values]}.
// A step that does not complete within 5 seconds gives {"timeout":true}; its
// "timeout_ms" or the environment variable QUAVERLIN_TEST_STEP_TIMEOUT_MS
// sets another limit (the sanitizer builds, several times slower, take a
// longer one).

const crypto = require('crypto');
const fs = require('fs');
const WebSocket = require('ws');

const url = process.argv[2];
const steps = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const STEP_TIMEOUT_MS = Number(process.env.QUAVERLIN_TEST_STEP_TIMEOUT_MS) || 5000;

const connections = new Map();
let nextId = 1;

function connection(name) {
  const c = connections.get(name);
  if (!c) throw new Error(`no connection ${name}`);
  return c;
}

// Frames arrive into a queue; waiters take the first frame they accept.
function binaryFrame(data) {
  if (data.length < 4) return null;
  const length = data.readUInt32BE(0);
  if (4 + length > data.length) return null;
  try {
    const header = JSON.parse(data.subarray(4, 4 + length).toString('utf8'));
    const bytes = data.subarray(4 + length);
    let frame;
    let values;
    if (typeof header.event === 'string') {
      frame = { event: header.event, run: header.run, offset: header.offset, binary: true, bytes };
      values = 'payload';
    } else if (typeof header.id === 'number') {
      frame = { ...header, binary: true };
      values = 'result';
    } else {
      return null;
    }
    // The byte values only for a step that reads them (an array per byte is costly).
    Object.defineProperty(frame, values, { get: () => Array.from(bytes), enumerable: true });
    Object.defineProperty(frame, 'bytes', { value: bytes, enumerable: false });
    return frame;
  } catch (e) {
    return null;
  }
}

function track(ws) {
  const c = { ws, frames: [], waiters: [], closeCode: null, closeWaiters: [], sink: null };
  ws.on('message', (data, isBinary) => {
    let frame = isBinary ? binaryFrame(data) : null;
    if (!frame) {
      try {
        frame = JSON.parse(data.toString());
      } catch (e) {
        frame = { unparsed: data.toString(), binary: isBinary };
      }
    }
    if (c.sink && c.sink(frame)) return;
    c.frames.push(frame);
    deliver(c);
  });
  ws.on('close', (code) => {
    c.closeCode = code;
    if (c.sink) c.sink({ closed: code });
    c.closeWaiters.splice(0).forEach((w) => w({ code }));
    c.waiters.splice(0).forEach((w) => w.resolve({ closed: code }));
  });
  ws.on('error', () => {});
  return c;
}

function deliver(c) {
  for (let i = 0; i < c.waiters.length; i++) {
    const w = c.waiters[i];
    const index = c.frames.findIndex(w.accept);
    if (index >= 0) {
      const [frame] = c.frames.splice(index, 1);
      c.waiters.splice(i, 1);
      w.resolve(frame);
      i--;
    }
  }
}

function awaitFrame(c, accept) {
  return new Promise((resolve) => {
    if (c.closeCode !== null && !c.frames.some(accept)) return resolve({ closed: c.closeCode });
    c.waiters.push({ accept, resolve });
    deliver(c);
  });
}

// Resolves once a frame that `accept` takes is queued, leaving it there.
function awaitPresence(c, accept) {
  return new Promise((resolve) => {
    const poll = () => {
      if (c.frames.some(accept) || c.closeCode !== null) return resolve();
      setTimeout(poll, 10);
    };
    poll();
  });
}

function withTimeout(promise, ms) {
  return Promise.race([promise, new Promise((r) => setTimeout(() => r({ timeout: true }), ms || STEP_TIMEOUT_MS))]);
}

// Takes terminal t's frames as they come, checking that each follows the last.
function readOutput(c, terminal) {
  return new Promise((resolve) => {
    const hash = crypto.createHash('sha256');
    const result = { bytes: 0, holes: 0, repeated: 0 };
    let end = null;
    let done = false;
    const take = (frame) => {
      if (done) return false;
      if (frame.event === `pty:data:${terminal}` && frame.binary) {
        if (end === null) end = frame.offset;
        const skip = end - frame.offset;
        if (skip < 0) result.holes++;
        if (skip > 0) result.repeated++;
        const fresh = skip > 0 ? frame.bytes.subarray(Math.min(skip, frame.bytes.length)) : frame.bytes;
        hash.update(fresh);
        result.bytes += fresh.length;
        end = Math.max(end, frame.offset + frame.bytes.length);
        return true;
      }
      if (frame.event === `pty:exit:${terminal}` || frame.closed !== undefined) {
        c.sink = null;
        done = true;
        resolve({ ...result, sha256: hash.digest('hex'), exit: frame.payload, closed: frame.closed });
        return true;
      }
      return false;
    };
    c.frames = c.frames.filter((f) => !take(f));
    if (done) return;
    if (c.closeCode !== null) take({ closed: c.closeCode });
    else c.sink = take;
  });
}

function openSocket(headers) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, { headers: headers || {} });
    const c = track(ws);
    ws.on('open', () => resolve({ c, result: { open: true } }));
    ws.on('unexpected-response', (req, res) => resolve({ c: null, result: { status: res.statusCode } }));
    ws.on('error', (e) => resolve({ c: null, result: { error: String(e.message) } }));
  });
}

async function run(step) {
  switch (step.op) {
    case 'open_raw':
    case 'open': {
      const { c, result } = await openSocket(step.headers);
      if (!c) return result;
      connections.set(step.conn, c);
      if (step.op === 'open_raw') return result;
      const auth = { type: 'auth', token: step.token };
      if (step.page !== undefined) auth.page = step.page;
      if (step.resume !== undefined) auth.resume = step.resume;
      c.ws.send(JSON.stringify(auth));
      return awaitFrame(c, (f) => f.type === 'auth');
    }
    case 'send':
      connection(step.conn).ws.send(step.text);
      return { sent: true };
    case 'send_binary':
      connection(step.conn).ws.send(Buffer.from(step.text));
      return { sent: true };
    case 'request': {
      const c = connection(step.conn);
      const id = nextId++;
      c.ws.send(JSON.stringify({ id, command: step.command, params: step.params === undefined ? {} : step.params }));
      const reply = await awaitFrame(c, (f) => f.id === id);
      if (!step.brief) return reply;
      return JSON.parse(JSON.stringify(reply, (k, v) => (typeof v === 'string' && v.length > 1024 ? { chars: v.length } : v)));
    }
    case 'request_file': {
      const c = connection(step.conn);
      const id = nextId++;
      const header = Buffer.from(JSON.stringify({ id, command: step.command, params: step.params || {} }));
      const length = Buffer.alloc(4);
      length.writeUInt32BE(header.length);
      c.ws.send(Buffer.concat([length, header, fs.readFileSync(step.file)]), { binary: true });
      return awaitFrame(c, (f) => f.id === id);
    }
    case 'await_event':
      return awaitFrame(connection(step.conn), (f) => f.event === step.event);
    case 'await_reply':
      return awaitFrame(connection(step.conn), (f) => f.id === step.id);
    case 'await_close': {
      const c = connection(step.conn);
      if (c.closeCode !== null) return { code: c.closeCode };
      return new Promise((resolve) => c.closeWaiters.push(resolve));
    }
    case 'drain_events': {
      const c = connection(step.conn);
      await awaitPresence(c, (f) => f.event === step.until);
      const end = c.frames.findIndex((f) => f.event === step.until);
      if (end < 0) return { timeout: true };
      const taken = [];
      for (let i = 0; i <= end; i++) if (c.frames[i].event !== undefined) taken.push(c.frames[i]);
      c.frames = c.frames.filter((f, i) => i > end || f.event === undefined);
      return taken;
    }
    case 'await_text': {
      const c = connection(step.conn);
      const bytes = [];
      for (;;) {
        const text = Buffer.from(bytes).toString('utf8');
        if (text.includes(step.text)) return { text };
        const frame = await awaitFrame(c, (f) => f.event === step.event);
        if (frame.closed !== undefined) return { closed: frame.closed, text };
        if (frame.bytes) bytes.push(...frame.bytes);
        else if (Array.isArray(frame.payload)) bytes.push(...frame.payload);
      }
    }
    case 'read_output':
      return readOutput(connection(step.conn), step.terminal);
    case 'pause': {
      const c = connection(step.conn);
      c.ws._socket.pause();
      if (step.until_file === undefined) {
        await new Promise((r) => setTimeout(r, step.ms));
        c.ws._socket.resume();
        return { paused: step.ms };
      }
      const until = Date.now() + (step.timeout_ms || STEP_TIMEOUT_MS) - 100;
      while (!fs.existsSync(step.until_file) && Date.now() < until) {
        await new Promise((r) => setTimeout(r, 10));
      }
      c.ws._socket.resume();
      return fs.existsSync(step.until_file) ? { paused: true } : { timeout: true };
    }
    case 'close':
      connection(step.conn).ws.close();
      return { closing: true };
    default:
      throw new Error(`unknown step ${step.op}`);
  }
}

(async () => {
  const results = [];
  for (const step of steps) results.push(await withTimeout(run(step), step.timeout_ms));
  process.stdout.write(JSON.stringify(results) + '\n');
  for (const c of connections.values()) c.ws.terminate();
  process.exit(0);
})();

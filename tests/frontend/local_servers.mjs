// What the browser tests' local servers share: a free port on 127.0.0.1, a
// certificate that is its own authority for a stand-in's host, and the wait
// for the program's web remote to answer.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A certificate for `host` (an address or a name) that is its own
// authority; its key and certificate go to "<prefix>-key.pem" and
// "<prefix>-cert.pem" in `folder` (the program trusts the latter through
// SSL_CERT_FILE).
export function makeCertificate(folder, prefix, host) {
  const key = path.join(folder, `${prefix}-key.pem`);
  const cert = path.join(folder, `${prefix}-cert.pem`);
  const altName = net.isIP(host) ? `IP:${host}` : `DNS:${host}`;
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
    "-subj", `/CN=${host}`, "-addext", `subjectAltName=${altName}`,
    "-addext", "basicConstraints=critical,CA:TRUE", "-keyout", key, "-out", cert,
  ], { stdio: "ignore" });
  return { key: readFileSync(key), cert: readFileSync(cert), certFile: cert };
}

// Waits up to `ms` for the web remote at `url` to answer `user` and
// `password` with 200, and gives the page it answered. `failed`, when given,
// is asked between tries and ends the wait with its reason.
export async function waitForServer(url, ms, user, password, failed = () => null) {
  const deadline = Date.now() + ms;
  const auth = "Basic " + Buffer.from(`${user}:${password}`).toString("base64");
  while (Date.now() < deadline) {
    const reason = failed();
    if (reason) throw new Error(reason);
    try {
      const r = await fetch(url, { headers: { authorization: auth } });
      if (r.status === 200) return await r.text();
    } catch {
      // Not listening yet.
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`the web remote did not answer at ${url}`);
}

// Starts the program with its web remote on a port found free here: `start`
// (port) spawns it and gives `{ child, log }`. A free port can be taken by
// another process before the program binds it (outgoing connections draw
// from the same range), so a start whose bind failed goes again on another
// port. Gives what `start` gave, with `port`, `base` and the first page.
export async function startOnFreePort(start, user, password, attempts = 5) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const started = await start(port);
    const base = `http://127.0.0.1:${port}/`;
    const taken = `Failed to bind web remote server to port ${port}`;
    try {
      const html = await waitForServer(base, 15000, user, password, () => (started.log().includes(taken) ? taken : null));
      return Object.assign(started, { port, base, html });
    } catch (e) {
      if (!started.log().includes(taken) || attempt >= attempts) throw e;
      started.child.kill("SIGKILL");
      if (started.child.exitCode === null && started.child.signalCode === null) await new Promise((r) => started.child.once("exit", r));
    }
  }
}

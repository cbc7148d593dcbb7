// A git origin over smart HTTP on 127.0.0.1: every request goes to
// `git http-backend` as a CGI program, for the bare repositories of one folder.
// Also the repository it serves, made from a few files in one commit.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";

// Runs git in `cwd` and gives what it printed.
export function git(cwd, ...a) {
  return execFileSync("git", a, { cwd, stdio: ["ignore", "pipe", "ignore"] }).toString();
}

// A bare repository at `repoPath` (its parts, e.g. ["team", "demo.git"])
// under "<root>/origin", whose branch main holds `files` (name to text) in one
// commit made in "<root>/seed". Gives the origin folder, for startGitOrigin.
export function makeOrigin(root, repoPath = ["team", "demo.git"], files = { "README.md": "# Demo\n" }) {
  const bare = path.join(root, "origin", ...repoPath);
  mkdirSync(bare, { recursive: true });
  git(bare, "init", "--bare", "-q");
  const work = path.join(root, "seed");
  mkdirSync(work, { recursive: true });
  git(work, "init", "-q");
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(work, name)), { recursive: true });
    writeFileSync(path.join(work, name), text);
  }
  git(work, "add", "-A");
  git(work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "First commit");
  git(work, "push", "-q", bare, "HEAD:refs/heads/main");
  git(bare, "symbolic-ref", "HEAD", "refs/heads/main");
  return path.join(root, "origin");
}

export function startGitOrigin(projectRoot) {
  const server = http.createServer(gitBackend(projectRoot));
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ port: server.address().port, close: () => server.close() }));
  });
}

// A request handler that answers smart HTTP for the bare repositories under
// `projectRoot`, for a stand-in that serves git beside its API.
export function gitBackend(projectRoot) {
  return (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const child = spawn("git", ["http-backend"], {
      env: {
        PATH: process.env.PATH,
        GIT_PROJECT_ROOT: projectRoot,
        GIT_HTTP_EXPORT_ALL: "1",
        REQUEST_METHOD: req.method,
        PATH_INFO: decodeURIComponent(url.pathname),
        QUERY_STRING: url.search.slice(1),
        CONTENT_TYPE: req.headers["content-type"] ?? "",
        CONTENT_LENGTH: req.headers["content-length"] ?? "",
        HTTP_CONTENT_ENCODING: req.headers["content-encoding"] ?? "",
        GIT_PROTOCOL: req.headers["git-protocol"] ?? "",
        REMOTE_ADDR: "127.0.0.1",
      },
      stdio: ["pipe", "pipe", "ignore"],
    });
    req.pipe(child.stdin);
    let head = Buffer.alloc(0);
    let headerDone = false;
    child.stdout.on("data", (chunk) => {
      if (headerDone) {
        res.write(chunk);
        return;
      }
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf("\r\n\r\n");
      if (end < 0) return;
      headerDone = true;
      let status = 200;
      for (const line of head.subarray(0, end).toString("latin1").split("\r\n")) {
        const colon = line.indexOf(":");
        if (colon < 0) continue;
        const name = line.slice(0, colon).trim();
        const value = line.slice(colon + 1).trim();
        if (name.toLowerCase() === "status") status = parseInt(value, 10);
        else res.setHeader(name, value);
      }
      res.statusCode = status;
      res.write(head.subarray(end + 4));
    });
    child.stdout.on("end", () => res.end());
    child.on("error", () => {
      res.statusCode = 500;
      res.end();
    });
  };
}

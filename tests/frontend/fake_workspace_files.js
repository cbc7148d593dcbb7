// The worktree-browsing commands for the desktop-route stand-in (fake_core.js),
// answered as the core answers them: two sessions of "demo" ("alpha" and
// "beta"), each with a worktree of its own kept in memory. Alpha's holds a
// text file, source, a name with a '%' (listed in its exact form, "%25"), a
// binary file, a PNG image and 2500 generated files; beta's holds two files.
// Alpha's changes hold a new file whose name is not UTF-8, with its exact name.
// list_workspace_files answers the sorted paths, get_workspace_file_info
// {size, is_binary} ({0, false} for a path not there), get_workspace_file_content
// the text, or base64 with `binary`; a binary file's text read fails, and a
// missing file's read fails with "File not found: {}"; get_workspace_changes
// answers as fake_core.js does, its calls counted beside the others. A test
// can hold chosen answers and let them go in any order.
// `window.__workspaceFiles`: `trees` (each session's {exact path: content}),
// `hold`, `waiting`, `release(i)`, `calls`.
(() => {
  const fake = { hold: new Set(), waiting: [], calls: [], trees: {} };
  window.__workspaceFiles = fake;
  const gate = window.__heldAnswers(fake);
  // A file's content: text, or {bytes} for a binary one (a function of
  // bytes, for an image drawn on first use).
  const binary = (bytes) => ({ bytes });
  // A small image, drawn once it is first asked for.
  let png = null;
  const image = () => {
    if (!png) {
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 48;
      const g = canvas.getContext("2d");
      g.fillStyle = "#3b82f6";
      g.fillRect(0, 0, 48, 48);
      g.fillStyle = "#f59e0b";
      g.beginPath();
      g.arc(24, 24, 14, 0, 2 * Math.PI);
      g.fill();
      png = Array.from(atob(canvas.toDataURL("image/png").split(",")[1]), (c) => c.charCodeAt(0));
    }
    return png;
  };
  window.__fakeCoreExtensions = ({ fail, state, project, handlers }) => {
    const session = (n, title) => ({
      id: `w${n}-0000-4000-8000-00000000file`, project_id: project.id, title, branch_name: `quaverlin/${title}`, base_branch: "main",
      agent_type: "fake-cli", agent_config_id: "a1", working_directory: `/work/demo-${title}`, pty_state: null,
      created_at: new Date(Date.UTC(2026, 0, 1, 0, n)).toISOString(),
    });
    const alpha = session(1, "alpha");
    const beta = session(2, "beta");
    state.sessions.push(alpha, beta);
    const generated = Object.fromEntries(Array.from({ length: 2500 }, (_, i) => [`gen/file-${String(i).padStart(4, "0")}.txt`, `generated ${i}\n`]));
    fake.trees[alpha.id] = {
      "README.md": "# Alpha\n\nHello from alpha.\n",
      "src/main.ts": 'import { greet } from "./greet";\n\n// Says hello.\nexport function main(): void {\n  console.log(greet("alpha"), 42);\n}\n',
      "docs/100%25.txt": "a hundred percent\n",
      "data/blob.bin": binary(() => Array.from({ length: 70000 }, (_, i) => i % 256)),
      "assets/logo.png": binary(image),
      ...generated,
    };
    fake.trees[beta.id] = {
      "BETA.md": "# Beta\n\nOnly beta's.\n",
      "lib/beta.py": "def beta():\n    return 'beta'\n",
    };
    const bytesOf = (content) => (typeof content === "string" ? Array.from(new TextEncoder().encode(content)) : content.bytes());
    const fileOf = ({ sessionId, filePath }) => fake.trees[sessionId]?.[filePath];
    const changes = handlers.get_workspace_changes;
    // Alpha's changes also hold a new file whose name is not UTF-8 (Latin-1
    // "café"): listed by its readable name and its exact one.
    const latin1 = { path: "caf\uFFFD.txt", exactPath: "caf%E9.txt", status: "added", isBinary: false, additions: 1, deletions: 0,
      diff: "--- /dev/null\n+++ b/caf\uFFFD.txt\n@@ -0,0 +1 @@\n+un caf\u00E9 noir\n" };
    const withLatin1 = (args, answer) =>
      args.sessionId === alpha.id ? { ...answer, changeCount: answer.changeCount + 1, changedFiles: [...answer.changedFiles, latin1] } : answer;
    return {
      get_workspace_changes: (args) => gate("get_workspace_changes", args, () => withLatin1(args, changes(args))),
      list_workspace_files: (args) =>
        gate("list_workspace_files", args, () => {
          const tree = fake.trees[args.sessionId];
          if (!tree) return fail(`Session ${args.sessionId} not found`, "not_found");
          return Object.keys(tree).sort();
        }),
      get_workspace_file_info: (args) =>
        gate("get_workspace_file_info", args, () => {
          const content = fileOf(args);
          if (content === undefined) return { size: 0, is_binary: false };
          return { size: bytesOf(content).length, is_binary: typeof content !== "string" };
        }),
      get_workspace_file_content: (args) =>
        gate("get_workspace_file_content", args, () => {
          const content = fileOf(args);
          if (content === undefined) return fail(`File not found: ${args.filePath}`, "not_found");
          if (args.binary) return btoa(bytesOf(content).map((b) => String.fromCharCode(b)).join(""));
          if (typeof content !== "string") return fail(`/work/demo/${args.filePath} is not valid UTF-8 text`, "io");
          return content;
        }),
    };
  };
})();

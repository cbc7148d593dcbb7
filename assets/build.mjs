// Builds the front end into one folder: index.html, app.js, app.css.
//   node assets/build.mjs <out-dir> <node_modules-dir>
// Nothing is fetched: the libraries come from the npm folder installed beforehand.
import { createRequire } from "node:module";
import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const [outDir, modules] = process.argv.slice(2);
if (!outDir || !modules) {
  console.error("usage: node build.mjs <out-dir> <node_modules-dir>");
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(modules), "noop.js"));
const esbuild = require("esbuild");

rmSync(outDir, { recursive: true, force: true });
mkdirSync(outDir, { recursive: true });

const result = await esbuild.build({
  metafile: true,
  entryPoints: { app: path.join(here, "src/main.tsx") },
  bundle: true,
  minify: true,
  format: "esm",
  // The terminal (xterm.js, most of the bundle) loads when a session opens,
  // so the first load carries only the workspace.
  splitting: true,
  chunkNames: "chunks/[name]-[hash]",
  target: ["chrome110", "firefox110", "safari16"],
  outdir: outDir,
  nodePaths: [path.resolve(modules)],
  jsx: "automatic",
  jsxImportSource: "preact",
  legalComments: "none",
  logLevel: "warning",
  loader: { ".woff2": "file", ".ttf": "file" },
});

for (const name of readdirSync(path.join(here, "public"))) {
  const from = path.join(here, "public", name);
  if (statSync(from).isFile() && name !== "index.html") copyFileSync(from, path.join(outDir, name));
}

// The chunks the entry imports at once are preloaded beside it, so the
// browser fetches them in parallel rather than one after the other.
const outputs = result.metafile.outputs;
const entry = Object.keys(outputs).find((file) => path.basename(file) === "app.js");
const preloads = (outputs[entry]?.imports ?? [])
  .filter((i) => i.kind === "import-statement")
  .map((i) => path.relative(outDir, path.resolve(i.path)).split(path.sep).join("/"));
const page = readFileSync(path.join(here, "public", "index.html"), "utf8").replace(
  '<script type="module" src="app.js"></script>',
  [...preloads.map((p) => `<link rel="modulepreload" href="${p}">`), '<script type="module" src="app.js"></script>'].join("\n"),
);
writeFileSync(path.join(outDir, "index.html"), page);

// Builds the front end into one folder: index.html, app.js, app.css.
//   node assets/build.mjs <out-dir> <node_modules-dir>
// Nothing is fetched: the libraries come from the npm folder installed beforehand.
import { createRequire } from "node:module";
import { copyFileSync, mkdirSync, readdirSync, rmSync, statSync } from "node:fs";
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

await esbuild.build({
  entryPoints: { app: path.join(here, "src/main.tsx") },
  bundle: true,
  minify: true,
  format: "esm",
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
  if (statSync(from).isFile()) copyFileSync(from, path.join(outDir, name));
}

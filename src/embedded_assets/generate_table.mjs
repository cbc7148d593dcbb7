// Writes the C++ table of the front end's files from its build folder:
// each file brotli-compressed, with the SHA-256 of its bytes and its media
// type, plus the hashes of the pages' own inline scripts, which the content
// security policy (embedded_assets.cpp) admits and nothing else inline.
//   node generate_table.mjs <dist-dir> <out.cpp>
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, statSync, writeFileSync, renameSync } from "node:fs";
import path from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error("usage: node generate_table.mjs <dist-dir> <out.cpp>");
  process.exit(2);
}

const types = {
  css: "text/css; charset=utf-8",
  html: "text/html; charset=utf-8",
  ico: "image/x-icon",
  js: "text/javascript; charset=utf-8",
  json: "application/json",
  map: "application/json",
  png: "image/png",
  svg: "image/svg+xml",
  ttf: "font/ttf",
  txt: "text/plain; charset=utf-8",
  wasm: "application/wasm",
  woff: "font/woff",
  woff2: "font/woff2",
};

function walk(dir, prefix = "") {
  const files = [];
  for (const name of readdirSync(dir).sort()) {
    const full = path.join(dir, name);
    const rel = prefix ? `${prefix}/${name}` : name;
    if (statSync(full).isDirectory()) files.push(...walk(full, rel));
    else files.push(rel);
  }
  return files;
}

// Octal escapes are always three digits, so no following byte can extend one.
function literal(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 64) {
    let s = "";
    for (const b of bytes.subarray(i, i + 64)) {
      if (b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f) s += String.fromCharCode(b);
      else s += "\\" + b.toString(8).padStart(3, "0");
    }
    lines.push(`    "${s}"`);
  }
  return lines.length ? lines.join("\n") : '    ""';
}

const cppString = (s) => JSON.stringify(s);

const files = walk(dist).sort();
const scriptHashes = new Set();
const parts = [];
const rows = [];
files.forEach((rel, i) => {
  const bytes = readFileSync(path.join(dist, rel));
  const ext = rel.slice(rel.lastIndexOf(".") + 1).toLowerCase();
  const type = types[ext] ?? "application/octet-stream";
  if (ext === "html") {
    const html = bytes.toString("utf8");
    // The same reading as inline_script_sources (embedded_assets.cpp) gives
    // a page served from a folder.
    for (const m of html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)) {
      scriptHashes.add(`'sha256-${createHash("sha256").update(m[1], "utf8").digest("base64")}'`);
    }
  }
  const compressed = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  });
  const sha = createHash("sha256").update(bytes).digest("hex");
  parts.push(`constexpr char kData${i}[] =\n${literal(compressed)};`);
  rows.push(
    `    {${cppString(rel)}, ${cppString(type)}, ${cppString(sha)}, std::string_view(kData${i}, ${compressed.length}), ${bytes.length}},`,
  );
});

const text = `// Generated from the front end's build folder; do not edit.
#include <array>
#include <span>
#include <string_view>

#include "embedded_assets/embedded_assets.hpp"

namespace quaverlin::embedded_assets {

namespace {

${parts.join("\n\n")}

constexpr std::array<EmbeddedAsset, ${files.length}> kAssets = {{
${rows.join("\n")}
}};

}  // namespace

std::span<const EmbeddedAsset> all() { return kAssets; }

std::span<const std::string_view> inline_script_hashes() {
  static constexpr std::array<std::string_view, ${scriptHashes.size}> kHashes = {${[...scriptHashes].map(cppString).join(", ")}};
  return kHashes;
}

}  // namespace quaverlin::embedded_assets
`;
const tmp = `${out}.tmp`;
writeFileSync(tmp, text);
renameSync(tmp, out);

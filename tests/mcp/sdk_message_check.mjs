// Reads answer bodies of the MCP server as the official client's transport
// reads them: each body (a batch member by member) through the SDK's own
// JSON-RPC message schema.
// Usage: node sdk_message_check.mjs <folder holding the SDK's node_modules> <bodies.json>
// The file holds an array of body texts. Prints one JSON array, one entry a
// body: {"valid":true} or {"valid":false,"error":text}.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

const [sdkFolder, bodiesPath] = process.argv.slice(2);
const require = createRequire(join(sdkFolder, "package.json"));
const { JSONRPCMessageSchema } = require("@modelcontextprotocol/sdk/types.js");

const out = [];
for (const body of JSON.parse(readFileSync(bodiesPath, "utf8"))) {
  try {
    const data = JSON.parse(body);
    for (const message of Array.isArray(data) ? data : [data]) JSONRPCMessageSchema.parse(message);
    out.push({ valid: true });
  } catch (e) {
    out.push({ valid: false, error: String(e?.message ?? e).replace(/\s+/g, " ") });
  }
}
process.stdout.write(JSON.stringify(out));

// Drives the MCP server with the official client over streamable HTTP.
// Usage: node client.mjs <url> <token or -> <scenario.json>
// The scenario is an array of steps: {"op":"list"}, {"op":"ping"} or
// {"op":"call","name":"...","arguments":{...}}. Prints one JSON object:
// {"connected":bool,"error":text?,"results":[...]} on standard output.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, scenarioPath] = process.argv.slice(2);
const steps = JSON.parse(readFileSync(scenarioPath, "utf8"));
const headers = token && token !== "-" ? { Authorization: `Bearer ${token}` } : {};
const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
const client = new Client({ name: "quaverlin-test", version: "1.0.0" });
const out = { connected: false, results: [] };
try {
  await client.connect(transport);
  out.connected = true;
  out.server = client.getServerVersion();
  out.instructions_length = Buffer.byteLength(client.getInstructions() ?? "", "utf8");
  for (const step of steps) {
    try {
      if (step.op === "list") {
        out.results.push(await client.listTools());
      } else if (step.op === "ping") {
        out.results.push(await client.ping());
      } else if (step.op === "call") {
        out.results.push(await client.callTool({ name: step.name, arguments: step.arguments ?? {} }));
      }
    } catch (e) {
      out.results.push({ thrown: String(e?.message ?? e), code: e?.code ?? null });
    }
  }
} catch (e) {
  out.error = String(e?.message ?? e);
}
try {
  await client.close();
} catch {}
process.stdout.write(JSON.stringify(out));

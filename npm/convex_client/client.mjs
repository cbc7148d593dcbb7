// The official sync-backend client, run by the backend tests against their
// local backend: `node client.mjs <deployment url> <steps file>`. Each step
// is {"kind": "mutation" | "query", "name", "args"}; the results are printed
// as a JSON array ({"value"} or {"error"} per step).
import { readFileSync } from "node:fs";
import WebSocket from "ws";
import { ConvexClient } from "convex/browser";

const [url, stepsFile] = process.argv.slice(2);
const steps = JSON.parse(readFileSync(stepsFile, "utf8"));
const client = new ConvexClient(url, { webSocketConstructor: WebSocket, logger: false });
const results = [];
for (const step of steps) {
  try {
    const run = step.kind === "mutation" ? client.mutation : client.query;
    results.push({ value: (await run.call(client, step.name, step.args)) ?? null });
  } catch (error) {
    results.push({ error: String(error.message ?? error) });
  }
}
await client.close();
process.stdout.write(JSON.stringify(results));

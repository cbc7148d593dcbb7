// Sends requests at once over one cleartext HTTP/2 connection opened with
// prior knowledge (Node's own HTTP/2 client) and prints, as JSON, each
// answer's status and body in the order of the requests.
// Usage: node h2c_client.mjs <url> <token> <bodies.json>
import http2 from "node:http2";
import { readFileSync } from "node:fs";

const [url, token, bodiesFile] = process.argv.slice(2);
const bodies = JSON.parse(readFileSync(bodiesFile, "utf8"));
const target = new URL(url);
const session = http2.connect(target.origin);
session.on("error", (error) => {
  console.error(String(error));
  process.exit(1);
});

function post(body) {
  return new Promise((resolve, reject) => {
    const stream = session.request({
      ":method": "POST",
      ":path": target.pathname,
      authorization: `Bearer ${token}`,
      "content-type": "application/json",
    });
    let status = 0;
    let text = "";
    stream.setEncoding("utf8");
    stream.on("response", (headers) => (status = headers[":status"]));
    stream.on("data", (chunk) => (text += chunk));
    stream.on("end", () => resolve({ status, body: text }));
    stream.on("error", reject);
    stream.end(body);
  });
}

const answers = await Promise.all(bodies.map(post));
session.close();
process.stdout.write(JSON.stringify(answers));

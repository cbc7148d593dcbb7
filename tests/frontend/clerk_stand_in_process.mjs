// The account service's stand-in as a process of its own, for the C++ tests
// of the installation's tools: `node clerk_stand_in_process.mjs <folder>`
// starts it with one user, signs that user in as the desktop's sign-in
// client does (a password sign-in, whose answer hands out the client's
// authorization header), prints one JSON line
//   {"url","publishableKey","certFile","header","userId"}
// and serves until its standard input closes; then it prints the tokens it
// issued as a second line and ends.
import https from "node:https";
import { startClerkStandIn } from "./clerk_stand_in.mjs";

const folder = process.argv[2];
const user = { id: "user_2migrating", email: "migrating@example.com", username: "migrating", password: "correct horse" };
const standIn = await startClerkStandIn({ folder, users: [user] });

const header = await new Promise((resolve, reject) => {
  const body = new URLSearchParams({ strategy: "password", identifier: user.email, password: user.password }).toString();
  const request = https.request(
    `${standIn.url}/v1/client/sign_ins?_is_native=1`,
    { method: "POST", ca: standIn.cert, headers: { "Content-Type": "application/x-www-form-urlencoded" } },
    (answer) => {
      answer.resume();
      answer.on("end", () => (answer.statusCode === 200 ? resolve(answer.headers.authorization) : reject(new Error(`sign-in answered ${answer.statusCode}`))));
    },
  );
  request.on("error", reject);
  request.end(body);
});

process.stdout.write(JSON.stringify({ url: standIn.url, publishableKey: standIn.publishableKey, certFile: standIn.certFile, header, userId: user.id }) + "\n");
process.stdin.resume();
process.stdin.on("end", async () => {
  process.stdout.write(JSON.stringify({ tokens: standIn.state.tokens }) + "\n");
  await standIn.close();
  process.exit(0);
});

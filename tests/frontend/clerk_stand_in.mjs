// A local stand-in of the account service's Frontend API over HTTPS, for
// native clients: the subset the sign-in client uses. Every request must
// carry `_is_native=1`; a client is named by the "Authorization" header
// that the stand-in hands out (in a response header) when it creates one.
//   GET  /v1/environment                    the instance's settings
//   GET  /v1/client                         {response: client, client}
//   POST /v1/client/sign_ins                strategy=password (identifier, password) or ticket (ticket)
//   POST /v1/client/sessions/{id}/tokens    {object: "token", jwt} (HS256, with exp)
// A user's `orgs` ([{id, name}]) are its organisation memberships.
//   POST /v1/client/sessions/{id}/touch     the session becomes the active one
//   POST /v1/client/sessions/{id}/remove    the session ends
//   DELETE /v1/client/sessions              every session of the client ends
// A POST with `_method=DELETE` (or PATCH) in its query is that method, as
// the service's own browser client sends it.
// Failures are {errors: [{code, message, long_message}]} (`state.outage`
// answers everything otherwise, to play a service that is down); answers carry
// CORS headers for the page's origin and expose "Authorization".
import { createHmac, randomBytes } from "node:crypto";
import https from "node:https";
import { makeCertificate } from "./local_servers.mjs";

const b64url = (data) => Buffer.from(data).toString("base64url");

export async function startClerkStandIn({ folder, users, host = "127.0.0.1" }) {
  const { key, cert, certFile } = makeCertificate(folder, "clerk", host);
  const secret = randomBytes(32);
  const state = {
    users,
    clients: new Map(), // authorization header -> client
    tickets: new Map(), // ticket -> user id
    requests: [],
    tokens: [],
    tokenLifetime: 60,
    // Set: token requests fail as an overloaded service's do.
    tokensFail: false,
    // Set to {status, body, type}: every request gets that answer, as from a
    // service that is down or behind a failing proxy.
    outage: null,
  };
  let serial = 0;
  const id = (prefix) => `${prefix}_${(++serial).toString(36)}${randomBytes(4).toString("hex")}`;
  const userJson = (u) => ({
    object: "user",
    id: u.id,
    first_name: u.first_name ?? null,
    last_name: u.last_name ?? null,
    username: u.username ?? null,
    primary_email_address_id: `idn_${u.id}`,
    email_addresses: [{ object: "email_address", id: `idn_${u.id}`, email_address: u.email }],
    // The organisations the user belongs to (`orgs`: [{id, name}]).
    organization_memberships: (u.orgs ?? []).map((o) => ({
      object: "organization_membership",
      id: `orgmem_${o.id}_${u.id}`,
      role: "org:member",
      permissions: [],
      public_metadata: {},
      created_at: 0,
      updated_at: 0,
      organization: { object: "organization", id: o.id, name: o.name, slug: o.id, image_url: "", has_image: false, members_count: 1, pending_invitations_count: 0, public_metadata: {}, created_at: 0, updated_at: 0 },
    })),
  });
  const clientJson = (c) => ({
    object: "client",
    id: c.id,
    sessions: c.sessions.filter((s) => s.status === "active").map((s) => ({ object: "session", id: s.id, status: s.status, user: userJson(users.find((u) => u.id === s.userId)) })),
    sign_in: null,
    sign_up: null,
    last_active_session_id: c.lastActive,
  });
  const jwt = (session) => {
    const now = Math.floor(Date.now() / 1000);
    const head = b64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
    const body = b64url(JSON.stringify({ sub: session.userId, sid: session.id, iat: now, exp: now + state.tokenLifetime, iss: url }));
    const sig = createHmac("sha256", secret).update(`${head}.${body}`).digest("base64url");
    return `${head}.${body}.${sig}`;
  };
  const failure = (status, code, message, long_message = message) => ({ status, body: { errors: [{ code, message, long_message }] } });
  const signIn = (client, form) => {
    let user;
    if (form.get("strategy") === "password") {
      const identifier = (form.get("identifier") ?? "").trim().toLowerCase();
      if (!identifier) return failure(422, "form_param_missing", "Enter identifier.", "Enter an email address or username.");
      user = users.find((u) => u.email.toLowerCase() === identifier || u.username?.toLowerCase() === identifier);
      if (!user) return failure(422, "form_identifier_not_found", "Couldn't find your account.");
      if (form.get("password") !== user.password) {
        return failure(422, "form_password_incorrect", "Password is incorrect.", "Password is incorrect. Try again, or use another method.");
      }
    } else if (form.get("strategy") === "ticket") {
      const userId = state.tickets.get(form.get("ticket") ?? "");
      if (!userId) return failure(422, "ticket_invalid", "Invalid ticket.", "The sign-in link is invalid or was used already.");
      state.tickets.delete(form.get("ticket"));
      user = users.find((u) => u.id === userId);
    } else {
      return failure(422, "form_param_missing", "strategy is missing or not supported.");
    }
    const attempt = { object: "sign_in_attempt", id: id("sia"), status: "complete", identifier: user.email, created_session_id: null };
    if (user.second_factor) {
      attempt.status = "needs_second_factor";
    } else {
      const session = { id: id("sess"), userId: user.id, status: "active" };
      client.sessions.push(session);
      client.lastActive = session.id;
      attempt.created_session_id = session.id;
    }
    return { status: 200, body: { response: attempt, client: clientJson(client) } };
  };
  const route = (method, path, client, form) => {
    if (method === "GET" && path === "/v1/environment") {
      return {
        status: 200,
        body: {
          object: "environment",
          auth_config: { object: "auth_config", single_session_mode: true },
          display_config: { object: "display_config", application_name: "Quaverlin test", instance_environment_type: "development" },
          user_settings: { attributes: { email_address: { enabled: true, used_for_first_factor: true }, username: { enabled: true, used_for_first_factor: true }, password: { enabled: true, required: true } } },
        },
      };
    }
    if (method === "GET" && path === "/v1/client") {
      return { status: 200, body: { response: client ? clientJson(client) : null, client: client ? clientJson(client) : null } };
    }
    if (!client) return failure(401, "authentication_invalid", "Unauthorized request", "You are not signed in.");
    if (method === "POST" && path === "/v1/client/sign_ins") return signIn(client, form);
    if (method === "DELETE" && path === "/v1/client/sessions") {
      for (const s of client.sessions) s.status = "removed";
      client.lastActive = null;
      return { status: 200, body: { response: clientJson(client), client: clientJson(client) } };
    }
    const session = /^\/v1\/client\/sessions\/([^/]+)\/(tokens|touch|remove)$/.exec(path);
    if (method === "POST" && session) {
      const found = client.sessions.find((s) => s.id === session[1] && s.status === "active");
      if (!found) return failure(404, "resource_not_found", "Session not found.", "No session with this id on this client.");
      if (session[2] === "tokens") {
        if (state.tokensFail) return failure(503, "service_unavailable", "Service unavailable", "Try again later.");
        const token = jwt(found);
        state.tokens.push(token);
        return { status: 200, body: { object: "token", jwt: token } };
      }
      if (session[2] === "touch") {
        client.lastActive = found.id;
        return { status: 200, body: { response: clientJson(client).sessions.find((s) => s.id === found.id), client: clientJson(client) } };
      }
      found.status = "removed";
      if (client.lastActive === found.id) client.lastActive = null;
      return { status: 200, body: { response: { object: "session", id: found.id, status: "removed" }, client: clientJson(client) } };
    }
    return failure(404, "resource_not_found", "Not found.", `${method} ${path} is not served here.`);
  };
  const server = https.createServer({ key, cert }, (req, res) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size <= 64 * 1024) chunks.push(c);
    });
    req.on("end", () => {
      const origin = req.headers.origin;
      const headers = { "Content-Type": "application/json", "Cache-Control": "no-store" };
      if (origin) {
        Object.assign(headers, {
          "Access-Control-Allow-Origin": origin,
          "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
          "Access-Control-Allow-Headers": "authorization, content-type",
          "Access-Control-Expose-Headers": "Authorization",
          "Access-Control-Max-Age": "600",
          Vary: "Origin",
        });
        // A page of the public address space asks before it reaches this loopback one.
        if (req.headers["access-control-request-private-network"] === "true") headers["Access-Control-Allow-Private-Network"] = "true";
      }
      if (req.method === "OPTIONS") {
        res.writeHead(204, headers);
        res.end();
        return;
      }
      if (state.outage) {
        res.writeHead(state.outage.status, { ...headers, "Content-Type": state.outage.type ?? "application/json" });
        res.end(state.outage.body ?? "");
        return;
      }
      const target = new URL(req.url, url);
      const authorization = req.headers.authorization ?? null;
      state.requests.push({ method: req.method, path: target.pathname, native: target.searchParams.get("_is_native"), authorization });
      let answer;
      let client = authorization ? state.clients.get(authorization) : null;
      if (size > 64 * 1024) {
        answer = failure(413, "request_too_large", "The request is too large.");
      } else if (target.searchParams.get("_is_native") !== "1") {
        answer = failure(400, "native_api_required", "Native clients only.", "This stand-in serves native clients only: add _is_native=1.");
      } else if (authorization && !client) {
        answer = failure(401, "authentication_invalid", "Unauthorized request", "The client's authorization is not valid.");
      } else {
        const form = new URLSearchParams(Buffer.concat(chunks).toString("utf8"));
        // A new client comes with the first request that needs one.
        if (!client && req.method === "POST" && target.pathname === "/v1/client/sign_ins") {
          const header = `client.${randomBytes(24).toString("base64url")}`;
          client = { id: id("client"), sessions: [], lastActive: null };
          state.clients.set(header, client);
          headers.Authorization = header;
        }
        const override = req.method === "POST" ? target.searchParams.get("_method")?.toUpperCase() : null;
        answer = route(override === "DELETE" || override === "PATCH" ? override : req.method, target.pathname, client, form);
      }
      res.writeHead(answer.status, headers);
      res.end(JSON.stringify(answer.body));
    });
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  const address = `${host}:${server.address().port}`;
  const url = `https://${address}`;
  return {
    url,
    certFile,
    cert,
    publishableKey: `pk_test_${Buffer.from(`${address}$`).toString("base64")}`,
    state,
    // A single-use sign-in ticket for the user.
    ticketFor(userId) {
      const ticket = randomBytes(16).toString("hex");
      state.tickets.set(ticket, userId);
      return ticket;
    },
    // The claims of a token the stand-in issued.
    claims(token) {
      return JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString("utf8"));
    },
    close: () => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(resolve);
    }),
  };
}

// A client of the account service's Frontend API, as a native (non-cookie)
// client uses it: every request carries `_is_native=1` and the kept client
// "Authorization" header; a response's "Authorization" header replaces the
// kept one. Requests are form-encoded; answers come as {response, client}
// envelopes, failures as {errors: [{code, message, long_message}]}.
//
// The client keeps what the last answer said about the signed-in sessions
// and caches each session's token until shortly before it expires.

export interface AccountEmail {
  id: string;
  email_address: string;
}

export interface AccountUser {
  id: string;
  first_name?: string | null;
  last_name?: string | null;
  username?: string | null;
  primary_email_address_id?: string | null;
  email_addresses?: AccountEmail[];
  organization_memberships?: { organization?: { id?: string } | null }[] | null;
}

export interface AccountSession {
  id: string;
  status: string;
  user: AccountUser;
}

export interface AccountClient {
  id: string;
  sessions: AccountSession[];
  last_active_session_id: string | null;
}

export interface SignInAttempt {
  id?: string;
  status: string;
  created_session_id?: string | null;
}

// Where the kept header lives (the desktop shell's store).
export interface HeaderKeeper {
  get(): Promise<string | null>;
  set(header: string | null): Promise<void>;
}

// An answer of the service that names a failure; `message` is its own words.
export class AccountServiceError extends Error {
  constructor(readonly code: string, message: string, readonly status: number) {
    super(message);
    this.name = "AccountServiceError";
  }
}

// The service could not be asked (offline, refused, not trusted).
export class AccountServiceUnreachable extends Error {
  constructor(message: string) {
    super(message);
    this.name = "AccountServiceUnreachable";
  }
}

// A token is fetched again once less than this is left of it.
const TOKEN_MARGIN_MS = 10_000;
// Far above any answer of the service; a larger one is refused unread.
const MAX_ANSWER_BYTES = 1 << 20;

// The expiry of a JWT in milliseconds, or null when it has none that reads.
export function jwtExpiry(jwt: string): number | null {
  const part = jwt.split(".")[1];
  if (!part) return null;
  try {
    const text = atob(part.replace(/-/g, "+").replace(/_/g, "/").padEnd(Math.ceil(part.length / 4) * 4, "="));
    const exp = JSON.parse(text)?.exp;
    return typeof exp === "number" && Number.isFinite(exp) ? exp * 1000 : null;
  } catch {
    return null;
  }
}

export function displayName(user: AccountUser): string {
  const full = [user.first_name, user.last_name].filter((p) => p && p.trim()).join(" ").trim();
  return full || user.username?.trim() || primaryEmail(user) || user.id;
}

export function primaryEmail(user: AccountUser): string {
  const emails = user.email_addresses ?? [];
  return (emails.find((e) => e.id === user.primary_email_address_id) ?? emails[0])?.email_address ?? "";
}

function failureOf(body: any, status: number): AccountServiceError {
  const first = Array.isArray(body?.errors) ? body.errors[0] : null;
  if (first && typeof first === "object") {
    const text = first.long_message || first.message || first.code || `the account service answered ${status}`;
    return new AccountServiceError(String(first.code ?? ""), String(text), status);
  }
  return new AccountServiceError("", `The account service answered ${status}.`, status);
}

export class FrontendApiClient {
  client: AccountClient | null = null;
  private tokens = new Map<string, { jwt: string; expires: number }>();
  private pendingTokens = new Map<string, Promise<string>>();

  constructor(
    private readonly base: string,
    private readonly keeper: HeaderKeeper,
    private readonly now: () => number = Date.now,
  ) {}

  // One request; answers the envelope's `response` (or the whole body when
  // the answer is not an envelope) and keeps its `client`.
  async request(method: "GET" | "POST", path: string, form?: Record<string, string>): Promise<any> {
    const url = new URL(path, this.base);
    url.searchParams.set("_is_native", "1");
    const headers: Record<string, string> = {};
    const kept = await this.keeper.get();
    if (kept) headers["Authorization"] = kept;
    let body: string | undefined;
    if (method === "POST") {
      headers["Content-Type"] = "application/x-www-form-urlencoded";
      body = new URLSearchParams(form ?? {}).toString();
    }
    let answer: Response;
    try {
      answer = await fetch(url, { method, headers, body, credentials: "omit", cache: "no-store" });
    } catch (e) {
      throw new AccountServiceUnreachable(`The account service at ${this.base} cannot be reached (${e instanceof Error ? e.message : String(e)}).`);
    }
    const replaced = answer.headers.get("Authorization");
    if (replaced && replaced !== kept) await this.keeper.set(replaced);
    const length = Number(answer.headers.get("Content-Length") ?? "0");
    if (length > MAX_ANSWER_BYTES) throw new AccountServiceError("", "The account service's answer is too large.", answer.status);
    const text = await answer.text();
    if (text.length > MAX_ANSWER_BYTES) throw new AccountServiceError("", "The account service's answer is too large.", answer.status);
    let parsed: any = null;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch {
      if (answer.ok) throw new AccountServiceError("", "The account service's answer is not JSON.", answer.status);
    }
    if (!answer.ok) throw failureOf(parsed, answer.status);
    if (parsed && typeof parsed === "object" && "client" in parsed) this.keepClient(parsed.client);
    return parsed && typeof parsed === "object" && "response" in parsed ? parsed.response : parsed;
  }

  environment(): Promise<any> {
    return this.request("GET", "/v1/environment");
  }

  async refresh(): Promise<AccountClient | null> {
    const client = await this.request("GET", "/v1/client");
    this.keepClient(client ?? null);
    return this.client;
  }

  // The signed-in session: the last active one, else the first active one.
  activeSession(): AccountSession | null {
    const sessions = (this.client?.sessions ?? []).filter((s) => s.status === "active");
    return sessions.find((s) => s.id === this.client?.last_active_session_id) ?? sessions[0] ?? null;
  }

  signInWithPassword(identifier: string, password: string): Promise<SignInAttempt> {
    return this.request("POST", "/v1/client/sign_ins", { identifier, password, strategy: "password" });
  }

  signInWithTicket(ticket: string): Promise<SignInAttempt> {
    return this.request("POST", "/v1/client/sign_ins", { strategy: "ticket", ticket });
  }

  // The session's JWT, from the cache while it has more than a little time left.
  async token(sessionId: string): Promise<string> {
    const cached = this.tokens.get(sessionId);
    if (cached && cached.expires - this.now() > TOKEN_MARGIN_MS) return cached.jwt;
    const pending = this.pendingTokens.get(sessionId);
    if (pending) return pending;
    const fetching = (async () => {
      const answer = await this.request("POST", `/v1/client/sessions/${encodeURIComponent(sessionId)}/tokens`);
      const jwt = typeof answer?.jwt === "string" ? answer.jwt : null;
      if (!jwt) throw new AccountServiceError("", "The account service answered no token.", 200);
      const expires = jwtExpiry(jwt);
      if (expires !== null) this.tokens.set(sessionId, { jwt, expires });
      else this.tokens.delete(sessionId);
      return jwt;
    })();
    this.pendingTokens.set(sessionId, fetching);
    try {
      return await fetching;
    } finally {
      this.pendingTokens.delete(sessionId);
    }
  }

  async removeSession(sessionId: string): Promise<void> {
    this.tokens.delete(sessionId);
    await this.request("POST", `/v1/client/sessions/${encodeURIComponent(sessionId)}/remove`);
  }

  // Forgets everything held for the client (after the kept header is cleared).
  forget() {
    this.client = null;
    this.tokens.clear();
  }

  private keepClient(client: unknown) {
    if (client === null) {
      this.forget();
      return;
    }
    if (client && typeof client === "object" && Array.isArray((client as AccountClient).sessions)) {
      this.client = client as AccountClient;
      const live = new Set(this.client.sessions.filter((s) => s.status === "active").map((s) => s.id));
      for (const id of [...this.tokens.keys()]) if (!live.has(id)) this.tokens.delete(id);
    }
  }
}

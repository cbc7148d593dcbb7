// The user's sign-in on the desktop: started once with the page, it asks the
// shell's sign-in plug-in for the account service and the kept client
// header, loads the service's environment and client, and signs in with a
// password or with a ticket that a "quaverlin://auth?token=..." link brought
// (taken at start and whenever "auth:ticket-received" comes, and used only
// once the user accepts it; while signed in a ticket is dropped, never
// switching the account). It puts
// `window.__QUAVERLIN_AUTH__ = { token() }` into the page (null while signed
// out) for the views that act for the account, such as sharing, and tells
// the core who is signed in.
//
// When the service refuses to start the kept client, the kept state is
// deleted (`reset_clerk_store`) once and the client starts again; an
// unreachable service or a bad configuration keeps it for a retry.
import { useEffect, useState } from "preact/hooks";
import { call, isDesktop, subscribe } from "./client";
import {
  AccountServiceError,
  displayName,
  FrontendApiClient,
  primaryEmail,
  type HeaderKeeper,
  type SignInAttempt,
} from "./clerk_client";
import { messageOf } from "./store";

export interface SignedInUser {
  id: string;
  name: string;
  email: string;
  // The organisations the account belongs to: the device key is published for them.
  orgIds: string[];
}

export type SignInState =
  | { kind: "starting" }
  | { kind: "unavailable" }
  | { kind: "failed"; message: string }
  | { kind: "signed-out"; busy: boolean; error: string | null; note: string | null }
  | { kind: "signed-in"; busy: boolean; error: string | null; user: SignedInUser };

interface Initialized {
  publishableKey: string;
  frontendApi: string;
}

const keeper: HeaderKeeper = {
  get: () => call<string | null>("plugin:clerk|get_client_authorization_header"),
  set: async (header) => {
    await call("plugin:clerk|set_client_authorization_header", { header });
  },
};

// A value of this module that views follow: `use()` re-renders on each `set`.
function watched<T>(initial: T) {
  let value = initial;
  const listeners = new Set<(v: T) => void>();
  return {
    get: () => value,
    set(next: T) {
      value = next;
      for (const l of [...listeners]) l(next);
    },
    use(): T {
      const [seen, setSeen] = useState(value);
      useEffect(() => {
        listeners.add(setSeen);
        setSeen(value);
        return () => void listeners.delete(setSeen);
      }, []);
      return seen;
    },
  };
}

const signIn = watched<SignInState>({ kind: "starting" });
// The state as the functions below read it (`signIn`'s value).
let current = signIn.get();
let client: FrontendApiClient | null = null;
let started = false;

function setSignIn(next: SignInState) {
  current = next;
  signIn.set(next);
}

export function signInState(): SignInState {
  return current;
}

export function useSignIn(): SignInState {
  return signIn.use();
}

// How publishing this device's key went, in the core's words; null while
// signed out. Settings shows it.
const deviceKey = watched<string | null>(null);
const setDeviceKey = (words: string | null) => deviceKey.set(words);

export function useDeviceKeyStatus(): string | null {
  return deviceKey.use();
}

// Each account told to the core starts a new round: what a round for an
// earlier account (signed out or switched meanwhile) learns later no longer
// sets the status.
let round = 0;

// Once the core knows the account, this device connects to the sync backend
// with the sign-in's token and publishes its key for the account's
// organisations.
async function publishDeviceKey(mine: number) {
  const report = (words: string | null) => {
    if (mine === round) setDeviceKey(words);
  };
  report("publishing…");
  try {
    const jwt = await token();
    const deviceId = await call<string | null>("get_convex_device_id");
    if (!jwt || !deviceId) throw new Error(!jwt ? "no sign-in token" : "no device id yet");
    await call("configure_convex", { deviceId, jwt });
    report(await call<string>("get_device_key_status"));
  } catch (e) {
    report(`not published: ${messageOf(e)}`);
  }
}

// The account, with its organisations, is stored before the key is published for it.
async function tellCore(user: SignedInUser | null) {
  const mine = ++round;
  try {
    await call("set_current_user_identity", { userId: user?.id ?? "", displayName: user?.name ?? "", orgIds: user?.orgIds ?? [] });
  } catch (e) {
    console.warn("the signed-in user could not be recorded", e);
    if (user && mine === round) setDeviceKey(`not published: ${messageOf(e)}`);
    return;
  }
  if (user) await publishDeviceKey(mine);
  else if (mine === round) setDeviceKey(null);
}

// The state that the client's last answer describes.
async function settle(options: { error?: string | null; note?: string | null } = {}) {
  const session = client?.activeSession() ?? null;
  if (!session) {
    const was = current.kind === "signed-in";
    setSignIn({ kind: "signed-out", busy: false, error: options.error ?? null, note: options.note ?? null });
    if (was) await tellCore(null);
    return;
  }
  const orgIds = (session.user.organization_memberships ?? []).flatMap((m) => (m?.organization?.id ? [m.organization.id] : []));
  const user = { id: session.user.id, name: displayName(session.user), email: primaryEmail(session.user), orgIds };
  const before = current.kind === "signed-in" ? current.user : null;
  setSignIn({ kind: "signed-in", busy: false, error: options.error ?? null, user });
  // Signed in another way meanwhile: the link is of no use any more.
  holdTicket(null);
  if (!before || before.id !== user.id || before.name !== user.name || before.orgIds.join() !== orgIds.join()) {
    await tellCore(user);
  }
}

async function startWith(found: Initialized) {
  const next = new FrontendApiClient(found.frontendApi, keeper);
  await next.environment();
  await next.refresh();
  client = next;
}

// The service's answer that it does not know the kept client (as the core's
// reader of the same header takes it: a 401). A 5xx, a 429 or an answer that
// does not read says nothing about the client.
function refusesKeptClient(e: unknown): boolean {
  return e instanceof AccountServiceError && e.status === 401;
}

async function start() {
  setSignIn({ kind: "starting" });
  client = null;
  try {
    const found = await call<Initialized>("plugin:clerk|initialize");
    try {
      await startWith(found);
    } catch (e) {
      // Only the service's refusal of the kept client is a reason to drop it;
      // an unreachable, failing or overloaded service keeps it for the next try.
      if (!refusesKeptClient(e)) throw e;
      console.warn("the sign-in client did not start; starting again without its kept state", e);
      await call("reset_clerk_store");
      await startWith(found);
    }
  } catch (e) {
    setSignIn({ kind: "failed", message: messageOf(e) });
    return;
  }
  await settle();
  await takeTicket();
}

function attemptError(attempt: SignInAttempt): string | null {
  switch (attempt?.status) {
    case "complete":
      return null;
    case "needs_second_factor":
      return "This account asks for a second factor (such as a code from an app), which signing in here does not support yet.";
    default:
      return `Signing in needs a further step ("${attempt?.status ?? "unknown"}") that is not supported here.`;
  }
}

async function attempt(run: (c: FrontendApiClient) => Promise<SignInAttempt>) {
  if (!client || (current.kind !== "signed-out" && current.kind !== "signed-in")) return;
  const before = current;
  setSignIn({ ...before, busy: true, error: null } as SignInState);
  try {
    const answer = await run(client);
    const error = attemptError(answer);
    if (!error) await client.refresh();
    await settle({ error });
  } catch (e) {
    setSignIn({ ...before, busy: false, error: messageOf(e) } as SignInState);
  }
}

export function signInWithPassword(identifier: string, password: string) {
  return attempt((c) => c.signInWithPassword(identifier.trim(), password));
}

// A sign-in link taken from the core while signed out, held until the user
// says it is theirs: any page or program can open such a link, and used
// unasked it would choose the account this desktop shares through and
// publishes its key for.
let waitingTicket: string | null = null;
const linkWaiting = watched<boolean>(false);

function holdTicket(ticket: string | null) {
  waitingTicket = ticket;
  linkWaiting.set(ticket !== null);
}

export function useSignInLinkWaiting(): boolean {
  return linkWaiting.use();
}

export function acceptSignInLink() {
  const ticket = waitingTicket;
  holdTicket(null);
  if (!ticket || current.kind !== "signed-out") return Promise.resolve();
  return attempt((c) => c.signInWithTicket(ticket));
}

export function dismissSignInLink() {
  holdTicket(null);
}

// A ticket waiting in the core (from a sign-in link), used once, only while
// signed out and once the user accepts it: a link never replaces the
// account signed in here.
async function takeTicket() {
  // Left in the core while the client starts: the start takes it at its end.
  if (!client || (current.kind !== "signed-out" && current.kind !== "signed-in")) return;
  let ticket: string | null = null;
  try {
    ticket = await call<string | null>("take_pending_auth_ticket");
  } catch {
    return;
  }
  if (!ticket) return;
  if (current.kind === "signed-in") {
    console.warn("a sign-in link was ignored: an account is signed in already");
    setSignIn({ ...current, error: "A sign-in link was ignored: sign out first to sign in with another account." });
    return;
  }
  holdTicket(ticket);
}

export async function signOut() {
  if (!client || current.kind !== "signed-in") return;
  const session = client.activeSession();
  setSignIn({ ...current, busy: true, error: null });
  let note: string | null = null;
  try {
    if (session) await client.removeSession(session.id);
  } catch (e) {
    note = `Signed out here; the account service was not told: ${messageOf(e)}`;
  }
  // Signed out on this machine whatever the service answered.
  try {
    await keeper.set(null);
  } catch (e) {
    note = `The kept sign-in could not be cleared: ${messageOf(e)}`;
  }
  client.forget();
  await settle({ note });
}

export function retrySignIn() {
  return start();
}

// The signed-in session's token, or null while signed out. A service that
// cannot be reached, or fails, is an error of its own: the user is signed
// in, and "sign in" would send them to a page that says so.
async function token(): Promise<string | null> {
  const session = current.kind === "signed-in" ? client?.activeSession() : null;
  if (!client || !session) return null;
  try {
    return await client.token(session.id);
  } catch (e) {
    console.warn("no token for the signed-in session", e);
    // A session the service no longer has: show what the client holds now.
    if (e instanceof AccountServiceError && (e.status === 401 || e.status === 404)) {
      await client.refresh().catch(() => {});
      await settle();
      return null;
    }
    throw new Error(`The account service did not give a token for your sign-in: ${messageOf(e)}`);
  }
}

export function startSignIn() {
  if (started) return;
  started = true;
  window.__QUAVERLIN_AUTH__ = { token };
  if (!isDesktop()) {
    setSignIn({ kind: "unavailable" });
    return;
  }
  subscribe((event) => {
    if (event === "auth:ticket-received") void takeTicket();
  }, ["auth:ticket-received"]);
  void start();
}

// Live sharing of a session. The host's "Share" dialog shows the invite code
// and token once, with copy buttons and the share link, and the guests as
// they join: each with its name, a read/write switch and a kick button. A
// guest joins with the link (or the code and the token) and sees the host's
// terminal, marked read-only until the host lets it write.
//
// Sharing needs the signed-in user's token, which the desktop shell's
// sign-in hands out (`window.__QUAVERLIN_AUTH__`); without it the dialogs
// say so and call nothing.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { call, isDesktop, subscribe } from "./client";
import { isUnavailable, messageOf, type Session } from "./store";
import { Button, Dialog, ErrorLine, Field, Spinner } from "./ui";
import { SignInLink } from "./sign_in";

declare global {
  interface Window {
    __QUAVERLIN_AUTH__?: { token(): Promise<string | null> };
  }
}

export interface SharedGuest {
  guest_id: string;
  display_name: string;
  can_write: boolean;
}

interface Invite {
  invite_code: string;
  invite_token: string;
}

export interface JoinedSession {
  local_id: string;
  host_display_name: string;
  can_write: boolean;
  guest_id: string;
}

const NEED_SIGN_IN = "Sign in to share sessions: sharing goes through your account.";
const NEED_SIGN_IN_TO_JOIN = "Sign in to join a shared session: joining goes through your account.";
// Over the web remote sharing is refused by the workspace: the buttons say
// so before anyone clicks.
const SHARE_DESKTOP_ONLY = "Sessions are shared from the desktop application, not over the web remote.";
const JOIN_DESKTOP_ONLY = "Shared sessions are joined from the desktop application, not over the web remote.";

// Null while signed out; a failure of the account service is thrown, for
// the dialog to show.
async function signInToken(): Promise<string | null> {
  return (await window.__QUAVERLIN_AUTH__?.token()) ?? null;
}

export function shareLink(invite: Invite): string {
  return `quaverlin://share?code=${encodeURIComponent(invite.invite_code)}&token=${encodeURIComponent(invite.invite_token)}`;
}

// The code and token of a share link, or of "CODE TOKEN" pasted as text.
export function parseShareLink(text: string): { code: string; token: string } | null {
  const trimmed = text.trim();
  const link = /^quaverlin:\/\/share\?(.*)$/.exec(trimmed);
  if (link) {
    const query = new URLSearchParams(link[1]);
    const code = query.get("code");
    const token = query.get("token");
    return code && token ? { code, token } : null;
  }
  const parts = trimmed.split(/\s+/);
  return parts.length === 2 && /^[A-Z0-9]{4}-[A-Z0-9]{4}$/.test(parts[0]) && /^[0-9a-fA-F]{64}$/.test(parts[1])
    ? { code: parts[0], token: parts[1] }
    : null;
}

let startLinkTaken = false;

// Share links handed to the program, one opened while it runs
// ("share:link-opened") or the one it was started with, open the join
// dialog with the link filled in; nothing is joined before the user says so.
export function useShareLinks(open: (link: string) => void) {
  const latest = useRef(open);
  latest.current = open;
  useEffect(() => {
    const unsubscribe = subscribe((event, payload) => {
      if (event !== "share:link-opened") return;
      const p = payload as { code?: string | null; token?: string | null } | null;
      if (p?.code && p.token) latest.current(shareLink({ invite_code: p.code, invite_token: p.token }));
    }, ["share:link-opened"]);
    if (!startLinkTaken) {
      startLinkTaken = true;
      call<string[] | null>("plugin:deep-link|get_current")
        .then((links) => {
          const link = Array.isArray(links) ? links.find((l) => typeof l === "string" && parseShareLink(l)) : undefined;
          if (link) latest.current(link);
        })
        .catch(() => {});
    }
    return unsubscribe;
  }, []);
}

function CopyButton(props: { text: string; label: string; testid: string }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(props.text);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch {
      setCopied(false);
    }
  };
  return (
    <Button onClick={() => void copy()} testid={props.testid}>
      {copied ? "Copied" : props.label}
    </Button>
  );
}

// The guests of a shared session with their permission and a kick button.
function GuestList(props: { sessionId: string }) {
  const [guests, setGuests] = useState<SharedGuest[] | null>(null);
  const [asking, setAsking] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    call<SharedGuest[]>("list_shared_guests", { sessionId: props.sessionId })
      .then(setGuests)
      .catch((e) => setError(messageOf(e)));
    return subscribe((event, payload) => {
      const p = payload as { sessionId?: string; guests?: SharedGuest[]; guestId?: string };
      if (p?.sessionId !== props.sessionId) return;
      if (event === "sharing:presence" && Array.isArray(p.guests)) setGuests(p.guests);
      if (event === "sharing:write_requested" && p.guestId) setAsking((a) => new Set(a).add(p.guestId!));
    }, ["sharing:presence", "sharing:write_requested", "sharing:guest_joined", "sharing:guest_left"]);
  }, [props.sessionId]);
  const act = async (name: string, args: Record<string, unknown>) => {
    setError(null);
    try {
      await call(name, { sessionId: props.sessionId, ...args });
    } catch (e) {
      setError(messageOf(e));
    }
  };
  if (!guests) return error ? <ErrorLine message={error} /> : <Spinner />;
  return (
    <div class="guest-list" data-testid="guest-list">
      {guests.length === 0 ? <p class="muted">No guest has joined yet.</p> : null}
      {guests.map((g) => (
        <div class="guest-row" data-testid={`guest-${g.guest_id}`}>
          <span class="guest-name">{g.display_name}</span>
          {asking.has(g.guest_id) && !g.can_write ? <span class="chip warn">asks to write</span> : null}
          <label class="switch">
            <input
              type="checkbox"
              role="switch"
              aria-label={`Let ${g.display_name} write`}
              checked={g.can_write}
              data-testid={`guest-write-${g.guest_id}`}
              onChange={(e) => void act("set_guest_permission", { guestId: g.guest_id, canWrite: (e.target as HTMLInputElement).checked })}
            />
            <span>{g.can_write ? "Can write" : "Read only"}</span>
          </label>
          <Button kind="danger" onClick={() => void act("kick_guest", { guestId: g.guest_id })} testid={`guest-kick-${g.guest_id}`}>
            Kick
          </Button>
        </div>
      ))}
      <ErrorLine message={error} />
    </div>
  );
}

export function ShareDialog(props: { session: Session; onClose: () => void }) {
  const [invite, setInvite] = useState<Invite | null>(null);
  const [shared, setShared] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // Set once a kick has changed the invite: the one shown before lets nobody in.
  const [changed, setChanged] = useState(false);
  // Set when the share ended without the user stopping it (the relay kept
  // refusing it, or nobody is signed in any more).
  const [endedAlone, setEndedAlone] = useState(false);
  // The user stopped the share: its end is no news.
  const stopped = useRef(false);
  const id = props.session.id;
  useEffect(
    () =>
      subscribe((event, payload) => {
        const p = payload as { sessionId?: string; inviteCode?: string; inviteToken?: string };
        if (p?.sessionId !== id) return;
        if (event === "sharing:ended") {
          // The invite shown lets nobody in any more, and there is nothing to stop.
          setShared(false);
          setInvite(null);
          setChanged(false);
          setEndedAlone(!stopped.current);
          return;
        }
        if (event !== "sharing:invite_changed" || !p.inviteCode || !p.inviteToken) return;
        setInvite({ invite_code: p.inviteCode, invite_token: p.inviteToken });
        setChanged(true);
      }, ["sharing:invite_changed", "sharing:ended"]),
    [id],
  );
  useEffect(() => {
    call("list_shared_guests", { sessionId: id })
      .then(() => setShared(true))
      .catch((e) => {
        if (isUnavailable(e)) setError("Sharing is not available here: sessions are shared from the desktop application.");
        setShared(false);
      });
  }, [id]);
  const start = async () => {
    setBusy(true);
    setError(null);
    setEndedAlone(false);
    stopped.current = false;
    try {
      const jwt = await signInToken();
      if (!jwt) {
        setError(NEED_SIGN_IN);
        return;
      }
      setInvite(await call<Invite>("share_session", { sessionId: id, jwt }));
      setShared(true);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  const stop = async () => {
    setError(null);
    stopped.current = true;
    try {
      await call("revoke_share", { sessionId: id });
      setShared(false);
      setInvite(null);
    } catch (e) {
      stopped.current = false;
      setError(messageOf(e));
    }
  };
  return (
    <Dialog title="Share this session" onClose={props.onClose}>
      {shared === null ? <Spinner /> : null}
      {shared === false ? (
        <>
          {endedAlone ? (
            <div class="banner warn" role="status" data-testid="share-ended">
              Sharing ended: guests no longer see this session, and its invite lets nobody in. Share again for a new invite.
            </div>
          ) : null}
          <p class="muted">Guests see this session's terminal live. They can type only when you let them.</p>
          <Button kind="primary" disabled={busy} onClick={() => void start()} testid="share-start">
            {busy ? "Sharing…" : "Share"}
          </Button>
        </>
      ) : null}
      {invite ? (
        <div class="invite" data-testid="share-invite">
          {changed ? (
            <p class="muted" data-testid="share-invite-changed">
              Removing a guest changed the invite: the old one no longer lets anyone in. New guests need this one.
            </p>
          ) : (
            <p class="muted">Shown this once: pass the link, or the code and the token, to your guests.</p>
          )}
          <Field label="Invite code">
            <code class="mono" data-testid="share-code">{invite.invite_code}</code> <CopyButton text={invite.invite_code} label="Copy code" testid="copy-code" />
          </Field>
          <Field label="Token">
            <code class="mono token" data-testid="share-token">{invite.invite_token}</code> <CopyButton text={invite.invite_token} label="Copy token" testid="copy-token" />
          </Field>
          <Field label="Link">
            <CopyButton text={shareLink(invite)} label="Copy share link" testid="copy-link" />
          </Field>
        </div>
      ) : null}
      {shared ? (
        <>
          <h3>Guests</h3>
          <GuestList sessionId={id} />
          <Button kind="danger" onClick={() => void stop()} testid="share-stop">
            Stop sharing
          </Button>
        </>
      ) : null}
      <ErrorLine message={error} next={error === NEED_SIGN_IN ? <SignInLink onOpen={props.onClose} /> : undefined} />
    </Dialog>
  );
}

// The session head's "Share" button. Whether the guests' input may reach
// the terminal follows the agent's terminal itself (it tells the share
// while it is on screen).
export function ShareButton(props: { session: Session }) {
  const [open, setOpen] = useState(false);
  const desktop = isDesktop();
  if (!desktop) {
    return (
      <Button disabled title={SHARE_DESKTOP_ONLY} testid="share-open">
        Share (desktop app only)
      </Button>
    );
  }
  return (
    <>
      <Button onClick={() => setOpen(true)} testid="share-open">
        Share
      </Button>
      {open ? <ShareDialog session={props.session} onClose={() => setOpen(false)} /> : null}
    </>
  );
}

export function JoinDialog(props: { link?: string; onJoined: (joined: JoinedSession) => void; onClose: () => void }) {
  const [link, setLink] = useState(props.link ?? "");
  useEffect(() => {
    if (props.link) setLink(props.link);
  }, [props.link]);
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const join = async () => {
    const invite = parseShareLink(link);
    if (!invite) {
      setError("Paste the share link, or the invite code and the token separated by a space.");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const jwt = await signInToken();
      if (!jwt) {
        setError(NEED_SIGN_IN_TO_JOIN);
        return;
      }
      const joined = await call<JoinedSession>("join_shared_session", {
        inviteCode: invite.code,
        token: invite.token,
        displayName: name.trim() || "Guest",
        jwt,
      });
      props.onJoined(joined);
    } catch (e) {
      setError(isUnavailable(e) ? "Joining is not available here: shared sessions are joined from the desktop application." : messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="Join a shared session" onClose={props.onClose}>
      <Field label="Share link" hint="quaverlin://share?code=…&token=…, or the code and the token">
        <input value={link} data-testid="join-link" onInput={(e) => setLink((e.target as HTMLInputElement).value)} />
      </Field>
      <Field label="Your name">
        <input value={name} placeholder="Guest" data-testid="join-name" onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </Field>
      {isDesktop() ? null : <p class="muted" data-testid="join-desktop-only">{JOIN_DESKTOP_ONLY}</p>}
      <Button kind="primary" disabled={busy || !isDesktop()} onClick={() => void join()} testid="join-submit">
        {busy ? "Joining…" : isDesktop() ? "Join" : "Join (desktop app only)"}
      </Button>
      <ErrorLine message={error} next={error === NEED_SIGN_IN_TO_JOIN ? <SignInLink onOpen={props.onClose} /> : undefined} />
    </Dialog>
  );
}

type GuestTerminalModule = typeof import("./guest_terminal");
let guestTerminalModule: Promise<GuestTerminalModule> | null = null;

// A joined session: the host's terminal, who is there, and whether this
// guest may type. Its state is the join's own: a view for another join is
// mounted anew (keyed by the local id). `error` is shown from the start.
export function GuestSessionView(props: { joined: JoinedSession; error?: string | null; onLeave: () => void }) {
  const { local_id: localId } = props.joined;
  const [canWrite, setCanWrite] = useState(props.joined.can_write);
  // "kicked" when the host removed this guest, "ended" when it ended the share.
  const [ended, setEnded] = useState<"" | "ended" | "kicked">("");
  const [asked, setAsked] = useState(false);
  const [rejoining, setRejoining] = useState(false);
  // The core's words when the host has not let this guest in.
  const [unreadable, setUnreadable] = useState<string | null>(null);
  const [guests, setGuests] = useState<SharedGuest[]>([]);
  const [mod, setMod] = useState<GuestTerminalModule | null>(null);
  const [error, setError] = useState<string | null>(props.error ?? null);
  const [blocked, setBlocked] = useState(false);
  useEffect(() => {
    guestTerminalModule ??= import("./guest_terminal");
    guestTerminalModule.then(setMod).catch((e) => setError(`The terminal could not be loaded: ${messageOf(e)}`));
  }, []);
  // Heard from the moment the view shows, not after the next frame: the host
  // may end the share or let the guest write right after the join.
  useLayoutEffect(() => {
    return subscribe((event, payload) => {
      const p = payload as { localId?: string; sessionId?: string; canWrite?: boolean; kicked?: boolean; guests?: SharedGuest[]; message?: string };
      if (event === "sharing:permission_changed" && p?.localId === localId) {
        setCanWrite(!!p.canWrite);
        setAsked(false);
      }
      if (event === "sharing:session_ended" && p?.localId === localId) {
        setEnded(p.kicked ? "kicked" : "ended");
        setCanWrite(false);
        setRejoining(false);
      }
      if (event === "sharing:rejoining" && p?.localId === localId) setRejoining(true);
      if (event === "sharing:rejoined" && p?.localId === localId) setRejoining(false);
      if (event === "sharing:unreadable" && p?.localId === localId && p.message) setUnreadable(p.message);
      // The host's keys came after all: what it sends can be read.
      if ((event === "sharing:presence" && p?.sessionId === localId) || (event === "sharing:permission_changed" && p?.localId === localId)) {
        setUnreadable(null);
      }
      if (event === "sharing:presence" && p?.sessionId === localId && Array.isArray(p.guests)) setGuests(p.guests);
    }, ["sharing:permission_changed", "sharing:session_ended", "sharing:presence", "sharing:terminal_size", "sharing:rejoining", "sharing:rejoined", "sharing:unreadable"]);
  }, [localId]);
  const askToWrite = async () => {
    try {
      await call("request_shared_write", { localId });
      setAsked(true);
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const leave = async () => {
    await call("leave_shared_session", { localId }).catch(() => {});
    props.onLeave();
  };
  return (
    <div class="session-view guest-view" data-phone-tab="terminal" data-testid="guest-view">
      <header class="session-head">
        <h1 class="session-title">{props.joined.host_display_name}'s session</h1>
        <span class="head-facts">
          <span class={`chip ${canWrite && !ended ? "" : "warn"}`} data-testid="guest-mode">
            {ended ? "Not connected" : canWrite ? "You can write" : "Read only"}
          </span>
          {guests.length ? <span class="chip">{guests.length} guest(s)</span> : null}
        </span>
        <span class="head-actions">
          {!canWrite && !ended ? (
            <Button disabled={asked} onClick={() => void askToWrite()} testid="guest-ask-write">
              {asked ? "Asked to write" : "Ask to write"}
            </Button>
          ) : null}
          <Button onClick={() => void leave()} testid="guest-leave">
            Leave
          </Button>
        </span>
      </header>
      {ended ? (
        <div class="banner" role="status" data-testid="guest-ended">
          {ended === "kicked" ? "The host removed you from this shared session." : "The host ended this shared session."}
        </div>
      ) : null}
      {rejoining ? (
        <div class="banner" role="status" data-testid="guest-rejoining">
          The connection to the host was lost; joining again…
        </div>
      ) : null}
      {unreadable && !ended ? (
        <div class="banner warn" role="alert" data-testid="guest-unreadable">
          {unreadable}
        </div>
      ) : null}
      {blocked && !canWrite ? (
        <div class="banner" role="status" data-testid="guest-read-only">
          Read only: the host decides who may type in this session.
        </div>
      ) : null}
      <ErrorLine message={error} />
      <div class="session-body">
        <div class="session-centre">
          {mod ? (
            <mod.GuestTerminal
              localId={localId}
              canWrite={canWrite && !ended}
              onBlockedInput={() => setBlocked(true)}
            />
          ) : (
            <Spinner />
          )}
        </div>
      </div>
    </div>
  );
}

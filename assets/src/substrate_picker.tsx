// The sessions of a project that another device made: every session lives
// in the refs of the project's repository, fetched from origin, and one
// that this device lacks opens here with a worktree of its own.
import { useEffect, useState } from "preact/hooks";
import { call } from "./client";
import { isUnavailable, messageOf, openSession, refreshSessions, type Project, type Session } from "./store";
import type { AgentConfigChoice } from "./agent_field";
import { Button, ErrorLine, RelativeTime, Spinner, Unavailable } from "./ui";
import "./substrate_picker.css";

// An element of the core's list_substrate_sessions_for_project answer.
export interface SubstrateSessionItem {
  short_sid: string;
  branch_name?: string | null;
  title?: string | null;
  agent_type?: string | null;
  agent_available: boolean;
  already_attached: boolean;
  locally_deleted: boolean;
  // Closed on this device: opening it reopens that session.
  closed_here?: boolean;
  local_session_id?: string | null;
  last_activity_ms: number;
}

type Listing = { items: SubstrateSessionItem[]; offline: boolean };

function label(s: SubstrateSessionItem) {
  return s.title || s.branch_name || s.short_sid;
}

// The configuration a session opens with: the one picked in the dialog when
// it runs the session's agent, else the first that does.
function configFor(s: SubstrateSessionItem, configs: AgentConfigChoice[], picked: string) {
  const fitting = configs.filter((c) => c.agent_type === s.agent_type);
  return fitting.find((c) => c.id === picked) ?? fitting[0] ?? null;
}

// Why a session that is not on this device cannot be opened here; null when it can.
function blockedBy(s: SubstrateSessionItem, config: AgentConfigChoice | null): string | null {
  if (!s.agent_type) return "Its agent is not recorded, so no device can open it.";
  if (!config) return `No ${s.agent_type} agent is set up on this device: add one under Settings → Agents.`;
  if (!s.agent_available) return `The ${s.agent_type} agent's program is not found on this device (Settings → Agents).`;
  return null;
}

// `configs` null while they are read.
function PickerRow(props: { session: SubstrateSessionItem; project: Project; configs: AgentConfigChoice[] | null; agent: string; onOpened: () => void }) {
  const s = props.session;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const config = configFor(s, props.configs ?? [], props.agent);
  const here = (s.already_attached && !s.closed_here) || s.locally_deleted;
  const blocked = here || !props.configs ? null : blockedBy(s, config);
  const open = async () => {
    if (!config) return;
    setBusy(true);
    setError(null);
    try {
      const session = await call<Session>("open_substrate_session", {
        request: { project_id: props.project.id, short_sid: s.short_sid, agent_config_id: config.id },
      });
      await refreshSessions();
      openSession(session.id);
      props.onOpened();
    } catch (e) {
      setError(messageOf(e));
      setBusy(false);
    }
  };
  return (
    <li class="substrate-session stack" data-testid="substrate-session" data-short-sid={s.short_sid}>
      <div class="row">
        <span class="substrate-session-text">
          <span class="session-name">{label(s)}</span>
          {s.title && s.branch_name ? <span class="session-branch">{s.branch_name}</span> : null}
          <span class="muted small">
            {s.last_activity_ms > 0 ? (
              <>
                last active <RelativeTime at={s.last_activity_ms} />
              </>
            ) : (
              "no activity recorded"
            )}
            {s.agent_type ? ` · ${s.agent_type}` : ""}
            {!here && config && !blocked ? ` · opens with ${config.name}` : ""}
          </span>
        </span>
        {s.closed_here ? (
          <span class="chip small" data-testid="substrate-session-closed">
            Closed here
          </span>
        ) : s.already_attached ? (
          <span class="chip small" data-testid="substrate-session-here">
            On this device
          </span>
        ) : null}
        {s.locally_deleted ? (
          <span class="chip small warn" data-testid="substrate-session-deleted" title="Deleted sessions brings it back with its own history">
            Deleted here: restore it from Deleted sessions
          </span>
        ) : null}
        {!here ? (
          <Button kind="primary" onClick={() => void open()} disabled={busy || !config || blocked !== null} testid="open-substrate-session">
            {busy ? "Opening…" : s.closed_here ? "Reopen" : "Open here"}
          </Button>
        ) : null}
      </div>
      {blocked ? <p class="muted small">{blocked}</p> : null}
      <ErrorLine message={error} />
    </li>
  );
}

// The project's sessions from its repository's refs, read when shown; the
// core fetches them from origin first, and without a network answers what
// this device holds.
export function SubstratePicker(props: { project: Project; configs: AgentConfigChoice[] | null; agent: string; onOpened: () => void }) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    setListing(null);
    setError(null);
    const online = call<boolean>("get_network_status").catch(() => true);
    call<SubstrateSessionItem[]>("list_substrate_sessions_for_project", { projectId: props.project.id })
      .then(async (items) => {
        const network = await online;
        if (live) setListing({ items: items ?? [], offline: network === false });
      })
      .catch((e) => {
        if (!live) return;
        if (isUnavailable(e)) setUnavailable(true);
        else setError(`The sessions in this project's repository could not be listed: ${messageOf(e)}`);
      });
    return () => {
      live = false;
    };
  }, [props.project.id, tick]);
  if (unavailable) return <Unavailable feature="Sessions from other devices" />;
  const openable = listing?.items.filter((s) => (!s.already_attached || s.closed_here) && !s.locally_deleted) ?? [];
  return (
    <div class="stack" data-testid="substrate-picker">
      {error ? (
        <ErrorLine
          message={error}
          next={
            <Button kind="ghost" onClick={() => setTick((t) => t + 1)} testid="substrate-picker-retry">
              Try again
            </Button>
          }
        />
      ) : null}
      {!listing && !error ? (
        <p class="row muted small" role="status">
          <Spinner /> Reading the sessions on origin…
        </p>
      ) : null}
      {listing?.offline ? (
        <p class="warn-line small" role="status" data-testid="substrate-picker-offline">
          No network: this is what this device last fetched from origin; sessions made elsewhere since then are missing.
        </p>
      ) : null}
      {listing && openable.length === 0 ? (
        <p class="muted" data-testid="substrate-picker-empty">
          Nothing to open:{" "}
          {listing.items.length
            ? "every session in this project's repository is on this device already, open or deleted."
            : "this project's repository holds no session from another device. A session made on another device shows here once that device has pushed it to origin."}
        </p>
      ) : null}
      {listing && listing.items.length > 0 ? (
        <ul class="substrate-sessions">
          {[...openable, ...listing.items.filter((s) => !openable.includes(s))].map((s) => (
            <PickerRow key={s.short_sid} session={s} project={props.project} configs={props.configs} agent={props.agent} onOpened={props.onOpened} />
          ))}
        </ul>
      ) : null}
    </div>
  );
}

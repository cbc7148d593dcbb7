// The agents a session runs beside its own (its guest agents), each in a
// terminal of its own under the key the core gave it: listed by the core when
// the session opens, kept as its events tell (another window or the web
// remote may add or close one), added from a dialog and closed with their
// terminal.
import { useEffect, useRef, useState } from "preact/hooks";
import { AgentField, type AgentConfigChoice } from "./agent_field";
import { call, resyncedEvent, subscribe } from "./client";
import { defaultAgent } from "./new_session_agent";
import { isUnavailable, messageOf, newestOnly, type Session } from "./store";
import { Button, Dialog, ErrorLine, Unavailable } from "./ui";

export interface GuestAgent {
  id: string;
  parent_session_id: string;
  agent_config_id: string;
  agent_type: string;
  // The guest's terminal: "<session id>::guest:<key>".
  pty_key: string;
  cli_session_id: string;
  created_at: string;
}

const created = "guest_agents:created";
const deleted = "guest_agents:deleted";

export interface GuestAgents {
  guests: GuestAgent[];
  error: string | null;
  // What a command answered, taken in as its event would be.
  heard: (row: GuestAgent) => void;
  forget: (id: string) => void;
}

export function useGuestAgents(sessionId: string): GuestAgents {
  const [guests, setGuests] = useState<GuestAgent[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [gone] = useState(() => new Set<string>());
  // For each read still out, the guests heard of since it was asked.
  const reading = useRef(new Set<Map<string, GuestAgent>>());
  const heard = (row: GuestAgent) => {
    if (row.parent_session_id !== sessionId || gone.has(row.id)) return;
    for (const since of reading.current) since.set(row.id, row);
    setGuests((list) => (list.some((g) => g.id === row.id) ? list : [...list, row]));
  };
  const forget = (id: string) => {
    gone.add(id);
    setGuests((list) => list.filter((g) => g.id !== id));
  };
  useEffect(() => {
    let live = true;
    setGuests([]);
    setError(null);
    gone.clear();
    reading.current.clear();
    const answer = newestOnly();
    // The list as the core has it now; read when the session opens and again
    // after this page may have missed events. Events heard while it is read
    // are joined with it: a guest closed meanwhile stays closed, one added
    // meanwhile is kept, and one the core no longer lists goes.
    const read = () => {
      const current = answer();
      const since = new Map<string, GuestAgent>();
      reading.current.add(since);
      call<GuestAgent[]>("get_guest_agents", { parentSessionId: sessionId })
        .finally(() => reading.current.delete(since))
        .then((rows) => {
          if (!live || !current()) return;
          const listed = (rows ?? []).filter((r) => !gone.has(r.id));
          const added = [...since.values()].filter((g) => !gone.has(g.id) && !listed.some((r) => r.id === g.id));
          setGuests([...listed, ...added]);
          setError(null);
        })
        .catch((e) => live && current() && !isUnavailable(e) && setError(`The session's other agents could not be listed: ${messageOf(e)}`));
    };
    const unsubscribe = subscribe(
      (event, payload: any) => {
        if (event === resyncedEvent) return read();
        if (payload?.parent_session_id !== sessionId) return;
        if (event === created) heard(payload as GuestAgent);
        else if (event === deleted && typeof payload.id === "string") forget(payload.id);
      },
      [created, deleted],
    );
    read();
    return () => {
      live = false;
      unsubscribe();
    };
  }, [sessionId]);
  return { guests, error, heard, forget };
}

// The tab names of a session's guest agents: their kind, numbered when the
// session has more than one of a kind.
export function guestLabels(guests: GuestAgent[]): Map<string, string> {
  const labels = new Map<string, string>();
  const seen = new Map<string, number>();
  for (const g of guests) {
    const n = (seen.get(g.agent_type) ?? 0) + 1;
    seen.set(g.agent_type, n);
    const many = guests.filter((o) => o.agent_type === g.agent_type).length > 1;
    labels.set(g.id, many ? `${g.agent_type} ${n}` : g.agent_type);
  }
  return labels;
}

// Picks an installed agent configuration and adds it to the session; the
// row the core made is handed on, whose terminal then starts the agent.
export function AddAgentDialog(props: { session: Session; onClose: () => void; onAdded: (row: GuestAgent) => void }) {
  const [configs, setConfigs] = useState<AgentConfigChoice[] | null>(null);
  const [agent, setAgent] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  useEffect(() => {
    let live = true;
    call<AgentConfigChoice[]>("list_agent_configs")
      .then(async (list) => {
        if (!live) return;
        setConfigs(list ?? []);
        const chosen = await defaultAgent(list ?? []);
        if (live && chosen) setAgent((picked) => picked || chosen);
      })
      .catch((e) => live && (isUnavailable(e) ? setUnavailable(true) : setError(messageOf(e))));
    return () => {
      live = false;
    };
  }, []);
  const config = configs?.find((c) => c.id === agent);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!config) return;
    setBusy(true);
    setError(null);
    try {
      const row = await call<GuestAgent>("create_guest_agent", {
        parentSessionId: props.session.id,
        agentConfigId: config.id,
        agentType: config.agent_type,
      });
      props.onAdded(row);
      props.onClose();
    } catch (err) {
      if (isUnavailable(err)) setUnavailable(true);
      else setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="Add an agent to this session" onClose={props.onClose}>
      {unavailable ? (
        <Unavailable feature="Agents beside the session's own" />
      ) : (
        <form class="stack" onSubmit={submit} data-testid="add-agent-dialog">
          <p class="muted small">It runs in a terminal of its own in this session's worktree, beside the session's agent.</p>
          <AgentField configs={configs} agent={agent} onChange={setAgent} />
          <ErrorLine message={error} />
          <div class="row end">
            <Button onClick={props.onClose}>Cancel</Button>
            <Button kind="primary" type="submit" disabled={busy || !config} testid="confirm-add-agent">
              {busy ? "Adding…" : "Add agent"}
            </Button>
          </div>
        </form>
      )}
    </Dialog>
  );
}

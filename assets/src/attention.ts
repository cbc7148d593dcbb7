// What a session's agent asks of the user: an answer to a request for
// permission, or a look at the task it finished. The tray and the desktop
// notifications tell the two apart.
import type { AgentState, NotificationSwitches, Session } from "./store";

export type Attention = "permission" | "task_complete";

// A session's attention once its agent's state moves from `before` to `next`
// (`raw` as the core named it). `told` says the core told this change as it
// happened (its state event); a list row only says where the agent is now,
// and a stale one must neither make up a finished task nor drop one.
export function attentionAfter(
  previous: Attention | undefined,
  before: AgentState | undefined,
  raw: unknown,
  next: AgentState,
  told: boolean,
): Attention | undefined {
  if (raw === "permission") return "permission";
  // Back at its prompt, or quiet, after working: its task is done.
  if (told && before === "working" && (next === "waiting" || next === "idle")) return "task_complete";
  // A wait that does not say what for is shown as one for permission; an
  // agent that still waits keeps what it waited for.
  if (next === "waiting") return before === "waiting" ? previous : "permission";
  // A finished task stays to be looked at until the agent works again.
  if (previous === "task_complete" && !(told && next === "working")) return previous;
  return undefined;
}

// The text the tray is given ("permission", "task_complete", or none): a
// request for permission comes first, then a finished task not looked at yet.
// Only sessions known here count.
export function trayStateOf(sessions: Session[], attention: Record<string, Attention>): string {
  let finished = false;
  for (const s of sessions) {
    const kind = attention[s.id];
    if (kind === "permission") return "permission";
    if (kind === "task_complete") finished = true;
  }
  return finished ? "task_complete" : "idle";
}

// What a notification tells of: a wait the core did not name (neither a
// request for permission nor a finished task) is "waiting".
export type Announcement = Attention | "waiting";

export function announcementOf(kind: Attention, raw: unknown): Announcement {
  return kind === "permission" && raw !== "permission" ? "waiting" : kind;
}

// Whether the settings let it be announced: each kind needs its own switch,
// a wait of no known kind both.
export function announced(what: Announcement, n: NotificationSwitches): boolean {
  if (!n.enabled) return false;
  if (what === "permission") return n.on_permission_needed;
  if (what === "task_complete") return n.on_task_complete;
  return n.on_permission_needed && n.on_task_complete;
}

export function announcementTitle(what: Announcement, name: string): string {
  if (what === "permission") return `${name} asks for permission`;
  if (what === "task_complete") return `${name} finished its task`;
  return `${name} is waiting for you`;
}

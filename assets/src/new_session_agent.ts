// The agent a new session starts with, the same wherever it is started: the
// New Session dialog, an issue's "Start a session", a pull request's review.
import { call } from "./client";
import { getState } from "./store";

export interface AgentChoice {
  id: string;
  executable_path: string;
}

// The one the newest session used, else the first whose program is on this
// machine, else the first.
export async function defaultAgent(configs: AgentChoice[]): Promise<string | null> {
  const newest = [...getState().sessions]
    .filter((s) => s.agent_config_id && configs.some((c) => c.id === s.agent_config_id))
    .sort((a, b) => String(b.created_at ?? "").localeCompare(String(a.created_at ?? "")))[0];
  if (newest?.agent_config_id) return newest.agent_config_id;
  for (const c of configs) {
    const found = await call<{ found: boolean }>("check_agent_program", { program: c.executable_path }).catch(() => null);
    if (found?.found) return c.id;
  }
  return configs[0]?.id ?? null;
}

// For a session started without the dialog: the configurations read now.
export async function agentForNewSession(): Promise<string> {
  const chosen = await defaultAgent((await call<AgentChoice[]>("list_agent_configs")) ?? []);
  if (!chosen) throw new Error("No agent is configured yet. Add one under Settings → Agents.");
  return chosen;
}

// The agent a new session starts with, and whether it runs in the sandbox,
// the same wherever it is started: the New Session dialog, an issue's
// "Start a session", a pull request's review.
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

// Whether this machine can run agents in the sandbox, as the core answers it;
// `reason` says why not and what would help.
export interface SandboxStatus {
  available: boolean;
  mechanism: string;
  reason?: string | null;
}

// Whether a new session's agent runs in the sandbox: as the newest session's did.
export function defaultSandboxed(): boolean {
  const newest = [...getState().sessions].sort((a, b) => String(b.created_at ?? "").localeCompare(String(a.created_at ?? "")))[0];
  return newest?.sandboxed === true;
}

export function sandboxUnavailableText(status: SandboxStatus | null): string {
  return `The sandbox is not available on this machine: ${status?.reason || "its check found no way to run it"}.`;
}

// The request's field for a session started without the dialog: none unless
// the newest session ran sandboxed. That choice is not dropped when the
// sandbox is gone meanwhile: the start is refused rather than run unconfined.
export async function sandboxForNewSession(): Promise<{ sandboxed?: true }> {
  if (!defaultSandboxed()) return {};
  const status = await call<SandboxStatus>("get_sandbox_status");
  if (!status?.available) {
    throw new Error(`New sessions run their agent in the sandbox, as the last one did. ${sandboxUnavailableText(status)}`);
  }
  return { sandboxed: true };
}

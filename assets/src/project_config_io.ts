// Reading and saving a project's shared configuration (.zorv/project.yaml on
// its configuration branch). The read answers, beside the configuration's
// keys, "revision": the branch commit it was read at. A save sends it back
// apart, so that edits pushed since (from another device) are joined in
// rather than taken back by a form that still shows the older document.
import { call } from "./client";

export interface ProjectConfigRead<T> {
  config: T | null;
  revision: string | null;
}

export async function readProjectConfig<T extends Record<string, unknown>>(projectId: string): Promise<ProjectConfigRead<T>> {
  const answer = await call<Record<string, unknown> | null>("get_project_config", { projectId });
  if (!answer || typeof answer !== "object") return { config: null, revision: null };
  const { revision, ...config } = answer;
  return { config: config as T, revision: typeof revision === "string" ? revision : null };
}

export function saveProjectConfig(projectId: string, config: unknown, revision: string | null): Promise<unknown> {
  return call("update_project_config", { projectId, config, revision });
}

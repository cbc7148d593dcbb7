// The MCP servers that projects' configurations recommend to everyone
// working on them (a teammate installed one for the project), less those
// this machine has installed; each is installed through the add form,
// filled in from the recommendation.
import { useEffect, useState } from "preact/hooks";
import { call, subscribe } from "./client";
import { isUnavailable, messageOf, useStore } from "./store";
import { Button, ErrorLine } from "./ui";

export interface McpRecommendation {
  registry_name: string;
  title: string;
  transport_type: string;
  env_mappings?: { name: string; value: string }[];
  command?: string | null;
  args?: string[] | null;
  url?: string | null;
}

interface InstalledServer {
  registryName?: string;
  title: string;
  projectId?: string | null;
}

const folded = (text: string) => text.trim().toLowerCase();

// A server of the project, or one for all projects, under the same name.
function isInstalled(r: McpRecommendation, projectId: string, servers: InstalledServer[]) {
  return servers.some(
    (s) => (s.projectId ?? projectId) === projectId && (s.registryName === r.registry_name || folded(s.title) === folded(r.title)),
  );
}

export function McpRecommendations(props: {
  servers: InstalledServer[];
  disabled: boolean;
  onInstall: (projectId: string, recommendation: McpRecommendation) => void;
}) {
  const projects = useStore((s) => s.projects);
  const [lists, setLists] = useState<Record<string, McpRecommendation[]>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  // A configuration synchronised from a teammate, or a server added or
  // removed, changes what is recommended.
  const [reads, setReads] = useState(0);
  useEffect(
    () =>
      subscribe((event) => {
        if (event === "project:config_updated" || event === "mcp_servers:changed") setReads((n) => n + 1);
      }),
    [],
  );
  const ids = projects.map((p) => p.id).join("\n");
  useEffect(() => {
    let live = true;
    for (const p of projects) {
      call<McpRecommendation[]>("list_mcp_recommendations", { projectId: p.id })
        .then((list) => {
          if (!live) return;
          setLists((l) => ({ ...l, [p.id]: list ?? [] }));
          setErrors((x) => {
            const rest = { ...x };
            delete rest[p.id];
            return rest;
          });
        })
        .catch((e) => live && !isUnavailable(e) && setErrors((x) => ({ ...x, [p.id]: messageOf(e) })));
    }
    return () => {
      live = false;
    };
  }, [ids, reads]);
  const offered = projects.flatMap((p) =>
    (lists[p.id] ?? []).filter((r) => !isInstalled(r, p.id, props.servers)).map((r) => ({ project: p, r })),
  );
  const failed = projects.filter((p) => errors[p.id]);
  if (!offered.length && !failed.length) return null;
  return (
    <section class="stack" data-testid="mcp-recommendations">
      <h3>Recommended by your projects</h3>
      <p class="muted small">A project's configuration recommends the servers installed for it, so that everyone working on it gets the same ones.</p>
      {offered.length ? (
        <table class="table">
          <thead>
            <tr>
              <th>Server</th>
              <th>Transport</th>
              <th>Runs</th>
              <th>Variables</th>
              <th>Project</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {offered.map(({ project, r }) => (
              <tr key={`${project.id}\n${r.registry_name}`} data-testid="mcp-recommendation-row">
                <td>{r.title}</td>
                <td>{r.transport_type}</td>
                <td class="mono">{r.transport_type === "stdio" ? [r.command ?? "", ...(r.args ?? [])].join(" ") : r.url ?? ""}</td>
                <td class="mono small">{(r.env_mappings ?? []).map((m) => `${m.name}=${m.value}`).join(" ")}</td>
                <td>{project.name}</td>
                <td>
                  <Button onClick={() => props.onInstall(project.id, r)} disabled={props.disabled} testid="install-mcp-recommendation" title={`Fill in the form below with ${r.title}`}>
                    Install
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {failed.map((p) => (
        <ErrorLine message={`${p.name}: its recommended servers could not be read: ${errors[p.id]}`} />
      ))}
    </section>
  );
}

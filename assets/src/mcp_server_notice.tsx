// Why the agents get no Quaverlin tools, or get them on another port: how
// the MCP server's start went (the port it could not take, and which program
// holds it) and what the agents' registrations found, in the core's words
// (get_mcp_server_status). The main window reads it once start-up is
// through and shows it until dismissed; Settings → Agents reads it each
// time it opens.
import { useEffect, useState } from "preact/hooks";
import { call } from "./client";
import { Button, Warnings } from "./ui";

interface McpServerStatus {
  running: boolean;
  port: number | null;
  preferred_port: number;
  // One line per thing said: the server's start, then each registration.
  note: string | null;
}

// What to tell: the core's note, or that the server does not run; nothing
// while it runs on its own port and every agent reaches it.
function linesOf(status: McpServerStatus | null): string[] {
  if (!status) return [];
  const lines = (status.note ?? "").split("\n").filter((line) => line.trim());
  if (!lines.length && !status.running) lines.push("The Quaverlin MCP server is not running: agents will report its tools as unavailable.");
  return lines;
}

// A core that cannot say (an older one, a failed call) tells nothing.
function useMcpServerLines(read: boolean): string[] {
  const [lines, setLines] = useState<string[]>([]);
  useEffect(() => {
    if (!read) return;
    let live = true;
    call<McpServerStatus>("get_mcp_server_status").then(
      (status) => live && setLines(linesOf(status ?? null)),
      () => live && setLines([]),
    );
    return () => {
      live = false;
    };
  }, [read]);
  return lines;
}

// Above the window's content, once `startedUp` (the start-up gate let the
// page through, so the server's start is over).
export function McpServerNotice(props: { startedUp: boolean }) {
  const lines = useMcpServerLines(props.startedUp);
  const [dismissed, setDismissed] = useState(false);
  if (dismissed || !lines.length) return null;
  return (
    <div class="banner warn row" data-testid="mcp-server-notice">
      <div class="grow">
        <Warnings warnings={lines} testid="mcp-server-note" />
      </div>
      <Button kind="ghost" onClick={() => setDismissed(true)} testid="mcp-server-notice-dismiss">
        Dismiss
      </Button>
    </div>
  );
}

// In Settings → Agents, above the agents: read again each time it opens.
export function McpServerStatusLines() {
  const lines = useMcpServerLines(true);
  return lines.length ? <Warnings warnings={lines} testid="mcp-server-status" /> : null;
}

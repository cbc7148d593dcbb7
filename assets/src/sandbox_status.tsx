// Settings → Sandbox: whether this machine can run agents in the sandbox, as
// the core found it, and a check again once bubblewrap is installed or user
// namespaces are allowed (the core probes only at start and when asked).
import { useEffect, useState } from "preact/hooks";
import { call, isDesktop } from "./client";
import { isUnavailable, messageOf } from "./store";
import { sandboxUnavailableText, type SandboxStatus } from "./new_session_agent";
import { Button, ErrorLine, Spinner, Unavailable } from "./ui";

export function SandboxStatusPanel() {
  // Undefined while asked; null when this build has no sandbox.
  const [status, setStatus] = useState<SandboxStatus | null | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const read = () => call<SandboxStatus>("get_sandbox_status").then(setStatus);
  useEffect(() => {
    read().catch((e) => (isUnavailable(e) ? setStatus(null) : setError(messageOf(e))));
  }, []);
  const checkAgain = async () => {
    setBusy(true);
    setError(null);
    try {
      await call("sandbox_setup");
      await read();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  if (status === null) return <Unavailable feature="The agent sandbox" />;
  return (
    <div class="note stack" data-testid="sandbox-status">
      {status === undefined ? (
        error ? null : <Spinner />
      ) : status.available ? (
        <div class="ok" role="status">
          ✓ Available ({status.mechanism}): a session started with "Run the agent in the sandbox" has its agent write only to its worktree and
          temporary folders, and reach only the hosts the sandbox allows. The settings below add to what it may reach.
        </div>
      ) : (
        <div class="warn-text" role="status">
          ✕ {sandboxUnavailableText(status)} Sessions cannot run their agent in the sandbox until it is.
        </div>
      )}
      <ErrorLine message={error} />
      {/* The core probes the machine again from its desktop window only. */}
      {isDesktop() ? (
        <div class="row">
          <Button onClick={() => void checkAgain()} disabled={busy} testid="sandbox-check-again">
            {busy ? "Checking…" : "Check again"}
          </Button>
        </div>
      ) : null}
    </div>
  );
}

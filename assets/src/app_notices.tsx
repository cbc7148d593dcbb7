// What the desktop program says of itself: a newer version the update
// check found, offered for installation with a restart, and the About
// window its menu opens. Both are the desktop's own: the web remote
// installs nothing on the machine.
import { useEffect, useState } from "preact/hooks";
import { call, isDesktop, subscribe } from "./client";
import { Button, Dialog, ErrorLine } from "./ui";

interface Update {
  version: string;
  body: string | null;
}

function errorText(e: unknown) {
  return (e as Error)?.message ?? String(e);
}

export function UpdateNotice() {
  const [update, setUpdate] = useState<Update | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(
    () =>
      subscribe((event, payload: any) => {
        if (event !== "update-available" || !isDesktop() || typeof payload?.version !== "string") return;
        setUpdate({ version: payload.version, body: typeof payload.body === "string" && payload.body ? payload.body : null });
        setError(null);
      }),
    [],
  );
  if (!update) return null;
  const install = async () => {
    setBusy(true);
    setError(null);
    try {
      await call("install_update");
      // The new version runs from the next start.
      await call("plugin:process|restart");
    } catch (e) {
      setError(`The update could not be installed: ${errorText(e)}`);
      setBusy(false);
    }
  };
  return (
    <div class="update-notice" role="status" data-testid="update-notice">
      <p>
        Quaverlin <strong>{update.version}</strong> is available.
      </p>
      {update.body ? (
        <details>
          <summary>What is new</summary>
          <pre class="update-notes">{update.body}</pre>
        </details>
      ) : null}
      <ErrorLine message={error} />
      <span class="row">
        <Button onClick={install} disabled={busy} testid="install-update">
          {busy ? "Installing…" : "Install and restart"}
        </Button>
        <Button kind="ghost" onClick={() => setUpdate(null)} disabled={busy}>
          Later
        </Button>
      </span>
    </div>
  );
}

export function AboutDialog(props: { onClose: () => void }) {
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    call<string>("plugin:app|version").then(setVersion, (e) => setError(errorText(e)));
  }, []);
  return (
    <Dialog title="About Quaverlin" onClose={props.onClose}>
      <p data-testid="about-version">{version ? `Version ${version}` : error ? null : "…"}</p>
      <ErrorLine message={error} />
      <p class="muted">A workspace for software development with coding agents: each session runs one agent in a worktree of its own, and everything it does is kept in git.</p>
    </Dialog>
  );
}

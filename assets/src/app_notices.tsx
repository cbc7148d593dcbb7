// What the desktop program says of itself: a newer version the update
// check found, offered for installation with a restart, and the About
// window its menu opens, and the feedback its Help menu asks for. All are
// the desktop's own: the web remote installs nothing on the machine. With
// them, what the program's background work could not do, which every
// window and web-remote client is told.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, isDesktop, subscribe } from "./client";
import { Button, Dialog, ErrorLine } from "./ui";
import { copyText } from "./line_selection";

interface Update {
  version: string;
  body: string | null;
}

function errorText(e: unknown) {
  return (e as Error)?.message ?? String(e);
}

interface AppError {
  type: string;
  message: string;
}

// The areas the core reports failures of ("app:error" `error_type`).
const errorAreas: Record<string, string> = { updater: "The update check", tray: "The tray icon", init: "Start-up" };

// Failures of work no command waits for (the update check, the tray icon,
// start-up), in the core's words, each until the user dismisses it. The
// same failure told again (a check that fails each time it runs) is shown
// once in the page's life.
function AppErrorNotices() {
  const [shown, setShown] = useState<AppError[]>([]);
  const seen = useRef(new Set<string>());
  useEffect(
    () =>
      subscribe(
        (event, payload: any) => {
          if (event !== "app:error" || typeof payload?.error_message !== "string" || !payload.error_message) return;
          const error: AppError = { type: typeof payload.error_type === "string" ? payload.error_type : "", message: payload.error_message };
          const key = `${error.type}\n${error.message}`;
          if (seen.current.has(key)) return;
          seen.current.add(key);
          setShown((all) => [...all, error]);
        },
        ["app:error"],
      ),
    [],
  );
  if (!shown.length) return null;
  return (
    <div class="banner warn stack" role="alert" data-testid="app-errors">
      {shown.map((e) => (
        <div class="row" data-testid="app-error">
          <span class="grow">
            {errorAreas[e.type] ? <strong>{errorAreas[e.type]}: </strong> : null}
            {e.message}
          </span>
          <Button kind="ghost" onClick={() => setShown((all) => all.filter((x) => x !== e))}>
            Dismiss
          </Button>
        </div>
      ))}
    </div>
  );
}

// The page's notices of the program itself: the failures above, and a newer
// version on the desktop.
export function UpdateNotice() {
  return (
    <>
      <AppErrorNotices />
      <UpdateOffer />
    </>
  );
}

function UpdateOffer() {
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

// The version is the desktop shell's answer: the web remote's table has no
// such command, so a page it serves shows none.
function readVersion(): Promise<string | null> {
  return isDesktop() ? call<string>("plugin:app|version") : Promise.resolve(null);
}

export function AboutDialog(props: { onClose: () => void }) {
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    readVersion().then(setVersion, (e) => setError(errorText(e)));
  }, []);
  return (
    <Dialog title="About Quaverlin" onClose={props.onClose}>
      {isDesktop() ? <p data-testid="about-version">{version ? `Version ${version}` : error ? null : "…"}</p> : null}
      <ErrorLine message={error} />
      <p class="muted">A workspace for software development with coding agents: each session runs one agent in a worktree of its own, and everything it does is kept in git.</p>
    </Dialog>
  );
}

// The program has no address of its own to send feedback to: the user's
// words and what identifies this build go to the clipboard, for wherever
// their team takes reports.
export function FeedbackDialog(props: { onClose: () => void }) {
  const [version, setVersion] = useState<string | null>(null);
  const [words, setWords] = useState("");
  const [copied, setCopied] = useState<boolean | null>(null);
  useEffect(() => {
    readVersion().then(setVersion, () => setVersion(null));
  }, []);
  const report = () => `${words.trim()}\n\n---\nQuaverlin ${version ?? "(version unknown)"}\n${navigator.userAgent}\n`;
  return (
    <Dialog title="Send feedback" onClose={props.onClose}>
      <p class="muted">Write what happened or what you would like. Copying adds the version of Quaverlin and of the system, so you can paste it all where your team collects feedback.</p>
      <textarea
        value={words}
        onInput={(e) => {
          setWords((e.target as HTMLTextAreaElement).value);
          setCopied(null);
        }}
        data-testid="feedback-text"
        aria-label="Your feedback"
      />
      {copied === false ? <ErrorLine message="The clipboard refused the text: select it above and copy it by hand." /> : null}
      {copied ? <p data-testid="feedback-copied">Copied. Paste it where your team collects feedback.</p> : null}
      <div class="row end">
        <Button kind="primary" disabled={!words.trim()} testid="feedback-copy" onClick={() => void copyText(report()).then(setCopied)}>
          Copy with version details
        </Button>
      </div>
    </Dialog>
  );
}

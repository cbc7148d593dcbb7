// Whether code that came with a project's repository may run on this device:
// its init and start-up commands, `direnv allow`, `mise trust` and the skills
// tool. Shows the commands the consent covers before the user allows them,
// and says when they changed since. From a session, allowing also approves
// that session's direnv and mise files as they are now.
import { useEffect, useState } from "preact/hooks";
import { call, resyncedEvent, subscribe } from "./client";
import { isUnavailable, messageOf, setState } from "./store";
import { Button, ErrorLine, Spinner } from "./ui";

interface ConsentCommand {
  name: string;
  command: string;
  type: string;
  shared?: boolean;
}

interface CodeConsent {
  project_id: string;
  granted: boolean;
  mode: string;
  granted_hash?: string | null;
  current_hash: string;
  setting: string;
  commands?: ConsentCommand[];
}

function stateText(c: CodeConsent): string {
  if (c.mode === "any") return "Created on this device: its commands run without asking.";
  if (c.granted) return c.commands?.length ? "Allowed on this device, for the commands below as they are now." : "Allowed on this device.";
  if (c.granted_hash) return "The project's commands changed since they were allowed: nothing runs until you allow them again.";
  return "Not allowed on this device yet: the project's init and start-up commands, direnv, mise and the skills tool do not run.";
}

export function CodeConsentSection(props: { projectId: string; sessionId?: string }) {
  const [consent, setConsent] = useState<CodeConsent | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The commands shown are read again when the project's configuration
  // changes (a teammate's, synchronised while the panel is open), and the
  // consent after this page may have missed events (given elsewhere).
  const [configChanged, setConfigChanged] = useState(0);
  useEffect(
    () =>
      subscribe((event, payload: any) => {
        if ((event === "project:config_updated" && payload?.project_id === props.projectId) || event === resyncedEvent) setConfigChanged((n) => n + 1);
      }),
    [props.projectId],
  );
  useEffect(() => {
    let live = true;
    setError(null);
    call<CodeConsent>("get_project_code_consent", { projectId: props.projectId })
      .then((c) => live && setConsent(c))
      .catch((e) => live && (isUnavailable(e) ? setUnavailable(true) : setError(messageOf(e))));
    return () => {
      live = false;
    };
  }, [props.projectId, configChanged]);
  useEffect(() => setConsent(null), [props.projectId]);
  if (unavailable) return null;
  const choose = async (allowed: boolean) => {
    setBusy(true);
    setError(null);
    try {
      // Allowed for what the user was shown: changed since, it is refused and shown anew.
      const args: Record<string, unknown> = { projectId: props.projectId, allowed };
      if (allowed && consent) args.shownHash = consent.current_hash;
      if (props.sessionId && allowed) args.sessionId = props.sessionId;
      setConsent(await call<CodeConsent>("set_project_code_consent", args));
    } catch (e) {
      setError(messageOf(e));
      call<CodeConsent>("get_project_code_consent", { projectId: props.projectId }).then(setConsent, () => {});
    } finally {
      setBusy(false);
    }
  };
  const commands = consent?.commands ?? [];
  return (
    <section class="code-consent" data-testid="code-consent" aria-label="Code from this repository">
      <h3>Code from this repository</h3>
      {consent ? (
        <>
          <p class={consent.granted ? "ok" : "warn"} data-testid="code-consent-state">
            {stateText(consent)}
          </p>
          {commands.length ? (
            <table class="table">
              <thead>
                <tr>
                  <th>When</th>
                  <th>Name</th>
                  <th>Command</th>
                </tr>
              </thead>
              <tbody>
                {commands.map((c) => (
                  <tr>
                    <td>{c.type === "init" ? "New session" : c.shared ? "Start (shared)" : "Start"}</td>
                    <td>{c.name}</td>
                    <td class="mono">{c.command}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ) : (
            <p class="muted small">The project has no init or start-up commands.</p>
          )}
          <p class="muted small">
            Allowing also lets direnv and mise trust the project's configuration files
            {props.sessionId ? " in the project folder and in this session" : " in the project folder"} as they are now; a file
            that changes later is asked about again. Setting: <span class="mono">{consent.setting}</span>.
          </p>
          <div class="row end">
            {consent.mode !== "none" ? (
              <Button kind="ghost" disabled={busy} onClick={() => void choose(false)} testid="withdraw-code">
                Withdraw
              </Button>
            ) : null}
            {!consent.granted || (props.sessionId && consent.mode !== "any") ? (
              <Button kind="primary" disabled={busy} onClick={() => void choose(true)} testid="allow-code">
                {consent.granted ? "Approve this session's files" : "Allow on this device"}
              </Button>
            ) : null}
          </div>
        </>
      ) : error ? null : (
        <Spinner />
      )}
      <ErrorLine message={error} />
    </section>
  );
}

// The one next step of a refusal that names the consent setting: the
// project's view, where the consent is given.
export function ConsentNext(props: { message: string | null | undefined; projectId: string }) {
  if (!props.message || !props.projectId || !props.message.includes("'allow_environment_commands'")) return null;
  return (
    <button
      class="link small"
      data-testid="open-code-consent"
      onClick={() => setState({ selectedProject: props.projectId, selectedSession: null, view: "workspace" })}
    >
      Allow this project's code
    </button>
  );
}

// Local domains: whether this machine trusts the workspace's certificate
// authority and sends names under .zorv to its resolver, what the set-up
// changes on the machine before the user asks for it, the commands to run
// by hand when it cannot ask for the administrator's password, and, once it
// is set up, the routes given by hand.
import { useEffect, useState } from "preact/hooks";
import { call, resyncedEvent, subscribe } from "./client";
import { messageOf, newestOnly } from "./store";
import { Button, ErrorLine, Spinner } from "./ui";
import { DomainRoutes } from "./domain_routes";

export interface DomainStatus {
  ca_installed: boolean;
  ca_trusted: boolean;
  dns_configured: boolean;
  dns_server_running: boolean;
  proxy_running: boolean;
  nss_installed: boolean;
  // Firefox's profiles (their folders) whose own list of authorities lacks the workspace's.
  firefox_profiles_missing?: string[];
  manual_steps?: string;
}

export const firefoxProfilesMissing = (s: DomainStatus | null | undefined) => s?.firefox_profiles_missing ?? [];

export const domainsReady = (s: DomainStatus | null | undefined) => !!s && s.ca_trusted && s.dns_configured && s.proxy_running;

// The status, kept live by "domains:status_changed" and read again after
// this page may have missed it; null until read, with the core's error when
// it cannot be. An answer asked before the last status heard is older than
// it, and dropped.
export function useDomainStatus(): { status: DomainStatus | null; error: string | null } {
  const [status, setStatus] = useState<DomainStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const answer = newestOnly();
    const read = () => {
      const current = answer();
      call<DomainStatus>("get_domain_status")
        .then((s) => {
          if (!live || !current()) return;
          setStatus(s);
          setError(null);
        })
        .catch((e) => live && current() && setError(messageOf(e)));
    };
    read();
    const unsubscribe = subscribe((event, payload: any) => {
      if (event === "domains:status_changed" && payload) {
        // Newer than every answer still out: it takes its ticket now.
        answer()();
        setStatus(payload as DomainStatus);
        setError(null);
      } else if (event === resyncedEvent) read();
    });
    return () => {
      live = false;
      unsubscribe();
    };
  }, []);
  return { status, error };
}

function Check(props: { ok: boolean; label: string; testid: string }) {
  return (
    <li class={props.ok ? "found" : "missing"} data-testid={props.testid}>
      <span class="mark" aria-hidden="true">
        {props.ok ? "✓" : "✗"}
      </span>
      <span>{props.label}</span>
      <span class="muted small">{props.ok ? "yes" : "not yet"}</span>
    </li>
  );
}

export function DomainSetup() {
  const { status, error } = useDomainStatus();
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const [answer, setAnswer] = useState<DomainStatus | null>(null);
  const shown = answer ?? status;
  const setUp = async () => {
    setBusy(true);
    setFailed(null);
    try {
      setAnswer(await call<DomainStatus>("setup_domain_system"));
    } catch (e) {
      setFailed(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  if (error) return <ErrorLine message={error} />;
  if (!shown) return <Spinner />;
  const machineReady = shown.ca_trusted && shown.dns_configured;
  const firefox = firefoxProfilesMissing(shown);
  return (
    <div class="stack domain-setup" data-testid="domain-setup">
      <ul class="machine-list">
        <Check ok={shown.ca_trusted} label="This machine trusts the workspace's certificate authority" testid="domain-ca" />
        <Check ok={shown.dns_configured} label="Names under .zorv go to the workspace's resolver" testid="domain-dns" />
        <Check ok={shown.dns_server_running && shown.proxy_running} label="The resolver and the HTTPS proxy are running" testid="domain-servers" />
      </ul>
      {!machineReady ? (
        <div class="note" data-testid="domain-changes">
          <p>Setting up local domains changes this machine:</p>
          <ul>
            {!shown.ca_trusted ? (
              <li>
                copies the workspace's certificate authority into the system's trust anchors and runs <code>update-ca-certificates</code>, so
                browsers trust the sessions' https addresses;
              </li>
            ) : null}
            {!shown.dns_configured ? (
              <li>
                writes <code>/etc/systemd/resolved.conf.d/quaverlin-zorv.conf</code>, which sends names under .zorv to the workspace's resolver, and
                restarts systemd-resolved.
              </li>
            ) : null}
          </ul>
          <p>These steps run as root: the system asks for an administrator's password. Where it cannot ask, nothing is changed and the commands are shown for you to run.</p>
        </div>
      ) : null}
      {shown.ca_trusted && !shown.nss_installed ? (
        <p class="muted small" data-testid="domain-nss">
          Chrome and Chromium keep their own list of trusted authorities, which the set-up fills only where <code>certutil</code> (package
          libnss3-tools) is installed: until then they may not trust the sessions' https addresses. Install it, then set up again.
        </p>
      ) : null}
      {shown.ca_trusted && firefox.length ? (
        <div class="muted small" data-testid="domain-firefox">
          <p>
            Firefox keeps its own list of trusted authorities in each profile, which the set-up fills only where <code>certutil</code> (package
            libnss3-tools) is installed: until then it may not trust the sessions' https addresses in{" "}
            {firefox.length === 1 ? "this profile" : `these ${firefox.length} profiles`}. Install it if needed, then set up again.
          </p>
          <ul>
            {firefox.map((profile) => (
              <li key={profile} class="mono">
                {profile}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      {shown.manual_steps ? (
        <div class="stack" data-testid="domain-manual-steps">
          <p>Nothing was changed: this machine could not ask for the administrator's password. Run these commands as root, then set up again:</p>
          <pre class="report">{shown.manual_steps}</pre>
        </div>
      ) : null}
      <ErrorLine message={failed} />
      <div class="row end">
        <Button kind="primary" onClick={() => void setUp()} disabled={busy} testid="setup-domains">
          {busy ? "Setting up…" : machineReady ? "Start the resolver and proxy" : "Set up local domains"}
        </Button>
      </div>
      {domainsReady(shown) ? <DomainRoutes /> : null}
    </div>
  );
}

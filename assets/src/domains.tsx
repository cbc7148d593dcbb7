// Local domains: whether this machine trusts the workspace's certificate
// authority and sends names under .zorv to its resolver, what the set-up
// changes on the machine before the user asks for it, the commands to run
// by hand when it cannot ask for the administrator's password, what holds
// the resolver's port when the set-up cannot start it, and, once it is set
// up, the routes given by hand. The set-up and the stop of a service run as
// root on the desktop machine, so only its own window offers them.
import { useEffect, useState } from "preact/hooks";
import { call, isDesktop, resyncedEvent, subscribe } from "./client";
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

// What holds the resolver's port (diagnose_dns_conflict's answer).
export interface PortConflictReport {
  port: number;
  pid: number;
  holder_class: "service" | "application" | "unknown";
  display_name: string;
  // The system service's unit, for a "service" only.
  service_name?: string | null;
  is_quaverlin: boolean;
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
  // The system service found holding the resolver's port after a set-up failed.
  const [conflict, setConflict] = useState<PortConflictReport | null>(null);
  const shown = answer ?? status;
  const setUp = async () => {
    setBusy(true);
    setFailed(null);
    setConflict(null);
    try {
      setAnswer(await call<DomainStatus>("setup_domain_system"));
    } catch (e) {
      setFailed(messageOf(e));
      // The set-up's own error stays the one shown when nothing more is learnt.
      const holder = await call<PortConflictReport | null>("diagnose_dns_conflict").catch(() => null);
      setConflict(holder?.service_name ? holder : null);
    } finally {
      setBusy(false);
    }
  };
  // The core stops the service only while it is the one holding the port,
  // then the set-up runs again.
  const stopHolder = async (serviceName: string) => {
    setBusy(true);
    setFailed(null);
    try {
      await call("stop_conflicting_service", { serviceName });
    } catch (e) {
      setFailed(messageOf(e));
      setBusy(false);
      return;
    }
    await setUp();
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
      {conflict?.service_name && !shown.dns_server_running ? (
        <div class="row note" data-testid="domain-dns-holder">
          <p class="grow">
            Port {conflict.port}, which the workspace's resolver needs, is held by the system service{" "}
            <span class="mono">{conflict.service_name}</span>
            {conflict.display_name && conflict.display_name !== conflict.service_name ? ` (${conflict.display_name})` : ""}, process {conflict.pid}.
            {isDesktop() ? " Stopping it asks for the administrator's password, then local domains are set up again." : null}
          </p>
          {isDesktop() ? (
            <Button onClick={() => void stopHolder(conflict.service_name!)} disabled={busy} testid="domain-dns-conflict">
              Stop {conflict.service_name}
            </Button>
          ) : null}
        </div>
      ) : null}
      <div class="row end">
        {isDesktop() ? (
          <Button kind="primary" onClick={() => void setUp()} disabled={busy} testid="setup-domains">
            {busy ? "Setting up…" : machineReady ? "Start the resolver and proxy" : "Set up local domains"}
          </Button>
        ) : (
          <p class="muted small" data-testid="setup-domains-desktop-only">
            Set up local domains from the desktop window: the set-up changes that machine as root, with its administrator's password.
          </p>
        )}
      </div>
      {domainsReady(shown) ? <DomainRoutes /> : null}
    </div>
  );
}

// Local domain routes given by hand: a name under .zorv that the
// workspace's resolver answers and its HTTPS proxy forwards to a service on
// this machine (a target host and port), listed, added and removed. The
// sessions' own routes show in the list as well.
import { useEffect, useState } from "preact/hooks";
import { call } from "./client";
import { messageOf } from "./store";
import { Button, ErrorLine, Field, Spinner } from "./ui";
import "./domain_routes.css";

export interface DomainRoute {
  subdomain: string;
  target_host: string;
  target_port: number;
}

// The port as typed, or why it is not one.
export function routePortOf(text: string): number | string {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return "The target port is a number from 1 to 65535";
  const port = Number(trimmed);
  return port >= 1 && port <= 65535 ? port : "The target port is a number from 1 to 65535";
}

export function DomainRoutes() {
  const [routes, setRoutes] = useState<DomainRoute[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [subdomain, setSubdomain] = useState("");
  const [host, setHost] = useState("localhost");
  const [port, setPort] = useState("");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);

  const read = async () => {
    try {
      setRoutes((await call<DomainRoute[]>("list_domain_routes")) ?? []);
      setListError(null);
    } catch (e) {
      setListError(messageOf(e));
    }
  };
  useEffect(() => {
    void read();
  }, []);

  const act = async (work: () => Promise<unknown>, after?: () => void) => {
    setBusy(true);
    setFailed(null);
    try {
      await work();
      after?.();
    } catch (e) {
      setFailed(messageOf(e));
    } finally {
      setBusy(false);
      void read();
    }
  };
  const add = () => {
    const name = subdomain.trim().replace(/\.zorv$/i, "");
    const target = host.trim();
    const number = routePortOf(port);
    if (!name) return setFailed("Give the name to route, for example api for api.zorv");
    if (!target) return setFailed("Give the target host, for example localhost");
    if (typeof number === "string") return setFailed(number);
    void act(
      () => call("add_domain_route", { subdomain: name, targetHost: target, targetPort: number }),
      () => {
        setSubdomain("");
        setPort("");
      },
    );
  };
  const remove = (name: string) => void act(() => call("remove_domain_route", { subdomain: name }));

  return (
    <section class="stack domain-routes" data-testid="domain-routes">
      <h3>Routes</h3>
      <p class="muted small">A name under .zorv that leads to a service on this machine, over HTTPS.</p>
      {listError ? <ErrorLine message={listError} /> : null}
      {routes === null && !listError ? <Spinner /> : null}
      {routes && routes.length === 0 ? <p class="muted small">No routes yet.</p> : null}
      {routes && routes.length ? (
        <ul>
          {routes.map((r) => (
            <li key={r.subdomain} data-testid="domain-route">
              <span class="domain-route-name mono">{r.subdomain}.zorv</span>
              <span class="mono muted">
                {r.target_host}:{r.target_port}
              </span>
              <Button kind="ghost" onClick={() => remove(r.subdomain)} disabled={busy} title={`Remove ${r.subdomain}.zorv`} testid="remove-domain-route">
                Remove
              </Button>
            </li>
          ))}
        </ul>
      ) : null}
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          add();
        }}
      >
        <Field label="Name">
          <input name="route-subdomain" placeholder="api" value={subdomain} onInput={(e) => setSubdomain((e.target as HTMLInputElement).value)} />
        </Field>
        <Field label="Target host">
          <input name="route-host" value={host} onInput={(e) => setHost((e.target as HTMLInputElement).value)} />
        </Field>
        <Field label="Target port">
          <input name="route-port" inputMode="numeric" placeholder="3000" value={port} onInput={(e) => setPort((e.target as HTMLInputElement).value)} />
        </Field>
        <Button type="submit" disabled={busy} testid="add-domain-route">
          Add route
        </Button>
      </form>
      <ErrorLine message={failed} />
    </section>
  );
}

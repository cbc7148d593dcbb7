// Settings → Storage, on the desktop only: the hosts a provider's endpoint
// may be at although they are, or resolve to, a link-local address (a store
// on a direct cable or a zero-configuration link). The core refuses such an
// endpoint unless its host is named here; the web remote leaves this
// setting to the desktop, so it is not offered there.
import { useEffect, useState } from "preact/hooks";
import { call, isDesktop } from "./client";
import { messageOf } from "./store";
import { Button, ErrorLine, Field } from "./ui";

const settingKey = "storage_allowed_endpoint_hosts";

export function AllowedEndpointHosts() {
  const [stored, setStored] = useState<string | null>(null);
  const [value, setValue] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    if (!isDesktop()) return;
    call<string | null>("get_app_setting", { key: settingKey })
      .then((v) => {
        setStored(v ?? "");
        setValue(v ?? "");
      })
      .catch((e) => setError(messageOf(e)));
  }, []);
  if (!isDesktop()) return null;
  const save = async (e: Event) => {
    e.preventDefault();
    const next = value.trim();
    setBusy(true);
    setError(null);
    setSaved(false);
    try {
      await call("set_app_setting", { key: settingKey, value: next });
      setStored(next);
      setValue(next);
      setSaved(true);
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="stack card" onSubmit={save} data-testid="storage-allowed-hosts">
      <h3>Allowed endpoint hosts</h3>
      <p class="muted small">
        Endpoints at link-local addresses (169.254.x.y, fe80::) are refused, since cloud metadata services answer there. Name a host here to allow a store that really sits on one.
      </p>
      <Field label="Hosts" hint="names or addresses, separated by commas or spaces">
        <input
          name="storage-allowed-hosts"
          class="mono"
          value={value}
          disabled={stored === null}
          onInput={(e) => {
            setValue((e.target as HTMLInputElement).value);
            setSaved(false);
          }}
          placeholder="nas.local, 169.254.10.20"
        />
      </Field>
      <ErrorLine message={error} />
      {saved ? (
        <div class="small" role="status">
          Saved.
        </div>
      ) : null}
      <div class="row end">
        <Button kind="primary" type="submit" disabled={busy || stored === null || value.trim() === stored} testid="save-storage-allowed-hosts">
          {busy ? "Saving…" : "Save hosts"}
        </Button>
      </div>
    </form>
  );
}
